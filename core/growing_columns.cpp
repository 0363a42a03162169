#include "growing_columns.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumora {

namespace {

constexpr arma::uword kMinCapacity = 8;

// Armadillo keeps a matrix of at most mat_prealloc elements inside the object
// itself, where a view would not follow the object when it is moved; such
// small matrices are grown the ordinary way.
bool Storable(arma::uword rows, arma::uword cols) {
  return rows * cols > arma::arma_config::mat_prealloc;
}

bool IsViewOf(const arma::mat& store, const arma::mat& columns) {
  return columns.n_elem > 0 && columns.memptr() == store.memptr() &&
         columns.n_rows == store.n_rows && columns.n_cols <= store.n_cols;
}

void View(arma::mat& store, arma::mat& columns, arma::uword count) {
  // copy_aux_mem = false, strict = false: the matrix reads and writes the
  // store's memory, and becomes an ordinary matrix again if it is resized.
  columns = arma::mat(store.memptr(), store.n_rows, count, false, false);
}

}  // namespace

void AppendColumn(arma::mat& store, arma::mat& columns, const arma::vec& column) {
  const arma::uword rows = columns.n_rows;
  const arma::uword count = columns.n_cols;
  if (column.n_elem != rows && !(count == 0 && columns.n_elem == 0)) {
    throw std::logic_error("Mat::insert_cols(): given object has an incompatible number of rows");
  }
  const arma::uword new_rows = count == 0 ? column.n_elem : rows;
  if (!Storable(new_rows, std::max(count + 1, kMinCapacity))) {
    columns.insert_cols(count, column);
    return;
  }
  if (!IsViewOf(store, columns) || store.n_cols == count) {
    arma::mat grown(new_rows, std::max(2 * count, kMinCapacity), arma::fill::none);
    if (count > 0) {
      std::memcpy(grown.memptr(), columns.memptr(), sizeof(double) * columns.n_elem);
    }
    store = std::move(grown);
  }
  std::memcpy(store.colptr(count), column.memptr(), sizeof(double) * new_rows);
  View(store, columns, count + 1);
}

void RemoveColumn(arma::mat& store, arma::mat& columns, arma::uword j) {
  if (!IsViewOf(store, columns) || j >= columns.n_cols) {
    columns.shed_col(j);
    return;
  }
  const arma::uword rows = columns.n_rows;
  const arma::uword later = columns.n_cols - j - 1;
  if (later > 0) {
    std::memmove(store.colptr(j), store.colptr(j + 1), sizeof(double) * rows * later);
  }
  if (columns.n_cols == 1) {
    columns.reset();
    return;
  }
  View(store, columns, columns.n_cols - 1);
}

}  // namespace lumora
