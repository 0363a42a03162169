// Registration of the extension module; the logic lives in core/ and laplace/.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "../core/lumora.hpp"
#include "fit_entry.hpp"
#include "inference_adapter.hpp"

namespace py = pybind11;

// Defines the _lumora_bindings extension: the Likelihood enum, the Lumora class with its two fits
// that keep the lock held, three exception types, and the two entries _fit and _fit_gram that
// release it.
PYBIND11_MODULE(_lumora_bindings, m) {
  m.doc() = "Python bindings of the Lumora sparse Bayesian estimator core.";

  // export_values also puts Gaussian and Bernoulli at module level, beside Likelihood.Gaussian and
  // Likelihood.Bernoulli.
  py::enum_<lumora::Likelihood>(m, "Likelihood")
      .value("Gaussian", lumora::Likelihood::Gaussian)
      .value("Bernoulli", lumora::Likelihood::Bernoulli)
      .export_values();

  // The constructor defaults to 1000 iterations and no bias, with deletion prioritised, addition
  // not, and the noise estimated. In inference, basis and targets are positional-only and weights
  // is keyword-only; every argument of inference_from_gram is positional-only.
  py::class_<lumora::Lumora>(m, "Lumora")
      .def(py::init<lumora::Likelihood, std::int32_t, bool, bool, bool, bool, bool,
                    std::optional<double>>(),
           py::arg("likelihood") = lumora::Likelihood::Gaussian, py::arg("iterations") = 1000,
           py::arg("use_bias") = false, py::arg("verbose") = false,
           py::arg("prioritize_addition") = false, py::arg("prioritize_deletion") = true,
           py::arg("fixed_noise") = false, py::arg("noise_std") = py::none(),
           "Set the options of the fits; only the likelihood is checked before a fit starts.")
      .def("inference", &lumora::bindings::Inference, py::arg("basis"), py::arg("targets"),
           py::pos_only(), py::kw_only(), py::arg("weights") = py::none(),
           "Fit the model to basis (N x K) and targets (N,), observation n counted weights[n] "
           "times when weights (N,) are given; return the result dictionary.")
      .def("inference_from_gram", &lumora::bindings::InferenceFromGram, py::arg("gram"),
           py::arg("basis_targets"), py::arg("basis_sums"), py::arg("targets_sum"),
           py::arg("targets_squared_norm"), py::arg("n_samples"), py::pos_only(),
           "Fit the Gaussian model from the statistics of basis X (N x K) and targets t: "
           "gram = X^T X, basis_targets = X^T t, basis_sums = X^T 1, targets_sum = sum(t), "
           "targets_squared_norm = t^T t, n_samples = N; return the result dictionary of "
           "inference(X, t).")
      .def_readonly("mode_searches", &lumora::Lumora::mode_searches,
                    "Bernoulli: posterior mode searches of the last completed fit.")
      .def_readonly("lbfgs_mode_searches", &lumora::Lumora::lbfgs_mode_searches,
                    "Bernoulli: those of the mode searches that Newton's method left to L-BFGS.");

  // In Python, NonFiniteInputError derives from ValueError and the other two from RuntimeError, so
  // callers can catch each by its own name or by its base.
  py::register_exception<lumora::NonFiniteInputError>(m, "NonFiniteInputError", PyExc_ValueError);
  py::register_exception<lumora::NoStartingBasisError>(m, "NoStartingBasisError",
                                                       PyExc_RuntimeError);
  py::register_exception<lumora::NumericalFailureError>(m, "NumericalFailureError",
                                                        PyExc_RuntimeError);

  // The estimators' entry; keyword-only options, so that new ones can be added.
  m.def("_fit", &lumora::bindings::Fit, py::arg("basis"), py::arg("targets"), py::pos_only(),
        py::kw_only(), py::arg("likelihood") = lumora::Likelihood::Gaussian,
        py::arg("iterations") = 1000, py::arg("use_bias") = false,
        py::arg("prioritize_addition") = false, py::arg("prioritize_deletion") = true,
        py::arg("fixed_noise") = false, py::arg("noise_std") = py::none(),
        py::arg("progress") = py::none(), py::arg("progress_interval") = 0.0,
        py::arg("interrupt_check") = py::none(), py::arg("weights") = py::none(),
        py::arg("schedule") = "exact",
        "One fit on a fresh estimator with the interpreter lock released; the estimators' "
        "entry.");
  // _fit_gram takes no likelihood, since FitGram is Gaussian only, and no weights. Its other
  // options and defaults match those of _fit, including the schedule "exact", which ParseSchedule
  // maps to Schedule::Exact.
  m.def("_fit_gram", &lumora::bindings::FitGram, py::arg("gram"), py::arg("basis_targets"),
        py::arg("basis_sums"), py::arg("targets_sum"), py::arg("targets_squared_norm"),
        py::arg("n_samples"), py::pos_only(), py::kw_only(), py::arg("iterations") = 1000,
        py::arg("use_bias") = false, py::arg("prioritize_addition") = false,
        py::arg("prioritize_deletion") = true, py::arg("fixed_noise") = false,
        py::arg("noise_std") = py::none(), py::arg("progress") = py::none(),
        py::arg("progress_interval") = 0.0, py::arg("interrupt_check") = py::none(),
        py::arg("schedule") = "exact",
        "The Gaussian fit of _fit from the statistics of inference_from_gram, with the "
        "interpreter lock released.");
}
