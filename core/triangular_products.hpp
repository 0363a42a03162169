// Products with a triangular factor through BLAS, which Armadillo does not
// expose: they cost half a general product and need no explicit inverse.
#ifndef VANDREL_CORE_TRIANGULAR_PRODUCTS_HPP
#define VANDREL_CORE_TRIANGULAR_PRODUCTS_HPP

#include <armadillo>

namespace lumora {

// x ← x·U⁻¹ for an upper-triangular U (BLAS trsm from the right); only the
// diagonal and upper triangle of U are read.
void MultiplyByUpperInverse(arma::mat& x, const arma::mat& upper);

}  // namespace lumora

#endif  // VANDREL_CORE_TRIANGULAR_PRODUCTS_HPP
