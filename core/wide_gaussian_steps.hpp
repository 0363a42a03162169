// The steps of a fast Gaussian fit once the model is too wide for a joint
// polish: single actions at fixed noise, with the noise re-estimate scored as
// one more action.
#ifndef VANDREL_CORE_WIDE_GAUSSIAN_STEPS_HPP
#define VANDREL_CORE_WIDE_GAUSSIAN_STEPS_HPP

#include <vector>

#include "fit_loop.hpp"
#include "joint_polish.hpp"

namespace lumora {

// Beyond this relative difference the running L (a sum of predicted gains)
// and a fresh evaluation of the same model disagree by more than rounding:
// the incremental statistics have drifted.
constexpr double kRunningDrift = 1e-9;

// Whether the running L has drifted from a fresh evaluation of its model.
bool Drifted(double running, double fresh);

// s and q of the relevant functions with γ_j ≥ ½ from the posterior,
// s_j = 1/Σ_jj − α_j and q_j = μ_j/Σ_jj, in place of the incremental form
// (O(M) in all).
void RelevantFactorsFromPosterior(Lumora::ModelState& state);

// The model's relevant set as a problem of the joint polish: ΦᵀΦ and Φᵀt
// read from the kept BᵀΦ and Bᵀt.
PolishProblem ModelPolishProblem(const BasisStatistics& data, double targets_squared_norm,
                                 const Lumora::ModelState& state);

// L of the model, evaluated afresh from BᵀΦ (M³/3).
double FreshLogMarginal(const BasisStatistics& data, double targets_squared_norm,
                        const Lumora::ModelState& state);

// After an addition whose candidate the model nearly explained (S_i below a
// thousandth of βb_iᵀb_i before it joined; `unexplained` is that S_i): its
// actual change of L, from fresh evaluations of the model with and without
// it. One that lowered L is taken back (returns false). One that holds counts
// its actual gain; where the predicted gain missed it by more than a hundredth
// (or beyond rounding of L), and after a step taken back, the statistics are
// rebuilt. `predicted_from` is the running L before the addition.
bool AdditionHolds(Lumora& estimator, const BasisStatistics& data, double targets_squared_norm,
                   double unexplained, double predicted_from, FitRun& run, LoopCounts& counts);

// Scores every candidate at fixed noise, the relevant ones' factors from the
// posterior, leaving out the additions taken back on the model as it stands.
Lumora::ActionChoice ChooseAtFixedNoise(Lumora& estimator, Lumora::ModelState& state,
                                        const std::vector<arma::uword>& set_aside, arma::vec& gains,
                                        ActionCodes& actions);

// MacKay's noise re-estimate β' = (N − Σγ)/‖t − Φμ‖² as an action, under the
// exact loop's rule: capped at 10⁶/var(t); below a change of 10⁻⁶ in ln β it
// is taken without a rebuild and gains nothing. Performed only when the
// rebuilt L does not fall below a fresh evaluation of the model before it
// (M³/3 beside the rebuild's K·M²); where the running L had drifted from
// that, a step not taken leaves the model with statistics rebuilt from
// scratch. Returns the gain, 0 when it was not performed.
double NoiseStep(Lumora& estimator, const BasisStatistics& data, double targets_squared_norm,
                 FitRun& run, LoopCounts& counts);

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

// One iteration of a wide model: the candidates scored (the relevant ones'
// factors from the posterior), then the best single action, or the noise
// update where its predicted gain beats it or the choice is to stop. A choice
// to stop that the noise update does not overturn is made again on freshly
// rebuilt statistics. An addition that a fresh evaluation takes back is no
// iteration: the choice is made again without it.
IterationOutcome WideGaussianIteration(Lumora& estimator, const BasisStatistics& data,
                                       double targets_squared_norm, FitRun& run, LoopCounts& counts,
                                       arma::vec& gains, ActionCodes& actions);

}  // namespace lumora

#endif  // VANDREL_CORE_WIDE_GAUSSIAN_STEPS_HPP
