// Negative log posterior of a logistic regression with an independent Gaussian
// prior on each weight, each observation's log likelihood weighted by cₙ ≥ 0
// (all cₙ = 1 when no observation weights are given):
//   f(w) = Σₙ cₙ[softplus(ηₙ) − tₙηₙ] + ½ Σⱼ αⱼwⱼ²,   η = Φw,
//   ∇f(w) = Φᵀ(c ∘ (σ(η) − t)) + α ∘ w.
// Value and gradient come from one pass, the form ensmallen's L-BFGS uses for
// every evaluation, its line search included.
#ifndef VANDREL_LAPLACE_LOGISTIC_OBJECTIVE_HPP
#define VANDREL_LAPLACE_LOGISTIC_OBJECTIVE_HPP

#include <armadillo>

class LogisticRegressionWithPriorFunction {
 public:
  // Keeps a reference to phi, which must outlive the object; copies t, α and
  // the observation weights c (empty for the unweighted objective).
  LogisticRegressionWithPriorFunction(const arma::mat& phi, const arma::vec& targets,
                                      const arma::vec& alpha,
                                      const arma::vec& observation_weights = arma::vec());

  double EvaluateWithGradient(const arma::mat& coordinates, arma::mat& gradient);

 private:
  const arma::mat& phi;
  arma::vec targets;
  arma::vec alpha;
  arma::vec observation_weights;
};

#endif  // VANDREL_LAPLACE_LOGISTIC_OBJECTIVE_HPP
