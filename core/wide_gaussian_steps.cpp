// Wide Gaussian models (M in the hundreds to thousands). A polish would cost
// several M³ factorisations; single actions cost K·M and a noise update a
// rebuild of every candidate's statistics, K·M². The noise update is taken
// only where its predicted gain beats the best single action.
#include "wide_gaussian_steps.hpp"

#include <cmath>
#include <optional>
#include <utility>

namespace lumora {

namespace {

// The gain of one Newton step in v = ln β predicted from Σ and μ, O(M²):
// g = ½(N − Σγ − βE), H = ½[−βE + 2μᵀAΣAμ − Σα_iΣ_ii + Σα_iα_jΣ_ij²],
// gain −g²/2H where L is concave in v, else |g| (a step of one in v).
double PredictedNoiseGain(const BasisStatistics& data, const FitRun& run) {
  const Lumora::ModelState& state = run.state;
  const double beta_error =
      state.beta * data.ResidualSquaredNorm(state.phi, state.relevant_idx, state.mu);
  const arma::vec sigma_diag = state.sigma.diag();
  const arma::vec weighted_mean = state.alpha % state.mu;
  const double g = 0.5 * (data.SampleCount() - arma::accu(run.gamma) - beta_error);
  const double h =
      0.5 * (-beta_error + 2.0 * arma::dot(weighted_mean, state.sigma * weighted_mean) -
             arma::dot(state.alpha, sigma_diag) +
             arma::dot(state.alpha, arma::square(state.sigma) * state.alpha));
  return h < 0.0 ? -g * g / (2.0 * h) : std::abs(g);
}

}  // namespace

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
  ++counts.noise_updates;
  return gain;
}

IterationOutcome WideGaussianIteration(Lumora& estimator, const BasisStatistics& data, FitRun& run,
                                       LoopCounts& counts, arma::vec& gains, ActionCodes& actions) {
  estimator.ScoreCandidates(run.state, gains, actions);
  const Lumora::ActionChoice choice = estimator.ChooseAction(run.state, gains, actions);
  if (!estimator.fixed_noise &&
      (choice.action == Action::Terminate || PredictedNoiseGain(data, run) > choice.gain)) {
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
