// Re-estimation of the Gaussian noise precision from the current posterior,
// β' = (N − Σγ)/‖t − Φμ‖² (MacKay's update), capped at 10⁶/var(t).
#include <cmath>
#include <stdexcept>

#include "basis_matrix.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

constexpr std::int32_t kWarmUpIterations = 10;
constexpr std::int32_t kPeriod = 5;
constexpr double kVarianceCapNumerator = 1e6;
constexpr double kRebuildThreshold = 1e-6;

}  // namespace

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

  const double squared_error = data.ResidualSquaredNorm(state.phi, state.relevant_idx, state.mu);
  const double n_rows = data.SampleCount();
  double new_beta = (n_rows - arma::accu(gamma)) / squared_error;

  const double cap = kVarianceCapNumerator / data.TargetsVariance();
  if (cap < new_beta) {
    new_beta = cap;
  }

  // A perfect fit (zero residual) gives β' = ∞ and Σγ ≥ N a negative β'; neither
  // is a noise precision, so the current β stays.
  if (!(std::isfinite(new_beta) && new_beta > 0.0)) {
    return;
  }

  const double log_change = std::log(new_beta) - std::log(state.beta);
  state.beta = new_beta;
  if (!(std::abs(log_change) > kRebuildThreshold)) {
    return;
  }

  FullStatisticsResult r = ComputeFullStatistics(
      data, state.phi, state.relevant_idx, state.basis_t_phi, state.mu, state.alpha, new_beta);
  AdoptStatistics(state, r);
  log_marginal_likelihood = r.log_marginal_likelihood;
  gamma = std::move(r.gamma);
  ++likelihood_updates;

  if (action == Action::Terminate) {
    action = Action::NoiseUpdate;
    Progress("Noise update (termination deferred)\n");
  }
}

}  // namespace lumora
