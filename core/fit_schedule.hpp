// How the estimators' fits reach their end point.
#ifndef VANDREL_CORE_FIT_SCHEDULE_HPP
#define VANDREL_CORE_FIT_SCHEDULE_HPP

#include <cstdint>

namespace lumora {

// Exact: the single best action per iteration, every step as the algorithm
// states it. Fast: the same criterion and termination rule, so the fit ends at
// a local optimum of the same log marginal likelihood, reached with far fewer
// rebuilds of the candidates' statistics; it may end at another local optimum.
enum class Schedule : std::int32_t { Exact = 0, Fast = 1 };

// Fast Gaussian fits: above this many relevant functions a polish (several M³
// factorisations) costs more than the rebuilds it saves, and the fit takes
// single actions with Σ updated in place (Lumora::polish_cap).
constexpr std::uint64_t kPolishCap = 500;

}  // namespace lumora

#endif  // VANDREL_CORE_FIT_SCHEDULE_HPP
