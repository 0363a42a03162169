#include "logistic_helpers.hpp"

#include <cmath>

namespace lumora {

// The outputs start zero-filled and each entry is written only by the branch its
// sign selects; a NaN compares false in both branches and keeps its 0.

arma::vec Logistic(const arma::vec& a) {
  arma::vec y(a.n_elem, arma::fill::zeros);
  for (arma::uword n = 0; n < a.n_elem; ++n) {
    const double an = a[n];
    if (an >= 0.0) {
      y[n] = 1.0 / (1.0 + std::exp(-an));
    } else if (an < 0.0) {
      const double e = std::exp(an);
      y[n] = e / (1.0 + e);
    }
  }
  return y;
}

arma::vec Softplus(const arma::vec& a) {
  arma::vec p(a.n_elem, arma::fill::zeros);
  for (arma::uword n = 0; n < a.n_elem; ++n) {
    const double an = a[n];
    if (an > 0.0) {
      p[n] = an + std::log1p(std::exp(-an));
    } else if (an <= 0.0) {
      p[n] = std::log1p(std::exp(an));
    }
  }
  return p;
}

arma::vec LogisticWeight(const arma::vec& a) {
  arma::vec w(a.n_elem, arma::fill::zeros);
  for (arma::uword n = 0; n < a.n_elem; ++n) {
    const double m = std::abs(a[n]);
    w[n] = std::exp(-m - 2.0 * std::log1p(std::exp(-m)));
  }
  return w;
}

}  // namespace lumora
