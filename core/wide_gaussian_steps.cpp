// Wide Gaussian models (M in the hundreds to thousands). A polish would cost
// several M³ factorisations; single actions cost K·M and a noise update a
// rebuild of every candidate's statistics, K·M². The noise update is taken
// only where its predicted gain beats the best single action.
#include "wide_gaussian_steps.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "joint_polish.hpp"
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

bool Drifted(double running, double fresh) {
  return !(std::abs(running - fresh) <= kRunningDrift * std::max(1.0, std::abs(fresh)));
}

// s and q of a relevant function from the posterior: Σ_jj = 1/(α_j + s_j) and
// μ_j = Σ_jj q_j. The incremental form s = αS/(α − S) divides by
// α − S = α²/(α + s), which cancels where s ≫ α (a well-determined weight,
// γ_j = s/(α + s) near 1): on a nearly noiseless, ill-conditioned basis the
// rounding of S then makes s, q and the deletion gains meaningless. Where
// γ_j ≥ ½ the posterior loses at most a bit in 1/Σ_jj − α_j; below, α − S ≥ α/2
// and the incremental form stays.
void RelevantFactorsFromPosterior(Lumora::ModelState& state) {
  for (arma::uword p = 0; p < state.relevant_idx.n_elem; ++p) {
    const double sigma_pp = state.sigma(p, p);
    if (!(state.alpha(p) * sigma_pp <= 0.5 && sigma_pp > 0.0)) {
      continue;
    }
    const arma::uword k = state.relevant_idx(p);
    state.sparsity_s(k) = 1.0 / sigma_pp - state.alpha(p);
    state.quality_q(k) = state.mu(p) / sigma_pp;
    state.theta(k) = state.quality_q(k) * state.quality_q(k) - state.sparsity_s(k);
  }
}

// Below this share of its own norm, βb_iᵀb_i, that the model leaves unexplained,
// a candidate's S_i is the difference of nearly equal terms (three of sixteen
// digits gone), and on top of the drift of its running value the predicted
// gain of adding it is not to be trusted without a fresh evaluation.
constexpr double kUnexplainedShare = 1e-3;
// A predicted gain within this share of its fresh value ranked the addition
// rightly, and the statistics behind it stand; beyond it they have drifted.
constexpr double kGainAgreement = 1e-2;

PolishProblem ModelPolishProblem(const BasisStatistics& data, double targets_squared_norm,
                                 const Lumora::ModelState& state) {
  PolishProblem problem;
  problem.gram = state.basis_t_phi.rows(state.relevant_idx);
  problem.targets = data.BasisTargets()(state.relevant_idx);
  problem.targets_squared_norm = targets_squared_norm;
  problem.n_samples = data.SampleCount();
  return problem;
}

double FreshLogMarginal(const BasisStatistics& data, double targets_squared_norm,
                        const Lumora::ModelState& state) {
  return PolishLogMarginal(ModelPolishProblem(data, targets_squared_norm, state), state.alpha,
                           state.beta);
}

// After an addition whose candidate the model nearly explained (S_i below
// kUnexplainedShare of βb_iᵀb_i before it joined): its actual change of L,
// from fresh evaluations of the model with and without it. One that lowered
// L is taken back (returns false). One that holds counts its actual gain;
// where the predicted gain missed it by more than kGainAgreement (or beyond
// rounding of L), and after a step taken back, the statistics are rebuilt.
// `predicted_from` is the running L before the addition.
bool AdditionHolds(Lumora& estimator, const BasisStatistics& data, double targets_squared_norm,
                   double unexplained, double predicted_from, FitRun& run, LoopCounts& counts) {
  Lumora::ModelState& state = run.state;
  const arma::uword m = state.relevant_idx.n_elem;
  const arma::uword index = state.relevant_idx(m - 1);
  if (!(unexplained < kUnexplainedShare * state.beta * state.basis_t_phi(index, m - 1))) {
    return true;
  }
  // With and without it from one factorisation (M³/3).
  const LastPositionEvidence fresh = PolishLogMarginalWithoutLast(
      ModelPolishProblem(data, targets_squared_norm, state), state.alpha, state.beta);
  const double with = fresh.with;
  const double without = fresh.without;
  const bool holds = with >= without;
  const double misprediction = (run.log_marginal_likelihood - predicted_from) - (with - without);
  if (holds && std::abs(misprediction) <= std::max(kRunningDrift * std::max(1.0, std::abs(with)),
                                                   kGainAgreement * (with - without))) {
    run.log_marginal_likelihood = predicted_from + (with - without);
    return true;
  }
  if (!holds) {
    estimator.DeleteBasisFunction(state, m - 1);
    --run.added;
  }
  estimator.RebuildStatistics(state, data, run.log_marginal_likelihood, run.gamma,
                              counts.likelihood_updates);
  return holds;
}

// Scores every candidate at fixed noise, the relevant ones' factors from the
// posterior, leaving out the additions taken back on the model as it stands.
Lumora::ActionChoice ChooseAtFixedNoise(Lumora& estimator, Lumora::ModelState& state,
                                        const std::vector<arma::uword>& set_aside, arma::vec& gains,
                                        ActionCodes& actions) {
  RelevantFactorsFromPosterior(state);
  estimator.ScoreCandidates(state, gains, actions);
  for (const arma::uword k : set_aside) {
    gains(k) = -arma::datum::inf;
    actions(k) = static_cast<arma::sword>(Action::NoAction);
  }
  return estimator.ChooseAction(state, gains, actions);
}

double NoiseStep(Lumora& estimator, const BasisStatistics& data, double targets_squared_norm,
                 FitRun& run, LoopCounts& counts) {
  const std::optional<double> new_beta = estimator.ReestimatedBeta(run.state, data, run.gamma);
  if (!new_beta) {
    return 0.0;
  }
  if (!Lumora::BetaChangeNeedsRebuild(*new_beta, run.state.beta)) {
    run.state.beta = *new_beta;
    return 0.0;
  }
  const double fresh = FreshLogMarginal(data, targets_squared_norm, run.state);
  const bool drifted = std::isfinite(fresh) && Drifted(run.log_marginal_likelihood, fresh);
  RebuildUndo before(run);
  if (drifted) {
    before.SetLogMarginalLikelihood(fresh);
  }
  run.state.beta = *new_beta;
  estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                              counts.likelihood_updates);
  const double gain = run.log_marginal_likelihood - before.LogMarginalLikelihood();
  if (!(gain > 0.0)) {
    before.Restore(run);
    if (drifted) {
      // The model before stays, with statistics rebuilt from scratch.
      estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                                  counts.likelihood_updates);
    }
    return 0.0;
  }
  ++counts.noise_updates;
  return gain;
}

namespace {

// S_j = α_j s_j/(α_j + s_j) = α_j(1 − α_jΣ_jj) and Q_j = α_j μ_j of the
// relevant functions with γ_j ≥ ½, from the posterior. The running S_j of
// such a function is α_j less a small remainder, rounded on the scale of
// βb_jᵀb_j; a re-estimation's gain, a difference of nearly equal terms in S_j
// and Q_j, would read that rounding.
void RelevantTotalsFromPosterior(Lumora::ModelState& state) {
  for (arma::uword p = 0; p < state.relevant_idx.n_elem; ++p) {
    const double alpha_sigma = state.alpha(p) * state.sigma(p, p);
    if (!(alpha_sigma <= 0.5 && state.sigma(p, p) > 0.0)) {
      continue;
    }
    const arma::uword k = state.relevant_idx(p);
    state.sparsity_S(k) = state.alpha(p) * (1.0 - alpha_sigma);
    state.quality_Q(k) = state.alpha(p) * state.mu(p);
  }
}

// The choice of a wide model: every factor of a relevant function with
// γ_j ≥ ½ from the posterior (O(M)).
Lumora::ActionChoice ChooseWide(Lumora& estimator, Lumora::ModelState& state,
                                const std::vector<arma::uword>& set_aside, arma::vec& gains,
                                ActionCodes& actions) {
  RelevantTotalsFromPosterior(state);
  return ChooseAtFixedNoise(estimator, state, set_aside, gains, actions);
}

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
  // Additions taken back on the model as it stands.
  std::vector<arma::uword> set_aside;
  Lumora::ActionChoice choice = ChooseWide(estimator, run.state, set_aside, gains, actions);
  if (!estimator.fixed_noise && (choice.action == Action::Terminate ||
                                 PredictedNoiseGain(ModelNoiseDerivatives(
                                     data, targets_squared_norm, run.state)) > choice.gain)) {
    const double before = run.log_marginal_likelihood;
    const double gain = NoiseStep(estimator, data, targets_squared_norm, run, counts);
    if (gain > 0.0) {
      // Against the trace's last value, which a drifted running L overstated.
      return IterationOutcome{Action::NoiseUpdate, 0, run.log_marginal_likelihood - before};
    }
    if (run.log_marginal_likelihood != before) {
      // Rebuilt from scratch at the same noise: the choice is made again.
      choice = ChooseWide(estimator, run.state, set_aside, gains, actions);
    }
  }
  if (choice.action == Action::Terminate) {
    // Thousands of rank-one updates lie behind these statistics; the fit ends
    // only where a fresh rebuild finds nothing to gain either.
    estimator.CheckForInterrupt();
    estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                                counts.likelihood_updates);
    choice = ChooseWide(estimator, run.state, set_aside, gains, actions);
  }
  while (choice.action == Action::Add || choice.action == Action::Delete ||
         choice.action == Action::Reestimate) {
    const double unexplained = run.state.sparsity_S(choice.index);
    const double predicted_from = run.log_marginal_likelihood;
    IterationOutcome outcome = TakeSingleAction(estimator, choice, data, run, counts);
    if (outcome.action != Action::Add) {
      return outcome;
    }
    if (AdditionHolds(estimator, data, targets_squared_norm, unexplained, predicted_from, run,
                      counts)) {
      outcome.delta_log_marginal = run.log_marginal_likelihood - predicted_from;
      return outcome;
    }
    estimator.CheckForInterrupt();
    set_aside.push_back(choice.index);
    choice = ChooseWide(estimator, run.state, set_aside, gains, actions);
  }
  return IterationOutcome{choice.action, choice.index, choice.gain};
}

}  // namespace lumora
