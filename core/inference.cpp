// The driver of one fit: prepare the working basis, then take the single best
// action per iteration until no action raises the log marginal likelihood.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "basis_matrix.hpp"
#include "blas_threads.hpp"
#include "gram_statistics.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

constexpr double kMinLogAlphaChange = 1e-3;
constexpr arma::uword kInitialTraceCapacity = 1024;

// Euclidean norm by BLAS dnrm2. When that gives 0 or a non-finite value (all
// zeros, or squares out of range), the norm is recomputed as m·‖x/m‖ with m the
// largest absolute entry, which neither underflows nor overflows.
double ColumnNorm(const double* x, arma::uword n) {
  double norm = n > 0 ? arma::blas::nrm2(n, x) : 0.0;
  if (norm != 0.0 && std::isfinite(norm)) {
    return norm;
  }
  double largest = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    largest = std::max(largest, std::abs(x[i]));
  }
  if (largest == 0.0) {
    return 0.0;
  }
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double scaled = x[i] / largest;
    sum += scaled * scaled;
  }
  return std::sqrt(sum) * largest;
}

// Index of the largest entry; ties go to the lowest index and NaN never wins.
arma::uword IndexOfLargest(const arma::vec& values) {
  arma::uword best = 0;
  double best_value = -arma::datum::inf;
  for (arma::uword k = 0; k < values.n_elem; ++k) {
    if (values[k] > best_value) {
      best_value = values[k];
      best = k;
    }
  }
  return best;
}

// The action performed in one iteration and its candidate, so that the next
// iteration can tell whether it would undo an addition or a deletion.
struct ModelChange {
  Action action = Action::NoAction;
  arma::uword index = 0;
};

bool Undoes(Action action, arma::uword index, const ModelChange& previous) {
  return index == previous.index && ((action == Action::Delete && previous.action == Action::Add) ||
                                     (action == Action::Add && previous.action == Action::Delete));
}

// What an undoing action may have to give back: the model before it, with its
// L, γ and action counts.
struct UndoSnapshot {
  Lumora::ModelState state;
  double log_marginal_likelihood;
  arma::vec gamma;
  std::int32_t added;
  std::int32_t deleted;
  std::int32_t reestimated;
};

// Observation weights must be usable as counts: one finite, non-negative
// entry per observation and some weight to fit. The noise estimate of a
// Gaussian fit needs at least one observation's worth.
void CheckObservationWeights(const arma::vec& weights, arma::uword n_rows, bool gaussian) {
  if (weights.n_elem != n_rows) {
    throw std::invalid_argument("Error: weights must have one entry per observation");
  }
  bool any_positive = false;
  for (const double w : weights) {
    if (!(w >= 0.0 && std::isfinite(w))) {
      throw std::invalid_argument("Error: weights must be finite and non-negative");
    }
    any_positive = any_positive || w > 0.0;
  }
  if (!any_positive) {
    throw std::invalid_argument("Error: weights must not all be zero");
  }
  if (gaussian && !(arma::accu(weights) >= 1.0)) {
    throw std::invalid_argument(
        "Error: the weights of a Gaussian fit must sum to at least 1 (they count observations)");
  }
}

// Progress lines must reach the terminal before anything the caller prints next,
// including when the fit fails.
struct StdoutFlush {
  ~StdoutFlush() { std::fflush(stdout); }
};

// The observer belongs to one fit: it is detached when the fit ends, however it
// ends.
class ObserverScope {
 public:
  ObserverScope(FitObserver*& slot, InterruptClock& clock, FitObserver* observer)
      : slot_(slot), clock_(clock) {
    slot_ = observer;
    clock_ = InterruptClock(observer);
  }
  ~ObserverScope() {
    slot_ = nullptr;
    clock_ = InterruptClock(nullptr);
  }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  FitObserver*& slot_;
  InterruptClock& clock_;
};

}  // namespace

arma::mat Lumora::WorkingBasisStorage(arma::uword n_rows, arma::uword n_cols) const {
  return arma::mat(n_rows, n_cols + (use_bias ? 1 : 0), arma::fill::none);
}

void Lumora::Inference(const arma::mat& basis, const arma::vec& targets, FitObserver* observer,
                       const arma::vec& observation_weights) {
  arma::mat storage = WorkingBasisStorage(basis.n_rows, basis.n_cols);
  if (basis.n_elem > 0) {
    std::memcpy(storage.memptr(), basis.memptr(), sizeof(double) * basis.n_elem);
  }
  InferenceOnStorage(std::move(storage), targets, observer, observation_weights);
}

void Lumora::InferenceOnStorage(arma::mat&& storage, const arma::vec& targets,
                                FitObserver* observer, const arma::vec& observation_weights) {
  const StdoutFlush flush_at_exit;
  const ObserverScope observer_scope(observer_, interrupt_clock_, observer);
  const ScopedSingleThreadedBlas single_threaded_blas;
  const bool gaussian = likelihood == Likelihood::Gaussian;
  bool weighted = !observation_weights.is_empty();
  if (weighted) {
    CheckObservationWeights(observation_weights, storage.n_rows, gaussian);
    // Weights of one are the unweighted fit, to the bit.
    weighted = arma::any(observation_weights != 1.0);
  }

  // Working basis: the caller's columns, then the optional bias column of ones,
  // each scaled to unit norm so that the factors compare across columns.
  arma::mat B = std::move(storage);
  const arma::uword n_rows = B.n_rows;
  const arma::uword n_cols = B.n_cols;
  if (use_bias && n_rows > 0) {
    B.col(n_cols - 1).ones();
  }
  // With no rows every norm is 0 and every scale 1. Bᵀt is taken column by
  // column while the column is in cache, so the basis is streamed once here.
  arma::vec scales(n_cols, arma::fill::ones);
  arma::vec basis_targets;
  if (targets.n_elem != n_rows) {
    basis_targets = B.t() * targets;  // fails with the library's size error
  }
  // Gaussian weights w multiply the noise precision, which is the model on the
  // rows and targets scaled by √w. Bernoulli columns are scaled to unit norm in
  // the inner product xᵀdiag(w)y, the norm the repeated rows would have.
  const bool scale_rows = weighted && gaussian;
  const arma::vec root_weights =
      weighted ? arma::vec(arma::sqrt(observation_weights)) : arma::vec();
  const arma::vec scaled_targets = scale_rows ? arma::vec(root_weights % targets) : arma::vec();
  const arma::vec& fit_targets = scale_rows ? scaled_targets : targets;
  basis_targets.zeros(n_cols);
  arma::vec weighted_column;
  for (arma::uword k = 0; k < n_cols && n_rows > 0; ++k) {
    double norm = 0.0;
    if (scale_rows) {
      B.col(k) %= root_weights;
      norm = ColumnNorm(B.colptr(k), n_rows);
    } else if (weighted) {
      weighted_column = root_weights % B.col(k);
      norm = ColumnNorm(weighted_column.memptr(), n_rows);
    } else {
      norm = ColumnNorm(B.colptr(k), n_rows);
    }
    scales[k] = norm > 0.0 ? norm : 1.0;
    // A multiplication by 1/s is much cheaper than N divisions, and as exact
    // while 1/s is a normal number.
    const double inverse = 1.0 / scales[k];
    if (std::isnormal(inverse)) {
      B.col(k) *= inverse;
    } else {
      B.col(k) /= scales[k];
    }
    basis_targets[k] = arma::dot(B.col(k), fit_targets);
    CheckForInterrupt();
  }

  if (weighted) {
    Fit(WeightedBasisMatrix(B, fit_targets, basis_targets, observation_weights, scale_rows),
        scales);
  } else {
    Fit(BasisMatrix(B, targets, basis_targets), scales);
  }
}

void Lumora::InferenceFromGram(const arma::mat& gram, const arma::vec& basis_targets,
                               const arma::vec& basis_sums, double targets_sum,
                               double targets_squared_norm, double n_samples,
                               FitObserver* observer) {
  arma::mat storage = GramStorage(gram.n_rows, gram.n_cols);
  if (gram.n_elem > 0) {
    storage.submat(0, 0, gram.n_rows - 1, gram.n_cols - 1) = gram;
  }
  InferenceFromGramStorage(std::move(storage), basis_targets, basis_sums, targets_sum,
                           targets_squared_norm, n_samples, observer);
}

arma::mat Lumora::GramStorage(arma::uword n_rows, arma::uword n_cols) const {
  return GramStatistics::Storage(n_rows, n_cols, use_bias);
}

void Lumora::InferenceFromGramStorage(arma::mat&& storage, const arma::vec& basis_targets,
                                      const arma::vec& basis_sums, double targets_sum,
                                      double targets_squared_norm, double n_samples,
                                      FitObserver* observer, double statistics_roundoff) {
  const StdoutFlush flush_at_exit;
  const ObserverScope observer_scope(observer_, interrupt_clock_, observer);
  const ScopedSingleThreadedBlas single_threaded_blas;
  if (likelihood != Likelihood::Gaussian) {
    throw std::invalid_argument(
        "Error: a fit from Gram statistics needs the Gaussian likelihood; Bernoulli fits "
        "take the basis itself (inference)");
  }
  arma::vec scales;
  const GramStatistics data(
      std::move(storage),
      CallerGramStatistics{basis_targets, basis_sums, targets_sum, targets_squared_norm, n_samples,
                           statistics_roundoff},
      use_bias, scales);
  Fit(data, scales);
}

void Lumora::Fit(const BasisStatistics& data, const arma::vec& scales) {
  const bool gaussian = likelihood == Likelihood::Gaussian;
  double log_marginal_likelihood = 0.0;
  arma::vec gamma;
  ModelState state = Initialize(data, log_marginal_likelihood, gamma);

  arma::uword m = state.relevant_idx.n_elem;
  std::int32_t added = 0;
  std::int32_t deleted = 0;
  std::int32_t reestimated = 0;
  std::int32_t likelihood_updates = 0;
  std::int32_t deferrals = 0;
  // The trace grows with the fit, so that a cap far above the iterations a fit
  // needs costs no memory. A negative cap converts to an impossible size, which
  // the library refuses with its size error.
  const arma::uword trace_capacity =
      iterations < 0 ? static_cast<arma::uword>(iterations)
                     : std::min(static_cast<arma::uword>(iterations), kInitialTraceCapacity);
  arma::vec trace(trace_capacity, arma::fill::zeros);

  const arma::uword k_count = data.BasisTargets().n_elem;
  const double n_double = data.SampleCount();
  arma::vec gains(k_count);
  ActionCodes actions(k_count);
  ModelChange previous_change;

  bool stopped = false;
  std::int32_t iteration = 0;
  for (iteration = 0; iteration < iterations; ++iteration) {
    CheckForInterrupt();
    gains.zeros();
    actions.zeros();
    EvaluateReestimates(state, gains, actions);
    EvaluateDeletions(state, gains, actions);
    EvaluateAdditions(state, gains, actions);

    // The bias column stays in the model with its tiny α for the whole fit.
    if (use_bias) {
      gains(k_count - 1) = 0.0;
      actions(k_count - 1) = static_cast<arma::sword>(Action::NoAction);
    }

    const auto add_code = static_cast<arma::sword>(Action::Add);
    const auto delete_code = static_cast<arma::sword>(Action::Delete);
    const auto reestimate_code = static_cast<arma::sword>(Action::Reestimate);
    const bool any_addition = arma::any(actions == add_code);
    const bool any_deletion = arma::any(actions == delete_code);
    const bool prefer_addition = any_addition && prioritize_addition;
    const bool prefer_deletion = any_deletion && prioritize_deletion;
    if (prefer_addition || prefer_deletion) {
      gains(arma::find(actions == reestimate_code)).zeros();
      if (prefer_addition && !prioritize_deletion) {
        gains(arma::find(actions == delete_code)).zeros();
      }
      if (prefer_deletion && !prioritize_addition) {
        gains(arma::find(actions == add_code)).zeros();
      }
    }

    const arma::uword i = IndexOfLargest(gains);
    Action action = static_cast<Action>(actions(i));
    double delta_log_marginal = gains(i);
    const double new_alpha = state.sparsity_s(i) * state.sparsity_s(i) / state.theta(i);

    arma::uword j = 0;
    if (action == Action::Reestimate || action == Action::Delete) {
      const arma::uvec found = arma::find(state.relevant_idx == i, 1);
      j = found(0);
      if (delta_log_marginal <= 0.0) {
        action = Action::Terminate;
      } else if (action == Action::Reestimate &&
                 std::abs(std::log(new_alpha) - std::log(state.alpha(j))) < kMinLogAlphaChange &&
                 !any_deletion) {
        // A negligible re-estimation ends the fit, but never while some relevant
        // function still qualifies for deletion.
        action = Action::Terminate;
      }
    } else if (delta_log_marginal <= 0.0) {
      action = Action::Terminate;
    }

    // Bernoulli gains are predicted at the current Laplace mode, and the mode
    // moves after the action: adding a function and deleting it again can both
    // predict a gain, forever. Such an undo ends the fit on the better model.
    std::optional<UndoSnapshot> before_undo;
    if (!gaussian && Undoes(action, i, previous_change)) {
      before_undo =
          UndoSnapshot{state, log_marginal_likelihood, gamma, added, deleted, reestimated};
    }

    ProcessAlignmentChecks(state, action, i, data, deferrals);
    PerformAction(state, action, j, i, new_alpha, data, added, deleted, reestimated);
    m = state.relevant_idx.n_elem;

    UpdateAfterAction(state, action, data, log_marginal_likelihood, gamma, delta_log_marginal,
                      likelihood_updates);
    previous_change = ModelChange{action, i};
    if (before_undo && (action == Action::Add || action == Action::Delete)) {
      if (delta_log_marginal < 0.0) {
        state = std::move(before_undo->state);
        log_marginal_likelihood = before_undo->log_marginal_likelihood;
        gamma = std::move(before_undo->gamma);
        added = before_undo->added;
        deleted = before_undo->deleted;
        reestimated = before_undo->reestimated;
        m = state.relevant_idx.n_elem;
      }
      action = Action::Terminate;
    }
    if (gaussian) {
      MaybeUpdateBeta(state, data, log_marginal_likelihood, gamma, likelihood_updates, iteration,
                      action);
    }

    if (verbose && iteration % 10 == 0) {
      if (gaussian) {
        std::printf("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)\n",
                    iteration, static_cast<unsigned long long>(m),
                    log_marginal_likelihood / n_double, arma::accu(gamma),
                    std::sqrt(1.0 / state.beta), static_cast<int>(action),
                    static_cast<unsigned long long>(i), delta_log_marginal);
      } else {
        std::printf("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)\n", iteration,
                    static_cast<unsigned long long>(m), log_marginal_likelihood / n_double,
                    arma::accu(gamma), static_cast<int>(action), static_cast<unsigned long long>(i),
                    delta_log_marginal);
      }
    }

    if (static_cast<arma::uword>(iteration) >= trace.n_elem) {
      trace.resize(std::min(2 * trace.n_elem, static_cast<arma::uword>(iterations)));
    }
    trace(iteration) = log_marginal_likelihood;

    if (observer_ != nullptr) {
      IterationFigures figures;
      figures.iteration = iteration;
      figures.iterations = iterations;
      figures.relevant = m;
      figures.log_marginal_likelihood = log_marginal_likelihood;
      figures.gamma_sum = arma::accu(gamma);
      figures.beta = state.beta;
      figures.action = action;
      figures.index = i;
      figures.delta_log_marginal = delta_log_marginal;
      figures.added = added;
      figures.deleted = deleted;
      figures.reestimated = reestimated;
      stopped = !observer_->ContinueAfter(figures) && action != Action::Terminate;
    }

    if (action == Action::Terminate) {
      if (verbose) {
        std::printf("Stopping at iteration %d (max delta log marginal = %g)\n", iteration,
                    delta_log_marginal);
      }
      break;
    }
    if (stopped) {
      break;
    }
  }

  const bool reached_cap = iteration == iterations;
  if (verbose) {
    if (reached_cap) {
      std::printf("Reached maximum iterations (%d)\n", iteration);
    }
    if (m == 0) {
      std::printf("No basis functions selected\n");
    }
    std::printf("Action summary: Added %d, Deleted %d, Re-estimated %d\n", added, deleted,
                reestimated);
    if (deferrals > 0) {
      std::printf("Alignment deferrals: %d\n", deferrals);
    }
    std::printf("Total of %d log likelihood updates\n", likelihood_updates);
  }

  const std::int32_t fit_status = (reached_cap || m == 0 || stopped) ? 1 : 0;
  const std::int32_t performed = reached_cap ? iterations : iteration + 1;
  if (performed > 0) {
    ConfirmFinalEvidence(state, data, trace(performed - 1));
  }

  // Back to the caller's columns: a weight w on the unit-norm column x/s is a
  // weight w/s on x, so μ → μ/s, Σ → DΣD with D = diag(1/s), and the prior
  // precision of that weight is α·s².
  const arma::uvec order = arma::sort_index(state.relevant_idx);
  const arma::uvec sorted_idx = state.relevant_idx(order);
  const arma::vec relevant_scales = scales(sorted_idx);
  const arma::vec inverse_scales = 1.0 / relevant_scales;

  arma::vec new_mean = state.mu(order) / relevant_scales;
  arma::mat new_covariance =
      arma::diagmat(inverse_scales) * state.sigma(order, order) * arma::diagmat(inverse_scales);
  arma::vec new_alpha = state.alpha(order) % arma::square(relevant_scales);
  arma::vec new_trace =
      performed > 0 ? arma::vec(trace.head(static_cast<arma::uword>(performed))) : arma::vec();

  // Non-finite numbers here mean the arithmetic broke down (a singular update,
  // an overflow); they must not be reported as a fitted model.
  const bool finite_model = new_mean.is_finite() && new_covariance.is_finite() &&
                            new_alpha.is_finite() && new_trace.is_finite() &&
                            (!gaussian || (std::isfinite(state.beta) && state.beta > 0.0));
  if (!finite_model) {
    throw NumericalFailureError("Error: numerical failure during inference");
  }

  // Only a completed fit replaces the previous results.
  relevant_idx = sorted_idx;
  mean = std::move(new_mean);
  covariance = std::move(new_covariance);
  alpha = std::move(new_alpha);
  beta = state.beta;
  n_iter = performed;
  status = fit_status;
  log_marginal_likelihood_trace = std::move(new_trace);
  mode_searches = state.mode_searches;
  lbfgs_mode_searches = state.lbfgs_mode_searches;
  n_added = added;
  n_deleted = deleted;
  n_reestimated = reestimated;
  stopped_by_observer = stopped;
}

}  // namespace lumora
