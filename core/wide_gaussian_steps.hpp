// The steps of a fast Gaussian fit once the model is too wide for a joint
// polish: single actions at fixed noise, with the noise re-estimate scored as
// one more action.
#ifndef VANDREL_CORE_WIDE_GAUSSIAN_STEPS_HPP
#define VANDREL_CORE_WIDE_GAUSSIAN_STEPS_HPP

#include "fit_loop.hpp"

namespace lumora {

// Above this many relevant functions a polish (several M³ factorisations)
// costs more than the rebuilds it saves.
constexpr arma::uword kPolishCap = 500;

// MacKay's noise re-estimate β' = (N − Σγ)/‖t − Φμ‖² as an action, under the
// exact loop's rule: capped at 10⁶/var(t); below a change of 10⁻⁶ in ln β it
// is taken without a rebuild and gains nothing. Performed only when the
// rebuilt L does not fall. Returns the gain, 0 when it was not performed.
double NoiseStep(Lumora& estimator, const BasisStatistics& data, FitRun& run, LoopCounts& counts);

// The first and second derivative of L in v = ln β at fixed α, from Σ, μ and
// the targets' projections Φᵀt of the relevant functions. The residual comes
// from the posterior's normal equations, (A + βΦᵀΦ)μ = βΦᵀt, so that
// ‖t − Φμ‖² = tᵀt − μᵀΦᵀt − μᵀAμ/β costs O(M), and the second derivative takes
// one pass over Σ: O(M²) in all, without a product with the data.
struct NoiseDerivatives {
  double gradient = 0.0;
  double curvature = 0.0;
};
NoiseDerivatives LogBetaDerivatives(const arma::mat& sigma, const arma::vec& mu,
                                    const arma::vec& alpha, double beta,
                                    const arma::vec& relevant_targets, double targets_squared_norm,
                                    double n_samples);

// The gain of one Newton step in ln β: −g²/2H where L is concave there, else
// |g| (a step of one).
double PredictedNoiseGain(const NoiseDerivatives& d);

// One iteration of a wide model: the candidates scored, then the best single
// action, or the noise update where its predicted gain beats it or the choice
// is to stop. A choice to stop that the noise update does not overturn is made
// again on freshly rebuilt statistics.
IterationOutcome WideGaussianIteration(Lumora& estimator, const BasisStatistics& data,
                                       double targets_squared_norm, FitRun& run, LoopCounts& counts,
                                       arma::vec& gains, ActionCodes& actions);

}  // namespace lumora

#endif  // VANDREL_CORE_WIDE_GAUSSIAN_STEPS_HPP
