// The Bernoulli side: overflow-free logistic helpers, the penalised logistic
// objective against its textbook form and finite differences, the Laplace mode
// and Hessian factor, and the Laplace evidence of the Bernoulli statistics.
#include <limits>

#include "laplace/laplace_posterior_mode.hpp"
#include "laplace/logistic_helpers.hpp"
#include "laplace/logistic_objective.hpp"
#include "laplace/newton_mode_search.hpp"
#include "test_support.hpp"

namespace {

using lumora::Action;
using lumora::ActionCodes;
using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;
using lumora_test::Close;
namespace tol = lumora_test::tol;

// Noisy logistic-model labels on unit columns; columns 0, 1 and 2 carry signal.
struct BernoulliProblem {
  arma::mat basis;
  arma::vec targets;
};

BernoulliProblem MakeBernoulliProblem(std::uint64_t seed, arma::uword n = 60, arma::uword k = 6) {
  BernoulliProblem p;
  p.basis = lumora_test::UnitColumns(lumora_test::RandomNormal(n, k, seed));
  const arma::vec coefficients = {12.0, -9.0, 6.0};
  arma::vec eta(n, arma::fill::zeros);
  for (arma::uword c = 0; c < std::min<arma::uword>(k, 3); ++c) {
    eta += coefficients(c) * p.basis.col(c);
  }
  const arma::vec noise = lumora_test::RandomNormal(n, 1, seed + 1);
  p.targets = arma::conv_to<arma::vec>::from(eta + noise > 0.0);
  return p;
}

// ∇f = Φᵀ(σ(Φw) − t) + α∘w, the gradient of the negative log posterior.
arma::vec PosteriorGradient(const arma::mat& phi, const arma::vec& t, const arma::vec& alpha,
                            const arma::vec& w) {
  return phi.t() * (lumora_test::NaiveSigmoid(phi * w) - t) + alpha % w;
}

arma::mat LaplaceHessian(const arma::mat& phi, const arma::vec& alpha, const arma::vec& w) {
  const arma::vec y = lumora_test::NaiveSigmoid(phi * w);
  return phi.t() * arma::diagmat(y % (1.0 - y)) * phi + arma::diagmat(alpha);
}

TEST(LogisticHelpers, MatchNaiveFormulasAndStayFiniteAtExtremes) {
  const arma::vec a = arma::linspace(-30.0, 30.0, 121);
  const arma::vec y = lumora_test::NaiveSigmoid(a);
  EXPECT_TRUE(AllClose(lumora::Logistic(a), y, 1e-15));
  EXPECT_TRUE(AllClose(lumora::LogisticWeight(a), y % (1.0 - y), 1e-15));
  arma::vec softplus(a.n_elem);
  for (arma::uword n = 0; n < a.n_elem; ++n) {
    softplus(n) = std::log1p(std::exp(a(n)));
  }
  EXPECT_TRUE(AllClose(lumora::Softplus(a), softplus, 1e-14));

  const arma::vec extreme = {800.0, -800.0};
  EXPECT_TRUE(arma::all(lumora::Logistic(extreme) == arma::vec({1.0, 0.0})));
  EXPECT_TRUE(arma::all(lumora::Softplus(extreme) == arma::vec({800.0, 0.0})));
  EXPECT_TRUE(arma::all(lumora::LogisticWeight(extreme) == arma::vec({0.0, 0.0})));

  // A NaN argument belongs to neither branch of the sign split.
  const arma::vec nan = {std::numeric_limits<double>::quiet_NaN(), 1.0};
  EXPECT_EQ(lumora::Logistic(nan)(0), 0.0);
  EXPECT_EQ(lumora::Softplus(nan)(0), 0.0);
  EXPECT_EQ(lumora::Logistic(nan)(1), 1.0 / (1.0 + std::exp(-1.0)));
}

TEST(LogisticObjective, ValueAndGradientMatchDirectFormAndFiniteDifferences) {
  const BernoulliProblem p = MakeBernoulliProblem(81, 20, 3);
  const arma::mat phi = 3.0 * p.basis;
  const arma::vec alpha = {0.5, 1.0, 2.0};
  LogisticRegressionWithPriorFunction objective(phi, p.targets, alpha);
  const arma::vec w = lumora_test::RandomNormal(3, 1, 82);
  arma::mat gradient;
  const double value = objective.EvaluateWithGradient(w, gradient);

  const arma::vec y = lumora_test::NaiveSigmoid(phi * w);
  const double direct =
      -arma::accu(p.targets % arma::log(y) + (1.0 - p.targets) % arma::log(1.0 - y)) +
      0.5 * arma::accu(alpha % arma::square(w));
  EXPECT_TRUE(Close(value, direct, 1e-13));
  ASSERT_EQ(gradient.n_rows, 3u);
  ASSERT_EQ(gradient.n_cols, 1u);

  EXPECT_TRUE(AllClose(gradient, lumora_test::CentralDifferenceGradient(objective, w),
                       tol::kFiniteDifference));
}

TEST(LogisticObjective, ZeroWeightsAndSaturatedPredictors) {
  const BernoulliProblem p = MakeBernoulliProblem(83, 15, 2);
  LogisticRegressionWithPriorFunction objective(p.basis, p.targets, arma::vec({1.0, 1.0}));
  arma::mat gradient;
  const double value = objective.EvaluateWithGradient(arma::vec(2, arma::fill::zeros), gradient);
  EXPECT_TRUE(Close(value, 15.0 * std::log(2.0), 1e-15));
  EXPECT_TRUE(AllClose(gradient, p.basis.t() * (0.5 - p.targets), 1e-15));

  // One observation at η = ±800, no prior: exact values and no overflow.
  const arma::mat one(1, 1, arma::fill::value(800.0));
  struct Row {
    double w;
    double t;
    double value;
    double gradient;
  };
  for (const Row& r : {Row{1.0, 1.0, 0.0, 0.0}, Row{1.0, 0.0, 800.0, 800.0},
                       Row{-1.0, 0.0, 0.0, 0.0}, Row{-1.0, 1.0, 800.0, -800.0}}) {
    SCOPED_TRACE(r.w * 800.0 + r.t);
    LogisticRegressionWithPriorFunction saturated(one, arma::vec({r.t}), arma::vec({0.0}));
    arma::mat g;
    EXPECT_EQ(saturated.EvaluateWithGradient(arma::vec({r.w}), g), r.value);
    EXPECT_EQ(g(0), r.gradient);
  }
}

TEST(LaplacePosteriorMode, ModeIsStationaryAndHessianFactorIsExact) {
  const BernoulliProblem p = MakeBernoulliProblem(84, 60, 3);
  const arma::vec alpha = {0.3, 1.0, 4.0};
  const lumora::LaplaceModeResult r = lumora::LaplacePosteriorMode(
      p.basis, p.targets, arma::vec(3, arma::fill::zeros), alpha, Likelihood::Bernoulli);
  ASSERT_EQ(r.mode.n_elem, 3u);
  EXPECT_LT(arma::norm(PosteriorGradient(p.basis, p.targets, alpha, r.mode)), 1e-5);

  const arma::mat& u = r.hessian_chol;
  EXPECT_TRUE(arma::all(arma::vectorise(arma::trimatl(u, -1)) == 0.0));
  EXPECT_TRUE(AllClose(u.t() * u, LaplaceHessian(p.basis, alpha, r.mode), tol::kAlgebra));

  // The negative log posterior is strictly convex: any start finds the mode.
  const lumora::LaplaceModeResult other = lumora::LaplacePosteriorMode(
      p.basis, p.targets, lumora_test::RandomNormal(3, 1, 85) * 5.0, alpha, Likelihood::Bernoulli);
  EXPECT_TRUE(AllClose(other.mode, r.mode, tol::kOptimiser));
}

struct ModeCase {
  std::uint64_t seed;
  arma::uword n;
  arma::uword m;
  double start_scale;  // the start is this multiple of standard normal draws
};

// Newton's mode meets the L-BFGS gradient tolerance measured by the direct
// gradient formula, and is the mode the L-BFGS search alone finds, from warm
// (small) and far (large) starts.
TEST(LaplacePosteriorMode, NewtonModeMeetsToleranceAndEqualsLbfgsMode) {
  for (const ModeCase& c : {ModeCase{91, 60, 3, 0.0}, ModeCase{92, 200, 6, 0.5},
                            ModeCase{93, 500, 12, 2.0}, ModeCase{94, 80, 5, 10.0}}) {
    SCOPED_TRACE(c.seed);
    const BernoulliProblem p = MakeBernoulliProblem(c.seed, c.n, c.m);
    const arma::vec alpha = arma::linspace(0.05, 3.0, c.m);
    const arma::vec start = c.start_scale * lumora_test::RandomNormal(c.m, 1, c.seed + 7);
    const lumora::LaplaceModeResult r =
        lumora::LaplacePosteriorMode(p.basis, p.targets, start, alpha, Likelihood::Bernoulli);
    ASSERT_FALSE(r.used_lbfgs);
    EXPECT_LT(arma::norm(PosteriorGradient(p.basis, p.targets, alpha, r.mode)), 1e-6);
    const arma::vec lbfgs = lumora::LbfgsPosteriorMode(p.basis, p.targets, start, alpha);
    EXPECT_TRUE(AllClose(r.mode, lbfgs, tol::kOptimiser));
    EXPECT_TRUE(AllClose(r.hessian_chol.t() * r.hessian_chol,
                         LaplaceHessian(p.basis, alpha, r.mode), tol::kAlgebra));
  }
}

// Separable labels with a vanishing prior have no mode: Newton cannot reach the
// tolerance, L-BFGS takes over, and the factor is still the Hessian at the
// iterate returned.
TEST(LaplacePosteriorMode, FallsBackToLbfgsWhereNewtonDoesNotConverge) {
  const arma::mat phi = lumora_test::UnitColumns(lumora_test::RandomNormal(40, 2, 95));
  const arma::vec targets = arma::conv_to<arma::vec>::from(phi.col(0) > 0.0);
  const arma::vec alpha = {1e-12, 1e-12};
  const lumora::LaplaceModeResult r = lumora::LaplacePosteriorMode(
      phi, targets, arma::vec(2, arma::fill::zeros), alpha, Likelihood::Bernoulli);
  EXPECT_TRUE(r.used_lbfgs);
  EXPECT_TRUE(AllClose(r.hessian_chol.t() * r.hessian_chol, LaplaceHessian(phi, alpha, r.mode),
                       tol::kAlgebra));
}

TEST(LaplacePosteriorMode, SingleFunctionFactorIsRootOfCurvature) {
  const BernoulliProblem p = MakeBernoulliProblem(86, 40, 1);
  const arma::vec alpha = {0.7};
  const lumora::LaplaceModeResult r = lumora::LaplacePosteriorMode(
      p.basis, p.targets, arma::vec({0.1}), alpha, Likelihood::Bernoulli);
  const arma::vec y = lumora_test::NaiveSigmoid(p.basis * r.mode);
  const double curvature = arma::accu(y % (1.0 - y) % arma::square(p.basis)) + alpha(0);
  ASSERT_EQ(r.hessian_chol.n_rows, 1u);
  EXPECT_TRUE(Close(r.hessian_chol(0, 0), std::sqrt(curvature), 1e-13));
}

// The Hessian of the Newton steps comes from symmetric rank-k updates over
// blocks of rows: against the direct formula over one block and over several
// with a remainder (observation weights with zeros among them), and exactly
// symmetric, which a general product (b ∘ Φ)ᵀΦ is not.
TEST(LogisticPosteriorHessian, MatchesDirectFormulaOverRowBlocksAndIsSymmetric) {
  for (const arma::uword n : {40u, 1200u}) {
    SCOPED_TRACE(n);
    const BernoulliProblem p = MakeBernoulliProblem(89, n, 5);
    const arma::mat phi = 4.0 * p.basis;
    const arma::vec alpha = {0.1, 0.5, 1.0, 2.0, 8.0};
    const arma::vec w = lumora_test::RandomNormal(5, 1, 90);
    arma::vec c(n);
    for (arma::uword i = 0; i < n; ++i) {
      c(i) = static_cast<double>(i % 3);
    }
    const arma::mat h = lumora::LogisticPosteriorHessian(phi, alpha, w);
    EXPECT_TRUE(AllClose(h, LaplaceHessian(phi, alpha, w), tol::kAlgebra));
    EXPECT_TRUE(arma::all(arma::vectorise(h == h.t())));
    const arma::vec y = lumora_test::NaiveSigmoid(phi * w);
    const arma::mat weighted = lumora::LogisticPosteriorHessian(phi, alpha, w, c);
    EXPECT_TRUE(AllClose(weighted,
                         phi.t() * arma::diagmat(c % y % (1.0 - y)) * phi + arma::diagmat(alpha),
                         tol::kAlgebra));
    EXPECT_TRUE(arma::all(arma::vectorise(weighted == weighted.t())));
  }
}

// Basis widths and lengths: fewer columns than one row block holds, and a
// basis of 300 columns whose 1000 rows take several blocks, the last one short.
TEST(BernoulliFullStatistics, MatchesDirectLaplaceFormulas) {
  struct Shape {
    arma::uword n;
    arma::uword k;
  };
  for (const Shape shape : {Shape{60, 6}, Shape{60, 37}, Shape{1000, 300}}) {
    const arma::uword k = shape.k;
    SCOPED_TRACE(k);
    const BernoulliProblem p = MakeBernoulliProblem(87, shape.n, k);
    const arma::mat& B = p.basis;
    const arma::vec& t = p.targets;
    Lumora estimator(Likelihood::Bernoulli);
    const arma::uvec relevant = {3, 0};
    const arma::vec alpha = {1.5, 0.4};
    const arma::mat phi = B.cols(relevant);
    // β and Bᵀ·Φ are not part of the Bernoulli model: NaN and empty.
    const Lumora::FullStatisticsResult r =
        estimator.ComputeFullStatistics(B, phi, t, relevant, arma::mat(), arma::vec(),
                                        arma::vec(2, arma::fill::zeros), alpha, arma::datum::nan);

    EXPECT_LT(arma::norm(PosteriorGradient(phi, t, alpha, r.mu)), 1e-5);
    const arma::vec y = lumora_test::NaiveSigmoid(phi * r.mu);
    const arma::vec w = y % (1.0 - y);
    EXPECT_TRUE(AllClose(r.logistic_weights, w, 1e-14));
    const arma::mat sigma = arma::inv_sympd(LaplaceHessian(phi, alpha, r.mu));
    EXPECT_TRUE(AllClose(r.sigma, sigma, tol::kAlgebra));
    EXPECT_TRUE(AllClose(r.gamma, 1.0 - alpha % sigma.diag(), tol::kAlgebra));

    // The logistic weights play the part of β: with W = diag(w),
    //   S_k = b_kᵀWb_k − b_kᵀWΦΣΦᵀWb_k,   Q = Bᵀ(t − σ(Φμ)).
    const arma::mat wphi = arma::diagmat(w) * phi;
    const arma::vec S =
        (w.t() * arma::square(B)).t() - arma::sum((B.t() * wphi * sigma) % (B.t() * wphi), 1);
    EXPECT_TRUE(AllClose(r.weighted_basis_t_phi, B.t() * wphi, tol::kAlgebra));
    EXPECT_TRUE(AllClose(r.sparsity_S, S, tol::kAlgebra));
    EXPECT_TRUE(AllClose(r.quality_Q, B.t() * (t - y), tol::kAlgebra));
    // s of a relevant function is its S against the model without it.
    const arma::mat sigma_without = arma::inv_sympd(phi.col(1).t() * arma::diagmat(w) * phi.col(1) +
                                                    arma::diagmat(alpha.tail(1)));
    const arma::vec u = phi.col(1).t() * arma::diagmat(w) * B.col(3);
    const double s3 =
        arma::dot(w, arma::square(B.col(3))) - arma::as_scalar(u.t() * sigma_without * u);
    EXPECT_TRUE(Close(r.sparsity_s(3), s3, tol::kAlgebra));
    EXPECT_TRUE(AllClose(r.theta, arma::square(r.quality_q) - r.sparsity_s, tol::kAlgebra));

    EXPECT_TRUE(Close(r.log_marginal_likelihood,
                      lumora_test::DirectLaplaceEvidence(phi, t, alpha, r.mu), tol::kAlgebra));
  }
}

TEST(BernoulliUpdate, AdditionThenRebuildMeasuresTheEvidenceChange) {
  const BernoulliProblem p = MakeBernoulliProblem(88);
  const arma::mat& B = p.basis;
  Lumora estimator(Likelihood::Bernoulli);
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, B, p.targets, {0}, {0.5}, arma::datum::nan);
  Lumora::ModelState& state = built.state;
  EXPECT_TRUE(std::isnan(state.beta));

  arma::vec gains(B.n_cols, arma::fill::zeros);
  ActionCodes actions(B.n_cols, arma::fill::zeros);
  estimator.EvaluateReestimates(state, gains, actions);
  estimator.EvaluateDeletions(state, gains, actions);
  estimator.EvaluateAdditions(state, gains, actions);
  arma::vec addition_gains = gains;
  addition_gains(arma::find(actions != static_cast<arma::sword>(Action::Add))).fill(-1.0);
  const arma::uword i = addition_gains.index_max();
  ASSERT_GT(addition_gains(i), 0.0);
  const double new_alpha = state.sparsity_s(i) * state.sparsity_s(i) / state.theta(i);

  // With the logistic weights w held at the old mode, the bordered update is
  // the exact inverse of [Φ b]ᵀdiag(w)[Φ b] + diag(α, ã); S and Q wait for the
  // rebuild.
  const arma::vec weights = state.logistic_weights;
  const arma::vec S_before = state.sparsity_S;
  const arma::vec Q_before = state.quality_Q;
  std::int32_t added = 0, deleted = 0, reestimated = 0, updates = 0;
  const lumora_test::Rows rows(B, p.targets);
  estimator.PerformAction(state, Action::Add, 0, i, new_alpha, rows, added, deleted, reestimated);
  EXPECT_EQ(added, 1);
  const arma::mat phi_new = B.cols(arma::uvec({0, i}));
  const arma::vec alpha_new = {0.5, new_alpha};
  EXPECT_TRUE(AllClose(
      state.sigma,
      arma::inv_sympd(phi_new.t() * arma::diagmat(weights) * phi_new + arma::diagmat(alpha_new)),
      tol::kAlgebra));
  EXPECT_TRUE(arma::all(state.sparsity_S == S_before));
  EXPECT_TRUE(arma::all(state.quality_Q == Q_before));
  EXPECT_TRUE(state.basis_t_phi.is_empty());

  double log_marginal = built.log_marginal_likelihood;
  double delta = 123.0;
  arma::vec gamma = built.gamma;
  const std::string printed = lumora_test::CapturedStdout([&] {
    estimator.UpdateAfterAction(state, Action::Add, rows, log_marginal, gamma, delta, updates);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(arma::all(state.relevant_idx == arma::uvec({0, i})));
  EXPECT_LT(arma::norm(PosteriorGradient(phi_new, p.targets, alpha_new, state.mu)), 1e-5);
  const double rebuilt =
      lumora_test::DirectLaplaceEvidence(phi_new, p.targets, alpha_new, state.mu);
  EXPECT_TRUE(Close(log_marginal, rebuilt, tol::kAlgebra));
  EXPECT_TRUE(Close(delta, rebuilt - built.log_marginal_likelihood, tol::kAlgebra));
  EXPECT_EQ(gamma.n_elem, 2u);
}

TEST(BernoulliInference, ReturnsTheLaplacePosteriorOfTheCallersColumns) {
  BernoulliProblem p = MakeBernoulliProblem(89, 80, 6);
  // Caller's columns of assorted norms.
  const arma::vec scales = {0.01, 3.0, 50.0, 1.0, 0.2, 7.0};
  p.basis.each_row() %= scales.t();
  Lumora estimator(Likelihood::Bernoulli);
  estimator.Inference(p.basis, p.targets);
  EXPECT_EQ(static_cast<arma::uword>(estimator.n_iter),
            estimator.log_marginal_likelihood_trace.n_elem);
  EXPECT_TRUE(std::isnan(estimator.beta));
  const arma::mat x = p.basis.cols(estimator.relevant_idx);
  const arma::vec& mean = estimator.mean;
  const arma::vec g = PosteriorGradient(x, p.targets, estimator.alpha, mean);
  EXPECT_LT(arma::norm(g), 1e-5 * std::max(1.0, arma::abs(scales).max()));
  EXPECT_TRUE(AllClose(estimator.covariance,
                       arma::inv_sympd(LaplaceHessian(x, estimator.alpha, mean)), tol::kOptimiser));
}

}  // namespace
