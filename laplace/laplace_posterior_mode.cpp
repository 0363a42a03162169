#include "laplace_posterior_mode.hpp"

#include <ensmallen.hpp>
#include <stdexcept>

#include "logistic_objective.hpp"
#include "newton_mode_search.hpp"

namespace lumora {

namespace {

// L-BFGS's default minimum gradient norm: the mode is held to the same tolerance
// whichever search finds it.
constexpr double kGradientTolerance = 1e-6;
// From the previous mode Newton needs two to four steps; more means a hard
// start, which L-BFGS takes over.
constexpr std::int32_t kMaxNewtonSteps = 8;

// ensmallen callback that runs the checkpoint after every evaluation of the
// objective, line-search evaluations included; it never ends the search itself.
struct CheckpointCallback {
  const ModeSearchCheckpoint& checkpoint;

  template <typename OptimizerType, typename FunctionType, typename MatType>
  bool Evaluate(OptimizerType& /*optimizer*/, FunctionType& /*function*/,
                const MatType& /*coordinates*/, double /*objective*/) {
    if (checkpoint) {
      checkpoint();
    }
    return false;
  }
};

}  // namespace

arma::vec LbfgsPosteriorMode(const arma::mat& phi, const arma::vec& targets,
                             const arma::vec& initial_weights, const arma::vec& alpha,
                             const arma::vec& observation_weights,
                             const ModeSearchCheckpoint& checkpoint) {
  LogisticRegressionWithPriorFunction objective(phi, targets, alpha, observation_weights);
  ens::L_BFGS optimizer;
  // Whatever iterate the optimiser stops on is the mode: its convergence flag and
  // final value are not needed by the Laplace approximation.
  arma::mat coordinates = initial_weights;
  optimizer.Optimize(objective, coordinates, CheckpointCallback{checkpoint});
  return coordinates;
}

LaplaceModeResult FindPosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                    const arma::vec& initial_weights, const arma::vec& alpha,
                                    Likelihood likelihood, const arma::vec& observation_weights,
                                    const ModeSearchCheckpoint& checkpoint) {
  if (likelihood != Likelihood::Bernoulli) {
    throw std::invalid_argument("LaplacePosteriorMode got unknown likelihood");
  }

  LaplaceModeResult result;
  NewtonModeSearch search(phi, targets, alpha, initial_weights, observation_weights);
  while (!search.Converged(kGradientTolerance) && search.Steps() < kMaxNewtonSteps) {
    if (checkpoint) {
      checkpoint();
    }
    if (!search.Step()) {
      break;
    }
  }
  result.newton_steps = search.Steps();
  if (search.Converged(kGradientTolerance)) {
    result.mode = search.Iterate();
  } else {
    // From Newton's last iterate, which is never worse than the start.
    result.mode =
        LbfgsPosteriorMode(phi, targets, search.Iterate(), alpha, observation_weights, checkpoint);
    result.used_lbfgs = true;
  }
  return result;
}

LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                       const arma::vec& initial_weights, const arma::vec& alpha,
                                       Likelihood likelihood, const arma::vec& observation_weights,
                                       const ModeSearchCheckpoint& checkpoint) {
  LaplaceModeResult result = FindPosteriorMode(phi, targets, initial_weights, alpha, likelihood,
                                               observation_weights, checkpoint);
  result.hessian_chol =
      arma::chol(LogisticPosteriorHessian(phi, alpha, result.mode, observation_weights));
  return result;
}

}  // namespace lumora
