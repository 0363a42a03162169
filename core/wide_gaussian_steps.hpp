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

// One iteration of a wide model: the candidates scored, then the best single
// action, or the noise update where its predicted gain beats it or the choice
// is to stop.
IterationOutcome WideGaussianIteration(Lumora& estimator, const BasisStatistics& data, FitRun& run,
                                       LoopCounts& counts, arma::vec& gains, ActionCodes& actions);

}  // namespace lumora

#endif  // VANDREL_CORE_WIDE_GAUSSIAN_STEPS_HPP
