// Wide Gaussian models (M in the hundreds to thousands). A polish would cost
// several M³ factorisations; single actions cost K·M and a noise update a
// rebuild of every candidate's statistics, K·M². The noise update is taken
// only where its predicted gain beats the best single action.
#include "wide_gaussian_steps.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace lumora {

// g = ½(N − Σγ − βE), H = ½[−βE + 2μᵀAΣAμ − Σα_iΣ_ii + Σα_iα_jΣ_ij²] with
// E = ‖t − Φμ‖² and Σγ = M − Σα_iΣ_ii.
NoiseDerivatives LogBetaDerivatives(const arma::mat& sigma, const arma::vec& mu,
                                    const arma::vec& alpha, double beta,
                                    const arma::vec& relevant_targets, double targets_squared_norm,
                                    double n_samples) {
  const arma::uword m = mu.n_elem;
  const arma::vec weighted_mean = alpha % mu;
  const double residual = std::max(0.0, targets_squared_norm - arma::dot(mu, relevant_targets) -
                                            arma::dot(mu, weighted_mean) / beta);
  const double beta_error = beta * residual;
  double trace_alpha_sigma = 0.0;
  double mean_form = 0.0;
  double squares_form = 0.0;
  for (arma::uword j = 0; j < m; ++j) {
    const double* column = sigma.colptr(j);
    double mean_sum = 0.0;
    double squares_sum = 0.0;
    for (arma::uword i = 0; i < m; ++i) {
      mean_sum += column[i] * weighted_mean(i);
      squares_sum += column[i] * column[i] * alpha(i);
    }
    trace_alpha_sigma += alpha(j) * column[j];
    mean_form += weighted_mean(j) * mean_sum;
    squares_form += alpha(j) * squares_sum;
  }
  const double gamma_sum = static_cast<double>(m) - trace_alpha_sigma;
  NoiseDerivatives d;
  d.gradient = 0.5 * (n_samples - gamma_sum - beta_error);
  d.curvature = 0.5 * (-beta_error + 2.0 * mean_form - trace_alpha_sigma + squares_form);
  return d;
}

double PredictedNoiseGain(const NoiseDerivatives& d) {
  return d.curvature < 0.0 ? -d.gradient * d.gradient / (2.0 * d.curvature) : std::abs(d.gradient);
}

double NoiseStep(Lumora& estimator, const BasisStatistics& data, FitRun& run, LoopCounts& counts) {
  const std::optional<double> new_beta = estimator.ReestimatedBeta(run.state, data, run.gamma);
  if (!new_beta) {
    return 0.0;
  }
  if (!Lumora::BetaChangeNeedsRebuild(*new_beta, run.state.beta)) {
    run.state.beta = *new_beta;
    return 0.0;
  }
  FitRun before = run;
  run.state.beta = *new_beta;
  estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                              counts.likelihood_updates);
  const double gain = run.log_marginal_likelihood - before.log_marginal_likelihood;
  if (!(gain > 0.0)) {
    run = std::move(before);
    return 0.0;
  }
  return gain;
}

namespace {

NoiseDerivatives ModelNoiseDerivatives(const BasisStatistics& data, double targets_squared_norm,
                                       const Lumora::ModelState& state) {
  return LogBetaDerivatives(state.sigma, state.mu, state.alpha, state.beta,
                            data.BasisTargets()(state.relevant_idx), targets_squared_norm,
                            data.SampleCount());
}

}  // namespace

IterationOutcome WideGaussianIteration(Lumora& estimator, const BasisStatistics& data,
                                       double targets_squared_norm, FitRun& run, LoopCounts& counts,
                                       arma::vec& gains, ActionCodes& actions) {
  estimator.ScoreCandidates(run.state, gains, actions);
  const Lumora::ActionChoice choice = estimator.ChooseAction(run.state, gains, actions);
  if (!estimator.fixed_noise && (choice.action == Action::Terminate ||
                                 PredictedNoiseGain(ModelNoiseDerivatives(
                                     data, targets_squared_norm, run.state)) > choice.gain)) {
    const double gain = NoiseStep(estimator, data, run, counts);
    if (gain > 0.0) {
      return IterationOutcome{Action::NoiseUpdate, 0, gain};
    }
  }
  if (choice.action == Action::Add || choice.action == Action::Delete ||
      choice.action == Action::Reestimate) {
    return TakeSingleAction(estimator, choice, data, run, counts);
  }
  return IterationOutcome{choice.action, choice.index, choice.gain};
}

}  // namespace lumora
