/*
 * Two Python entries that each build a fresh core from the call's options, convert the NumPy
 * inputs while the interpreter lock is held, check their shapes, and then hand a closure that runs
 * the fit to FitWithoutLock. FitWithoutLock releases the lock only around that closure. A
 * ReleasedLockObserver reports progress and interrupts from inside the fit. The result dictionary
 * is built once the lock is held again. Fit works on the raw basis and targets, FitGram on Gram
 * statistics with the Gaussian likelihood fixed.
 */
#include "fit_entry.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "inference_adapter.hpp"
#include "python_observers.hpp"

namespace py = pybind11;

namespace lumora::bindings {

namespace {

// Only these two exact spellings are accepted; any other string, including an empty one or a
// different case, raises std::invalid_argument, which pybind11 turns into a ValueError.
Schedule ParseSchedule(const std::string& schedule) {
  if (schedule == "exact") {
    return Schedule::Exact;
  }
  if (schedule == "fast") {
    return Schedule::Fast;
  }
  throw std::invalid_argument("Error: schedule must be 'exact' or 'fast'");
}

}  // namespace

py::dict Fit(const py::array& basis, const py::array& targets, Likelihood likelihood,
             std::int32_t iterations, bool use_bias, bool prioritize_addition,
             bool prioritize_deletion, bool fixed_noise, std::optional<double> noise_std,
             const py::object& progress, double progress_interval,
             const py::object& interrupt_check, const std::optional<py::array>& weights,
             const std::string& schedule) {
  // verbose is fixed off here, and each call builds its own core, so concurrent calls never share
  // a core object.
  Lumora core(likelihood, iterations, use_bias, /*verbose=*/false, prioritize_addition,
              prioritize_deletion, fixed_noise, noise_std);
  core.schedule = ParseSchedule(schedule);
  // The conversion reads NumPy's memory, so it keeps the lock.
  SignalCheckingObserver conversion_observer;
  // Every copy checkpoint of the conversion ticks this clock, which wraps conversion_observer, so
  // its signal checks can stop a long conversion before the fit starts.
  InterruptClock clock(&conversion_observer);
  arma::mat storage = ToWorkingBasis(core, basis, "basis", [&clock] { clock.Tick(); });
  const arma::vec target_vector = ToVector(targets, "targets");
  // The shape check sees the caller's column count, without the bias column the storage may add: a
  // 100 x 5 basis with use_bias has storage of 100 x 6, and 5 is checked.
  CheckFitShape(core, storage.n_rows, storage.n_cols - (use_bias ? 1 : 0), target_vector.n_elem);
  const arma::vec observation_weights = ToObservationWeights(weights);
  return FitWithoutLock(
      core,
      [&](FitObserver* observer) {
        // storage is moved into the core, so this closure is good for one run only; FitWithoutLock
        // calls it once.
        core.InferenceOnStorage(std::move(storage), target_vector, observer, observation_weights);
      },
      FitReporting{progress, progress_interval, interrupt_check});
}

py::dict FitGram(const py::array& gram, const py::array& basis_targets, const py::array& basis_sums,
                 double targets_sum, double targets_squared_norm, double n_samples,
                 std::int32_t iterations, bool use_bias, bool prioritize_addition,
                 bool prioritize_deletion, bool fixed_noise, std::optional<double> noise_std,
                 const py::object& progress, double progress_interval,
                 const py::object& interrupt_check, const std::string& schedule) {
  // The Gram path has no likelihood option; its core is always Gaussian.
  Lumora core(Likelihood::Gaussian, iterations, use_bias, /*verbose=*/false, prioritize_addition,
              prioritize_deletion, fixed_noise, noise_std);
  core.schedule = ParseSchedule(schedule);
  SignalCheckingObserver conversion_observer;
  InterruptClock clock(&conversion_observer);
  arma::mat storage = ToGramStorage(core, gram, "gram", [&clock] { clock.Tick(); });
  const arma::vec targets_products = ToVector(basis_targets, "basis_targets");
  const arma::vec column_sums = ToVector(basis_sums, "basis_sums");
  // Only the column count is checked here; the lengths of basis_targets and basis_sums are not
  // compared with the Gram size in this function.
  CheckGramShape(core, storage.n_cols - (use_bias ? 1 : 0));
  // The roundoff is read from the original arrays' dtypes rather than from their float64 copies,
  // so a float32 gram gives 2^-24 instead of 2^-53.
  const double roundoff = UnitRoundoff({&gram, &basis_targets, &basis_sums});
  return FitWithoutLock(
      core,
      [&](FitObserver* observer) {
        core.InferenceFromGramStorage(std::move(storage), targets_products, column_sums,
                                      targets_sum, targets_squared_norm, n_samples, observer,
                                      roundoff);
      },
      FitReporting{progress, progress_interval, interrupt_check});
}

py::dict FitWithoutLock(Lumora& core, const std::function<void(FitObserver*)>& fit,
                        const FitReporting& reporting) {
  ReleasedLockObserver observer(reporting.progress, reporting.progress_interval,
                                reporting.interrupt_check);
  {
    // The lock is released only for the fit. An exception thrown inside leaves this scope and the
    // lock is taken back. The exception then reaches pybind11 with the lock held.
    const py::gil_scoped_release release;
    TranslateFailures([&] { fit(&observer); });
  }
  // Building Python objects needs the lock, so the core's results are read only after the release
  // scope has ended, whether the fit ran to its end or was stopped.
  py::dict result = ResultDictionary(core);
  result["n_added"] = core.n_added;
  result["n_deleted"] = core.n_deleted;
  result["n_reestimated"] = core.n_reestimated;
  // True when the progress callback gave a false answer and so ended the fit early.
  result["stopped"] = core.stopped_by_observer;
  result["n_rebuilds"] = core.fit_counts.rebuilds;
  result["n_noise_updates"] = core.fit_counts.noise_updates;
  result["n_polishes"] = core.fit_counts.polishes;
  result["n_newton_steps"] = core.fit_counts.newton_steps;
  py::list warnings;
  // The observer collected these lines in C++ while the lock was released; only now do they become
  // a Python list.
  for (const std::string& line : observer.Warnings()) {
    warnings.append(line);
  }
  result["warnings"] = warnings;
  return result;
}

}  // namespace lumora::bindings
