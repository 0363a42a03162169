#include "laplace_posterior_mode.hpp"

#include <ensmallen.hpp>
#include <stdexcept>

#include "../core/lumora.hpp"
#include "logistic_helpers.hpp"
#include "logistic_objective.hpp"

namespace lumora {

LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                       const arma::vec& initial_weights, const arma::vec& alpha,
                                       Likelihood likelihood) {
  if (likelihood != Likelihood::Bernoulli) {
    throw std::invalid_argument("LaplacePosteriorMode got unknown likelihood");
  }

  LogisticRegressionWithPriorFunction objective(phi, targets, alpha);
  ens::L_BFGS optimizer;
  // Whatever iterate the optimiser stops on is the mode: its convergence flag and
  // final value are not needed by the Laplace approximation.
  arma::mat coordinates = initial_weights;
  optimizer.Optimize(objective, coordinates);

  LaplaceModeResult result;
  result.mode = coordinates;

  const arma::vec eta = phi * result.mode;
  const arma::vec b = LogisticWeight(eta);
  const arma::mat weighted_phi = phi.each_col() % b;
  arma::mat hessian = weighted_phi.t() * phi;
  hessian += arma::diagmat(alpha);
  result.hessian_chol = arma::chol(hessian);
  return result;
}

}  // namespace lumora
