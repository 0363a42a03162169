// Posterior and candidate factors of the current model, recomputed from scratch.
//
// Gaussian: H = βΦᵀΦ + diag(α) = UᵀU, Σ = U⁻¹U⁻ᵀ, μ = βΣΦᵀt, and for every
// candidate column b_k (unit norm)
//   S_k = β − β² b_kᵀΦΣΦᵀb_k,   Q_k = β b_kᵀt − β² b_kᵀΦΣΦᵀt.
// The quadratic term is β² times the row sum of (BᵀΦU⁻¹)², so all K factors come
// from one K×M by M×M triangular product.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "../laplace/laplace_posterior_mode.hpp"
#include "../laplace/logistic_helpers.hpp"
#include "../laplace/newton_mode_search.hpp"
#include "basis_matrix.hpp"
#include "lumora.hpp"
#include "multiversion.hpp"
#include "triangular_products.hpp"

namespace lumora {

namespace {

// Half a megabyte of the basis per block of rows: the block and its squares
// stay in a core's cache from the squaring through the GEMM and the GEMV.
constexpr arma::uword kBlockBytes = arma::uword(1) << 19;
constexpr arma::uword kMinBlockRows = 64;
constexpr arma::uword kMaxBlockRows = 4096;

// out = x ∘ x over n entries.
VANDREL_MULTIVERSION void Square(const double* x, double* out, arma::uword n) {
  for (arma::uword i = 0; i < n; ++i) {
    out[i] = x[i] * x[i];
  }
}

// The products of a rebuild that pass over the N×K basis B:
//   BᵀWΦ,   Bᵀρ,   Σₙ wₙB²ₙₖ   (W = diag(w), ρ = c ∘ (t − y)).
struct BasisProducts {
  arma::mat weighted_basis_t_phi;
  arma::vec residual;
  arma::vec column_squares;
};

// Both passes multiply Bᵀ by N-row operands.
void CheckPassShapes(const arma::mat& basis, const arma::mat& phi, const arma::vec& weights,
                     const arma::vec& residual) {
  const arma::uword n = basis.n_rows;
  if (phi.n_rows != n || weights.n_elem != n || residual.n_elem != n) {
    throw std::logic_error("matrix multiplication: incompatible matrix dimensions");
  }
}

// One pass over blocks of rows: B_bᵀ[w_b ∘ Φ_b, ρ_b] accumulated by GEMM, then
// (B_b ∘ B_b)ᵀw_b by GEMV while the block is in cache. Neither an N×M copy of
// Φ nor an N×K one of B ∘ B is formed.
BasisProducts BasisPass(Lumora& estimator, const arma::mat& basis, const arma::mat& phi,
                        const arma::vec& weights, const arma::vec& residual) {
  const arma::uword n = basis.n_rows;
  const arma::uword k = basis.n_cols;
  const arma::uword m = phi.n_cols;
  CheckPassShapes(basis, phi, weights, residual);
  BasisProducts p;
  arma::mat products(k, m + 1, arma::fill::zeros);
  p.column_squares.zeros(k);
  if (n > 0 && k > 0) {
    const arma::uword block_rows =
        std::min(n, std::clamp(kBlockBytes / (sizeof(double) * k), kMinBlockRows, kMaxBlockRows));
    arma::mat right(block_rows, m + 1);
    arma::mat squares(block_rows, k);
    const char trans = 'T';
    const char no_trans = 'N';
    const double one = 1.0;
    const arma::blas_int unit = 1;
    const auto k_int = static_cast<arma::blas_int>(k);
    const auto right_cols = static_cast<arma::blas_int>(m + 1);
    const auto lda = static_cast<arma::blas_int>(n);
    const auto ldb = static_cast<arma::blas_int>(block_rows);
    arma::uword block = 0;
    for (arma::uword first = 0; first < n; first += block_rows, ++block) {
      const arma::uword rows = std::min(block_rows, n - first);
      for (arma::uword j = 0; j < m; ++j) {
        const double* column = phi.colptr(j) + first;
        double* out = right.colptr(j);
        for (arma::uword i = 0; i < rows; ++i) {
          out[i] = weights[first + i] * column[i];
        }
      }
      std::copy_n(residual.memptr() + first, rows, right.colptr(m));
      for (arma::uword c = 0; c < k; ++c) {
        Square(basis.colptr(c) + first, squares.colptr(c), rows);
      }
      const auto rows_int = static_cast<arma::blas_int>(rows);
      const double beta = first == 0 ? 0.0 : 1.0;
      arma::blas::gemm<double>(&trans, &no_trans, &k_int, &right_cols, &rows_int, &one,
                               basis.memptr() + first, &lda, right.memptr(), &ldb, &beta,
                               products.memptr(), &k_int);
      arma::blas::gemv<double>(&trans, &rows_int, &k_int, &one, squares.memptr(), &ldb,
                               weights.memptr() + first, &unit, &beta, p.column_squares.memptr(),
                               &unit);
      if (block % 16 == 15) {
        estimator.CheckForInterrupt();
      }
    }
  }
  p.weighted_basis_t_phi = products.head_cols(m);
  p.residual = products.col(m);
  return p;
}

// Candidates per GEMM of ColumnPass: a few hundred keep it near the speed of
// one GEMM over all of B while an interruption is checked between them.
constexpr arma::uword kPassColumns = 512;

// The products of BasisPass, with B read in whole columns: one GEMM per chunk
// of candidates, then (B ∘ B)ᵀw by GEMV over the squares of a few columns at a
// time, each a contiguous run of memory. Block rows stride across every
// column of B, and on 10-D make_classification at N = 2000 this pass takes
// 0.55–0.6 of BasisPass's CPU. Sums run in another order than BasisPass's,
// so only the fast schedule uses it.
BasisProducts ColumnPass(Lumora& estimator, const arma::mat& basis, const arma::mat& phi,
                         const arma::vec& weights, const arma::vec& residual) {
  const arma::uword n = basis.n_rows;
  const arma::uword k = basis.n_cols;
  const arma::uword m = phi.n_cols;
  CheckPassShapes(basis, phi, weights, residual);
  BasisProducts p;
  arma::mat products(k, m + 1, arma::fill::zeros);
  p.column_squares.zeros(k);
  if (n > 0 && k > 0) {
    arma::mat right(n, m + 1);
    right.head_cols(m) = phi.each_col() % weights;
    right.col(m) = residual;
    const arma::uword square_cols =
        std::clamp<arma::uword>(kBlockBytes / (sizeof(double) * n), arma::uword(1), kPassColumns);
    arma::mat squares(n, square_cols);
    const char trans = 'T';
    const char no_trans = 'N';
    const double one = 1.0;
    const double zero = 0.0;
    const arma::blas_int unit = 1;
    const auto n_int = static_cast<arma::blas_int>(n);
    const auto k_int = static_cast<arma::blas_int>(k);
    const auto right_cols = static_cast<arma::blas_int>(m + 1);
    for (arma::uword first = 0; first < k; first += kPassColumns) {
      const arma::uword cols = std::min(kPassColumns, k - first);
      const auto cols_int = static_cast<arma::blas_int>(cols);
      arma::blas::gemm<double>(&trans, &no_trans, &cols_int, &right_cols, &n_int, &one,
                               basis.colptr(first), &n_int, right.memptr(), &n_int, &zero,
                               products.memptr() + first, &k_int);
      for (arma::uword c = first; c < first + cols; c += square_cols) {
        const arma::uword run = std::min(square_cols, first + cols - c);
        const auto run_int = static_cast<arma::blas_int>(run);
        Square(basis.colptr(c), squares.memptr(), n * run);
        arma::blas::gemv<double>(&trans, &n_int, &run_int, &one, squares.memptr(), &n_int,
                                 weights.memptr(), &unit, &zero, p.column_squares.memptr() + c,
                                 &unit);
      }
      estimator.CheckForInterrupt();
    }
  }
  p.weighted_basis_t_phi = products.head_cols(m);
  p.residual = products.col(m);
  return p;
}

// U, the upper Cholesky factor of the posterior precision, U⁻¹, and the
// log-likelihood part D of L.
struct PosteriorFactor {
  arma::mat upper;
  arma::mat upper_inverse;
  double data_term = 0.0;
};

// Gaussian: μ, Σ, S and Q of `r` from the kept BᵀΦ.
PosteriorFactor GaussianStatistics(Lumora& estimator, const BasisStatistics& data,
                                   const arma::mat& phi, const arma::uvec& relevant_idx,
                                   const arma::mat& basis_t_phi, const arma::vec& alpha,
                                   double beta, Lumora::FullStatisticsResult& r,
                                   arma::mat& projected) {
  PosteriorFactor f;
  const double n_rows = data.SampleCount();
  // ΦᵀΦ is read from the kept BᵀΦ: row r_i of BᵀΦ is b_{r_i}ᵀΦ = φ_iᵀΦ. The two
  // triangles come from different products, so they are averaged.
  const arma::mat gram = basis_t_phi.rows(relevant_idx);
  const arma::mat hessian = beta * (0.5 * (gram + gram.t())) + arma::diagmat(alpha);
  f.upper = arma::chol(hessian);
  // The fast schedule takes U⁻¹ and Σ = U⁻¹U⁻ᵀ by halves and BᵀΦU⁻¹ as a
  // product with U⁻¹, about a third of the time of trtri, a general product
  // and the solve; 'exact' keeps its rounding.
  const bool fast = estimator.schedule == Schedule::Fast;
  if (fast) {
    f.upper_inverse = f.upper;
    InvertUpper(f.upper_inverse);
    arma::mat sigma_upper = f.upper_inverse;
    UpperTimesTranspose(sigma_upper);
    r.sigma = arma::symmatu(sigma_upper);
  } else {
    f.upper_inverse = arma::inv(arma::trimatu(f.upper));
    r.sigma = f.upper_inverse * f.upper_inverse.t();
  }
  r.mu = beta * (r.sigma * data.RelevantTargets(phi, relevant_idx));

  const double squared_error = data.ResidualSquaredNorm(phi, relevant_idx, r.mu);
  f.data_term = 0.5 * (n_rows * std::log(beta) - beta * squared_error);

  estimator.CheckForInterrupt();
  // S = β − β²·rowsum((BᵀΦU⁻¹)²), β standing for β‖b_k‖² of a unit-norm column.
  // Room for a quarter more columns, so that a growing model reuses it.
  if (projected.n_alloc < basis_t_phi.n_elem) {
    projected.set_size(basis_t_phi.n_rows, basis_t_phi.n_cols + basis_t_phi.n_cols / 4 + 8);
  }
  projected = basis_t_phi;
  if (fast) {
    MultiplyByUpper(projected, f.upper_inverse);
  } else {
    MultiplyByUpperInverse(projected, f.upper);
  }
  estimator.CheckForInterrupt();
  r.sparsity_S = beta - (beta * beta) * arma::sum(arma::square(projected), 1);
  r.quality_Q = beta * (data.BasisTargets() - basis_t_phi * r.mu);
  r.logistic_weights.set_size(0);
  return f;
}

// L = D − ½ μᵀdiag(α)μ + ½ ln|diag(α)| − ln|U|, without the −(N/2) ln 2π.
double LogMarginal(const PosteriorFactor& f, const arma::vec& alpha, const arma::vec& mu) {
  return f.data_term - 0.5 * arma::accu(alpha % arma::square(mu)) +
         0.5 * arma::accu(arma::log(alpha)) - arma::accu(arma::log(f.upper.diag()));
}

// Bernoulli: the Laplace approximation around the mode, the logistic weights w
// playing the part of β: S_k = Σₙ wₙB²ₙₖ − b_kᵀWΦΣΦᵀWb_k, Q = Bᵀ(t − y).
// Observation weights c scale each observation's log likelihood, so
// w = c ∘ σ'(η), Q = Bᵀ(c ∘ (t − y)) and D = Σₙ cₙ[tₙηₙ − softplus(ηₙ)].
PosteriorFactor BernoulliStatistics(Lumora& estimator, const RowData& rows, const arma::mat& phi,
                                    const arma::uvec& relevant_idx, const arma::vec& mu,
                                    const arma::vec& alpha, Lumora::FullStatisticsResult& r) {
  PosteriorFactor f;
  const arma::vec& targets = rows.targets;
  const arma::vec* observation_weights =
      rows.observation_weights.is_empty() ? nullptr : &rows.observation_weights;
  const LaplaceModeResult mode =
      FindPosteriorMode(phi, targets, mu, alpha, Likelihood::Bernoulli, rows.observation_weights,
                        [&estimator] { estimator.CheckForInterrupt(); });
  estimator.CheckForInterrupt();
  r.mu = mode.mode;

  const arma::vec eta = phi * r.mu;
  r.logistic_weights = LogisticWeight(eta);
  arma::vec residual = targets - Logistic(eta);
  const arma::vec softplus = Softplus(eta);
  if (observation_weights != nullptr) {
    r.logistic_weights %= *observation_weights;
    residual %= *observation_weights;
    f.data_term = -arma::accu(*observation_weights % (softplus - targets % eta));
  } else {
    f.data_term = -arma::accu(softplus - targets % eta);
  }

  if (estimator.rebuild_floor > -arma::datum::inf) {
    // L needs only H = ΦᵀWΦ + diag(α) (N·M²); the pass over the basis (K·N·M)
    // waits until L is known to reach the floor.
    f.upper = arma::chol(WeightedGram(phi, r.logistic_weights) + arma::diagmat(alpha));
    if (!(LogMarginal(f, alpha, r.mu) >= estimator.rebuild_floor)) {
      f.upper_inverse = arma::inv(arma::trimatu(f.upper));
      r.below_floor = true;
      return f;
    }
  }
  BasisProducts products =
      estimator.schedule == Schedule::Fast
          ? ColumnPass(estimator, rows.basis, phi, r.logistic_weights, residual)
          : BasisPass(estimator, rows.basis, phi, r.logistic_weights, residual);
  estimator.CheckForInterrupt();
  // H = ΦᵀWΦ + diag(α) at the mode is read from BᵀWΦ: row r_i of it is
  // b_{r_i}ᵀWΦ = φ_iᵀWΦ. The two triangles come from different products, so
  // they are averaged.
  const arma::mat gram = products.weighted_basis_t_phi.rows(relevant_idx);
  f.upper = arma::chol(0.5 * (gram + gram.t()) + arma::diagmat(alpha));
  f.upper_inverse = arma::inv(arma::trimatu(f.upper));
  r.sigma = f.upper_inverse * f.upper_inverse.t();

  r.weighted_basis_t_phi = std::move(products.weighted_basis_t_phi);
  r.quality_Q = std::move(products.residual);
  arma::mat projected = r.weighted_basis_t_phi;
  MultiplyByUpperInverse(projected, f.upper);
  estimator.CheckForInterrupt();
  r.sparsity_S = products.column_squares - arma::sum(arma::square(projected), 1);
  r.used_lbfgs = mode.used_lbfgs;
  return f;
}

}  // namespace

Lumora::FullStatisticsResult Lumora::ComputeFullStatistics(
    const arma::mat& basis, const arma::mat& phi, const arma::vec& targets,
    const arma::uvec& relevant_idx, const arma::mat& basis_t_phi, const arma::vec& basis_targets,
    const arma::vec& mu, const arma::vec& alpha, double beta) {
  return ComputeFullStatistics(BasisMatrix(basis, targets, basis_targets), phi, relevant_idx,
                               basis_t_phi, mu, alpha, beta);
}

Lumora::FullStatisticsResult Lumora::ComputeFullStatistics(
    const BasisStatistics& data, const arma::mat& phi, const arma::uvec& relevant_idx,
    const arma::mat& basis_t_phi, const arma::vec& mu, const arma::vec& alpha, double beta) {
  FullStatisticsResult r;
  const PosteriorFactor factor =
      likelihood == Likelihood::Gaussian
          ? GaussianStatistics(*this, data, phi, relevant_idx, basis_t_phi, alpha, beta, r,
                               rebuild_projection_)
          : BernoulliStatistics(*this, RowsOf(data), phi, relevant_idx, mu, alpha, r);
  r.log_marginal_likelihood = LogMarginal(factor, alpha, r.mu);
  // γ_i = 1 − α_i Σ_ii, with diag(Σ) the row sums of (U⁻¹)².
  r.gamma = 1.0 - alpha % arma::sum(arma::square(factor.upper_inverse), 1);
  if (r.below_floor) {
    return r;
  }

  // Outside the model s = S and q = Q; a relevant function is scored against the
  // model without itself: s = αS/(α − S), q = αQ/(α − S).
  r.sparsity_s = r.sparsity_S;
  r.quality_q = r.quality_Q;
  const arma::vec relevant_S = r.sparsity_S(relevant_idx);
  const arma::vec relevant_Q = r.quality_Q(relevant_idx);
  r.sparsity_s(relevant_idx) = alpha % relevant_S / (alpha - relevant_S);
  r.quality_q(relevant_idx) = alpha % relevant_Q / (alpha - relevant_S);
  r.theta = arma::square(r.quality_q) - r.sparsity_s;
  return r;
}

void DeriveFactors(Lumora::ModelState& state) {
  state.sparsity_s = state.sparsity_S;
  state.quality_q = state.quality_Q;
  const arma::vec tau = state.alpha / (state.alpha - state.sparsity_S(state.relevant_idx));
  state.sparsity_s(state.relevant_idx) = state.sparsity_S(state.relevant_idx) % tau;
  state.quality_q(state.relevant_idx) = state.quality_Q(state.relevant_idx) % tau;
  state.theta = state.quality_q % state.quality_q - state.sparsity_s;
}

void AdoptStatistics(Lumora::ModelState& state, Lumora::FullStatisticsResult& statistics) {
  state.mu = std::move(statistics.mu);
  state.sigma = std::move(statistics.sigma);
  state.sparsity_S = std::move(statistics.sparsity_S);
  state.quality_Q = std::move(statistics.quality_Q);
  state.sparsity_s = std::move(statistics.sparsity_s);
  state.quality_q = std::move(statistics.quality_q);
  state.theta = std::move(statistics.theta);
  state.weighted_basis_t_phi = std::move(statistics.weighted_basis_t_phi);
}

}  // namespace lumora
