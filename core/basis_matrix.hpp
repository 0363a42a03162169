// The data of a fit as the N×K working basis itself, with the targets: every
// product is computed from the rows.
#ifndef VANDREL_CORE_BASIS_MATRIX_HPP
#define VANDREL_CORE_BASIS_MATRIX_HPP

#include <armadillo>

#include "basis_statistics.hpp"

namespace lumora {

class BasisMatrix : public RowBasisStatistics {
 public:
  // Keeps references: the three arguments must outlive the object.
  // basis_targets is Bᵀt.
  BasisMatrix(const arma::mat& basis, const arma::vec& targets, const arma::vec& basis_targets)
      : basis_(basis), targets_(targets), basis_targets_(basis_targets) {}

  double SampleCount() const override;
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
  double TargetsVariance() const override;
  RowData Rows() const override { return {basis_, targets_, unweighted_}; }

 private:
  const arma::mat& basis_;
  const arma::vec& targets_;
  const arma::vec& basis_targets_;
  const arma::vec unweighted_;
};

// The rows of a fit whose observations carry weights w (finite, ≥ 0, not all
// 0), an observation of integer weight counting as that many copies of it and
// one of weight 0 as absent.
//
// Gaussian fits: a weight multiplies its observation's noise precision, which
// is the unweighted model on the rows and targets scaled by √wₙ; these are the
// rows held, with N = Σw and the weighted mean and spread of t (divisor
// Σw − 1, variance 0 for Σw ≤ 1), so that integer weights fit exactly as the
// repeated rows. Bernoulli fits: the rows as they are, each observation's log
// likelihood weighted by wₙ (the observation weights of Rows).
class WeightedBasisMatrix final : public BasisMatrix {
 public:
  // basis and targets as the fit reads them (scaled by √w when rows_scaled),
  // basis_targets = Bᵀt of those. Keeps references: the arguments must outlive
  // the object.
  WeightedBasisMatrix(const arma::mat& basis, const arma::vec& targets,
                      const arma::vec& basis_targets, const arma::vec& weights, bool rows_scaled);

  double SampleCount() const override { return sample_count_; }
  double TargetsStandardDeviation() const override;
  double TargetsVariance() const override { return variance_; }
  RowData Rows() const override;

 private:
  const arma::vec& weights_;
  bool rows_scaled_;
  double sample_count_ = 0.0;
  double variance_ = 0.0;
};

}  // namespace lumora

#endif  // VANDREL_CORE_BASIS_MATRIX_HPP
