// The iterations of a fit under Schedule::Fast, one loop per likelihood. Each
// takes and leaves the same records as RunIterations (fit_loop.hpp).
#ifndef VANDREL_CORE_FAST_SCHEDULE_HPP
#define VANDREL_CORE_FAST_SCHEDULE_HPP

#include "fit_loop.hpp"

namespace lumora {

LoopEnd RunFastGaussianIterations(Lumora& estimator, FitObserver* observer,
                                  const BasisStatistics& data, FitRun& run, LoopCounts& counts,
                                  LogMarginalTrace& trace);

LoopEnd RunFastBernoulliIterations(Lumora& estimator, FitObserver* observer,
                                   const BasisStatistics& data, FitRun& run, LoopCounts& counts,
                                   LogMarginalTrace& trace);

}  // namespace lumora

#endif  // VANDREL_CORE_FAST_SCHEDULE_HPP
