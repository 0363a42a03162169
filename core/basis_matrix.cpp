/*
 * Each product a fit asks for is computed straight from the held basis rows, Φ and the targets, so
 * relevant_idx is never read; the weighted variant changes only the sample count, the spread of
 * the targets and the observation weights that Rows reports.
 */
#include "basis_matrix.hpp"

#include <cmath>
#include <stdexcept>

namespace lumora {

double BasisMatrix::SampleCount() const { return static_cast<double>(basis_.n_rows); }

arma::mat BasisMatrix::Columns(const arma::uvec& indices) const { return basis_.cols(indices); }

arma::vec BasisMatrix::ColumnProducts(arma::uword index) const {
  return basis_.t() * basis_.col(index);
}

arma::mat BasisMatrix::BasisTimes(const arma::mat& phi, const arma::uvec& /*relevant_idx*/) const {
  return basis_.t() * phi;
}

arma::vec BasisMatrix::RelevantProducts(const arma::mat& phi, const arma::uvec& /*relevant_idx*/,
                                        arma::uword index) const {
  return phi.t() * basis_.col(index);
}

// Column sums of Φ∘Φ, transposed to give one entry per relevant column.
arma::vec BasisMatrix::SquaredNorms(const arma::mat& phi,
                                    const arma::uvec& /*relevant_idx*/) const {
  return arma::sum(arma::square(phi), 0).t();
}

arma::vec BasisMatrix::RelevantTargets(const arma::mat& phi,
                                       const arma::uvec& /*relevant_idx*/) const {
  return phi.t() * targets_;
}

double BasisMatrix::ResidualSquaredNorm(const arma::mat& phi, const arma::uvec& /*relevant_idx*/,
                                        const arma::vec& mu) const {
  const arma::vec residual = targets_ - phi * mu;
  return arma::dot(residual, residual);
}

// Empty targets throw a logic error before arma::stddev is reached.
double BasisMatrix::TargetsStandardDeviation() const {
  if (targets_.n_elem == 0) {
    throw std::logic_error("stddev(): object has no elements");
  }
  return arma::stddev(targets_);
}

double BasisMatrix::TargetsVariance() const { return arma::var(targets_); }

WeightedBasisMatrix::WeightedBasisMatrix(const arma::mat& basis, const arma::vec& targets,
                                         const arma::vec& basis_targets, const arma::vec& weights,
                                         bool rows_scaled)
    : BasisMatrix(basis, targets, basis_targets),
      weights_(weights),
      rows_scaled_(rows_scaled),
      sample_count_(arma::accu(weights)) {
  // Columns without targets (an alignment check) have no spread to compute.
  if (!(sample_count_ > 1.0) || targets.is_empty()) {
    return;
  }
  // Weighted mean m = Σwt/Σw and squares Σw(t − m)²; on rows scaled by √w,
  // whose targets are √w∘t, these are Σ√w(√wt)/Σw and Σ(√wt − √w m)².
  double squares = 0.0;
  if (rows_scaled) {
    const arma::vec root_weights = arma::sqrt(weights);
    const double mean = arma::dot(root_weights, targets) / sample_count_;
    const arma::vec deviations = targets - mean * root_weights;
    squares = arma::dot(deviations, deviations);
  } else {
    const double mean = arma::dot(weights, targets) / sample_count_;
    const arma::vec deviations = targets - mean;
    squares = arma::dot(weights % deviations, deviations);
  }
  // Example on unscaled rows: weights 1 and 2 with targets 0 and 3 give Σw = 3, m = 6/3 = 2 and
  // squares 1·4 + 2·1 = 6, so the variance is 6/2 = 3.
  variance_ = squares / (sample_count_ - 1.0);
}

RowData WeightedBasisMatrix::Rows() const {
  RowData rows = BasisMatrix::Rows();
  // Scaled rows already carry √w, so they keep the base class's empty weights; unscaled rows
  // report weights_ as their observation weights.
  return rows_scaled_ ? rows : RowData{rows.basis, rows.targets, weights_};
}

double WeightedBasisMatrix::TargetsStandardDeviation() const { return std::sqrt(variance_); }

}  // namespace lumora
