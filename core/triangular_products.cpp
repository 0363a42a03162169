#include "triangular_products.hpp"

#include <stdexcept>

// Armadillo neither wraps nor declares dtrsm and dtrmm (same arguments).
extern "C" {
#if defined(ARMA_USE_FORTRAN_HIDDEN_ARGS)
#define VANDREL_TRIANGULAR_BLAS(name)                                                           \
  void arma_fortran_sans_prefix_B(name)(                                                        \
      const char* side, const char* uplo, const char* transa, const char* diag,                 \
      const arma::blas_int* m, const arma::blas_int* n, const double* alpha, const double* a,   \
      const arma::blas_int* lda, double* b, const arma::blas_int* ldb, arma::blas_len side_len, \
      arma::blas_len uplo_len, arma::blas_len transa_len, arma::blas_len diag_len) noexcept
#else
#define VANDREL_TRIANGULAR_BLAS(name)                                                         \
  void arma_fortran_sans_prefix_B(name)(                                                      \
      const char* side, const char* uplo, const char* transa, const char* diag,               \
      const arma::blas_int* m, const arma::blas_int* n, const double* alpha, const double* a, \
      const arma::blas_int* lda, double* b, const arma::blas_int* ldb) noexcept
#endif
VANDREL_TRIANGULAR_BLAS(dtrsm);
VANDREL_TRIANGULAR_BLAS(dtrmm);
#undef VANDREL_TRIANGULAR_BLAS
}

namespace lumora {

namespace {

// A column-major block: its first element, its order and its leading dimension.
struct Block {
  double* data;
  arma::blas_int order;
  arma::blas_int stride;
  double& operator()(arma::blas_int i, arma::blas_int j) const { return data[i + j * stride]; }
};

// Below this order the halving stops and plain loops finish the block.
constexpr arma::blas_int kLeafOrder = 16;

enum class Routine { Solve, Multiply };

// b ← α·op(a)·b (side 'L') or α·b·op(a) (side 'R') for an upper-triangular a,
// or the same with op(a)⁻¹ for Routine::Solve.
void Triangular(Routine routine, char side, char trans, arma::blas_int rows, arma::blas_int cols,
                double alpha, const double* a, arma::blas_int lda, double* b, arma::blas_int ldb) {
  const char uplo = 'U';
  const char diag = 'N';
#if defined(ARMA_USE_FORTRAN_HIDDEN_ARGS)
  if (routine == Routine::Solve) {
    arma_fortran_sans_prefix_B(dtrsm)(&side, &uplo, &trans, &diag, &rows, &cols, &alpha, a, &lda, b,
                                      &ldb, 1, 1, 1, 1);
  } else {
    arma_fortran_sans_prefix_B(dtrmm)(&side, &uplo, &trans, &diag, &rows, &cols, &alpha, a, &lda, b,
                                      &ldb, 1, 1, 1, 1);
  }
#else
  if (routine == Routine::Solve) {
    arma_fortran_sans_prefix_B(dtrsm)(&side, &uplo, &trans, &diag, &rows, &cols, &alpha, a, &lda, b,
                                      &ldb);
  } else {
    arma_fortran_sans_prefix_B(dtrmm)(&side, &uplo, &trans, &diag, &rows, &cols, &alpha, a, &lda, b,
                                      &ldb);
  }
#endif
}

void MultiplyFromRight(Routine routine, arma::mat& x, const arma::mat& upper) {
  if (upper.n_rows != upper.n_cols || x.n_cols != upper.n_rows) {
    throw std::logic_error("matrix multiplication: incompatible matrix dimensions");
  }
  if (x.n_elem == 0) {
    return;
  }
  const auto rows = static_cast<arma::blas_int>(x.n_rows);
  const auto cols = static_cast<arma::blas_int>(x.n_cols);
  Triangular(routine, 'R', 'N', rows, cols, 1.0, upper.memptr(), cols, x.memptr(), rows);
}

// [U₁₁ U₁₂; 0 U₂₂] split at half its order: the two diagonal blocks and the
// first entry of U₁₂.
struct Halves {
  Block leading;
  Block trailing;
  double* coupling;
};

Halves HalvesOf(const Block& u) {
  const arma::blas_int first = u.order / 2;
  return Halves{Block{u.data, first, u.stride},
                Block{u.data + first + first * u.stride, u.order - first, u.stride},
                u.data + first * u.stride};
}

// Column j of U⁻¹ above the diagonal is −U⁻¹[0:j, 0:j]·U[0:j, j]/U_jj, the
// leading block already inverted; row i of that product reads only rows ≥ i
// of the column, so it overwrites the column from the top.
void InvertLeaf(const Block& u) {
  for (arma::blas_int j = 0; j < u.order; ++j) {
    const double inverse_diagonal = 1.0 / u(j, j);
    u(j, j) = inverse_diagonal;
    for (arma::blas_int i = 0; i < j; ++i) {
      double sum = 0.0;
      for (arma::blas_int k = i; k < j; ++k) {
        sum += u(i, k) * u(k, j);
      }
      u(i, j) = -inverse_diagonal * sum;
    }
  }
}

void InvertBlock(const Block& u) {
  if (u.order <= kLeafOrder) {
    InvertLeaf(u);
    return;
  }
  const Halves h = HalvesOf(u);
  InvertBlock(h.leading);
  InvertBlock(h.trailing);
  Triangular(Routine::Multiply, 'R', 'N', h.leading.order, h.trailing.order, 1.0, h.trailing.data,
             u.stride, h.coupling, u.stride);
  Triangular(Routine::Multiply, 'L', 'N', h.leading.order, h.trailing.order, -1.0, h.leading.data,
             u.stride, h.coupling, u.stride);
}

// (UUᵀ)_ij = Σ_{k ≥ j} U_ik U_jk for i ≤ j; in row order, then column order,
// every entry overwritten is one no later entry reads.
void SquareLeaf(const Block& u) {
  for (arma::blas_int i = 0; i < u.order; ++i) {
    for (arma::blas_int j = i; j < u.order; ++j) {
      double sum = 0.0;
      for (arma::blas_int k = j; k < u.order; ++k) {
        sum += u(i, k) * u(j, k);
      }
      u(i, j) = sum;
    }
  }
}

void SquareBlock(const Block& u) {
  if (u.order <= kLeafOrder) {
    SquareLeaf(u);
    return;
  }
  const Halves h = HalvesOf(u);
  SquareBlock(h.leading);
  const char uplo = 'U';
  const char trans = 'N';
  const double one = 1.0;
  arma::blas::syrk<double>(&uplo, &trans, &h.leading.order, &h.trailing.order, &one, h.coupling,
                           &u.stride, &one, h.leading.data, &u.stride);
  Triangular(Routine::Multiply, 'R', 'T', h.leading.order, h.trailing.order, 1.0, h.trailing.data,
             u.stride, h.coupling, u.stride);
  SquareBlock(h.trailing);
}

Block WholeOf(arma::mat& upper) {
  if (upper.n_rows != upper.n_cols) {
    throw std::logic_error("triangular matrix: not square");
  }
  const auto order = static_cast<arma::blas_int>(upper.n_rows);
  return Block{upper.memptr(), order, order};
}

}  // namespace

void MultiplyByUpperInverse(arma::mat& x, const arma::mat& upper) {
  MultiplyFromRight(Routine::Solve, x, upper);
}

void MultiplyByUpper(arma::mat& x, const arma::mat& upper) {
  MultiplyFromRight(Routine::Multiply, x, upper);
}

void InvertUpper(arma::mat& upper) { InvertBlock(WholeOf(upper)); }

void UpperTimesTranspose(arma::mat& upper) { SquareBlock(WholeOf(upper)); }

}  // namespace lumora
