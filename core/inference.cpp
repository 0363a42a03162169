// The driver of one fit: prepare the working basis, then take the single best
// action per iteration until no action raises the log marginal likelihood.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "basis_matrix.hpp"
#include "blas_threads.hpp"
#include "fast_schedule.hpp"
#include "fit_loop.hpp"
#include "gram_statistics.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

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

// Scales every column of B to unit norm and takes its product with the
// targets while it is in cache, so that the basis is streamed once. With root
// weights √w the norm is that of √w∘b, and with scale_rows the column becomes
// √w∘b first.
template <typename Checkpoint>
void ScaleColumns(arma::mat& B, const arma::vec& fit_targets, const arma::vec& root_weights,
                  bool scale_rows, arma::vec& scales, arma::vec& basis_targets,
                  const Checkpoint& checkpoint) {
  const arma::uword n_rows = B.n_rows;
  const bool weighted = !root_weights.is_empty();
  arma::vec weighted_column;
  for (arma::uword k = 0; k < B.n_cols && n_rows > 0; ++k) {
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
    checkpoint();
  }
}

void ReportSummary(Lumora& estimator, bool reached_cap, std::int32_t iteration, arma::uword m,
                   const FitRun& run, const LoopCounts& counts) {
  if (reached_cap) {
    estimator.Progress(FormattedLine("Reached maximum iterations (%d)\n", iteration));
  }
  if (m == 0) {
    estimator.Progress("No basis functions selected\n");
  }
  estimator.Progress(FormattedLine("Action summary: Added %d, Deleted %d, Re-estimated %d\n",
                                   run.added, run.deleted, run.reestimated));
  if (counts.deferrals > 0) {
    estimator.Progress(FormattedLine("Alignment deferrals: %d\n", counts.deferrals));
  }
  estimator.Progress(
      FormattedLine("Total of %d log likelihood updates\n", counts.likelihood_updates));
}

// The model in the caller's columns, relevant indices ascending.
struct CallerModel {
  arma::uvec relevant_idx;
  arma::vec mean;
  arma::mat covariance;
  arma::vec alpha;
};

// A weight w on the unit-norm column x/s is a weight w/s on x, so μ → μ/s,
// Σ → DΣD with D = diag(1/s), and the prior precision of that weight is α·s².
CallerModel MapToCallerColumns(const Lumora::ModelState& state, const arma::vec& scales) {
  const arma::uvec order = arma::sort_index(state.relevant_idx);
  CallerModel model;
  model.relevant_idx = state.relevant_idx(order);
  const arma::vec relevant_scales = scales(model.relevant_idx);
  const arma::vec inverse_scales = 1.0 / relevant_scales;
  model.mean = state.mu(order) / relevant_scales;
  model.covariance =
      arma::diagmat(inverse_scales) * state.sigma(order, order) * arma::diagmat(inverse_scales);
  model.alpha = state.alpha(order) % arma::square(relevant_scales);
  return model;
}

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
  // With no rows every norm is 0 and every scale 1.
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
  ScaleColumns(B, fit_targets, root_weights, scale_rows, scales, basis_targets,
               [this] { CheckForInterrupt(); });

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
  FitRun run;
  rebuilds_in_fit_ = 0;
  run.state = Initialize(data, run.log_marginal_likelihood, run.gamma);
  LoopCounts counts;
  LogMarginalTrace trace(iterations);
  const LoopEnd end =
      schedule == Schedule::Exact ? RunIterations(*this, observer_, data, run, counts, trace)
      : gaussian ? RunFastGaussianIterations(*this, observer_, data, run, counts, trace)
                 : RunFastBernoulliIterations(*this, observer_, data, run, counts, trace);

  const bool reached_cap = end.iteration == iterations;
  const arma::uword m = run.state.relevant_idx.n_elem;
  ReportSummary(*this, reached_cap, end.iteration, m, run, counts);
  const std::int32_t performed = reached_cap ? iterations : end.iteration + 1;
  CallerModel model = MapToCallerColumns(run.state, scales);
  arma::vec new_trace = trace.Head(performed);
  if (performed > 0) {
    ConfirmFinalEvidence(run.state, data, new_trace(performed - 1));
  }
  // Non-finite numbers here mean the arithmetic broke down (a singular update,
  // an overflow); they must not be reported as a fitted model.
  const bool finite_model = model.mean.is_finite() && model.covariance.is_finite() &&
                            model.alpha.is_finite() && new_trace.is_finite() &&
                            (!gaussian || (std::isfinite(run.state.beta) && run.state.beta > 0.0));
  if (!finite_model) {
    throw NumericalFailureError("Error: numerical failure during inference");
  }

  // Only a completed fit replaces the previous results.
  relevant_idx = std::move(model.relevant_idx);
  mean = std::move(model.mean);
  covariance = std::move(model.covariance);
  alpha = std::move(model.alpha);
  beta = run.state.beta;
  n_iter = performed;
  status = (reached_cap || m == 0 || end.stopped) ? 1 : 0;
  log_marginal_likelihood_trace = std::move(new_trace);
  mode_searches = run.state.mode_searches;
  lbfgs_mode_searches = run.state.lbfgs_mode_searches;
  n_added = run.added;
  n_deleted = run.deleted;
  n_reestimated = run.reestimated;
  stopped_by_observer = end.stopped;
  fit_counts =
      FitCounts{rebuilds_in_fit_, counts.noise_updates, counts.polishes, counts.newton_steps};
}

}  // namespace lumora
