// Lumora.inference(basis, targets) and Lumora.inference_from_gram(...): NumPy
// arrays in, one fit, a dict of fresh NumPy arrays out.
#ifndef VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
#define VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../core/lumora.hpp"

namespace lumora::bindings {

pybind11::dict Inference(Lumora& estimator, const pybind11::array& basis,
                         const pybind11::array& targets);

// Lumora.inference_from_gram(gram, basis_targets, basis_sums, targets_sum,
// targets_squared_norm, n_samples): the same fit from the Gram statistics.
pybind11::dict InferenceFromGram(Lumora& estimator, const pybind11::array& gram,
                                 const pybind11::array& basis_targets,
                                 const pybind11::array& basis_sums, double targets_sum,
                                 double targets_squared_norm, double n_samples);

}  // namespace lumora::bindings

#endif  // VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
