// The triangular products by halves and through BLAS, against the plain
// formulas: the product with U and U⁻¹, the inverse of U, UUᵀ and Σ = P⁻¹
// from the factor P = UᵀU, on orders around the leaves of the halving.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/triangular_products.hpp"
#include "test_support.hpp"

namespace {

using lumora_test::AllClose;

// Orders 0 and 1, either side of the leaf order (16) and of twice it, and one
// that halves several times into uneven parts.
const arma::uword kOrders[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 34, 101};

// A well-conditioned upper factor, its strict lower triangle a NaN that any
// read of it would spread.
arma::mat Factor(arma::uword order, std::uint64_t seed) {
  arma::arma_rng::set_seed(seed);
  arma::mat u = arma::randn(order, order) / std::sqrt(static_cast<double>(order) + 1.0);
  u.diag() = 1.0 + arma::randu(order);
  u = arma::trimatu(u);
  for (arma::uword j = 0; j < order; ++j) {
    for (arma::uword i = j + 1; i < order; ++i) {
      u(i, j) = std::numeric_limits<double>::quiet_NaN();
    }
  }
  return u;
}

arma::mat Upper(const arma::mat& u) { return arma::mat(arma::trimatu(u)); }

// The strict lower triangle still holds its NaNs.
bool LowerUntouched(const arma::mat& u) {
  for (arma::uword j = 0; j < u.n_cols; ++j) {
    for (arma::uword i = j + 1; i < u.n_rows; ++i) {
      if (!std::isnan(u(i, j))) {
        return false;
      }
    }
  }
  return true;
}

TEST(TriangularProducts, MatchThePlainFormulas) {
  for (const arma::uword order : kOrders) {
    SCOPED_TRACE(order);
    const arma::mat u = Factor(order, 100 + order);
    const arma::mat plain = Upper(u);
    const arma::mat plain_inverse =
        order > 0 ? arma::mat(arma::inv(arma::trimatu(plain))) : arma::mat();

    arma::mat inverse = u;
    lumora::InvertUpper(inverse);
    EXPECT_TRUE(LowerUntouched(inverse));
    EXPECT_TRUE(AllClose(Upper(inverse), plain_inverse, 1e-13));

    arma::mat square = u;
    lumora::UpperTimesTranspose(square);
    EXPECT_TRUE(LowerUntouched(square));
    EXPECT_TRUE(AllClose(Upper(square), arma::trimatu(plain * plain.t()), 1e-13));

    // Σ = P⁻¹ of the precision P = UᵀU from its factor.
    lumora::UpperTimesTranspose(inverse);
    const arma::mat precision = plain.t() * plain;
    const arma::mat sigma = order > 0 ? arma::mat(arma::inv_sympd(precision)) : arma::mat();
    EXPECT_TRUE(AllClose(arma::symmatu(inverse), sigma, 1e-12));

    for (const arma::uword rows : {arma::uword{0}, arma::uword{1}, arma::uword{7}}) {
      SCOPED_TRACE(rows);
      const arma::mat x = arma::randn(rows, order);
      arma::mat product = x;
      lumora::MultiplyByUpper(product, u);
      EXPECT_TRUE(AllClose(product, x * plain, 1e-13));
      // The product with U⁻¹ against the solve with U.
      arma::mat by_inverse = x;
      lumora::MultiplyByUpper(by_inverse, plain_inverse);
      arma::mat solved = x;
      lumora::MultiplyByUpperInverse(solved, u);
      EXPECT_TRUE(AllClose(by_inverse, solved, 1e-13));
      EXPECT_TRUE(AllClose(solved, x * plain_inverse, 1e-13));
    }
  }
}

TEST(TriangularProducts, RefuseMismatchedShapes) {
  arma::mat x(3, 4, arma::fill::ones);
  const arma::mat u(3, 3, arma::fill::eye);
  EXPECT_THROW(lumora::MultiplyByUpper(x, u), std::logic_error);
  EXPECT_THROW(lumora::MultiplyByUpperInverse(x, u), std::logic_error);
  arma::mat wide(3, 4, arma::fill::ones);
  EXPECT_THROW(lumora::InvertUpper(wide), std::logic_error);
  EXPECT_THROW(lumora::UpperTimesTranspose(wide), std::logic_error);
}

}  // namespace
