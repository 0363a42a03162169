#include "triangular_products.hpp"

#include <stdexcept>

// Armadillo neither wraps nor declares dtrsm.
extern "C" {
#if defined(ARMA_USE_FORTRAN_HIDDEN_ARGS)
void arma_fortran_sans_prefix_B(dtrsm)(const char* side, const char* uplo, const char* transa,
                                       const char* diag, const arma::blas_int* m,
                                       const arma::blas_int* n, const double* alpha,
                                       const double* a, const arma::blas_int* lda, double* b,
                                       const arma::blas_int* ldb, arma::blas_len side_len,
                                       arma::blas_len uplo_len, arma::blas_len transa_len,
                                       arma::blas_len diag_len) noexcept;
#else
void arma_fortran_sans_prefix_B(dtrsm)(const char* side, const char* uplo, const char* transa,
                                       const char* diag, const arma::blas_int* m,
                                       const arma::blas_int* n, const double* alpha,
                                       const double* a, const arma::blas_int* lda, double* b,
                                       const arma::blas_int* ldb) noexcept;
#endif
}

namespace lumora {

void MultiplyByUpperInverse(arma::mat& x, const arma::mat& upper) {
  if (upper.n_rows != upper.n_cols || x.n_cols != upper.n_rows) {
    throw std::logic_error("matrix multiplication: incompatible matrix dimensions");
  }
  if (x.n_elem == 0) {
    return;
  }
  const auto rows = static_cast<arma::blas_int>(x.n_rows);
  const auto cols = static_cast<arma::blas_int>(x.n_cols);
  const double one = 1.0;
  const char side = 'R';
  const char uplo = 'U';
  const char trans = 'N';
  const char diag = 'N';
#if defined(ARMA_USE_FORTRAN_HIDDEN_ARGS)
  arma_fortran_sans_prefix_B(dtrsm)(&side, &uplo, &trans, &diag, &rows, &cols, &one, upper.memptr(),
                                    &cols, x.memptr(), &rows, 1, 1, 1, 1);
#else
  arma_fortran_sans_prefix_B(dtrsm)(&side, &uplo, &trans, &diag, &rows, &cols, &one, upper.memptr(),
                                    &cols, x.memptr(), &rows);
#endif
}

}  // namespace lumora
