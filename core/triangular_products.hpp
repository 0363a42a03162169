// Products with a triangular factor through BLAS, which Armadillo does not
// expose (they cost half a general product), and the inverse of the factor
// and Σ = U⁻¹U⁻ᵀ by halves, whose products are again triangular ones.
#ifndef VANDREL_CORE_TRIANGULAR_PRODUCTS_HPP
#define VANDREL_CORE_TRIANGULAR_PRODUCTS_HPP

#include <armadillo>

namespace lumora {

// x ← x·U⁻¹ for an upper-triangular U (BLAS trsm from the right); only the
// diagonal and upper triangle of U are read.
void MultiplyByUpperInverse(arma::mat& x, const arma::mat& upper);

// x ← x·U for an upper-triangular U (BLAS trmm from the right); only the
// diagonal and upper triangle of U are read. With U⁻¹ at hand this is the
// product above at a fraction of its time, rounded differently.
void MultiplyByUpper(arma::mat& x, const arma::mat& upper);

// U ← U⁻¹ in place for an upper-triangular U with a nonzero diagonal, by
// halves: [U₁₁ U₁₂; 0 U₂₂]⁻¹ = [U₁₁⁻¹ −U₁₁⁻¹U₁₂U₂₂⁻¹; 0 U₂₂⁻¹], M³/3 in
// triangular products. The strict lower triangle is neither read nor written.
void InvertUpper(arma::mat& upper);

// U ← the upper triangle of UUᵀ in place for an upper-triangular U, by halves:
// [U₁₁ U₁₂; 0 U₂₂][U₁₁ U₁₂; 0 U₂₂]ᵀ = [U₁₁U₁₁ᵀ + U₁₂U₁₂ᵀ, U₁₂U₂₂ᵀ; ·, U₂₂U₂₂ᵀ],
// M³/3. With InvertUpper it turns the factor P = UᵀU into P⁻¹ = U⁻¹U⁻ᵀ. The
// strict lower triangle is neither read nor written.
void UpperTimesTranspose(arma::mat& upper);

}  // namespace lumora

#endif  // VANDREL_CORE_TRIANGULAR_PRODUCTS_HPP
