// After an action: Gaussian models derive s, q, θ and γ from the incrementally
// updated S, Q and Σ and advance L by the predicted gain; Bernoulli models
// rebuild the Laplace approximation at a new mode and measure the change of L.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "basis_matrix.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

std::string Format(const char* format, double a, double b = 0.0) {
  std::string line(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, a, b)), '\0');
  std::snprintf(line.data(), line.size() + 1, format, a, b);
  return line;
}

// ½N ln β, the log marginal likelihood (without −(N/2) ln 2π) of a model whose
// marginal covariance C = β⁻¹I + ΦA⁻¹Φᵀ were β⁻¹I with targets 0: an upper
// bound of every Gaussian model, since ln|C| ≥ −N ln β and tᵀC⁻¹t ≥ 0.
double EvidenceCeiling(const BasisStatistics& data, double beta) {
  return 0.5 * data.SampleCount() * std::log(beta);
}

// Beyond this relative difference the kept L and its recomputation disagree by
// more than the rounding of a well-conditioned fit (below 1e-11 on ordinary
// problems); beyond the second it could change a comparison of models.
constexpr double kEvidenceAgreement = 1e-6;
constexpr double kEvidenceWarning = 1e-4;

}  // namespace

void Lumora::ConfirmFinalEvidence(ModelState& state, const BasisStatistics& data,
                                  double& log_marginal_likelihood) {
  if (likelihood != Likelihood::Gaussian || state.relevant_idx.is_empty()) {
    return;
  }
  // The running L is a sum of predicted gains since the last rebuild; with a
  // fixed noise level there is none, and on ill-conditioned bases the sum
  // drifts far from the evidence of the model it stands for.
  double recomputed = 0.0;
  try {
    recomputed = ComputeFullStatistics(data, state.phi, state.relevant_idx, state.basis_t_phi,
                                       state.mu, state.alpha, state.beta)
                     .log_marginal_likelihood;
  } catch (const std::runtime_error& error) {
    // A posterior precision that no longer factorises (the library's plain
    // runtime_error) has no better value to offer than the running one; an
    // interruption by the observer still ends the fit.
    if (typeid(error) != typeid(std::runtime_error)) {
      throw;
    }
    return;
  }
  if (!std::isfinite(recomputed)) {
    return;
  }
  const double difference = std::abs(log_marginal_likelihood - recomputed);
  const double size = std::max(1.0, std::abs(recomputed));
  if (!(difference > kEvidenceAgreement * size)) {
    return;
  }
  if (difference > kEvidenceWarning * size) {
    Warn(
        Format("WARNING: the log likelihood kept during the fit (%.6g) drifted from that of "
               "the final model (%.6g) by rounding; the latter is reported\n",
               log_marginal_likelihood, recomputed));
  }
  log_marginal_likelihood = recomputed;
}

void Lumora::RecomputeAfterImpossibleGain(ModelState& state, const BasisStatistics& data,
                                          double log_marginal_likelihood, arma::vec& gamma,
                                          double& delta_log_marginal) {
  FullStatisticsResult r;
  try {
    r = ComputeFullStatistics(data, state.phi, state.relevant_idx, state.basis_t_phi, state.mu,
                              state.alpha, state.beta);
  } catch (const std::runtime_error& error) {
    if (typeid(error) != typeid(std::runtime_error)) {
      throw;
    }
    return;
  }
  Warn(
      Format("WARNING: predicted gain in log likelihood %.6g is impossible (rounding); "
             "statistics recomputed\n",
             delta_log_marginal));
  AdoptStatistics(state, r);
  ++rebuilds_in_fit_;
  gamma = std::move(r.gamma);
  delta_log_marginal = r.log_marginal_likelihood - log_marginal_likelihood;
}

void Lumora::UpdateAfterAction(ModelState& state, Action action, const arma::mat& basis,
                               const arma::vec& targets, const arma::mat& basis_targets,
                               double& log_marginal_likelihood, arma::vec& gamma,
                               double& delta_log_marginal, std::int32_t& likelihood_updates) {
  const arma::vec targets_projection = basis_targets;
  UpdateAfterAction(state, action, BasisMatrix(basis, targets, targets_projection),
                    log_marginal_likelihood, gamma, delta_log_marginal, likelihood_updates);
}

void Lumora::UpdateAfterAction(ModelState& state, Action action, const BasisStatistics& data,
                               double& log_marginal_likelihood, arma::vec& gamma,
                               double& delta_log_marginal, std::int32_t& likelihood_updates) {
  if (action != Action::Reestimate && action != Action::Add && action != Action::Delete) {
    return;
  }

  if (likelihood == Likelihood::Gaussian) {
    DeriveFactors(state);

    gamma.set_size(state.alpha.n_elem);
    gamma = 1.0 - state.alpha % state.sigma.diag();

    // The predicted gain of an accepted action is positive; a negative one means
    // the incremental statistics have drifted numerically.
    if (delta_log_marginal < 0.0) {
      Warn(Format("WARNING: decrease in log likelihood! (%.6f)\n", delta_log_marginal));
    }
    // No Gaussian model has L above ½N ln β (its marginal covariance is at
    // least β⁻¹I). A gain that would cross that line was predicted from
    // factors that rounding has emptied (near-noiseless data, β near its cap),
    // so the model is re-evaluated from scratch and L takes the true change.
    if (log_marginal_likelihood + delta_log_marginal > EvidenceCeiling(data, state.beta)) {
      RecomputeAfterImpossibleGain(state, data, log_marginal_likelihood, gamma, delta_log_marginal);
    }
    log_marginal_likelihood = log_marginal_likelihood + delta_log_marginal;
    ++likelihood_updates;
    return;
  }

  FullStatisticsResult r = ComputeFullStatistics(
      data, state.phi, state.relevant_idx, state.basis_t_phi, state.mu, state.alpha, state.beta);
  if (!r.below_floor) {
    AdoptStatistics(state, r);
    state.logistic_weights = std::move(r.logistic_weights);
  }
  ++state.mode_searches;
  ++rebuilds_in_fit_;
  state.lbfgs_mode_searches += r.used_lbfgs ? 1 : 0;
  gamma = std::move(r.gamma);

  delta_log_marginal = r.log_marginal_likelihood - log_marginal_likelihood;
  log_marginal_likelihood = log_marginal_likelihood + delta_log_marginal;
  ++likelihood_updates;
}

}  // namespace lumora
