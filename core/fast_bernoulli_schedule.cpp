// The fast schedule of Bernoulli fits: runs of re-estimations at the logistic
// weights of the last rebuild, one rebuild (mode search and full statistics)
// per run instead of one per re-estimation.
//
// At frozen weights w the Laplace posterior is that of a Gaussian model with
// noise precision diag(w), so a run of re-estimations costs K·M each, as in a
// Gaussian fit. The rebuild at the run's end measures its true change of L;
// a run that lowered L is undone and its first re-estimation taken alone, as
// the single-action loop takes it. Additions and deletions are always taken
// alone on a fresh rebuild, and the fit ends only where the scorer, on a fresh
// rebuild, chooses Terminate (or where the undo rule ends it).
#include <algorithm>
#include <utility>
#include <vector>

#include "fast_schedule.hpp"

namespace lumora {

namespace {

// Longest run of re-estimations between two rebuilds. A run that lowers L
// halves the next one, a run that raises it doubles it up to this cap.
constexpr std::int32_t kLongestRun = 8;

// A run at frozen weights: the best re-estimation at the frozen weights while
// one gains more than the termination rule allows and the run has room.
// Returns how many it took.
std::int32_t ReestimationRun(Lumora& estimator, const Lumora::ActionChoice& first,
                             std::int32_t longest, FitRun& run, arma::vec& gains,
                             ActionCodes& actions) {
  Lumora::ActionChoice choice = first;
  std::int32_t taken = 0;
  while (true) {
    ReestimateAtFrozenWeights(estimator, run.state, choice.position, choice.new_alpha);
    ++taken;
    if (taken == longest) {
      return taken;
    }
    estimator.CheckForInterrupt();
    estimator.ScoreCandidates(run.state, gains, actions);
    // Additions and deletions wait for the rebuild, where they are scored at
    // the new mode; the run goes on with the best re-estimation.
    const auto reestimate_code = static_cast<arma::sword>(Action::Reestimate);
    for (arma::uword k = 0; k < actions.n_elem; ++k) {
      if (actions(k) != reestimate_code) {
        gains(k) = -arma::datum::inf;
        actions(k) = static_cast<arma::sword>(Action::NoAction);
      }
    }
    choice = estimator.ChooseAction(run.state, gains, actions);
    if (choice.action != Action::Reestimate) {
      return taken;
    }
  }
}

}  // namespace

void ReestimateAtFrozenWeights(Lumora& estimator, Lumora::ModelState& state, arma::uword position,
                               double new_alpha) {
  const arma::uword j = position;
  // Σ' = Σ − κΣ_jΣ_jᵀ, so S_k = Σₙwₙb²ₙₖ − e_kᵀΣe_k gains κ(b_kᵀWΦΣ_j)², and
  // Q_k = b_kᵀW(t̂ − Φμ) gains κμ_j·b_kᵀWΦΣ_j as μ' = μ − κμ_jΣ_j.
  const double kappa = 1.0 / (state.sigma(j, j) + 1.0 / (new_alpha - state.alpha(j)));
  const arma::vec e = state.weighted_basis_t_phi * state.sigma.col(j);
  state.sparsity_S += kappa * arma::square(e);
  state.quality_Q += (kappa * state.mu(j)) * e;
  estimator.ReestimateBasis(state, j, new_alpha);
  DeriveFactors(state);
}

namespace {

// The estimator's rebuild floor for the duration of one step.
class RebuildFloor {
 public:
  RebuildFloor(Lumora& estimator, double floor) : estimator_(estimator) {
    estimator_.rebuild_floor = floor;
  }
  ~RebuildFloor() { estimator_.rebuild_floor = -arma::datum::inf; }
  RebuildFloor(const RebuildFloor&) = delete;
  RebuildFloor& operator=(const RebuildFloor&) = delete;

 private:
  Lumora& estimator_;
};

// Candidates whose step was rejected on this model get no gain.
void SetAside(const std::vector<arma::uword>& rejected, arma::vec& gains, ActionCodes& actions) {
  for (const arma::uword k : rejected) {
    gains(k) = -arma::datum::inf;
    actions(k) = static_cast<arma::sword>(Action::NoAction);
  }
}

// The chosen step: a run of up to `longest` re-estimations at the frozen
// weights followed by one rebuild (counted in `taken`), or one action as the
// exact loop takes it. `start` is the model before the step.
IterationOutcome TakeStep(Lumora& estimator, const Lumora::ActionChoice& choice,
                          const BasisStatistics& data, std::int32_t iteration, std::int32_t longest,
                          const FitRun& start, UndoRule& undo_rule, FitRun& run, LoopCounts& counts,
                          arma::vec& gains, ActionCodes& actions, std::int32_t& taken) {
  if (choice.action != Action::Reestimate || longest <= 1) {
    return TakeAction(estimator, choice, data, iteration, undo_rule, run, counts);
  }
  taken = ReestimationRun(estimator, choice, longest, run, gains, actions);
  undo_rule.BeforeReestimations(start, run.state.alpha);
  IterationOutcome outcome{Action::Reestimate, choice.index, 0.0};
  estimator.UpdateAfterAction(run.state, Action::Reestimate, data, run.log_marginal_likelihood,
                              run.gamma, outcome.delta_log_marginal, counts.likelihood_updates);
  run.reestimated += taken;
  undo_rule.AfterAction(outcome.action, choice.index, outcome.delta_log_marginal, run);
  return outcome;
}

}  // namespace

LoopEnd RunFastBernoulliIterations(Lumora& estimator, FitObserver* observer,
                                   const BasisStatistics& data, FitRun& run, LoopCounts& counts,
                                   LogMarginalTrace& trace) {
  const arma::uword k_count = data.BasisTargets().n_elem;
  arma::vec gains(k_count);
  ActionCodes actions(k_count);
  UndoRule undo_rule(true);
  std::int32_t longest = kLongestRun;
  // Candidates whose step, on its rebuild, lowered L: from the current model,
  // and from an earlier one with the same relevant set. The latter are tried
  // again before the fit ends, so that it ends where every step the scorer
  // offers lowers L from the final model.
  std::vector<arma::uword> set_aside;
  std::vector<arma::uword> set_aside_before;
  // The model before each step, kept across steps so that its copy of Φ (N×M)
  // reuses one allocation instead of a fresh one, and its page faults, per step.
  FitRun start;
  LoopEnd end;
  for (end.iteration = 0; end.iteration < estimator.iterations; ++end.iteration) {
    const std::int32_t iteration = end.iteration;
    IterationOutcome outcome;
    bool single = false;
    while (true) {
      estimator.CheckForInterrupt();
      estimator.ScoreCandidates(run.state, gains, actions);
      SetAside(set_aside, gains, actions);
      SetAside(set_aside_before, gains, actions);
      const Lumora::ActionChoice choice = estimator.ChooseAction(run.state, gains, actions);
      if (choice.action == Action::Terminate && !set_aside_before.empty()) {
        set_aside_before.clear();
        continue;
      }
      const double start_log_marginal = run.log_marginal_likelihood;
      start = run;
      const UndoRule start_undo_rule = undo_rule;
      std::int32_t taken = 0;
      {
        // A step whose rebuilt L falls below its start is undone below, so its
        // rebuild stops once L is known.
        const RebuildFloor floor(estimator, start_log_marginal);
        outcome = TakeStep(estimator, choice, data, iteration, single ? 1 : longest, start,
                           undo_rule, run, counts, gains, actions, taken);
      }
      const bool performed = outcome.action == Action::Reestimate ||
                             outcome.action == Action::Add || outcome.action == Action::Delete;
      if (!performed || run.log_marginal_likelihood >= start_log_marginal) {
        if (taken > 1) {
          longest = std::min(kLongestRun, 2 * longest);
        }
        if (outcome.action == Action::Reestimate) {
          set_aside_before.insert(set_aside_before.end(), set_aside.begin(), set_aside.end());
        } else {
          set_aside_before.clear();
        }
        set_aside.clear();
        break;
      }
      // The step lowered L: the model returns to its start, keeping the count
      // of rebuilds. A run is retried as its first re-estimation alone; a
      // single step is set aside until the model changes.
      start.state.mode_searches = run.state.mode_searches;
      start.state.lbfgs_mode_searches = run.state.lbfgs_mode_searches;
      run = std::move(start);
      undo_rule = start_undo_rule;
      if (taken > 1) {
        longest = std::max<std::int32_t>(1, longest / 2);
        single = true;
      } else {
        set_aside.push_back(choice.index);
        single = false;
      }
    }
    if (EndIteration(estimator, observer, data, run, outcome, trace, end)) {
      break;
    }
  }
  return end;
}

}  // namespace lumora
