// Element-wise logistic functions in forms that never pass a positive argument to
// exp(), so that no intermediate overflows for any size of the input.
#ifndef VANDREL_LAPLACE_LOGISTIC_HELPERS_HPP
#define VANDREL_LAPLACE_LOGISTIC_HELPERS_HPP

#include <armadillo>

namespace lumora {

// σ(a) = 1/(1 + e^(−a)) for a ≥ 0 and e^a/(1 + e^a) for a < 0; a NaN input gives 0.
arma::vec Logistic(const arma::vec& a);

// ln(1 + e^a) = a + log1p(e^(−a)) for a > 0 and log1p(e^a) for a ≤ 0; a NaN input gives 0.
arma::vec Softplus(const arma::vec& a);

// σ(a)(1 − σ(a)) = e^(−|a|)/(1 + e^(−|a|))², without the cancellation of 1 − σ(a).
arma::vec LogisticWeight(const arma::vec& a);

}  // namespace lumora

#endif  // VANDREL_LAPLACE_LOGISTIC_HELPERS_HPP
