// The data of a fit as Gram statistics: G = BᵀB, Bᵀt, Σt, tᵀt and N, in memory
// and time that do not depend on N. A Gaussian fit on them takes the same steps
// as on the N×K basis, with every product read from G:
//   Bᵀb_k = G e_k,  ΦᵀΦ = G[R, R],  Φᵀt = (Bᵀt)[R],
//   ‖t − Φμ‖² = tᵀt − 2μᵀΦᵀt + μᵀΦᵀΦμ,
// where R is the relevant set. Weighted observations (weights w) give the same
// statistics of the weighted problem: BᵀWB, BᵀWt, Σwt, Σwt² and N = Σw.
#ifndef VANDREL_CORE_GRAM_STATISTICS_HPP
#define VANDREL_CORE_GRAM_STATISTICS_HPP

#include <armadillo>

#include "basis_statistics.hpp"

namespace lumora {

// The statistics of the caller's basis X (N×D), before the bias column and the
// column scaling: gram = XᵀX, basis_targets = Xᵀt, basis_sums = Xᵀ1 (needed
// for the bias column), targets_sum = Σt, targets_squared_norm = tᵀt.
struct CallerGramStatistics {
  const arma::vec& basis_targets;
  const arma::vec& basis_sums;
  double targets_sum;
  double targets_squared_norm;
  double n_samples;
  // Unit roundoff of the arithmetic the statistics were summed in (float64
  // unless the caller says otherwise); the consistency checks allow rounding
  // of that size.
  double unit_roundoff = 0x1p-53;
};

class GramStatistics final : public BasisStatistics {
 public:
  // gram is XᵀX in the first D rows and columns of `storage`, which has one row
  // and column more when use_bias is set (GramStorage). Checks the statistics,
  // fills in those of the bias column (bᵀb = N, Xᵀb = Xᵀ1, bᵀt = Σt), scales
  // every column to unit norm, sqrt(G_kk), or by 1 when that is 0, and writes
  // the scales. Invalid statistics throw std::invalid_argument (or its
  // NonFiniteInputError) naming the argument.
  GramStatistics(arma::mat&& storage, const CallerGramStatistics& caller, bool use_bias,
                 arma::vec& scales);

  // (D + 1)×(D + 1) with use_bias, else D×D; gram goes in the top left.
  static arma::mat Storage(arma::uword n_rows, arma::uword n_cols, bool use_bias);

  double SampleCount() const override { return n_samples_; }
  const arma::vec& BasisTargets() const override { return basis_targets_; }
  arma::mat Columns(const arma::uvec& indices) const override;
  arma::vec ColumnProducts(arma::uword index) const override;
  arma::mat BasisTimes(const arma::mat& phi, const arma::uvec& relevant_idx) const override;
  arma::vec RelevantProducts(const arma::mat& phi, const arma::uvec& relevant_idx,
                             arma::uword index) const override;
  arma::vec SquaredNorms(const arma::mat& phi, const arma::uvec& relevant_idx) const override;
  arma::vec RelevantTargets(const arma::mat& phi, const arma::uvec& relevant_idx) const override;
  double ResidualSquaredNorm(const arma::mat& phi, const arma::uvec& relevant_idx,
                             const arma::vec& mu) const override;
  double TargetsStandardDeviation() const override;
  double TargetsVariance() const override { return variance_; }

 private:
  arma::mat gram_;
  arma::vec basis_targets_;
  double targets_squared_norm_ = 0.0;
  double n_samples_ = 0.0;
  double variance_ = 0.0;
};

}  // namespace lumora

#endif  // VANDREL_CORE_GRAM_STATISTICS_HPP
