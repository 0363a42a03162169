// The noise step of wide models: the derivatives of L in ln β at fixed α,
// taken from Σ, μ and the normal equations, against central differences of the
// evidence, and the predicted gain against the actual change of a Newton step.
// A wide fit on nearly noiseless data: every step raises L evaluated from
// scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fit_observer.hpp"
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

// A smooth surface under noise 0.01 on an RBF kernel far wider than the inputs
// (exp(−‖x − x'‖²/4) on [−1, 1]²): β grows to thousands and the basis is nearly
// singular, so that the candidates' S and the relevant functions' α − S are
// differences of nearly equal terms.
struct SurfaceProblem {
  arma::mat basis;
  arma::vec targets;
};

SurfaceProblem NearNoiselessSurface(arma::uword n, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  arma::mat x(n, 2);
  for (double& v : x) {
    v = uniform(engine);
  }
  const arma::vec noise = lumora_test::RandomNormal(n, 1, seed + 1);
  SurfaceProblem p;
  p.targets = arma::sin(2.0 * x.col(0)) % arma::cos(x.col(1)) + 0.01 * noise;
  p.basis.set_size(n, n);
  for (arma::uword j = 0; j < n; ++j) {
    const arma::rowvec centre = x.row(j);
    p.basis.col(j) = arma::exp(-arma::sum(arma::square(x.each_row() - centre), 1) / 4.0);
  }
  return p;
}

// L without −(N/2) ln 2π through the M×M posterior Σ⁻¹ = A + βΦᵀΦ (the N×N
// marginal covariance is ill-conditioned beside the bias column's tiny α):
// 2L = N ln β − β‖t − Φμ‖² − μᵀAμ + Σ ln α − ln|Σ⁻¹|.
double PosteriorLogEvidence(const arma::mat& phi, const arma::vec& t, const arma::vec& alpha,
                            double beta) {
  const arma::mat precision = arma::diagmat(alpha) + beta * phi.t() * phi;
  const arma::mat factor = arma::chol(precision, "lower");
  const arma::vec mu = beta * arma::solve(precision, phi.t() * t);
  const double error = arma::accu(arma::square(t - phi * mu));
  return 0.5 * (static_cast<double>(t.n_elem) * std::log(beta) - beta * error -
                arma::dot(mu, alpha % mu) + arma::accu(arma::log(alpha)) -
                2.0 * arma::accu(arma::log(factor.diag())));
}

// The running L of every iteration as the fit kept it (the trace's last entry
// is replaced by a fresh evaluation when the fit ends).
class RunningEvidence : public lumora::FitObserver {
 public:
  std::vector<double> values;

  bool ContinueAfter(const lumora::IterationFigures& figures) override {
    values.push_back(figures.log_marginal_likelihood);
    return true;
  }
  void Warn(const std::string&) override {}
};

struct WideFit {
  arma::uword relevant = 0;
  std::int32_t iterations = 0;
  std::vector<double> running;
  double fresh = 0.0;  // L of the final model from scratch
};

// The fast fit with the polish cap lowered to four functions, so that it takes
// the single actions of wide models almost from the start; capped at
// `iterations`, it ends on the model of that step.
WideFit FitWide(const SurfaceProblem& p, std::int32_t iterations) {
  lumora::Lumora estimator(lumora::Likelihood::Gaussian, iterations, true);
  estimator.schedule = lumora::Schedule::Fast;
  estimator.polish_cap = 4;
  RunningEvidence observer;
  estimator.Inference(p.basis, p.targets, &observer);
  const arma::mat with_bias = arma::join_rows(p.basis, arma::ones(p.basis.n_rows));
  WideFit fit;
  fit.relevant = estimator.relevant_idx.n_elem;
  fit.iterations = estimator.n_iter;
  fit.running = std::move(observer.values);
  fit.fresh = PosteriorLogEvidence(with_bias.cols(estimator.relevant_idx), p.targets,
                                   estimator.alpha, estimator.beta);
  return fit;
}

// The model after every step, evaluated from scratch, never loses L; the
// running L never falls; the L kept at the end is that of the final model.
TEST(WideGaussianFit, NearNoiselessStepsRaiseTheFreshEvidence) {
  const SurfaceProblem p = NearNoiselessSurface(300, 7);
  const WideFit final = FitWide(p, 1000);
  ASSERT_GT(final.relevant, 4U);
  ASSERT_LT(final.iterations, 1000);
  const std::vector<double>& running = final.running;
  ASSERT_EQ(running.size(), static_cast<std::size_t>(final.iterations));
  EXPECT_TRUE(Close(running.back(), final.fresh, 1e-9));
  for (std::size_t k = 1; k < running.size(); ++k) {
    EXPECT_GE(running[k] - running[k - 1], -1e-9 * std::abs(running[k])) << "step " << k;
  }
  double previous = -arma::datum::inf;
  for (std::int32_t k = 1; k <= final.iterations; ++k) {
    const double fresh = FitWide(p, k).fresh;
    EXPECT_GE(fresh - previous, -1e-9 * std::abs(fresh)) << "step " << k;
    previous = fresh;
  }
}

}  // namespace
