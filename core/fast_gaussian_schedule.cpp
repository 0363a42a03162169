// The fast schedule of Gaussian fits. The exact loop's work goes into rebuilds
// of every candidate's statistics (K·M² each) after its frequent noise
// re-estimates, and into a slow coupled crawl of the prior precisions and the
// noise. Here additions and deletions are single actions at fixed noise
// (K·M each); where the exact loop would re-estimate one α or stop, a joint
// Newton polish of every relevant ln α and ln β (M³) and one rebuild take
// their place. The fit ends where, after a polish and a rebuild, no single
// action and no noise re-estimate gains beyond the exact loop's termination
// rule: a local optimum of the same criterion.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "column_product_cache.hpp"
#include "fast_schedule.hpp"
#include "joint_polish.hpp"
#include "rebuild_undo.hpp"
#include "wide_gaussian_steps.hpp"

namespace lumora {

namespace {

// The exact loop's first iterations, while the model and the noise take shape.
constexpr std::int32_t kWarmUpIterations = 10;
// Newton converges quadratically near the optimum (a step of 10⁻² leaves
// about 10⁻⁴), so a polish in mid-fit stops at steps below 10⁻² in ln α, ln β
// and lets single re-estimates (K·M each) finish. A polish in place of the
// fit's end runs to 10⁻⁶, below the noise step's rebuild threshold: the end
// point is the optimum of the relevant set to rounding, and the noise step
// finds nothing left.
constexpr double kPolishStep = 1e-2;
constexpr double kFinalPolishStep = 1e-6;
constexpr std::int32_t kNewtonSteps = 50;
// Candidates whose products Bᵀb_k one addition computes together (one pass
// over B), and the cache that holds them: 32 MB, at least one batch.
constexpr arma::uword kProductBatch = 16;
constexpr arma::uword kProductCacheDoubles = arma::uword{1} << 22;

arma::uword ProductCacheColumns(arma::uword k_count) {
  return std::min(k_count, std::max(kProductBatch, kProductCacheDoubles / k_count));
}

// The joint polish of the relevant set, the functions that left deleted, and
// one rebuild. Returns false when the polish changed nothing; the run stays as
// it was when the rebuilt L would fall.
// `shift_level` carries the polishes' Levenberg shift from one to the next.
bool Polish(Lumora& estimator, const BasisStatistics& data, double targets_squared_norm,
            FitRun& run, LoopCounts& counts, IterationOutcome& outcome, double step_tolerance,
            std::int32_t& shift_level) {
  Lumora::ModelState& state = run.state;
  const arma::uword k_count = data.BasisTargets().n_elem;
  PolishProblem problem = ModelPolishProblem(data, targets_squared_norm, state);
  problem.polish_beta = !estimator.fixed_noise;
  if (estimator.use_bias) {
    problem.held = arma::find(state.relevant_idx == k_count - 1);
  }
  estimator.CheckForInterrupt();
  const PolishResult polished =
      JointPolish(problem, state.alpha, state.beta, kNewtonSteps, step_tolerance, shift_level);
  shift_level = polished.shift_level;
  estimator.CheckForInterrupt();
  outcome = IterationOutcome{Action::Polish, 0, 0.0};
  // The polish evaluated the model afresh; a running L that disagrees has
  // drifted, and the fresh value is the one the polish must beat.
  const double fresh = polished.start_log_marginal_likelihood;
  const bool drifted = std::isfinite(fresh) && Drifted(run.log_marginal_likelihood, fresh);
  if (polished.newton_steps == 0 && polished.deletions == 0 && !drifted) {
    return false;
  }
  ++counts.polishes;
  counts.newton_steps += polished.newton_steps;
  const double drifted_from = run.log_marginal_likelihood;
  RebuildUndo before(run);
  if (drifted) {
    before.SetLogMarginalLikelihood(fresh);
  }
  const arma::vec alpha_before = state.alpha;
  const double beta_before = state.beta;
  const FunctionRemoval removal(state, polished.alpha);
  run.deleted += static_cast<std::int32_t>(removal.Count());
  state.alpha = polished.alpha(arma::find_finite(polished.alpha));
  state.beta = polished.beta;
  estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                              counts.likelihood_updates);
  outcome.delta_log_marginal = run.log_marginal_likelihood - before.LogMarginalLikelihood();
  if (!(outcome.delta_log_marginal >= 0.0)) {
    outcome.delta_log_marginal = 0.0;
    if (removal.Count() > 0) {
      // The model before, its removed functions back at the end, with
      // statistics from scratch; undrifted, its L stays the one the polish
      // had to beat.
      run.deleted -= static_cast<std::int32_t>(removal.Count());
      removal.Restore(state, alpha_before, beta_before);
      estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                                  counts.likelihood_updates);
      if (!drifted) {
        run.log_marginal_likelihood = before.LogMarginalLikelihood();
      }
    } else {
      before.Restore(run);
      if (drifted) {
        // The model before stays, with statistics rebuilt from scratch.
        estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma,
                                    counts.likelihood_updates);
      }
    }
  }
  if (drifted) {
    // The change of L against the trace's last (drifted) value.
    outcome.delta_log_marginal = run.log_marginal_likelihood - drifted_from;
  }
  return true;
}

// One addition, deletion or re-estimation at fixed noise. Returns false when
// the step was an addition that a fresh evaluation of L took back.
bool SingleStep(Lumora& estimator, const BasisStatistics& data, double targets_squared_norm,
                const Lumora::ActionChoice& choice, bool rows, ColumnProductCache& products,
                const arma::vec& gains, const ActionCodes& actions, FitRun& run, LoopCounts& counts,
                IterationOutcome& outcome) {
  if (rows && choice.action == Action::Add) {
    products.PrepareAddition(choice.index, gains, actions, kProductBatch,
                             run.state.relevant_idx.n_elem);
  }
  const double unexplained = run.state.sparsity_S(choice.index);
  const double predicted_from = run.log_marginal_likelihood;
  outcome = TakeSingleAction(estimator, choice, products, run, counts);
  if (outcome.action != Action::Add) {
    return true;
  }
  if (!AdditionHolds(estimator, data, targets_squared_norm, unexplained, predicted_from, run,
                     counts)) {
    return false;
  }
  outcome.delta_log_marginal = run.log_marginal_likelihood - predicted_from;
  return true;
}

}  // namespace

LoopEnd RunFastGaussianIterations(Lumora& estimator, FitObserver* observer,
                                  const BasisStatistics& data, FitRun& run, LoopCounts& counts,
                                  LogMarginalTrace& trace) {
  const arma::uword k_count = data.BasisTargets().n_elem;
  const double targets_squared_norm =
      data.ResidualSquaredNorm(arma::mat(run.state.phi.n_rows, 0), arma::uvec(), arma::vec());
  arma::vec gains(k_count);
  ActionCodes actions(k_count);
  UndoRule undo_rule(false);
  // Batched products, and BᵀB bought once they have cost as much, pay where
  // the rows are held; Gram statistics hold Bᵀb_k.
  const bool rows = dynamic_cast<const RowBasisStatistics*>(&data) != nullptr;
  ColumnProductCache products(
      data, rows ? ProductCacheColumns(k_count) : 1,
      rows ? ColumnProductCache::GramPurchasePasses(RowsOf(data).basis.n_rows, k_count)
           : arma::datum::inf);
  // Set by a polish, cleared by anything that moves the optimum of the
  // precisions (an addition, a deletion, a noise update); `tight` when that
  // polish ran to the final tolerance. The fit ends only after a tight one, at
  // the joint optimum of ln α and ln β of its relevant set.
  bool polished = false;
  bool tight = false;
  std::int32_t shift_level = -1;
  LoopEnd end;
  for (end.iteration = 0; end.iteration < estimator.iterations; ++end.iteration) {
    const std::int32_t iteration = end.iteration;
    estimator.CheckForInterrupt();
    IterationOutcome outcome;
    if (iteration < kWarmUpIterations) {
      estimator.ScoreCandidates(run.state, gains, actions);
      const Lumora::ActionChoice choice = estimator.ChooseAction(run.state, gains, actions);
      outcome = TakeAction(estimator, choice, data, iteration, undo_rule, run, counts);
    } else if (run.state.relevant_idx.n_elem > estimator.polish_cap) {
      outcome =
          WideGaussianIteration(estimator, data, targets_squared_norm, run, counts, gains, actions);
      polished = polished && outcome.action != Action::Add && outcome.action != Action::Delete &&
                 outcome.action != Action::AlignmentDeferred;
    } else {
      bool done = false;
      // Additions taken back on the model as it stands.
      std::vector<arma::uword> set_aside;
      while (!done) {
        const Lumora::ActionChoice choice =
            ChooseAtFixedNoise(estimator, run.state, set_aside, gains, actions);
        done = true;
        const bool single = choice.action == Action::Add || choice.action == Action::Delete ||
                            (choice.action == Action::Reestimate && polished);
        if (single) {
          if (!SingleStep(estimator, data, targets_squared_norm, choice, rows, products, gains,
                          actions, run, counts, outcome)) {
            // Taken back: no iteration; the choice is made again without it.
            set_aside.push_back(choice.index);
            done = false;
            continue;
          }
          set_aside.clear();
          polished = polished && outcome.action == Action::Reestimate;
        } else if (!polished || (choice.action == Action::Terminate && !tight)) {
          polished = true;
          tight = choice.action == Action::Terminate;
          // A polish that finds nothing to change is no iteration: the choice
          // is made again, now on a polished model.
          done = Polish(estimator, data, targets_squared_norm, run, counts, outcome,
                        tight ? kFinalPolishStep : kPolishStep, shift_level);
        } else if (choice.action == Action::Terminate && !estimator.fixed_noise) {
          const double gain = NoiseStep(estimator, data, targets_squared_norm, run, counts);
          outcome = gain > 0.0 ? IterationOutcome{Action::NoiseUpdate, 0, gain}
                               : IterationOutcome{Action::Terminate, choice.index, choice.gain};
          polished = polished && gain == 0.0;
        } else {
          outcome = IterationOutcome{choice.action, choice.index, choice.gain};
        }
      }
    }
    if (EndIteration(estimator, observer, data, run, outcome, trace, end)) {
      break;
    }
  }
  return end;
}

}  // namespace lumora
