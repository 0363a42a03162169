/*
 * Builds the Hessian of the logistic posterior and takes damped Newton steps with it. WeightedGram
 * accumulates Φᵀdiag(v)Φ block by block through BLAS syrk, and LogisticPosteriorHessian feeds it c
 * ∘ b and adds α to the diagonal. NewtonModeSearch caches the iterate with its value and gradient
 * from the objective, so Converged only reads the stored gradient and Step evaluates f only at
 * trial points.
 */
#include "newton_mode_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "logistic_helpers.hpp"

namespace lumora {

namespace {

constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 30;
// Relative rounding of f, a sum of N terms: once the predicted decrease is
// below it, f cannot tell a better iterate and the gradient norm decides.
constexpr double kValueRounding = 1e-12;
// Rows of √b ∘ Φ scaled at a time: a block of a few hundred columns stays in
// cache, and no N×M copy of Φ is made.
constexpr arma::uword kGramBlockRows = 512;

}  // namespace

arma::mat WeightedGram(const arma::mat& phi, const arma::vec& weights) {
  if (weights.n_elem != phi.n_rows) {
    throw std::logic_error("matrix multiplication: incompatible matrix dimensions");
  }
  const arma::uword m = phi.n_cols;
  arma::mat gram(m, m, arma::fill::zeros);
  // With no rows or no columns the result is the zero matrix, returned before any scaled buffer is
  // used.
  if (m == 0 || phi.n_rows == 0) {
    return gram;
  }
  const arma::uword block_rows = std::min(phi.n_rows, kGramBlockRows);
  arma::mat scaled(block_rows, m);
  const auto n = static_cast<arma::blas_int>(m);
  const char uplo = 'U';
  const char trans = 'T';
  const double one = 1.0;
  for (arma::uword first = 0; first < phi.n_rows; first += block_rows) {
    const arma::uword rows = std::min(block_rows, phi.n_rows - first);
    for (arma::uword j = 0; j < m; ++j) {
      const double* column = phi.colptr(j) + first;
      double* out = scaled.colptr(j);
      for (arma::uword i = 0; i < rows; ++i) {
        out[i] = std::sqrt(weights[first + i]) * column[i];
      }
    }
    const auto k = static_cast<arma::blas_int>(rows);
    // The leading dimension stays block_rows even for a shorter last block, because columns of the
    // scaled buffer are always block_rows apart.
    const auto lda = static_cast<arma::blas_int>(block_rows);
    // The first block overwrites gram and each later one adds to it; for example, 1200 rows give
    // blocks of 512, 512 and 176.
    const double beta = first == 0 ? 0.0 : 1.0;
    arma::blas::syrk<double>(&uplo, &trans, &n, &k, &one, scaled.memptr(), &lda, &beta,
                             gram.memptr(), &n);
  }
  // syrk writes only the upper triangle, so it is mirrored into the lower one here.
  return arma::symmatu(gram);
}

arma::mat LogisticPosteriorHessian(const arma::mat& phi, const arma::vec& alpha,
                                   const arma::vec& weights, const arma::vec& observation_weights) {
  const arma::vec eta = phi * weights;
  arma::vec b = LogisticWeight(eta);
  if (!observation_weights.is_empty()) {
    b %= observation_weights;
  }
  arma::mat hessian = WeightedGram(phi, b);
  hessian.diag() += alpha;
  return hessian;
}

NewtonModeSearch::NewtonModeSearch(const arma::mat& phi, const arma::vec& targets,
                                   const arma::vec& alpha, const arma::vec& start,
                                   const arma::vec& observation_weights)
    : phi_(phi),
      alpha_(alpha),
      observation_weights_(observation_weights),
      objective_(phi, targets, alpha, observation_weights),
      weights_(start) {
  value_ = objective_.EvaluateWithGradient(weights_, gradient_);
}

bool NewtonModeSearch::Converged(double tolerance) const {
  return arma::norm(gradient_, 2) < tolerance;
}

bool NewtonModeSearch::Step() {
  if (!std::isfinite(value_)) {
    return false;
  }
  arma::mat upper;
  arma::mat upper_inverse;
  if (!arma::chol(upper, LogisticPosteriorHessian(phi_, alpha_, weights_, observation_weights_)) ||
      !arma::inv(upper_inverse, arma::trimatu(upper))) {
    return false;
  }
  // H = UᵀU: d = −U⁻¹U⁻ᵀ∇f (a triangular inverse, which unlike a solve never
  // falls back to an approximate solution with a warning).
  const arma::vec direction = -(upper_inverse * (upper_inverse.t() * gradient_));
  const double slope = arma::dot(gradient_, direction);
  // A NaN slope also fails this test, so a non-finite gradient or direction ends the search.
  if (!(slope < 0.0)) {
    return false;
  }
  const double gradient_norm = arma::norm(gradient_, 2);
  // With f = 1000 the tolerance is about 1.0e-9. A trial inside it that also lowers the gradient
  // norm is accepted, so the search can still finish near the mode, where f changes by less than
  // its rounding.
  const double rounding = kValueRounding * (1.0 + std::abs(value_));
  double length = 1.0;
  // Lengths run 1, ½, … down to 2⁻³⁰, 31 trials in all, before the step is refused.
  for (int halving = 0; halving <= kMaxHalvings; ++halving, length *= 0.5) {
    const arma::vec trial = weights_ + length * direction;
    arma::mat trial_gradient;
    const double trial_value = objective_.EvaluateWithGradient(trial, trial_gradient);
    const bool sufficient = trial_value <= value_ + kArmijo * length * slope;
    const bool within_rounding =
        trial_value <= value_ + rounding && arma::norm(trial_gradient, 2) < gradient_norm;
    if (sufficient || within_rounding) {
      weights_ = trial;
      gradient_ = std::move(trial_gradient);
      value_ = trial_value;
      ++steps_;
      return true;
    }
  }
  return false;
}

}  // namespace lumora
