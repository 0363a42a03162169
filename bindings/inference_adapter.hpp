// Lumora.inference(basis, targets): NumPy arrays in, one fit, a dict of fresh
// NumPy arrays out. The conversions and the dictionary serve the estimators'
// entry as well (fit_entry.hpp).
#ifndef VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
#define VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "../core/lumora.hpp"

namespace lumora::bindings {

// Runs between pieces of a long conversion; may throw to abandon it.
using Checkpoint = std::function<void()>;

// The basis goes straight into the estimator's working storage (which may hold
// one more column for the bias), so the fit needs no further copy of it. Any
// array NumPy can cast to float64 is accepted; values must be finite.
arma::mat ToWorkingBasis(const Lumora& estimator, const pybind11::array& input,
                         const std::string& name, const Checkpoint& checkpoint);
arma::vec ToVector(const pybind11::array& input, const std::string& name);

// One fit of the core, with the linear-algebra library's plain runtime_error
// (a failed factorisation or solve) reported as the numerical failure it is.
void FitTranslatingFailures(Lumora& estimator, arma::mat&& storage, const arma::vec& targets,
                            FitObserver* observer);

// The eight results of the estimator's last fit, as fresh NumPy arrays and
// Python numbers.
pybind11::dict ResultDictionary(const Lumora& estimator);

pybind11::dict Inference(Lumora& estimator, const pybind11::array& basis,
                         const pybind11::array& targets);

}  // namespace lumora::bindings

#endif  // VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
