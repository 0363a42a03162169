// Lumora.inference(basis, targets): NumPy arrays in, one fit, a dict of fresh
// NumPy arrays out.
#ifndef VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
#define VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../core/lumora.hpp"

namespace lumora::bindings {

pybind11::dict Inference(Lumora& estimator, const pybind11::array& basis,
                         const pybind11::array& targets);

}  // namespace lumora::bindings

#endif  // VANDREL_BINDINGS_INFERENCE_ADAPTER_HPP
