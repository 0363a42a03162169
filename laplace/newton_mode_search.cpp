#include "newton_mode_search.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "logistic_helpers.hpp"

namespace lumora {

namespace {

constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 30;
// Relative rounding of f, a sum of N terms: once the predicted decrease is
// below it, f cannot tell a better iterate and the gradient norm decides.
constexpr double kValueRounding = 1e-12;

}  // namespace

arma::mat LogisticPosteriorHessian(const arma::mat& phi, const arma::vec& alpha,
                                   const arma::vec& weights, const arma::vec& observation_weights) {
  const arma::vec eta = phi * weights;
  arma::vec b = LogisticWeight(eta);
  if (!observation_weights.is_empty()) {
    b %= observation_weights;
  }
  const arma::mat weighted_phi = phi.each_col() % b;
  arma::mat hessian = weighted_phi.t() * phi;
  hessian += arma::diagmat(alpha);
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
  if (!(slope < 0.0)) {
    return false;
  }
  const double gradient_norm = arma::norm(gradient_, 2);
  const double rounding = kValueRounding * (1.0 + std::abs(value_));
  double length = 1.0;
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
