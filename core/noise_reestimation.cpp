// Re-estimation of the Gaussian noise precision from the current posterior,
// β' = (N − Σγ)/‖t − Φμ‖² (MacKay's update), capped at 10⁶/var(t).
#include <cmath>
#include <optional>
#include <stdexcept>

#include "basis_matrix.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

// MaybeUpdateBeta's schedule: iterations 0 to 9 always re-estimate, after that only 14, 19, 24, …,
// where iteration + 1 is a multiple of 5.
constexpr std::int32_t kWarmUpIterations = 10;
constexpr std::int32_t kPeriod = 5;
// Caps β at 10⁶/var(t): with var(t) = 4 the cap is 2.5·10⁵, so the noise variance never falls
// below 4·10⁻⁶.
constexpr double kVarianceCapNumerator = 1e6;
constexpr double kRebuildThreshold = 1e-6;

}  // namespace

std::optional<double> Lumora::ReestimatedBeta(const ModelState& state, const BasisStatistics& data,
                                              const arma::vec& gamma) const {
  const double squared_error = data.ResidualSquaredNorm(state.phi, state.relevant_idx, state.mu);
  // With N = 100, Σγ = 10 and E = 9 this gives β' = 10. E = 0 gives ∞, which the cap then lowers.
  // A negative numerator gives a negative β', and 0/0 gives NaN, which passes the cap unchanged.
  double new_beta = (data.SampleCount() - arma::accu(gamma)) / squared_error;
  const double cap = kVarianceCapNumerator / data.TargetsVariance();
  if (cap < new_beta) {
    new_beta = cap;
  }
  // The negated test also rejects NaN, since every comparison with it is false.
  if (!(std::isfinite(new_beta) && new_beta > 0.0)) {
    return std::nullopt;
  }
  return new_beta;
}

bool Lumora::BetaChangeNeedsRebuild(double new_beta, double beta) {
  // Comparing logarithms makes the test relative: β going from 1 to 1.0000005 moves ln β by about
  // 5·10⁻⁷, which needs no rebuild.
  return std::abs(std::log(new_beta) - std::log(beta)) > kRebuildThreshold;
}

void Lumora::RebuildStatistics(ModelState& state, const BasisStatistics& data,
                               double& log_marginal_likelihood, arma::vec& gamma,
                               std::int32_t& likelihood_updates) {
  FullStatisticsResult r = ComputeFullStatistics(
      data, state.phi, state.relevant_idx, state.basis_t_phi, state.mu, state.alpha, state.beta);
  AdoptStatistics(state, r);
  log_marginal_likelihood = r.log_marginal_likelihood;
  gamma = std::move(r.gamma);
  ++likelihood_updates;
  // Counts as both a likelihood update and one of the fit's rebuilds.
  ++rebuilds_in_fit_;
}

void Lumora::MaybeUpdateBeta(ModelState& state, const arma::mat& basis, const arma::vec& targets,
                             const arma::mat& basis_targets, double& log_marginal_likelihood,
                             arma::vec& gamma, std::int32_t& likelihood_updates,
                             std::int32_t iteration, Action& action) {
  const arma::vec targets_projection = basis_targets;
  MaybeUpdateBeta(state, BasisMatrix(basis, targets, targets_projection), log_marginal_likelihood,
                  gamma, likelihood_updates, iteration, action);
}

void Lumora::MaybeUpdateBeta(ModelState& state, const BasisStatistics& data,
                             double& log_marginal_likelihood, arma::vec& gamma,
                             std::int32_t& likelihood_updates, std::int32_t iteration,
                             Action& action) {
  if (likelihood != Likelihood::Gaussian) {
    throw std::logic_error("MaybeUpdateBeta called for non-Gaussian likelihood");
  }
  if (fixed_noise) {
    return;
  }
  // Every iteration while the model takes shape, then every fifth, and always
  // before the fit would stop.
  const bool due = action == Action::Terminate || iteration < kWarmUpIterations ||
                   (iteration + 1) % kPeriod == 0;
  if (!due) {
    return;
  }

  // Where the re-estimate is no noise precision the current β stays.
  const std::optional<double> new_beta = ReestimatedBeta(state, data, gamma);
  if (!new_beta) {
    return;
  }
  const bool rebuild = BetaChangeNeedsRebuild(*new_beta, state.beta);
  // β is adopted even when the change is too small for a rebuild. The statistics then keep the old
  // β, which differs only within the threshold.
  state.beta = *new_beta;
  if (!rebuild) {
    return;
  }
  RebuildStatistics(state, data, log_marginal_likelihood, gamma, likelihood_updates);

  // The fit goes on only when the statistics were rebuilt: a Terminate becomes NoiseUpdate, so the
  // next iteration scores the candidates again at the new β.
  if (action == Action::Terminate) {
    action = Action::NoiseUpdate;
    Progress("Noise update (termination deferred)\n");
  }
}

}  // namespace lumora
