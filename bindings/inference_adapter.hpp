// Lumora.inference(basis, targets) and Lumora.inference_from_gram(...): NumPy
// arrays in, one fit, a dict of fresh NumPy arrays out. The conversions and the
// dictionary serve the estimators' entries as well (fit_entry.hpp).
#ifndef VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
#define VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <optional>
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
// The Gram matrix goes into the top left of the estimator's Gram storage,
// which has room for the bias column's statistics; the core checks its values.
arma::mat ToGramStorage(const Lumora& estimator, const pybind11::array& input,
                        const std::string& name, const Checkpoint& checkpoint);
arma::vec ToVector(const pybind11::array& input, const std::string& name);
// Absent weights (None) are the unweighted fit, an empty vector for the core.
// Like the refusals of the core (length, sign, all zero), a wrong shape or a
// non-finite weight is a ValueError.
arma::vec ToObservationWeights(const std::optional<pybind11::array>& input);

// Runs one fit of the core, with the linear-algebra library's plain
// runtime_error (a failed factorisation or solve) reported as the numerical
// failure it is, and exhausted memory (std::bad_alloc, no message) as a
// MemoryError that names the size of the problem (`problem`, e.g. "a basis of
// 1000 x 50") and what to do.
void TranslateFailures(const std::function<void()>& fit, const std::string& problem = "");

// Refusals in the module's words of inputs that no fit can use, before the
// core's linear algebra meets them with its own messages: a negative
// iteration cap, no candidate basis function (no column and no bias), no
// observation, and targets whose length is not the basis's row count.
// std::logic_error, the type of the library errors they replace (RuntimeError).
void CheckFitShape(const Lumora& estimator, arma::uword rows, arma::uword cols,
                   arma::uword targets);
void CheckGramShape(const Lumora& estimator, arma::uword cols);

// Unit roundoff of the coarsest floating-point type among the arrays (float64
// for integers, which are exact): the statistics were summed in it.
double UnitRoundoff(std::initializer_list<const pybind11::array*> arrays);

// The eight results of the estimator's last fit, as fresh NumPy arrays and
// Python numbers.
pybind11::dict ResultDictionary(const Lumora& estimator);

// weights: one non-negative weight per observation, or None for the
// unweighted fit.
pybind11::dict Inference(Lumora& estimator, const pybind11::array& basis,
                         const pybind11::array& targets,
                         const std::optional<pybind11::array>& weights);
pybind11::dict InferenceFromGram(Lumora& estimator, const pybind11::array& gram,
                                 const pybind11::array& basis_targets,
                                 const pybind11::array& basis_sums, double targets_sum,
                                 double targets_squared_norm, double n_samples);

}  // namespace lumora::bindings

#endif  // VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
