// The iterations of a fit under Schedule::Fast, one loop per likelihood. Each
// takes and leaves the same records as RunIterations (fit_loop.hpp).
#ifndef VANDREL_CORE_FAST_SCHEDULE_HPP
#define VANDREL_CORE_FAST_SCHEDULE_HPP

#include "fit_loop.hpp"

namespace lumora {

LoopEnd RunFastGaussianIterations(Lumora& estimator, FitObserver* observer,
                                  const BasisStatistics& data, FitRun& run, LoopCounts& counts,
                                  LogMarginalTrace& trace);

// Bernoulli: α_j → new_alpha at the logistic weights w of the last rebuild,
// as a Gaussian model whose noise precision is diag(w) and whose targets are
// the working responses Φμ + W⁻¹(t − y): Σ and μ by the rank-one update, S
// and Q of every candidate by κe² and κμ_j·e with e = BᵀWΦΣ_j, then s, q, θ.
void ReestimateAtFrozenWeights(Lumora& estimator, Lumora::ModelState& state, arma::uword position,
                               double new_alpha);

LoopEnd RunFastBernoulliIterations(Lumora& estimator, FitObserver* observer,
                                   const BasisStatistics& data, FitRun& run, LoopCounts& counts,
                                   LogMarginalTrace& trace);

}  // namespace lumora

#endif  // VANDREL_CORE_FAST_SCHEDULE_HPP
