// The noise step of wide models: the derivatives of L in ln β at fixed α,
// taken from Σ, μ and the normal equations, against central differences of the
// evidence, and the predicted gain against the actual change of a Newton step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/joint_polish.hpp"
#include "core/wide_gaussian_steps.hpp"
#include "test_support.hpp"

namespace {

using lumora::LogBetaDerivatives;
using lumora::NoiseDerivatives;
using lumora::PolishLogMarginal;
using lumora::PolishProblem;
using lumora_test::Close;

struct NoiseCase {
  PolishProblem problem;
  arma::vec alpha;
};

NoiseCase MakeNoiseCase(std::uint64_t seed) {
  const lumora_test::Problem p = lumora_test::MakeProblem(seed, 40, 6);
  NoiseCase c;
  c.problem.gram = p.basis.t() * p.basis;
  c.problem.targets = p.basis_targets;
  c.problem.targets_squared_norm = arma::dot(p.targets, p.targets);
  c.problem.n_samples = static_cast<double>(p.targets.n_elem);
  c.alpha = {0.2, 0.5, 1.5, 3.0, 0.7, 2.0};
  return c;
}

NoiseDerivatives DerivativesAt(const NoiseCase& c, double beta) {
  const arma::mat sigma = arma::inv_sympd(arma::diagmat(c.alpha) + beta * c.problem.gram);
  const arma::vec mu = beta * sigma * c.problem.targets;
  return LogBetaDerivatives(sigma, mu, c.alpha, beta, c.problem.targets,
                            c.problem.targets_squared_norm, c.problem.n_samples);
}

double LAtLogBeta(const NoiseCase& c, double v) {
  return PolishLogMarginal(c.problem, c.alpha, std::exp(v));
}

// Below, at and above the noise level of the problem (β near 100): the
// gradient changes sign and L is concave or not.
TEST(WideGaussianSteps, LogBetaDerivativesMatchCentralDifferences) {
  for (const double beta : {0.5, 20.0, 100.0, 5000.0}) {
    const NoiseCase c = MakeNoiseCase(3);
    const NoiseDerivatives d = DerivativesAt(c, beta);
    const double v = std::log(beta);
    const double h = 1e-4;
    const double up = LAtLogBeta(c, v + h);
    const double mid = LAtLogBeta(c, v);
    const double down = LAtLogBeta(c, v - h);
    const double scale = 1.0 + std::abs(mid);
    EXPECT_NEAR(d.gradient, (up - down) / (2.0 * h), 1e-7 * scale) << "beta " << beta;
    EXPECT_NEAR(d.curvature, (up - 2.0 * mid + down) / (h * h), 1e-3 * scale) << "beta " << beta;
  }
}

// Near the optimum of ln β, where L is concave, the prediction is the rise of
// the second-order model; one Newton step realises it up to third order.
TEST(WideGaussianSteps, PredictedNoiseGainIsTheNewtonStepsRise) {
  const NoiseCase c = MakeNoiseCase(5);
  double v = std::log(100.0);
  for (int step = 0; step < 30; ++step) {
    const NoiseDerivatives d = DerivativesAt(c, std::exp(v));
    v -= std::clamp(d.gradient / d.curvature, -1.0, 1.0);
  }
  ASSERT_LT(std::abs(DerivativesAt(c, std::exp(v)).gradient), 1e-8);
  for (const double offset : {-0.1, 0.1}) {
    const double start = v + offset;
    const NoiseDerivatives d = DerivativesAt(c, std::exp(start));
    ASSERT_LT(d.curvature, 0.0);
    const double actual = LAtLogBeta(c, start - d.gradient / d.curvature) - LAtLogBeta(c, start);
    EXPECT_TRUE(Close(lumora::PredictedNoiseGain(d), actual, 0.05)) << "offset " << offset;
  }
}

}  // namespace
