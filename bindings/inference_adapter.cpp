/*
 * Converts NumPy arrays into the core's storage and back, and runs the two entries that keep the
 * interpreter lock held. ConvertToDouble casts each input to float64, and CopyStrided copies it,
 * whatever its layout, straight into storage the core allocates, running a checkpoint between
 * pieces. The basis and the vectors are then scanned for non-finite values. Shape checks run after
 * conversion and before the fit. TranslateFailures wraps the fit so that exhausted memory and
 * plain linear-algebra runtime errors become the module's exceptions. ResultDictionary copies the
 * core's results into fresh NumPy arrays.
 */
#include "inference_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "python_observers.hpp"

namespace py = pybind11;

namespace lumora::bindings {

namespace {

// Any layout is accepted as it is; only the element type is forced to float64.
using DoubleArray = py::array_t<double, py::array::forcecast>;

// Any array NumPy can cast to float64 (integers, booleans, float32, ...) is
// accepted. A float64 array passes unchanged, whatever its strides; anything else
// becomes a temporary float64 copy.
DoubleArray ConvertToDouble(const py::array& input, const std::string& name) {
  // ensure yields a null object instead of raising when NumPy cannot make an array of the input;
  // that case falls through to the generic message below.
  py::array ensured = py::array::ensure(input);
  if (ensured) {
    try {
      // Unlike ensure(), the constructor keeps NumPy's error when it fails.
      return DoubleArray(std::move(ensured));
    } catch (py::error_already_set& error) {
      // Running out of memory for the float64 copy is no fault of the input.
      if (error.matches(PyExc_MemoryError)) {
        throw;
      }
    }
  }
  // Clears any Python error indicator left by the failed conversion, so only the C++ exception is
  // raised, and pybind11 reports it as a RuntimeError.
  PyErr_Clear();
  throw std::runtime_error(name + " must be convertible to float64");
}

// Copies a strided 2-D float64 array into column-major storage whose columns
// start out_column_stride elements apart: column by column when the array is
// column-major already, else a transposition in cache-sized tiles. The
// checkpoint runs between columns or tiles.
void CopyStrided(const char* data, py::ssize_t rows, py::ssize_t cols, py::ssize_t row_stride,
                 py::ssize_t col_stride, double* out, py::ssize_t out_column_stride,
                 const Checkpoint& checkpoint) {
  constexpr auto kItem = static_cast<py::ssize_t>(sizeof(double));
  // Column-major contiguous input, where each column is one block of rows doubles. For example, a
  // 3 x 2 Fortran-ordered array has strides (8, 24) and takes this path; a C-ordered one has (16,
  // 8) and does not.
  if (row_stride == kItem && col_stride == kItem * rows) {
    for (py::ssize_t c = 0; c < cols; ++c) {
      // Destination columns are out_column_stride apart, which can exceed rows when the storage
      // has spare rows.
      std::memcpy(out + c * out_column_stride, data + c * col_stride,
                  sizeof(double) * static_cast<std::size_t>(rows));
      checkpoint();
    }
    return;
  }
  // The copy runs in tiles of 64 x 64 elements, walking strided reads and column writes over a
  // small block at a time; a 3 x 2 array is a single tile.
  constexpr py::ssize_t kTile = 64;
  for (py::ssize_t r0 = 0; r0 < rows; r0 += kTile) {
    const py::ssize_t r1 = std::min(rows, r0 + kTile);
    for (py::ssize_t c0 = 0; c0 < cols; c0 += kTile) {
      const py::ssize_t c1 = std::min(cols, c0 + kTile);
      for (py::ssize_t c = c0; c < c1; ++c) {
        double* column = out + c * out_column_stride;
        const char* source = data + c * col_stride;
        for (py::ssize_t r = r0; r < r1; ++r) {
          // Each element is copied with memcpy because strides are arbitrary byte counts, so a
          // source address need not be aligned for a double.
          std::memcpy(column + r, source + r * row_stride, sizeof(double));
        }
      }
      // There is one checkpoint per tile, so an interrupt is seen after at most 64 x 64 copied
      // elements.
      checkpoint();
    }
  }
}

// The caller's values only: the basis storage may end in the bias column,
// which is not filled yet.
void RequireFinite(const double* values, std::size_t count, const std::string& name,
                   const Checkpoint& checkpoint) {
  // Scans in blocks of 2^18 values with a checkpoint after each, so a long scan can still be
  // abandoned; NaN and both infinities are refused.
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t end = std::min(count, start + kBlock);
    for (std::size_t i = start; i < end; ++i) {
      if (!std::isfinite(values[i])) {
        throw NonFiniteInputError(name + " must contain only finite values");
      }
    }
    checkpoint();
  }
}

// std::bad_alloc with a message: pybind11 raises MemoryError with what().
class OutOfMemory : public std::bad_alloc {
 public:
  // Keeps its own message string, since std::bad_alloc itself carries none.
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Ends every memory error raised in this file, after the size of the problem.
constexpr const char* kMemoryRemedy =
    "use fewer columns (fewer centres, a smaller n_basis), or fit from the Gram statistics, "
    "whose size does not depend on the number of rows (inference_from_gram; "
    "ARDRegressor(solver='gram'))";

std::string GibibytesOf(double values) {
  char text[64];
  // values counts float64 elements, 8 bytes each, over 2^30 bytes per GiB: 100000000 values print
  // as 0.745 GiB.
  std::snprintf(text, sizeof(text), "%.3g GiB", values * sizeof(double) / 1073741824.0);
  return text;
}

std::string Shape(arma::uword rows, arma::uword cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// The largest buffer of a fit, allocated before anything is copied into it, so
// that a basis too large for memory is refused at once.
arma::mat AllocateWorkingBasis(const Lumora& estimator, py::ssize_t rows, py::ssize_t cols,
                               const std::string& name) {
  try {
    return estimator.WorkingBasisStorage(static_cast<arma::uword>(rows),
                                         static_cast<arma::uword>(cols));
  } catch (const std::bad_alloc&) {
    // The message counts the bias column too, since the storage holds it: a 1000000 x 200 basis
    // with use_bias is reported as 1000000 x 201.
    const arma::uword columns = static_cast<arma::uword>(cols) + (estimator.use_bias ? 1 : 0);
    throw OutOfMemory("Error: not enough memory for the working copy of " + name + " (" +
                      Shape(static_cast<arma::uword>(rows), columns) + " float64 values, " +
                      GibibytesOf(static_cast<double>(rows) * static_cast<double>(columns)) +
                      "); " + kMemoryRemedy);
  }
}

}  // namespace

void CheckFitShape(const Lumora& estimator, arma::uword rows, arma::uword cols,
                   arma::uword targets) {
  // The checks run in this order, so a call with several faults hears of the first only;
  // std::logic_error reaches Python as a RuntimeError.
  if (estimator.iterations < 0) {
    throw std::logic_error("Error: iterations must not be negative, got " +
                           std::to_string(estimator.iterations));
  }
  // Zero columns are allowed with use_bias, the bias then being the only candidate.
  if (cols == 0 && !estimator.use_bias) {
    throw std::logic_error(
        "Error: basis has no columns: a fit needs at least one candidate basis function "
        "(or use_bias)");
  }
  if (rows == 0) {
    throw std::logic_error("Error: basis has no rows: a fit needs at least one observation");
  }
  // For example, 100 rows with 99 targets are refused here with this message rather than inside
  // the linear algebra.
  if (targets != rows) {
    throw std::logic_error("Error: basis has " + std::to_string(rows) + " rows but targets has " +
                           std::to_string(targets) +
                           " entries (incompatible matrix dimensions): one target per row");
  }
}

void CheckGramShape(const Lumora& estimator, arma::uword cols) {
  if (estimator.iterations < 0) {
    throw std::logic_error("Error: iterations must not be negative, got " +
                           std::to_string(estimator.iterations));
  }
  if (cols == 0 && !estimator.use_bias) {
    throw std::logic_error(
        "Error: gram has no columns: a fit needs at least one candidate basis function "
        "(or use_bias)");
  }
}

double UnitRoundoff(std::initializer_list<const py::array*> arrays) {
  // Starts at float64's unit roundoff, 2^-53, and only grows, so the result is that of the
  // coarsest floating type among the arrays.
  double roundoff = 0x1p-53;
  for (const py::array* array : arrays) {
    const py::dtype dtype = array->dtype();
    // Integer and boolean kinds are skipped, their values being exact in float64.
    if (dtype.kind() != 'f') {
      continue;
    }
    // float16 gives 2^-11 and float32 gives 2^-24, while wider floats leave 2^-53; a float32 gram
    // with float64 vectors yields 2^-24.
    if (dtype.itemsize() <= 2) {
      roundoff = std::max(roundoff, 0x1p-11);
    } else if (dtype.itemsize() <= 4) {
      roundoff = std::max(roundoff, 0x1p-24);
    }
  }
  return roundoff;
}

arma::mat ToWorkingBasis(const Lumora& estimator, const py::array& input, const std::string& name,
                         const Checkpoint& checkpoint) {
  arma::mat storage;
  py::ssize_t rows = 0;
  py::ssize_t cols = 0;
  {
    const DoubleArray array = ConvertToDouble(input, name);
    if (array.ndim() != 2) {
      throw std::runtime_error(name + " must be 2D");
    }
    rows = array.shape(0);
    cols = array.shape(1);
    // Storage is allocated before any copying, so a size too large for memory fails with the
    // OutOfMemory message before work is spent.
    storage = AllocateWorkingBasis(estimator, rows, cols, name);
    // An empty array copies nothing here; CheckFitShape refuses it later with its own message.
    if (rows > 0 && cols > 0) {
      // The column stride is rows, so the caller's values fill the first rows x cols elements and
      // a bias column, if any, follows unfilled.
      CopyStrided(reinterpret_cast<const char*>(array.data()), rows, cols, array.strides(0),
                  array.strides(1), storage.memptr(), rows, checkpoint);
    }
  }
  // Only those rows x cols caller elements are scanned.
  RequireFinite(storage.memptr(), static_cast<std::size_t>(rows * cols), name, checkpoint);
  return storage;
}

arma::mat ToGramStorage(const Lumora& estimator, const py::array& input, const std::string& name,
                        const Checkpoint& checkpoint) {
  const DoubleArray array = ConvertToDouble(input, name);
  if (array.ndim() != 2) {
    throw std::runtime_error(name + " must be 2D");
  }
  const py::ssize_t rows = array.shape(0);
  const py::ssize_t cols = array.shape(1);
  // The Gram storage may be larger than the input, to make room for the bias statistics, so its
  // own row count serves as the destination column stride.
  arma::mat storage =
      estimator.GramStorage(static_cast<arma::uword>(rows), static_cast<arma::uword>(cols));
  // The Gram values are not scanned for finiteness in this function.
  if (rows > 0 && cols > 0) {
    CopyStrided(reinterpret_cast<const char*>(array.data()), rows, cols, array.strides(0),
                array.strides(1), storage.memptr(), static_cast<py::ssize_t>(storage.n_rows),
                checkpoint);
  }
  return storage;
}

arma::vec ToVector(const py::array& input, const std::string& name) {
  arma::vec vector;
  {
    const DoubleArray array = ConvertToDouble(input, name);
    if (array.ndim() != 1) {
      throw std::runtime_error(name + " must be 1D");
    }
    const py::ssize_t length = array.shape(0);
    // set_size does not initialise the memory; an empty input gives an empty vector and skips the
    // copy.
    vector.set_size(static_cast<arma::uword>(length));
    // The vector is viewed as a one-column matrix with a column stride of length doubles. A
    // contiguous vector takes CopyStrided's single memcpy; a strided one, such as every other
    // element of an array, takes the tiled path.
    if (length > 0) {
      // A vector is a one-column matrix.
      CopyStrided(reinterpret_cast<const char*>(array.data()), length, 1, array.strides(0),
                  static_cast<py::ssize_t>(sizeof(double)) * length, vector.memptr(), length,
                  [] {});
    }
  }
  RequireFinite(vector.memptr(), vector.n_elem, name, [] {});
  return vector;
}

namespace {

py::array_t<double> VectorToArray(const arma::vec& values) {
  // Each result is a fresh array with its own memory, so it stays valid after the estimator's next
  // fit.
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
  // Explicit Fortran strides match Armadillo's column-major memory, so the whole matrix goes
  // across in one memcpy.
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
    // Each index is cast from arma::uword to int64 one by one, since the two types need not share
    // a width.
    view(static_cast<py::ssize_t>(k)) = static_cast<std::int64_t>(values[k]);
  }
  return out;
}

}  // namespace

arma::vec ToObservationWeights(const std::optional<py::array>& input) {
  if (!input.has_value()) {
    // An empty vector tells the core to fit unweighted.
    return arma::vec();
  }
  // Checked before conversion, so a 2-D weights array raises std::invalid_argument, a ValueError,
  // rather than ToVector's RuntimeError.
  if (input->ndim() != 1) {
    throw std::invalid_argument("weights must be 1D");
  }
  return ToVector(*input, "weights");
}

void TranslateFailures(const std::function<void()>& fit, const std::string& problem) {
  try {
    fit();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    // With problem "a basis of 1000 x 50" the message reads: out of memory during the fit of a
    // basis of 1000 x 50, followed by the estimate and the remedy.
    throw OutOfMemory("Error: out of memory during the fit" +
                      (problem.empty() ? std::string() : " of " + problem) +
                      "; besides its data a fit holds about (rows + columns) float64 values "
                      "per relevant basis function; " +
                      kMemoryRemedy);
  } catch (const std::runtime_error& error) {
    // The linear-algebra library reports a failed factorisation or solve as a
    // plain runtime_error; inside a fit that is a numerical failure.
    if (typeid(error) == typeid(std::runtime_error)) {
      throw NumericalFailureError(error.what());
    }
    // Derived types, such as std::range_error or std::overflow_error, leave unchanged.
    throw;
  }
}

py::dict ResultDictionary(const Lumora& estimator) {
  py::dict result;
  // These are the eight keys; FitWithoutLock adds its counters on top of this dictionary.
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

py::dict Inference(Lumora& estimator, const py::array& basis, const py::array& targets,
                   const std::optional<py::array>& weights) {
  // The interpreter lock stays held; Python's signal handlers run at the checks.
  SignalCheckingObserver observer;
  // Ticked at every copy and scan checkpoint; the same observer then follows the fit itself.
  InterruptClock clock(&observer);
  arma::mat working_basis = ToWorkingBasis(estimator, basis, "basis", [&clock] { clock.Tick(); });
  const arma::vec target_vector = ToVector(targets, "targets");
  // The caller's column count, without the bias column the storage may add.
  const arma::uword caller_columns = working_basis.n_cols - (estimator.use_bias ? 1 : 0);
  CheckFitShape(estimator, working_basis.n_rows, caller_columns, target_vector.n_elem);
  const arma::vec observation_weights = ToObservationWeights(weights);
  // Names the caller's shape, for example "a basis of 1000 x 50", in any MemoryError of the fit.
  const std::string problem = "a basis of " + Shape(working_basis.n_rows, caller_columns);
  TranslateFailures(
      [&] {
        estimator.InferenceOnStorage(std::move(working_basis), target_vector, &observer,
                                     observation_weights);
      },
      problem);
  return ResultDictionary(estimator);
}

py::dict InferenceFromGram(Lumora& estimator, const py::array& gram, const py::array& basis_targets,
                           const py::array& basis_sums, double targets_sum,
                           double targets_squared_norm, double n_samples) {
  SignalCheckingObserver observer;
  InterruptClock clock(&observer);
  arma::mat storage = ToGramStorage(estimator, gram, "gram", [&clock] { clock.Tick(); });
  const arma::vec targets_products = ToVector(basis_targets, "basis_targets");
  const arma::vec column_sums = ToVector(basis_sums, "basis_sums");
  const arma::uword columns = storage.n_cols - (estimator.use_bias ? 1 : 0);
  CheckGramShape(estimator, columns);
  // Read from the original arrays' dtypes, not from their float64 copies.
  const double roundoff = UnitRoundoff({&gram, &basis_targets, &basis_sums});
  TranslateFailures(
      [&] {
        estimator.InferenceFromGramStorage(std::move(storage), targets_products, column_sums,
                                           targets_sum, targets_squared_norm, n_samples, &observer,
                                           roundoff);
      },
      "Gram statistics of " + std::to_string(columns) + " columns");
  return ResultDictionary(estimator);
}

}  // namespace lumora::bindings
