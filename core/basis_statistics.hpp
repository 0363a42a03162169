// What the steps of a fit read from its data: the working basis B (N×K, every
// column scaled to unit norm, the bias column last when there is one) and the
// targets t.
//
// A Gaussian fit reads them only through a few products: Bᵀt, Bᵀb_k for a
// column b_k that joins the model, BᵀΦ, ΦᵀΦ and Φᵀt for the relevant columns Φ,
// the residual ‖t − Φμ‖², and the mean and spread of t. So it runs equally on
// the N×K matrix itself (BasisMatrix) and on the Gram statistics G = BᵀB, Bᵀt,
// Σt, tᵀt and N (GramStatistics), whose size does not depend on N.
//
// Φ is the matrix of relevant columns the model state keeps: N×M when the rows
// are held, 0×M when only statistics are. Methods that take it together with
// relevant_idx read whichever of the two their implementation needs.
#ifndef VANDREL_CORE_BASIS_STATISTICS_HPP
#define VANDREL_CORE_BASIS_STATISTICS_HPP

#include <armadillo>

namespace lumora {

class BasisStatistics {
 public:
  virtual ~BasisStatistics() = default;

  // N, the number of observations in the formulas (a total weight when
  // observations carry weights, so not necessarily an integer).
  virtual double SampleCount() const = 0;

  // Bᵀt, one entry per candidate.
  virtual const arma::vec& BasisTargets() const = 0;

  // The columns of B at `indices`; 0 rows when only statistics are held.
  virtual arma::mat Columns(const arma::uvec& indices) const = 0;

  // Bᵀb_k for candidate k.
  virtual arma::vec ColumnProducts(arma::uword index) const = 0;

  // BᵀΦ, K×M.
  virtual arma::mat BasisTimes(const arma::mat& phi, const arma::uvec& relevant_idx) const = 0;

  // Φᵀb_k, the inner products of candidate k with the relevant columns.
  virtual arma::vec RelevantProducts(const arma::mat& phi, const arma::uvec& relevant_idx,
                                     arma::uword index) const = 0;

  // ‖φ_p‖² for every relevant column.
  virtual arma::vec SquaredNorms(const arma::mat& phi, const arma::uvec& relevant_idx) const = 0;

  // Φᵀt.
  virtual arma::vec RelevantTargets(const arma::mat& phi, const arma::uvec& relevant_idx) const = 0;

  // ‖t − Φμ‖².
  virtual double ResidualSquaredNorm(const arma::mat& phi, const arma::uvec& relevant_idx,
                                     const arma::vec& mu) const = 0;

  // Sample standard deviation and variance of t (divisor N − 1; 0 for N ≤ 1).
  virtual double TargetsStandardDeviation() const = 0;
  virtual double TargetsVariance() const = 0;

  // The basis and the targets themselves, for the steps that need their rows
  // (Bernoulli fits); null when only statistics are held.
  virtual const arma::mat* Basis() const { return nullptr; }
  virtual const arma::vec* Targets() const { return nullptr; }

  // Bernoulli fits: the weights cₙ ≥ 0 of the observations' log likelihoods,
  // in whose inner product xᵀdiag(c)y the columns have unit norm; null when the
  // observations are unweighted. (Gaussian fits hold their weights in the rows.)
  virtual const arma::vec* ObservationWeights() const { return nullptr; }
};

// The rows, for a step that cannot do without them; a logic error when the data
// holds only statistics (the entry points refuse such fits before they start).
const arma::mat& BasisRows(const BasisStatistics& data);
const arma::vec& TargetRows(const BasisStatistics& data);

}  // namespace lumora

#endif  // VANDREL_CORE_BASIS_STATISTICS_HPP
