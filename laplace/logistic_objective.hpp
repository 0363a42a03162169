// Negative log posterior of a logistic regression with an independent Gaussian
// prior on each weight:
//   f(w) = Σₙ [softplus(ηₙ) − tₙηₙ] + ½ Σⱼ αⱼwⱼ²,   η = Φw,
//   ∇f(w) = Φᵀ(σ(η) − t) + α ∘ w.
// Value and gradient come from one pass, the form ensmallen's L-BFGS uses for
// every evaluation, its line search included.
#ifndef VANDREL_LAPLACE_LOGISTIC_OBJECTIVE_HPP
#define VANDREL_LAPLACE_LOGISTIC_OBJECTIVE_HPP

#include <armadillo>

class LogisticRegressionWithPriorFunction {
 public:
  // Keeps a reference to phi, which must outlive the object; copies t and α.
  LogisticRegressionWithPriorFunction(const arma::mat& phi, const arma::vec& targets,
                                      const arma::vec& alpha);

  double EvaluateWithGradient(const arma::mat& coordinates, arma::mat& gradient);

 private:
  const arma::mat& phi;
  arma::vec targets;
  arma::vec alpha;
};

#endif  // VANDREL_LAPLACE_LOGISTIC_OBJECTIVE_HPP
