// Matrices that gain and lose one column at a time during a fit (Φ and BᵀΦ)
// keep their columns at the front of a larger store, so that an addition
// copies only the new column: the store doubles its capacity when it is full,
// and the matrix itself is an Armadillo view of the store's first columns.
// A matrix that is not such a view (one built by other code) is moved into a
// store on its first addition, so every matrix state is accepted.
#ifndef VANDREL_CORE_GROWING_COLUMNS_HPP
#define VANDREL_CORE_GROWING_COLUMNS_HPP

#include <armadillo>

namespace lumora {

// Spare capacity behind a view. A copy starts empty and copy-assignment keeps
// the target's own memory: the copy of a view owns its data, and a view that
// is assigned a same-sized matrix keeps writing into memory that stays alive.
// Moves hand the memory over together with the view that points into it.
struct ColumnStore {
  arma::mat memory;

  ColumnStore() = default;
  ColumnStore(const ColumnStore&) {}
  ColumnStore& operator=(const ColumnStore&) { return *this; }
  ColumnStore(ColumnStore&&) = default;
  ColumnStore& operator=(ColumnStore&&) = default;
  ~ColumnStore() = default;
};

// Appends `column` (columns.n_rows entries) as the last column of `columns`.
void AppendColumn(ColumnStore& store, arma::mat& columns, const arma::vec& column);

// Removes column j of `columns`, shifting the later ones down by one position.
void RemoveColumn(ColumnStore& store, arma::mat& columns, arma::uword j);

}  // namespace lumora

#endif  // VANDREL_CORE_GROWING_COLUMNS_HPP
