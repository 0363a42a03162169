// The observation model of a fit. It has its own header because both the mode
// search (laplace/) and the estimator (core/) name it, and the mode search
// depends on nothing of the estimator.
#ifndef VANDREL_LAPLACE_LIKELIHOOD_HPP
#define VANDREL_LAPLACE_LIKELIHOOD_HPP

#include <cstdint>

namespace lumora {

enum class Likelihood : std::int32_t { Gaussian = 0, Bernoulli = 1 };

}  // namespace lumora

#endif  // VANDREL_LAPLACE_LIKELIHOOD_HPP
