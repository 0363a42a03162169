// Observation weights: the weighted logistic objective against its textbook
// form and finite differences, the weighted Laplace statistics against direct
// formulas, and weights of Bernoulli and Gaussian fits against the repeated or
// dropped rows they stand for, down to whole fits.
#include <limits>
#include <stdexcept>
#include <string>

#include "core/basis_matrix.hpp"
#include "laplace/laplace_posterior_mode.hpp"
#include "laplace/logistic_objective.hpp"
#include "laplace/newton_mode_search.hpp"
#include "test_support.hpp"

namespace {

using lumora::Action;
using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;
using lumora_test::Close;
namespace tol = lumora_test::tol;

struct WeightedProblem {
  arma::mat basis;    // N × K
  arma::vec targets;  // 0/1
  arma::vec weights;  // integers 0 to 3, some of each
};

// Noisy logistic labels on random columns, with integer weights so that every
// weighted quantity has a repeated-rows counterpart.
WeightedProblem MakeWeightedProblem(std::uint64_t seed, arma::uword n, arma::uword k) {
  WeightedProblem p;
  p.basis = lumora_test::UnitColumns(lumora_test::RandomNormal(n, k, seed));
  const arma::vec eta = 8.0 * p.basis.col(0) - 6.0 * p.basis.col(1 % k);
  p.targets = arma::conv_to<arma::vec>::from(eta + lumora_test::RandomNormal(n, 1, seed + 1) > 0.0);
  p.weights.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    p.weights(i) = static_cast<double>((i * 7 + seed) % 4);
  }
  return p;
}

// Row n of the result is row r(n) of x, where r repeats index i weights(i) times.
arma::uvec RepeatedRows(const arma::vec& weights) {
  arma::uvec rows(static_cast<arma::uword>(arma::accu(weights)));
  arma::uword next = 0;
  for (arma::uword i = 0; i < weights.n_elem; ++i) {
    for (int copy = 0; copy < static_cast<int>(weights(i)); ++copy) {
      rows(next++) = i;
    }
  }
  return rows;
}

// ∇f = Φᵀ(c ∘ (σ(Φw) − t)) + α∘w and H = Φᵀdiag(c ∘ σ(1 − σ))Φ + diag(α).
arma::vec WeightedGradient(const arma::mat& phi, const arma::vec& t, const arma::vec& c,
                           const arma::vec& alpha, const arma::vec& w) {
  return phi.t() * (c % (lumora_test::NaiveSigmoid(phi * w) - t)) + alpha % w;
}

arma::mat WeightedHessian(const arma::mat& phi, const arma::vec& c, const arma::vec& alpha,
                          const arma::vec& w) {
  const arma::vec y = lumora_test::NaiveSigmoid(phi * w);
  return phi.t() * arma::diagmat(c % y % (1.0 - y)) * phi + arma::diagmat(alpha);
}

// L = Σ cₙ[tₙ ln σₙ + (1 − tₙ) ln(1 − σₙ)] − ½Σαw² + ½Σ ln α − ½ ln|H|.
double WeightedLaplaceEvidence(const arma::mat& phi, const arma::vec& t, const arma::vec& c,
                               const arma::vec& alpha, const arma::vec& w) {
  const arma::vec y = lumora_test::NaiveSigmoid(phi * w);
  const double data = arma::accu(c % (t % arma::log(y) + (1.0 - t) % arma::log(1.0 - y)));
  double log_det = 0.0;
  double sign = 0.0;
  arma::log_det(log_det, sign, WeightedHessian(phi, c, alpha, w));
  return data - 0.5 * arma::accu(alpha % arma::square(w)) + 0.5 * arma::accu(arma::log(alpha)) -
         0.5 * log_det;
}

TEST(WeightedLogisticObjective, MatchesDirectFormFiniteDifferencesAndRepeatedRows) {
  const WeightedProblem p = MakeWeightedProblem(201, 24, 3);
  const arma::mat phi = 3.0 * p.basis;
  const arma::vec alpha = {0.5, 1.0, 2.0};
  const arma::vec w = lumora_test::RandomNormal(3, 1, 202);
  LogisticRegressionWithPriorFunction objective(phi, p.targets, alpha, p.weights);
  arma::mat gradient;
  const double value = objective.EvaluateWithGradient(w, gradient);

  const arma::vec y = lumora_test::NaiveSigmoid(phi * w);
  const double direct =
      -arma::accu(p.weights % (p.targets % arma::log(y) + (1.0 - p.targets) % arma::log(1.0 - y))) +
      0.5 * arma::accu(alpha % arma::square(w));
  EXPECT_TRUE(Close(value, direct, 1e-13));
  EXPECT_TRUE(AllClose(gradient, WeightedGradient(phi, p.targets, p.weights, alpha, w), 1e-13));

  EXPECT_TRUE(AllClose(gradient, lumora_test::CentralDifferenceGradient(objective, w),
                       tol::kFiniteDifference));

  // The Hessian of the Newton steps: the direct formula, and central
  // differences of the gradient column by column.
  const arma::mat hessian = lumora::LogisticPosteriorHessian(phi, alpha, w, p.weights);
  EXPECT_TRUE(AllClose(hessian, WeightedHessian(phi, p.weights, alpha, w), 1e-13));
  arma::mat numeric_hessian(3, 3);
  for (arma::uword j = 0; j < 3; ++j) {
    const double h = tol::kFiniteDifferenceStep;
    arma::mat plus = w, minus = w, plus_gradient, minus_gradient;
    plus(j) += h;
    minus(j) -= h;
    objective.EvaluateWithGradient(plus, plus_gradient);
    objective.EvaluateWithGradient(minus, minus_gradient);
    numeric_hessian.col(j) = (plus_gradient - minus_gradient) / (2.0 * h);
  }
  EXPECT_TRUE(AllClose(hessian, numeric_hessian, tol::kFiniteDifference));

  // An integer weight counts its row that many times; a weight of 0 drops it.
  const arma::uvec rows = RepeatedRows(p.weights);
  const arma::mat repeated_phi = phi.rows(rows);
  LogisticRegressionWithPriorFunction repeated(repeated_phi, p.targets(rows), alpha);
  arma::mat repeated_gradient;
  EXPECT_TRUE(Close(value, repeated.EvaluateWithGradient(w, repeated_gradient), 1e-13));
  EXPECT_TRUE(AllClose(gradient, repeated_gradient, 1e-13));
}

TEST(WeightedLaplacePosteriorMode, NewtonAndLbfgsFindTheWeightedMode) {
  const WeightedProblem p = MakeWeightedProblem(203, 90, 4);
  const arma::vec alpha = {0.2, 0.5, 1.0, 3.0};
  const arma::vec start(4, arma::fill::zeros);
  const lumora::LaplaceModeResult r = lumora::LaplacePosteriorMode(
      p.basis, p.targets, start, alpha, Likelihood::Bernoulli, p.weights);
  ASSERT_FALSE(r.used_lbfgs);
  EXPECT_LT(arma::norm(WeightedGradient(p.basis, p.targets, p.weights, alpha, r.mode)), 1e-6);
  EXPECT_TRUE(AllClose(r.hessian_chol.t() * r.hessian_chol,
                       WeightedHessian(p.basis, p.weights, alpha, r.mode), tol::kAlgebra));
  const arma::vec lbfgs = lumora::LbfgsPosteriorMode(p.basis, p.targets, start, alpha, p.weights);
  EXPECT_TRUE(AllClose(r.mode, lbfgs, tol::kOptimiser));
}

// The statistics with weights c against the direct formulas, with W = diag(c ∘ b):
//   S_k = b_kᵀWb_k − b_kᵀWΦΣΦᵀWb_k,   Q = Bᵀ(c ∘ (t − σ(Φμ))),
// and against the unweighted statistics of the repeated rows.
TEST(WeightedBernoulliStatistics, MatchDirectFormulasAndRepeatedRows) {
  const WeightedProblem p = MakeWeightedProblem(204, 70, 20);
  const arma::mat& B = p.basis;
  const arma::vec& t = p.targets;
  const arma::vec& c = p.weights;
  Lumora estimator(Likelihood::Bernoulli);
  const arma::uvec relevant = {5, 0};
  const arma::vec alpha = {1.5, 0.4};
  const arma::mat phi = B.cols(relevant);
  const arma::vec start(2, arma::fill::zeros);
  const arma::vec no_products;
  const Lumora::FullStatisticsResult r = estimator.ComputeFullStatistics(
      lumora::WeightedBasisMatrix(B, t, no_products, c, /*rows_scaled=*/false), phi, relevant,
      arma::mat(), start, alpha, arma::datum::nan);

  EXPECT_LT(arma::norm(WeightedGradient(phi, t, c, alpha, r.mu)), 1e-6);
  const arma::vec y = lumora_test::NaiveSigmoid(phi * r.mu);
  const arma::vec w = c % y % (1.0 - y);
  EXPECT_TRUE(AllClose(r.logistic_weights, w, 1e-14));
  const arma::mat sigma = arma::inv_sympd(WeightedHessian(phi, c, alpha, r.mu));
  EXPECT_TRUE(AllClose(r.sigma, sigma, tol::kAlgebra));
  const arma::mat wphi = arma::diagmat(w) * phi;
  const arma::vec S =
      (w.t() * arma::square(B)).t() - arma::sum((B.t() * wphi * sigma) % (B.t() * wphi), 1);
  EXPECT_TRUE(AllClose(r.sparsity_S, S, tol::kAlgebra));
  EXPECT_TRUE(AllClose(r.quality_Q, B.t() * (c % (t - y)), tol::kAlgebra));
  EXPECT_TRUE(Close(r.log_marginal_likelihood, WeightedLaplaceEvidence(phi, t, c, alpha, r.mu),
                    tol::kAlgebra));

  const arma::uvec rows = RepeatedRows(c);
  const arma::mat repeated_basis = B.rows(rows);
  const Lumora::FullStatisticsResult e = estimator.ComputeFullStatistics(
      repeated_basis, repeated_basis.cols(relevant), t(rows), relevant, arma::mat(), arma::vec(),
      start, alpha, arma::datum::nan);
  EXPECT_TRUE(AllClose(r.mu, e.mu, tol::kOptimiser));
  EXPECT_TRUE(AllClose(r.sparsity_S, e.sparsity_S, tol::kOptimiser));
  EXPECT_TRUE(AllClose(r.quality_Q, e.quality_Q, tol::kOptimiser));
  EXPECT_TRUE(Close(r.log_marginal_likelihood, e.log_marginal_likelihood, tol::kOptimiser));
}

void ExpectSameFit(const Lumora& a, const Lumora& b, double rtol) {
  ASSERT_TRUE(arma::all(a.relevant_idx == b.relevant_idx));
  EXPECT_EQ(a.n_iter, b.n_iter);
  EXPECT_TRUE(AllClose(a.mean, b.mean, rtol));
  EXPECT_TRUE(AllClose(a.covariance, b.covariance, rtol));
  EXPECT_TRUE(AllClose(a.alpha, b.alpha, 1e3 * rtol));
  EXPECT_TRUE(AllClose(a.log_marginal_likelihood_trace, b.log_marginal_likelihood_trace, rtol));
}

// Whole fits, with and without the bias column: integer weights take the same
// steps in the same order as the fit on the repeated rows and give the same
// results to rounding (for Gaussian fits the noise estimate counts Σw
// observations), weights 0 and 1 those of the kept rows, and weights of one
// those of no weights, bit for bit.
class WeightedFit : public ::testing::TestWithParam<Likelihood> {};

TEST_P(WeightedFit, EqualsTheFitOfRepeatedOrDroppedRows) {
  const Likelihood likelihood = GetParam();
  for (const bool use_bias : {false, true}) {
    SCOPED_TRACE(use_bias);
    WeightedProblem p = MakeWeightedProblem(205, 80, 12);
    // Columns of assorted norms, as the caller's columns come.
    p.basis.each_row() %= arma::linspace(0.1, 5.0, 12).t();
    if (likelihood == Likelihood::Gaussian) {
      p.targets = 3.0 + 2.0 * p.basis.col(2) - 1.5 * p.basis.col(7) +
                  0.2 * lumora_test::RandomNormal(80, 1, 208);
    }
    const arma::uvec rows = RepeatedRows(p.weights);
    const arma::uvec kept = arma::find(p.weights > 0.0);
    const arma::vec zero_one = arma::conv_to<arma::vec>::from(p.weights > 0.0);
    struct Pair {
      arma::vec weights;
      arma::uvec rows;
      double rtol;
    };
    for (const Pair& c :
         {Pair{p.weights, rows, 1e-9}, Pair{zero_one, kept, 1e-9},
          Pair{arma::vec(80, arma::fill::ones), arma::regspace<arma::uvec>(0, 79), 0.0}}) {
      Lumora weighted(likelihood, 1000, use_bias);
      weighted.Inference(p.basis, p.targets, nullptr, c.weights);
      Lumora plain(likelihood, 1000, use_bias);
      plain.Inference(p.basis.rows(c.rows), p.targets(c.rows));
      ASSERT_GE(weighted.relevant_idx.n_elem, 3u);
      ExpectSameFit(weighted, plain, c.rtol);
      if (likelihood == Likelihood::Gaussian) {
        EXPECT_TRUE(Close(weighted.beta, plain.beta, c.rtol));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Likelihoods, WeightedFit,
                         ::testing::Values(Likelihood::Gaussian, Likelihood::Bernoulli),
                         [](const ::testing::TestParamInfo<Likelihood>& info) {
                           return info.param == Likelihood::Gaussian ? "Gaussian" : "Bernoulli";
                         });

// The spread of the targets that starts the noise and caps its re-estimation,
// from the rows scaled by √w: the weighted variance Σw(t − m)²/(Σw − 1).
TEST(WeightedGaussianData, TargetSpreadIsTheWeightedSpread) {
  const arma::vec t = {1.0, -2.0, 0.5, 4.0, 3.0};
  const arma::vec c = {2.0, 0.0, 1.0, 3.0, 0.5};
  const arma::vec scaled = arma::sqrt(c) % t;
  const arma::mat no_basis(5, 0);
  const arma::vec no_products;
  const lumora::WeightedBasisMatrix data(no_basis, scaled, no_products, c, /*rows_scaled=*/true);
  const double n = arma::accu(c);
  const double mean = arma::dot(c, t) / n;
  const double variance = arma::dot(c, arma::square(t - mean)) / (n - 1.0);
  EXPECT_TRUE(Close(data.SampleCount(), 6.5, 0.0));
  EXPECT_TRUE(Close(data.TargetsVariance(), variance, 1e-14));
  EXPECT_TRUE(Close(data.TargetsStandardDeviation(), std::sqrt(variance), 1e-14));
}

// With observation weights c the columns of a Bernoulli fit have unit norm in
// xᵀdiag(c)y, and the alignment check reads the cosine there: b₀ = (1, 0, 1)
// and b₁ = (1, 0, −1) are one unit column under c = (1, 1, 0) (cosine 1) and
// orthogonal without weights. The step given the column and the weights
// decides as the step given the weighted rows.
TEST(WeightedAlignmentChecks, ReadTheCosineInTheWeightedInnerProduct) {
  const arma::mat basis = {{1.0, 1.0}, {0.0, 0.0}, {1.0, -1.0}};
  const arma::vec targets = {1.0, 0.0, 1.0};
  const arma::vec no_products;
  struct Case {
    arma::vec weights;  // empty: unweighted
    Action expected;
  };
  for (const Case& c : {Case{{1.0, 1.0, 0.0}, Action::AlignmentDeferred}, Case{{}, Action::Add}}) {
    SCOPED_TRACE(c.weights.n_elem);
    Lumora estimator(Likelihood::Bernoulli);
    Lumora::ModelState state;
    state.phi = basis.col(0);
    state.relevant_idx = {0};
    Lumora::ModelState same_state = state;
    std::int32_t deferrals = 0;
    Action action = Action::Add;
    estimator.ProcessAlignmentChecks(state, action, 1, basis.col(1), deferrals, c.weights);
    EXPECT_EQ(action, c.expected);

    Action same_action = Action::Add;
    std::int32_t same_deferrals = 0;
    if (c.weights.is_empty()) {
      estimator.ProcessAlignmentChecks(same_state, same_action, 1,
                                       lumora::BasisMatrix(basis, targets, no_products),
                                       same_deferrals);
    } else {
      estimator.ProcessAlignmentChecks(
          same_state, same_action, 1,
          lumora::WeightedBasisMatrix(basis, targets, no_products, c.weights, false),
          same_deferrals);
    }
    EXPECT_EQ(same_action, action);
    EXPECT_EQ(same_deferrals, deferrals);
    EXPECT_TRUE(arma::all(same_state.deferred_idx == state.deferred_idx));
    EXPECT_TRUE(arma::all(same_state.deferred_partner_idx == state.deferred_partner_idx));
  }
}

TEST(WeightedInference, RefusesUnusableWeights) {
  const WeightedProblem p = MakeWeightedProblem(206, 20, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    arma::vec weights;
    std::string message;
  };
  arma::vec negative(20, arma::fill::ones);
  negative(3) = -1e-300;
  arma::vec not_a_number(20, arma::fill::ones);
  not_a_number(0) = nan;
  arma::vec infinite(20, arma::fill::ones);
  infinite(19) = inf;
  for (const Case& c :
       {Case{arma::vec(19, arma::fill::ones), "Error: weights must have one entry per observation"},
        Case{negative, "Error: weights must be finite and non-negative"},
        Case{not_a_number, "Error: weights must be finite and non-negative"},
        Case{infinite, "Error: weights must be finite and non-negative"},
        Case{arma::vec(20, arma::fill::zeros), "Error: weights must not all be zero"}}) {
    SCOPED_TRACE(c.message);
    Lumora estimator(Likelihood::Bernoulli);
    estimator.Inference(p.basis, p.targets);
    const arma::uvec before = estimator.relevant_idx;
    try {
      estimator.Inference(p.basis, p.targets, nullptr, c.weights);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_TRUE(arma::all(estimator.relevant_idx == before));
  }
  arma::vec light(20, arma::fill::zeros);
  light(4) = 0.5;
  Lumora gaussian(Likelihood::Gaussian);
  try {
    gaussian.Inference(p.basis, p.targets, nullptr, light);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "Error: the weights of a Gaussian fit must sum to at least 1 (they count "
              "observations)");
  }
}

}  // namespace
