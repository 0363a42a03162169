// Newton's method for the mode of the negative log posterior f of a logistic
// regression with prior precisions α and observation weights c
// (logistic_objective.hpp):
//   H(w) = Φᵀdiag(c ∘ b)Φ + diag(α),   bₙ = σ(ηₙ)(1 − σ(ηₙ)),   d = −H⁻¹∇f(w),
// with the step halved until f decreases by at least 10⁻⁴ of the predicted
// decrease (Armijo). From a warm start near the mode it converges
// quadratically; the caller decides how many steps to allow and takes one step
// per call, so that it can look at the iterate in between.
#ifndef VANDREL_LAPLACE_NEWTON_MODE_SEARCH_HPP
#define VANDREL_LAPLACE_NEWTON_MODE_SEARCH_HPP

#include <armadillo>
#include <cstdint>

#include "logistic_objective.hpp"

namespace lumora {

// Φᵀdiag(v)Φ for v ≥ 0 as symmetric rank-k updates (√v ∘ Φ)ᵀ(√v ∘ Φ) over
// blocks of rows: half the work of a general product, and no N×M temporary.
arma::mat WeightedGram(const arma::mat& phi, const arma::vec& weights);

// The Hessian H(w) above, WeightedGram(Φ, c ∘ b) plus diag(α); an empty c
// stands for all cₙ = 1.
arma::mat LogisticPosteriorHessian(const arma::mat& phi, const arma::vec& alpha,
                                   const arma::vec& weights,
                                   const arma::vec& observation_weights = arma::vec());

class NewtonModeSearch {
 public:
  // Keeps a reference to phi, which must outlive the search. An empty
  // observation_weights is the unweighted objective.
  NewtonModeSearch(const arma::mat& phi, const arma::vec& targets, const arma::vec& alpha,
                   const arma::vec& start, const arma::vec& observation_weights = arma::vec());

  // ‖∇f‖₂ at the current iterate is below `tolerance`.
  bool Converged(double tolerance) const;

  // One damped Newton step from the current iterate. False, with the iterate
  // unchanged, when H is not numerically positive definite or no halved step
  // decreases f.
  bool Step();

  // The current iterate: the start, or the last accepted step (f never rises).
  const arma::vec& Iterate() const { return weights_; }
  std::int32_t Steps() const { return steps_; }

 private:
  const arma::mat& phi_;
  arma::vec alpha_;
  arma::vec observation_weights_;
  LogisticRegressionWithPriorFunction objective_;
  arma::vec weights_;
  arma::mat gradient_;
  double value_ = 0.0;
  std::int32_t steps_ = 0;
};

}  // namespace lumora

#endif  // VANDREL_LAPLACE_NEWTON_MODE_SEARCH_HPP
