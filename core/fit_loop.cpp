// The loop shared by the fit schedules, and the specified one: the single
// best action per iteration until no action raises the log marginal likelihood.
#include "fit_loop.hpp"

#include <cmath>

namespace lumora {

// The chosen action through the alignment check, the basis update, the
// post-action update, the undo rule and (Gaussian) the noise re-estimation.
IterationOutcome TakeSingleAction(Lumora& estimator, const Lumora::ActionChoice& choice,
                                  const BasisStatistics& data, FitRun& run, LoopCounts& counts) {
  // The outcome starts with the choice's predicted gain in delta_log_marginal. Its action and
  // delta are then handed to the later steps, so the values returned are those those steps leave.
  IterationOutcome outcome{choice.action, choice.index, choice.gain};
  estimator.ProcessAlignmentChecks(run.state, outcome.action, choice.index, data, counts.deferrals);
  estimator.PerformAction(run.state, outcome.action, choice.position, choice.index,
                          choice.new_alpha, data, run.added, run.deleted, run.reestimated);
  estimator.UpdateAfterAction(run.state, outcome.action, data, run.log_marginal_likelihood,
                              run.gamma, outcome.delta_log_marginal, counts.likelihood_updates);
  return outcome;
}

IterationOutcome TakeAction(Lumora& estimator, const Lumora::ActionChoice& choice,
                            const BasisStatistics& data, std::int32_t iteration,
                            UndoRule& undo_rule, FitRun& run, LoopCounts& counts) {
  // BeforeAction must see run before the action changes it. It keeps a copy of the model when this
  // action would undo the last addition or deletion, or would return α to two iterations back. For
  // Gaussian fits the rule is built inactive and does nothing.
  undo_rule.BeforeAction(choice, run);
  IterationOutcome outcome = TakeSingleAction(estimator, choice, data, run, counts);
  // This may turn outcome.action into Terminate and, when the actual delta is negative, restore
  // the kept copy, so the fit ends on the better model. It also shifts the rule's history of
  // relevant sets and α.
  undo_rule.AfterAction(outcome.action, choice.index, outcome.delta_log_marginal, run);
  if (estimator.likelihood == Likelihood::Gaussian) {
    // This is the count before the noise re-estimate, so that the difference below is only the
    // updates MaybeUpdateBeta itself made.
    const std::int32_t updates = counts.likelihood_updates;
    estimator.MaybeUpdateBeta(run.state, data, run.log_marginal_likelihood, run.gamma,
                              counts.likelihood_updates, iteration, outcome.action);
    // Only a noise update beyond rounding rebuilds, and a rebuild is one update.
    counts.noise_updates += counts.likelihood_updates - updates;
  }
  return outcome;
}

IterationFigures Figures(std::int32_t iteration, std::int32_t iterations, const FitRun& run,
                         const IterationOutcome& outcome) {
  IterationFigures figures;
  figures.iteration = iteration;
  figures.iterations = iterations;
  figures.relevant = run.state.relevant_idx.n_elem;
  figures.log_marginal_likelihood = run.log_marginal_likelihood;
  figures.gamma_sum = arma::accu(run.gamma);
  figures.beta = run.state.beta;
  figures.action = outcome.action;
  figures.index = outcome.index;
  figures.delta_log_marginal = outcome.delta_log_marginal;
  figures.added = run.added;
  figures.deleted = run.deleted;
  figures.reestimated = run.reestimated;
  return figures;
}

void ReportIteration(Lumora& estimator, std::int32_t iteration, const FitRun& run,
                     const IterationOutcome& outcome, double n_samples, bool gaussian) {
  // The casts match the %llu conversions. L is printed per sample, and the Gaussian line shows s =
  // √(1/β), the noise standard deviation.
  const auto m = static_cast<unsigned long long>(run.state.relevant_idx.n_elem);
  const auto index = static_cast<unsigned long long>(outcome.index);
  if (gaussian) {
    estimator.Progress(
        FormattedLine("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)\n",
                      iteration, m, run.log_marginal_likelihood / n_samples, arma::accu(run.gamma),
                      std::sqrt(1.0 / run.state.beta), static_cast<int>(outcome.action), index,
                      outcome.delta_log_marginal));
  } else {
    estimator.Progress(FormattedLine("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)\n",
                                     iteration, m, run.log_marginal_likelihood / n_samples,
                                     arma::accu(run.gamma), static_cast<int>(outcome.action), index,
                                     outcome.delta_log_marginal));
  }
}

bool EndIteration(Lumora& estimator, FitObserver* observer, const BasisStatistics& data,
                  const FitRun& run, const IterationOutcome& outcome, LogMarginalTrace& trace,
                  LoopEnd& end) {
  const std::int32_t iteration = end.iteration;
  // Iterations 0, 10, 20 and so on print a line; the trace and the observer see every iteration.
  if (iteration % 10 == 0) {
    ReportIteration(estimator, iteration, run, outcome, data.SampleCount(),
                    estimator.likelihood == Likelihood::Gaussian);
  }
  trace.Record(iteration, run.log_marginal_likelihood);
  if (observer != nullptr) {
    // The observer's false counts as a stop only when the fit did not terminate on its own, so a
    // Terminate iteration never sets stopped.
    end.stopped =
        !observer->ContinueAfter(Figures(iteration, estimator.iterations, run, outcome)) &&
        outcome.action != Action::Terminate;
  }
  if (outcome.action == Action::Terminate) {
    estimator.Progress(FormattedLine("Stopping at iteration %d (max delta log marginal = %g)\n",
                                     iteration, outcome.delta_log_marginal));
    return true;
  }
  return end.stopped;
}

// The iterations of the fast algorithm: score, choose, act, report, until the
// termination rule, the cap or the observer ends them.
LoopEnd RunIterations(Lumora& estimator, FitObserver* observer, const BasisStatistics& data,
                      FitRun& run, LoopCounts& counts, LogMarginalTrace& trace) {
  const bool gaussian = estimator.likelihood == Likelihood::Gaussian;
  const arma::uword k_count = data.BasisTargets().n_elem;
  // These are reused every iteration, with one gain and one action code for each of the K
  // candidates.
  arma::vec gains(k_count);
  ActionCodes actions(k_count);
  // The rule is inactive for Gaussian fits; the cycling it guards against comes from the moving
  // Laplace mode of Bernoulli ones.
  UndoRule undo_rule(!gaussian);
  LoopEnd end;
  // end.iteration is the loop counter itself. After a break it is the last iteration's index,
  // after the cap it equals estimator.iterations, and with a cap of zero or less it stays 0.
  for (end.iteration = 0; end.iteration < estimator.iterations; ++end.iteration) {
    const std::int32_t iteration = end.iteration;
    // An interrupt is checked before each scoring pass.
    estimator.CheckForInterrupt();
    estimator.ScoreCandidates(run.state, gains, actions);
    const Lumora::ActionChoice choice = estimator.ChooseAction(run.state, gains, actions);
    const IterationOutcome outcome =
        TakeAction(estimator, choice, data, iteration, undo_rule, run, counts);
    if (EndIteration(estimator, observer, data, run, outcome, trace, end)) {
      break;
    }
  }
  return end;
}

}  // namespace lumora
