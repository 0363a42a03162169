/*
 * Evaluates the weighted negative log posterior and its gradient at one set of coordinates,
 * forming η = Φw and α ∘ w once for both. With no observation weights it skips the products with
 * c; otherwise c scales each residual and each likelihood term before the sums.
 */
#include "logistic_objective.hpp"

#include "logistic_helpers.hpp"

LogisticRegressionWithPriorFunction::LogisticRegressionWithPriorFunction(
    const arma::mat& phi, const arma::vec& targets, const arma::vec& alpha,
    const arma::vec& observation_weights)
    : phi(phi), targets(targets), alpha(alpha), observation_weights(observation_weights) {}

double LogisticRegressionWithPriorFunction::EvaluateWithGradient(const arma::mat& coordinates,
                                                                 arma::mat& gradient) {
  const arma::vec eta = phi * coordinates;
  const arma::mat prior_term = alpha % coordinates;  // α ∘ w
  const double prior_value = 0.5 * arma::as_scalar(coordinates.t() * prior_term);

  // An empty weight vector stands for all cₙ = 1; both branches then give the same value and
  // gradient.
  if (observation_weights.is_empty()) {
    const arma::vec residual = lumora::Logistic(eta) - targets;
    gradient = phi.t() * residual + prior_term;
    const arma::vec softplus = lumora::Softplus(eta);
    return arma::accu(softplus - targets % eta) + prior_value;
  }

  const arma::vec residual = observation_weights % (lumora::Logistic(eta) - targets);
  gradient = phi.t() * residual + prior_term;
  const arma::vec softplus = lumora::Softplus(eta);
  return arma::accu(observation_weights % (softplus - targets % eta)) + prior_value;
}
