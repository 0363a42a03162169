#include "growing_columns.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumora {

namespace {

constexpr arma::uword kMinCapacity = 8;

// Armadillo keeps a matrix of at most mat_prealloc elements inside the object
// itself, and moving such a matrix copies it. A view therefore always holds
// more elements than that, so that every matrix it is copied into or moved
// from lives on the heap and a move takes its memory instead of writing into
// the view; smaller matrices grow the ordinary way.
bool ViewSized(arma::uword rows, arma::uword cols) {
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

void AppendColumn(ColumnStore& store, arma::mat& columns, const arma::vec& column) {
  const arma::uword rows = columns.n_rows;
  const arma::uword count = columns.n_cols;
  const arma::uword new_rows = count == 0 ? column.n_elem : rows;
  if (column.n_elem != new_rows || !ViewSized(new_rows, count + 1)) {
    columns.insert_cols(count, column);
    return;
  }
  arma::mat& memory = store.memory;
  if (!IsViewOf(memory, columns) || memory.n_cols == count) {
    arma::mat grown(new_rows, std::max(2 * count, kMinCapacity), arma::fill::none);
    if (count > 0) {
      std::memcpy(grown.memptr(), columns.memptr(), sizeof(double) * columns.n_elem);
    }
    memory = std::move(grown);
  }
  std::memcpy(memory.colptr(count), column.memptr(), sizeof(double) * new_rows);
  View(memory, columns, count + 1);
}

void RemoveColumn(ColumnStore& store, arma::mat& columns, arma::uword j) {
  arma::mat& memory = store.memory;
  if (!IsViewOf(memory, columns) || j >= columns.n_cols) {
    columns.shed_col(j);
    return;
  }
  const arma::uword rows = columns.n_rows;
  const arma::uword count = columns.n_cols - 1;
  const arma::uword later = count - j;
  if (later > 0) {
    std::memmove(memory.colptr(j), memory.colptr(j + 1), sizeof(double) * rows * later);
  }
  if (ViewSized(rows, count)) {
    View(memory, columns, count);
    return;
  }
  // Too small for a view: an ordinary matrix with its own memory.
  arma::mat owned(memory.memptr(), rows, count);
  columns.reset();
  columns = owned;
}

}  // namespace lumora
