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
// A Bernoulli fit reads every row (its Laplace approximation weights each
// observation by σ'(η)), so it needs a source that holds them: a
// RowBasisStatistics (BasisMatrix), which the Gram statistics are not.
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
};

// The rows themselves: the basis B (N×K), the targets t, and the weights
// cₙ ≥ 0 of the observations' log likelihoods in a Bernoulli fit, in whose inner
// product xᵀdiag(c)y the columns have unit norm (empty when the observations
// are unweighted; Gaussian fits hold their weights in the rows).
struct RowData {
  const arma::mat& basis;
  const arma::vec& targets;
  const arma::vec& observation_weights;
};

// A source that holds the rows, and so can serve every step of either
// likelihood.
class RowBasisStatistics : public BasisStatistics {
 public:
  virtual RowData Rows() const = 0;
};

// The rows of `data`, for the Bernoulli steps; a logic error when it holds only
// statistics (the entry points refuse such fits before they start).
RowData RowsOf(const BasisStatistics& data);

}  // namespace lumora

#endif  // VANDREL_CORE_BASIS_STATISTICS_HPP
