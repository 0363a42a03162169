// The data of a fit as the N×K working basis itself, with the targets: every
// product is computed from the rows.
#ifndef VANDREL_CORE_BASIS_MATRIX_HPP
#define VANDREL_CORE_BASIS_MATRIX_HPP

#include <armadillo>

#include "basis_statistics.hpp"

namespace lumora {

class BasisMatrix final : public BasisStatistics {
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
  const arma::mat* Basis() const override { return &basis_; }
  const arma::vec* Targets() const override { return &targets_; }

 private:
  const arma::mat& basis_;
  const arma::vec& targets_;
  const arma::vec& basis_targets_;
};

}  // namespace lumora

#endif  // VANDREL_CORE_BASIS_MATRIX_HPP
