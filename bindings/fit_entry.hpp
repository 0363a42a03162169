// The estimators' way into the core, `_fit(basis, targets, /, *, options...)`:
// a fresh core object per call, run with the interpreter lock released so that
// fits in several threads overlap. Ctrl-C still ends a fit within a fraction of
// a second, and the figures of its iterations can be followed from Python.
#ifndef VANDREL_BINDINGS_FIT_ENTRY_HPP
#define VANDREL_BINDINGS_FIT_ENTRY_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "../core/lumora.hpp"

namespace lumora::bindings {

// How a fit started from Python is followed (ReleasedLockObserver).
struct FitReporting {
  pybind11::object progress;
  double progress_interval = 0.0;
  pybind11::object interrupt_check;
};

pybind11::dict Fit(const pybind11::array& basis, const pybind11::array& targets,
                   Likelihood likelihood, std::int32_t iterations, bool use_bias,
                   bool prioritize_addition, bool prioritize_deletion, bool fixed_noise,
                   std::optional<double> noise_std, const pybind11::object& progress,
                   double progress_interval, const pybind11::object& interrupt_check,
                   const std::optional<pybind11::array>& weights, const std::string& schedule);

// `_fit_gram(gram, basis_targets, basis_sums, targets_sum, targets_squared_norm,
// n_samples, /, *, options...)`: the Gaussian fit of `_fit` from the sufficient
// statistics of Lumora.inference_from_gram, followed and interruptible alike.
pybind11::dict FitGram(const pybind11::array& gram, const pybind11::array& basis_targets,
                       const pybind11::array& basis_sums, double targets_sum,
                       double targets_squared_norm, double n_samples, std::int32_t iterations,
                       bool use_bias, bool prioritize_addition, bool prioritize_deletion,
                       bool fixed_noise, std::optional<double> noise_std,
                       const pybind11::object& progress, double progress_interval,
                       const pybind11::object& interrupt_check, const std::string& schedule);

// Runs `fit`, the fit of a core whose inputs are converted already, with the
// lock released and the given observer, and returns its results: the eight keys of
// Lumora.inference, then "n_added", "n_deleted", "n_reestimated", "stopped" (ended by progress),
// "n_rebuilds", "n_noise_updates", "n_polishes", "n_newton_steps" (FitCounts) and
// "warnings" (the fit's warning lines). Entries that prepare their inputs
// differently share it.
pybind11::dict FitWithoutLock(Lumora& core, const std::function<void(FitObserver*)>& fit,
                              const FitReporting& reporting);

}  // namespace lumora::bindings

#endif  // VANDREL_BINDINGS_FIT_ENTRY_HPP
