// The work of one fit beyond its actions, as its caller sees it afterwards.
#ifndef VANDREL_CORE_FIT_COUNTS_HPP
#define VANDREL_CORE_FIT_COUNTS_HPP

#include <cstdint>

namespace lumora {

struct FitCounts {
  // Computations of every candidate's statistics from scratch (K·M² for a
  // Gaussian fit; a mode search and K·N·M for a Bernoulli one): the first one,
  // then those after a noise update, a polish or (Bernoulli) an action,
  // including those whose step was undone afterwards.
  std::int32_t rebuilds = 0;
  // Noise re-estimates that moved ln β beyond rounding (10⁻⁶) and were kept.
  std::int32_t noise_updates = 0;
  // Joint polishes of the prior precisions and the noise that changed the
  // model (reported as 'polish' iterations), and their Newton steps.
  std::int32_t polishes = 0;
  std::int32_t newton_steps = 0;
};

}  // namespace lumora

#endif  // VANDREL_CORE_FIT_COUNTS_HPP
