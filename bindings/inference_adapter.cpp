#include "inference_adapter.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace lumora::bindings {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Any array NumPy can cast to float64 (integers, booleans, float32, ...) is
// accepted; the result is C-contiguous float64, possibly a temporary copy.
DoubleArray ConvertToDouble(const py::array& input, const std::string& name) {
  py::array ensured = py::array::ensure(input);
  DoubleArray converted;
  if (ensured) {
    converted = DoubleArray::ensure(ensured);
  }
  if (!converted) {
    PyErr_Clear();
    throw std::runtime_error(name + " must be convertible to float64");
  }
  return converted;
}

arma::mat ToMatrix(const py::array& input, const std::string& name) {
  arma::mat matrix;
  {
    const DoubleArray array = ConvertToDouble(input, name);
    if (array.ndim() != 2) {
      throw std::runtime_error(name + " must be 2D");
    }
    const auto rows = static_cast<arma::uword>(array.shape(0));
    const auto cols = static_cast<arma::uword>(array.shape(1));
    const py::ssize_t row_stride = array.strides(0);
    const py::ssize_t col_stride = array.strides(1);
    const auto* data = reinterpret_cast<const char*>(array.data());
    matrix.zeros(rows, cols);
    if (row_stride == static_cast<py::ssize_t>(sizeof(double)) &&
        col_stride == static_cast<py::ssize_t>(sizeof(double) * rows)) {
      if (matrix.n_elem > 0) {
        std::memcpy(matrix.memptr(), data, sizeof(double) * matrix.n_elem);
      }
    } else {
      // Row-major source: transpose in cache-sized tiles.
      constexpr arma::uword kTile = 64;
      for (arma::uword r0 = 0; r0 < rows; r0 += kTile) {
        const arma::uword r1 = std::min(rows, r0 + kTile);
        for (arma::uword c0 = 0; c0 < cols; c0 += kTile) {
          const arma::uword c1 = std::min(cols, c0 + kTile);
          for (arma::uword c = c0; c < c1; ++c) {
            double* out = matrix.colptr(c);
            for (arma::uword r = r0; r < r1; ++r) {
              std::memcpy(out + r, data + r * row_stride + c * col_stride, sizeof(double));
            }
          }
        }
      }
    }
  }
  if (!matrix.is_finite()) {
    throw std::invalid_argument(name + " must contain only finite values");
  }
  return matrix;
}

arma::vec ToVector(const py::array& input, const std::string& name) {
  arma::vec vector;
  {
    const DoubleArray array = ConvertToDouble(input, name);
    if (array.ndim() != 1) {
      throw std::runtime_error(name + " must be 1D");
    }
    const auto length = static_cast<arma::uword>(array.shape(0));
    const py::ssize_t stride = array.strides(0);
    const auto* data = reinterpret_cast<const char*>(array.data());
    vector.zeros(length);
    if (stride == static_cast<py::ssize_t>(sizeof(double))) {
      if (length > 0) {
        std::memcpy(vector.memptr(), data, sizeof(double) * length);
      }
    } else {
      for (arma::uword i = 0; i < length; ++i) {
        std::memcpy(vector.memptr() + i, data + i * stride, sizeof(double));
      }
    }
  }
  if (!vector.is_finite()) {
    throw std::invalid_argument(name + " must contain only finite values");
  }
  return vector;
}

py::array_t<double> VectorToArray(const arma::vec& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.n_elem));
  if (values.n_elem > 0) {
    std::memcpy(out.mutable_data(), values.memptr(), sizeof(double) * values.n_elem);
  }
  return out;
}

// Column-major M×M array (strides 8 and 8·M) holding a copy of the matrix.
py::array_t<double> MatrixToArray(const arma::mat& values) {
  const auto rows = static_cast<py::ssize_t>(values.n_rows);
  const auto cols = static_cast<py::ssize_t>(values.n_cols);
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  py::array_t<double> out({rows, cols}, {item, item * rows});
  if (values.n_elem > 0) {
    std::memcpy(out.mutable_data(), values.memptr(), sizeof(double) * values.n_elem);
  }
  return out;
}

py::array_t<std::int64_t> IndicesToArray(const arma::uvec& values) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(values.n_elem));
  auto view = out.mutable_unchecked<1>();
  for (arma::uword k = 0; k < values.n_elem; ++k) {
    view(static_cast<py::ssize_t>(k)) = static_cast<std::int64_t>(values[k]);
  }
  return out;
}

}  // namespace

py::dict Inference(Lumora& estimator, const py::array& basis, const py::array& targets) {
  const arma::mat basis_matrix = ToMatrix(basis, "basis");
  const arma::vec target_vector = ToVector(targets, "targets");

  estimator.Inference(basis_matrix, target_vector);

  py::dict result;
  result["mean"] = VectorToArray(estimator.mean);
  result["covariance"] = MatrixToArray(estimator.covariance);
  result["relevant_idx"] = IndicesToArray(estimator.relevant_idx);
  result["alpha"] = VectorToArray(estimator.alpha);
  result["beta"] = py::float_(estimator.beta);
  result["n_iter"] = py::int_(estimator.n_iter);
  result["status"] = py::int_(estimator.status);
  result["log_marginal_likelihood_trace"] = VectorToArray(estimator.log_marginal_likelihood_trace);
  return result;
}

}  // namespace lumora::bindings
