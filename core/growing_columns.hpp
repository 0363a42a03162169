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

// Appends `column` (columns.n_rows entries) as the last column of `columns`.
void AppendColumn(arma::mat& store, arma::mat& columns, const arma::vec& column);

// Removes column j of `columns`, shifting the later ones down by one position.
void RemoveColumn(arma::mat& store, arma::mat& columns, arma::uword j);

}  // namespace lumora

#endif  // VANDREL_CORE_GROWING_COLUMNS_HPP
