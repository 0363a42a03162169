// After an action: Gaussian models derive s, q, θ and γ from the incrementally
// updated S, Q and Σ and advance L by the predicted gain; Bernoulli models
// rebuild the Laplace approximation at a new mode and measure the change of L.
#include <cstdio>
#include <string>

#include "basis_matrix.hpp"
#include "lumora.hpp"

namespace lumora {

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
    state.sparsity_s = state.sparsity_S;
    state.quality_q = state.quality_Q;
    // s = S·α/(α − S) and q = Q·α/(α − S) for the relevant functions.
    const arma::vec tau = state.alpha / (state.alpha - state.sparsity_S(state.relevant_idx));
    state.sparsity_s(state.relevant_idx) = state.sparsity_S(state.relevant_idx) % tau;
    state.quality_q(state.relevant_idx) = state.quality_Q(state.relevant_idx) % tau;
    state.theta = state.quality_q % state.quality_q - state.sparsity_s;

    gamma.set_size(state.alpha.n_elem);
    gamma = 1.0 - state.alpha % state.sigma.diag();

    // The predicted gain of an accepted action is positive; a negative one means
    // the incremental statistics have drifted numerically.
    if (delta_log_marginal < 0.0) {
      constexpr const char* kFormat = "WARNING: decrease in log likelihood! (%.6f)\n";
      std::string line(
          static_cast<std::size_t>(std::snprintf(nullptr, 0, kFormat, delta_log_marginal)), '\0');
      std::snprintf(line.data(), line.size() + 1, kFormat, delta_log_marginal);
      Warn(line);
    }
    log_marginal_likelihood = log_marginal_likelihood + delta_log_marginal;
    ++likelihood_updates;
    return;
  }

  FullStatisticsResult r = ComputeFullStatistics(
      data, state.phi, state.relevant_idx, state.basis_t_phi, state.mu, state.alpha, state.beta);
  AdoptStatistics(state, r);
  state.logistic_weights = std::move(r.logistic_weights);
  ++state.mode_searches;
  state.lbfgs_mode_searches += r.used_lbfgs ? 1 : 0;
  gamma = std::move(r.gamma);

  delta_log_marginal = r.log_marginal_likelihood - log_marginal_likelihood;
  log_marginal_likelihood = log_marginal_likelihood + delta_log_marginal;
  ++likelihood_updates;
}

}  // namespace lumora
