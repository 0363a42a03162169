// Laplace approximation of the posterior of the relevant weights of a Bernoulli
// model: the mode of the negative log posterior (found by Newton's method from a
// warm start, or by L-BFGS where Newton does not reach a gradient norm below
// 1e-6 within a few steps) and the upper Cholesky factor U of the Hessian there,
//   H = Φᵀ diag(c ∘ b) Φ + diag(α),   bₙ = σ(ηₙ)(1 − σ(ηₙ)),   η = Φ·mode,   UᵀU = H,
// where cₙ ≥ 0 weights observation n's log likelihood (the observation weights;
// an empty vector stands for all cₙ = 1).
#ifndef VANDREL_LAPLACE_LAPLACE_POSTERIOR_MODE_HPP
#define VANDREL_LAPLACE_LAPLACE_POSTERIOR_MODE_HPP

#include <armadillo>
#include <cstdint>
#include <functional>

#include "likelihood.hpp"

namespace lumora {

struct LaplaceModeResult {
  arma::vec mode;
  arma::mat hessian_chol;
  std::int32_t newton_steps = 0;
  bool used_lbfgs = false;  // Newton did not converge and L-BFGS found the mode
};

// Called between the steps of a search (Newton steps, evaluations of the
// objective by L-BFGS); it may throw to abandon the search.
using ModeSearchCheckpoint = std::function<void()>;

// Only the Bernoulli likelihood has a mode search; any other value is refused.
// The mode by ensmallen's L-BFGS with its default settings alone, from
// initial_weights; the iterate it stops on, whatever the reason.
arma::vec LbfgsPosteriorMode(const arma::mat& phi, const arma::vec& targets,
                             const arma::vec& initial_weights, const arma::vec& alpha,
                             const arma::vec& observation_weights = arma::vec(),
                             const ModeSearchCheckpoint& checkpoint = {});

// The mode alone, as LaplacePosteriorMode finds it, with hessian_chol left
// empty: for callers that form ΦᵀWΦ at the mode in a product they need anyway.
LaplaceModeResult FindPosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                    const arma::vec& initial_weights, const arma::vec& alpha,
                                    Likelihood likelihood,
                                    const arma::vec& observation_weights = arma::vec(),
                                    const ModeSearchCheckpoint& checkpoint = {});

LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                       const arma::vec& initial_weights, const arma::vec& alpha,
                                       Likelihood likelihood,
                                       const arma::vec& observation_weights = arma::vec(),
                                       const ModeSearchCheckpoint& checkpoint = {});

}  // namespace lumora

#endif  // VANDREL_LAPLACE_LAPLACE_POSTERIOR_MODE_HPP
