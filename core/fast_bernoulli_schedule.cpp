// The fast schedule of Bernoulli fits.
#include "fast_schedule.hpp"

namespace lumora {

LoopEnd RunFastBernoulliIterations(Lumora& estimator, FitObserver* observer,
                                   const BasisStatistics& data, FitRun& run, LoopCounts& counts,
                                   LogMarginalTrace& trace) {
  return RunIterations(estimator, observer, data, run, counts, trace);
}

}  // namespace lumora
