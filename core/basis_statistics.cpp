#include "basis_statistics.hpp"

#include <stdexcept>

namespace lumora {

const arma::mat& BasisRows(const BasisStatistics& data) {
  const arma::mat* basis = data.Basis();
  if (basis == nullptr) {
    throw std::logic_error("this step needs the rows of the basis, not only its statistics");
  }
  return *basis;
}

const arma::vec& TargetRows(const BasisStatistics& data) {
  const arma::vec* targets = data.Targets();
  if (targets == nullptr) {
    throw std::logic_error("this step needs the targets, not only their statistics");
  }
  return *targets;
}

}  // namespace lumora
