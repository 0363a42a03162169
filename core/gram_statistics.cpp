#include "gram_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.hpp"

namespace lumora {

namespace {

// Statistics summed over the rows carry relative errors of order √N·ε (about
// 1e-13 at N = 10⁶); the residual they give is resolved only to a small
// multiple of that, relative to the size of the terms it is computed from.
constexpr double kResidualResolution = 1e-12;

// BᵀB is symmetric; sums of the same products in another order differ only by
// rounding, of order N·ε·√(G_ii·G_jj) at worst.
constexpr double kSymmetryTolerance = 1e-8;

std::string Format(const char* format, double a, double b = 0.0) {
  char text[512];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

void RequireFinite(const double* values, arma::uword count, const char* name) {
  for (arma::uword i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      throw NonFiniteInputError(std::string(name) + " must contain only finite values");
    }
  }
}

void RequireFinite(double value, const char* name) {
  if (!std::isfinite(value)) {
    throw NonFiniteInputError(std::string(name) + " must be finite");
  }
}

// Shapes, finiteness and the properties every Gram matrix has, on the caller's
// D×D block of the storage.
void Check(const arma::mat& storage, arma::uword d, const CallerGramStatistics& caller) {
  for (arma::uword j = 0; j < d; ++j) {
    RequireFinite(storage.colptr(j), d, "gram");
  }
  RequireFinite(caller.basis_targets.memptr(), caller.basis_targets.n_elem, "basis_targets");
  RequireFinite(caller.basis_sums.memptr(), caller.basis_sums.n_elem, "basis_sums");
  RequireFinite(caller.targets_sum, "targets_sum");
  RequireFinite(caller.targets_squared_norm, "targets_squared_norm");
  RequireFinite(caller.n_samples, "n_samples");
  if (!(caller.n_samples >= 1.0)) {
    throw std::invalid_argument(
        Format("Error: n_samples must be at least 1, got %g", caller.n_samples));
  }
  if (caller.targets_squared_norm < 0.0) {
    throw std::invalid_argument(
        "Error: targets_squared_norm must not be negative: it is the sum of the squared targets");
  }
  for (arma::uword k = 0; k < d; ++k) {
    if (storage(k, k) < 0.0) {
      throw std::invalid_argument(
          Format("Error: gram has the negative diagonal entry %g (column %.0f), so it is not a "
                 "Gram matrix X^T X",
                 storage(k, k), static_cast<double>(k)));
    }
  }
  for (arma::uword j = 0; j < d; ++j) {
    for (arma::uword i = j + 1; i < d; ++i) {
      const double bound = kSymmetryTolerance * std::sqrt(storage(i, i)) * std::sqrt(storage(j, j));
      if (!(std::abs(storage(i, j) - storage(j, i)) <= bound)) {
        throw std::invalid_argument(
            Format("Error: gram is not symmetric: entries (%.0f, %.0f) and their mirror differ by "
                   "more than rounding",
                   static_cast<double>(i), static_cast<double>(j)));
      }
    }
  }
}

// Statistics of real data obey the Cauchy-Schwarz bounds of their inner
// products, (x_kᵀt)² ≤ x_kᵀx_k·tᵀt, (Σt)² ≤ N·tᵀt and (Σx_k)² ≤ N·x_kᵀx_k, and
// their Gram matrix is positive semidefinite. A sum of N products carries a
// relative error of at most about N·u, so each bound is allowed that much.
// Weighted statistics obey the same bounds in the inner product of the weights.
double SumRounding(const CallerGramStatistics& caller, arma::uword d) {
  return 4.0 * (caller.n_samples + static_cast<double>(d) + 2.0) * caller.unit_roundoff;
}

void CheckBounds(const arma::mat& storage, arma::uword d, const CallerGramStatistics& caller) {
  const double slack = 1.0 + SumRounding(caller, d);
  const double n = caller.n_samples;
  const double tt = caller.targets_squared_norm;
  if (caller.targets_sum * caller.targets_sum > n * tt * slack) {
    throw std::invalid_argument(
        Format("Error: targets_sum (%g) is inconsistent with targets_squared_norm and n_samples: "
               "(sum t)^2 > N * t^T t, which no data can give; targets_squared_norm is %g",
               caller.targets_sum, tt));
  }
  for (arma::uword k = 0; k < d; ++k) {
    const double gkk = storage(k, k);
    const double bt = caller.basis_targets[k];
    if (bt * bt > gkk * tt * slack) {
      throw std::invalid_argument(
          Format("Error: basis_targets is inconsistent with gram and targets_squared_norm: "
                 "(X^T t)_k^2 > (X^T X)_kk * t^T t for column k = %.0f, which no data can give "
                 "(basis_targets[k] = %g)",
                 static_cast<double>(k), bt));
    }
    const double sum = caller.basis_sums[k];
    if (sum * sum > n * gkk * slack) {
      throw std::invalid_argument(
          Format("Error: basis_sums is inconsistent with gram and n_samples: (X^T 1)_k^2 > "
                 "N * (X^T X)_kk for column k = %.0f, which no data can give (basis_sums[k] = %g)",
                 static_cast<double>(k), sum));
    }
  }
}

// Copies the strictly lower triangle of the leading d×d block of `gram` onto
// its upper triangle, by square tiles so that both sides stay in cache.
void MirrorLowerToUpper(arma::mat& gram, arma::uword d) {
  constexpr arma::uword kTile = 64;
  for (arma::uword j0 = 0; j0 < d; j0 += kTile) {
    const arma::uword j1 = std::min(d, j0 + kTile);
    for (arma::uword i0 = j0; i0 < d; i0 += kTile) {
      const arma::uword i1 = std::min(d, i0 + kTile);
      for (arma::uword j = j0; j < j1; ++j) {
        for (arma::uword i = std::max(i0, j + 1); i < i1; ++i) {
          gram(j, i) = gram(i, j);
        }
      }
    }
  }
}

// G is positive semidefinite exactly when its correlation form C = D⁻¹GD⁻¹
// (D = diag(√G_kk), 1 for a zero column) is; C has a unit diagonal, so a
// Cholesky factorisation of C + δI with δ at the rounding of the sums fails
// only for an eigenvalue below −δ, never for the (near) singular Gram matrices
// of real data with more columns than rows. `scaled` holds C, exactly
// symmetric, in its leading d×d block. The factor is formed in place of its
// upper triangle and C restored from the lower one and the saved diagonal, so
// the check needs no second d×d matrix (at d = 10⁴ each is 0.8 GB); its time,
// d³/3 multiply-adds, is less than that of the fit that follows.
void CheckSemidefinite(arma::mat& scaled, arma::uword d, const CallerGramStatistics& caller) {
  if (d == 0) {
    return;
  }
  const arma::vec diagonal = scaled.submat(0, 0, d - 1, d - 1).diag();
  const double jitter = SumRounding(caller, d);
  for (arma::uword k = 0; k < d; ++k) {
    scaled(k, k) += jitter;
  }
  char uplo = 'U';
  auto n = static_cast<arma::blas_int>(d);
  auto leading = static_cast<arma::blas_int>(scaled.n_rows);
  arma::blas_int info = 0;
  arma::lapack::potrf(&uplo, &n, scaled.memptr(), &leading, &info);
  MirrorLowerToUpper(scaled, d);
  for (arma::uword k = 0; k < d; ++k) {
    scaled(k, k) = diagonal[k];
  }
  if (info != 0) {
    throw std::invalid_argument(
        "Error: gram is not positive semidefinite (it has a negative eigenvalue beyond "
        "rounding), so it is not a Gram matrix X^T X");
  }
}

}  // namespace

arma::mat GramStatistics::Storage(arma::uword n_rows, arma::uword n_cols, bool use_bias) {
  const arma::uword extra = use_bias ? 1 : 0;
  return arma::mat(n_rows + extra, n_cols + extra, arma::fill::none);
}

GramStatistics::GramStatistics(arma::mat&& storage, const CallerGramStatistics& caller,
                               bool use_bias, arma::vec& scales)
    : gram_(std::move(storage)) {
  const arma::uword extra = use_bias ? 1 : 0;
  if (gram_.n_rows < extra || gram_.n_cols < extra) {
    throw std::logic_error("Gram storage without room for the bias column");
  }
  const arma::uword rows = gram_.n_rows - extra;
  const arma::uword cols = gram_.n_cols - extra;
  if (rows != cols) {
    throw std::invalid_argument(Format("Error: gram must be square, got %.0f x %.0f",
                                       static_cast<double>(rows), static_cast<double>(cols)));
  }
  const arma::uword d = rows;
  if (caller.basis_targets.n_elem != d || caller.basis_sums.n_elem != d) {
    const bool targets_wrong = caller.basis_targets.n_elem != d;
    throw std::invalid_argument(
        std::string("Error: ") + (targets_wrong ? "basis_targets" : "basis_sums") +
        Format(" must have one entry per column of gram (%.0f), got %.0f", static_cast<double>(d),
               static_cast<double>(targets_wrong ? caller.basis_targets.n_elem
                                                 : caller.basis_sums.n_elem)));
  }
  Check(gram_, d, caller);
  CheckBounds(gram_, d, caller);

  const arma::uword k_count = d + extra;
  basis_targets_.set_size(k_count);
  basis_targets_.head(d) = caller.basis_targets;
  if (use_bias) {
    for (arma::uword k = 0; k < d; ++k) {
      gram_(k, d) = caller.basis_sums[k];
      gram_(d, k) = caller.basis_sums[k];
    }
    gram_(d, d) = caller.n_samples;
    basis_targets_[d] = caller.targets_sum;
  }
  // The two triangles averaged into the lower one, which the scaling below
  // mirrors: an exactly symmetric matrix, so that ΦᵀΦ gathered from it is too.
  for (arma::uword j = 0; j < k_count; ++j) {
    for (arma::uword i = j + 1; i < k_count; ++i) {
      gram_(i, j) = 0.5 * (gram_(i, j) + gram_(j, i));
    }
  }

  // Unit-norm columns: G_ij/(s_i s_j) and (Bᵀt)_k/s_k with s_k = ‖b_k‖ = √G_kk.
  scales.ones(k_count);
  for (arma::uword k = 0; k < k_count; ++k) {
    const double norm = std::sqrt(gram_(k, k));
    scales[k] = norm > 0.0 ? norm : 1.0;
  }
  // Scaled in the lower triangle and mirrored, so that the matrix stays exactly
  // symmetric.
  for (arma::uword j = 0; j < k_count; ++j) {
    for (arma::uword i = j; i < k_count; ++i) {
      gram_(i, j) = gram_(i, j) / scales[i] / scales[j];
    }
  }
  MirrorLowerToUpper(gram_, k_count);
  basis_targets_ /= scales;
  // The caller's block of the scaled matrix is the correlation form of XᵀX.
  CheckSemidefinite(gram_, d, caller);

  targets_squared_norm_ = caller.targets_squared_norm;
  n_samples_ = caller.n_samples;
  if (n_samples_ > 1.0) {
    // Σ(t − t̄)² = tᵀt − t̄Σt; negative only by rounding.
    const double mean = caller.targets_sum / n_samples_;
    const double squares = targets_squared_norm_ - mean * caller.targets_sum;
    variance_ = squares > 0.0 ? squares / (n_samples_ - 1.0) : 0.0;
  }
}

arma::mat GramStatistics::Columns(const arma::uvec& indices) const {
  return arma::mat(0, indices.n_elem);
}

arma::vec GramStatistics::ColumnProducts(arma::uword index) const { return gram_.col(index); }

arma::mat GramStatistics::BasisTimes(const arma::mat& /*phi*/,
                                     const arma::uvec& relevant_idx) const {
  return gram_.cols(relevant_idx);
}

arma::vec GramStatistics::RelevantProducts(const arma::mat& /*phi*/, const arma::uvec& relevant_idx,
                                           arma::uword index) const {
  const arma::vec column = gram_.col(index);
  return column(relevant_idx);
}

arma::vec GramStatistics::SquaredNorms(const arma::mat& /*phi*/,
                                       const arma::uvec& relevant_idx) const {
  const arma::vec diagonal = gram_.diag();
  return diagonal(relevant_idx);
}

arma::vec GramStatistics::RelevantTargets(const arma::mat& /*phi*/,
                                          const arma::uvec& relevant_idx) const {
  return basis_targets_(relevant_idx);
}

// The terms tᵀt, 2μᵀΦᵀt and μᵀΦᵀΦμ of a nearly exact fit cancel to far below
// their size. A result below the resolution of the statistics (negative ones
// included) cannot be told from zero and is taken as zero: an exact fit, for
// which the noise update keeps β at its cap, as it does on the basis, where the
// residual of such a fit is far smaller still.
double GramStatistics::ResidualSquaredNorm(const arma::mat& /*phi*/, const arma::uvec& relevant_idx,
                                           const arma::vec& mu) const {
  if (relevant_idx.is_empty()) {
    return targets_squared_norm_;
  }
  const arma::mat phi_t_phi = gram_(relevant_idx, relevant_idx);
  const arma::vec phi_t_targets = basis_targets_(relevant_idx);
  const double residual =
      (targets_squared_norm_ - 2.0 * arma::dot(mu, phi_t_targets)) + arma::dot(mu, phi_t_phi * mu);
  const arma::vec magnitude_mu = arma::abs(mu);
  const double magnitude = targets_squared_norm_ +
                           2.0 * arma::dot(magnitude_mu, arma::abs(phi_t_targets)) +
                           arma::dot(magnitude_mu, arma::abs(phi_t_phi) * magnitude_mu);
  const double resolution = kResidualResolution * magnitude;
  return residual > resolution ? residual : 0.0;
}

double GramStatistics::TargetsStandardDeviation() const { return std::sqrt(variance_); }

}  // namespace lumora
