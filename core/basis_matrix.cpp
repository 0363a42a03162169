#include "basis_matrix.hpp"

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

double BasisMatrix::TargetsStandardDeviation() const {
  if (targets_.n_elem == 0) {
    throw std::logic_error("stddev(): object has no elements");
  }
  return arma::stddev(targets_);
}

double BasisMatrix::TargetsVariance() const { return arma::var(targets_); }

}  // namespace lumora
