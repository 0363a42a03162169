// The scaffolding of the iteration loop that every fit schedule shares: the
// model of a fit in progress, the undo rule of Bernoulli fits, one action
// taken through all its steps, the trace of L and the progress reports.
#ifndef VANDREL_CORE_FIT_LOOP_HPP
#define VANDREL_CORE_FIT_LOOP_HPP

#include <algorithm>
#include <armadillo>
#include <cstdint>
#include <optional>
#include <utility>

#include "basis_statistics.hpp"
#include "fit_observer.hpp"
#include "lumora.hpp"

namespace lumora {

// The model of a fit in progress, with the running L, γ and the counts of
// performed actions.
struct FitRun {
  Lumora::ModelState state;
  double log_marginal_likelihood = 0.0;
  arma::vec gamma;
  std::int32_t added = 0;
  std::int32_t deleted = 0;
  std::int32_t reestimated = 0;
};

// Counts of the fit that the undo rule does not give back.
struct LoopCounts {
  std::int32_t likelihood_updates = 0;
  std::int32_t deferrals = 0;
  // Kept noise updates that rebuilt the statistics (FitCounts).
  std::int32_t noise_updates = 0;
  // Polishes that changed the model, and their Newton steps (FitCounts).
  std::int32_t polishes = 0;
  std::int32_t newton_steps = 0;
};

// What one iteration did, as the progress line and the observer see it.
struct IterationOutcome {
  Action action = Action::NoAction;
  arma::uword index = 0;
  double delta_log_marginal = 0.0;
};

// Bernoulli gains are predicted at the current Laplace mode, and the mode
// moves after the action: adding a function and deleting it again can both
// predict a gain, forever, and so can re-estimating one α back and forth
// between two values. An action that undoes the addition or deletion of the
// iteration before, or a re-estimation that returns the model to the state
// two iterations before (the same relevant set, every α within a relative
// 10⁻⁶, far below the 10⁻³ of a negligible change), ends the fit on the
// better of the two models.
class UndoRule {
 public:
  explicit UndoRule(bool applies) : applies_(applies) {}

  // Before the action is performed: keeps the model when the action would undo
  // the addition or deletion of the iteration before.
  void BeforeAction(const Lumora::ActionChoice& choice, const FitRun& run) {
    before_undo_.reset();
    if (applies_ && (Undoes(choice.action, choice.index) || Returns(choice, run.state))) {
      before_undo_ = run;
    }
  }

  // Before several re-estimations are taken as one step from `start`, which
  // leave the priors `alpha_after`: keeps `start` when they return the model
  // to the state two iterations before.
  void BeforeReestimations(const FitRun& start, const arma::vec& alpha_after) {
    before_undo_.reset();
    if (applies_ && ReturnsTo(start.state.relevant_idx, alpha_after)) {
      before_undo_ = start;
    }
  }

  // After the post-action update, with the action as performed and its actual
  // gain: an undo ends the fit, on the model before it when it lowered L.
  void AfterAction(Action& action, arma::uword index, double delta_log_marginal, FitRun& run) {
    previous_action_ = action;
    previous_index_ = index;
    if (before_undo_ &&
        (action == Action::Add || action == Action::Delete || action == Action::Reestimate)) {
      if (delta_log_marginal < 0.0) {
        run = std::move(*before_undo_);
      }
      action = Action::Terminate;
    }
    before_undo_.reset();
    if (applies_) {
      two_back_ = std::move(one_back_);
      one_back_ = RelevantPriors{run.state.relevant_idx, run.state.alpha};
    }
  }

 private:
  static constexpr double kReturnTolerance = 1e-6;

  struct RelevantPriors {
    arma::uvec relevant_idx;
    arma::vec alpha;
  };

  bool Returns(const Lumora::ActionChoice& choice, const Lumora::ModelState& state) const {
    if (choice.action != Action::Reestimate) {
      return false;
    }
    arma::vec alpha = state.alpha;
    alpha(choice.position) = choice.new_alpha;
    return ReturnsTo(state.relevant_idx, alpha);
  }

  bool ReturnsTo(const arma::uvec& relevant_idx, const arma::vec& alpha) const {
    if (!two_back_ || two_back_->relevant_idx.n_elem != relevant_idx.n_elem ||
        arma::any(two_back_->relevant_idx != relevant_idx)) {
      return false;
    }
    return arma::all(arma::abs(alpha - two_back_->alpha) <=
                     kReturnTolerance * arma::abs(two_back_->alpha));
  }

  bool Undoes(Action action, arma::uword index) const {
    return index == previous_index_ &&
           ((action == Action::Delete && previous_action_ == Action::Add) ||
            (action == Action::Add && previous_action_ == Action::Delete));
  }

  bool applies_;
  Action previous_action_ = Action::NoAction;
  arma::uword previous_index_ = 0;
  std::optional<FitRun> before_undo_;
  std::optional<RelevantPriors> one_back_;
  std::optional<RelevantPriors> two_back_;
};

// The log marginal likelihood after each iteration. It grows with the fit, so
// that a cap far above the iterations a fit needs costs no memory. A negative
// cap converts to an impossible size, which the library refuses with its size
// error.
class LogMarginalTrace {
 public:
  static constexpr arma::uword kInitialTraceCapacity = 1024;

  explicit LogMarginalTrace(std::int32_t iterations)
      : iterations_(iterations),
        values_(iterations < 0
                    ? static_cast<arma::uword>(iterations)
                    : std::min(static_cast<arma::uword>(iterations), kInitialTraceCapacity),
                arma::fill::zeros) {}

  void Record(std::int32_t iteration, double value) {
    if (static_cast<arma::uword>(iteration) >= values_.n_elem) {
      values_.resize(std::min(2 * values_.n_elem, static_cast<arma::uword>(iterations_)));
    }
    values_(iteration) = value;
  }

  arma::vec Head(std::int32_t performed) const {
    return performed > 0 ? arma::vec(values_.head(static_cast<arma::uword>(performed)))
                         : arma::vec();
  }

 private:
  std::int32_t iterations_;
  arma::vec values_;
};

// How the loop ended: the index of its last iteration (the cap when it ran
// out), and whether the observer ended it.
struct LoopEnd {
  std::int32_t iteration = 0;
  bool stopped = false;
};

// One addition, deletion or re-estimation through the alignment check, the
// basis update and the incremental post-action update, at the current noise.
IterationOutcome TakeSingleAction(Lumora& estimator, const Lumora::ActionChoice& choice,
                                  const BasisStatistics& data, FitRun& run, LoopCounts& counts);

// The chosen action as the exact loop takes it: TakeSingleAction inside the
// undo rule, then (Gaussian) the noise re-estimation when it is due.
IterationOutcome TakeAction(Lumora& estimator, const Lumora::ActionChoice& choice,
                            const BasisStatistics& data, std::int32_t iteration,
                            UndoRule& undo_rule, FitRun& run, LoopCounts& counts);

IterationFigures Figures(std::int32_t iteration, std::int32_t iterations, const FitRun& run,
                         const IterationOutcome& outcome);

void ReportIteration(Lumora& estimator, std::int32_t iteration, const FitRun& run,
                     const IterationOutcome& outcome, double n_samples, bool gaussian);

// The end of an iteration in every schedule: its progress line (every tenth),
// its entry in the trace, the observer, and the stop message. True when the
// fit ends here (Terminate, or the observer ended it).
bool EndIteration(Lumora& estimator, FitObserver* observer, const BasisStatistics& data,
                  const FitRun& run, const IterationOutcome& outcome, LogMarginalTrace& trace,
                  LoopEnd& end);

// The iterations of the fast algorithm: score, choose, act, report, until the
// termination rule, the cap or the observer ends them.
LoopEnd RunIterations(Lumora& estimator, FitObserver* observer, const BasisStatistics& data,
                      FitRun& run, LoopCounts& counts, LogMarginalTrace& trace);

}  // namespace lumora

#endif  // VANDREL_CORE_FIT_LOOP_HPP
