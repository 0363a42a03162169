// Wide Gaussian models (M in the hundreds to thousands). A polish would cost
// several M³ factorisations; single actions cost K·M and a noise update a
// rebuild of every candidate's statistics, K·M². The noise update is taken
// only where its predicted gain beats the best single action.
#include "wide_gaussian_steps.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "rebuild_undo.hpp"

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
  // Σ is symmetric: the strict lower triangle counts twice.
  const double* a = alpha.memptr();
  const double* w = weighted_mean.memptr();
  double trace_alpha_sigma = 0.0;
  double mean_form = 0.0;
  double squares_form = 0.0;
  for (arma::uword j = 0; j < m; ++j) {
    const double* column = sigma.colptr(j);
    // Four partial sums each, so that the compiler may keep them in vector lanes.
    double mean_sums[4] = {0.0, 0.0, 0.0, 0.0};
    double squares_sums[4] = {0.0, 0.0, 0.0, 0.0};
    arma::uword i = j + 1;
    for (; i + 4 <= m; i += 4) {
      for (arma::uword lane = 0; lane < 4; ++lane) {
        const double value = column[i + lane];
        mean_sums[lane] += value * w[i + lane];
        squares_sums[lane] += value * value * a[i + lane];
      }
    }
    for (; i < m; ++i) {
      mean_sums[0] += column[i] * w[i];
      squares_sums[0] += column[i] * column[i] * a[i];
    }
    const double mean_sum = (mean_sums[0] + mean_sums[1]) + (mean_sums[2] + mean_sums[3]);
    const double squares_sum =
        (squares_sums[0] + squares_sums[1]) + (squares_sums[2] + squares_sums[3]);
    const double diagonal = column[j];
    trace_alpha_sigma += a[j] * diagonal;
    mean_form += w[j] * (2.0 * mean_sum + diagonal * w[j]);
    squares_form += a[j] * (2.0 * squares_sum + diagonal * diagonal * a[j]);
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
  RebuildUndo before(run, false);
  run.state.beta = *new_beta;
  estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                              counts.likelihood_updates);
  const double gain = run.log_marginal_likelihood - before.LogMarginalLikelihood();
  if (!(gain > 0.0)) {
    before.Restore(run);
    return 0.0;
  }
  ++counts.noise_updates;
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
  Lumora::ActionChoice choice = estimator.ChooseAction(run.state, gains, actions);
  if (!estimator.fixed_noise && (choice.action == Action::Terminate ||
                                 PredictedNoiseGain(ModelNoiseDerivatives(
                                     data, targets_squared_norm, run.state)) > choice.gain)) {
    const double gain = NoiseStep(estimator, data, run, counts);
    if (gain > 0.0) {
      return IterationOutcome{Action::NoiseUpdate, 0, gain};
    }
  }
  if (choice.action == Action::Terminate) {
    // Thousands of rank-one updates lie behind these statistics; the fit ends
    // only where a fresh rebuild finds nothing to gain either.
    estimator.CheckForInterrupt();
    estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                                counts.likelihood_updates);
    estimator.ScoreCandidates(run.state, gains, actions);
    choice = estimator.ChooseAction(run.state, gains, actions);
  }
  if (choice.action == Action::Add || choice.action == Action::Delete ||
      choice.action == Action::Reestimate) {
    return TakeSingleAction(estimator, choice, data, run, counts);
  }
  return IterationOutcome{choice.action, choice.index, choice.gain};
}

}  // namespace lumora
