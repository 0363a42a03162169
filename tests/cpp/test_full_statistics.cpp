// From-scratch statistics and the initial model, checked against the textbook
// formulas of the sparse Bayesian model: the posterior from the M × M precision,
// the factors of each candidate from their definitions, and the evidence from
// the N × N marginal covariance of the targets.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;
using lumora_test::Close;
namespace tol = lumora_test::tol;

// Sparsity and quality of column b against the model (Φ, α, β):
//   S = β bᵀb − β² bᵀΦΣΦᵀb,   Q = β bᵀt − β² bᵀΦΣΦᵀt.
void DirectFactors(const arma::vec& b, const arma::mat& phi, const arma::vec& alpha, double beta,
                   const arma::vec& t, double& S, double& Q) {
  const arma::mat sigma = arma::inv_sympd(beta * phi.t() * phi + arma::diagmat(alpha));
  const arma::vec u = phi.t() * b;
  S = beta * arma::dot(b, b) - beta * beta * arma::as_scalar(u.t() * sigma * u);
  Q = beta * arma::dot(b, t) - beta * beta * arma::as_scalar(u.t() * sigma * (phi.t() * t));
}

TEST(GaussianFullStatistics, MatchesDirectFormulasOnRandomProblem) {
  // 'fast' takes U⁻¹, Σ and BᵀΦU⁻¹ by other routes than 'exact'.
  for (const lumora::Schedule schedule : {lumora::Schedule::Exact, lumora::Schedule::Fast}) {
    SCOPED_TRACE(schedule == lumora::Schedule::Fast ? "fast" : "exact");
    for (const std::uint64_t seed : {11u, 12u, 13u}) {
      SCOPED_TRACE(seed);
      const lumora_test::Problem p = lumora_test::MakeProblem(seed);
      const arma::mat& B = p.basis;
      const arma::vec& t = p.targets;
      Lumora estimator;
      estimator.schedule = schedule;
      const arma::uvec relevant = {2, 0, 5};  // model order, deliberately unsorted
      const arma::vec alpha = {0.7, 1.3, 40.0};
      const double beta = 50.0;
      const arma::mat phi = B.cols(relevant);
      const Lumora::FullStatisticsResult r = estimator.ComputeFullStatistics(
          B, phi, t, relevant, arma::mat(B.t() * phi), p.basis_targets, arma::vec(), alpha, beta);

      const arma::mat sigma = arma::inv_sympd(beta * phi.t() * phi + arma::diagmat(alpha));
      const arma::vec mu = beta * sigma * phi.t() * t;
      EXPECT_TRUE(AllClose(r.sigma, sigma, tol::kAlgebra));
      EXPECT_TRUE(AllClose(r.mu, mu, tol::kAlgebra));
      EXPECT_TRUE(AllClose(r.gamma, 1.0 - alpha % sigma.diag(), tol::kAlgebra));
      // Gaussian fits scale BᵀΦ by β inside their products and keep no scaled copy.
      EXPECT_TRUE(r.weighted_basis_t_phi.is_empty());
      EXPECT_EQ(r.logistic_weights.n_rows, 0u);

      arma::vec S(B.n_cols), Q(B.n_cols), s(B.n_cols), q(B.n_cols);
      for (arma::uword k = 0; k < B.n_cols; ++k) {
        DirectFactors(B.col(k), phi, alpha, beta, t, S(k), Q(k));
        // s and q score a function against the model without itself.
        const arma::uvec position = arma::find(relevant == k);
        if (position.is_empty()) {
          s(k) = S(k);
          q(k) = Q(k);
        } else {
          arma::mat phi_without = phi;
          arma::vec alpha_without = alpha;
          phi_without.shed_col(position(0));
          alpha_without.shed_row(position(0));
          DirectFactors(B.col(k), phi_without, alpha_without, beta, t, s(k), q(k));
        }
      }
      EXPECT_TRUE(AllClose(r.sparsity_S, S, tol::kAlgebra));
      EXPECT_TRUE(AllClose(r.quality_Q, Q, tol::kAlgebra));
      EXPECT_TRUE(AllClose(r.sparsity_s, s, tol::kAlgebra));
      EXPECT_TRUE(AllClose(r.quality_q, q, tol::kAlgebra));
      EXPECT_TRUE(AllClose(r.theta, arma::square(q) - s, tol::kAlgebra));
      for (const arma::uword k : {1u, 3u, 4u, 6u}) {  // outside the model: copied exactly
        EXPECT_EQ(r.sparsity_s(k), r.sparsity_S(k));
        EXPECT_EQ(r.quality_q(k), r.quality_Q(k));
      }

      // L omits the constant −(N/2) ln 2π of the Gaussian log evidence.
      const double n = static_cast<double>(t.n_elem);
      EXPECT_TRUE(Close(r.log_marginal_likelihood - 0.5 * n * std::log(2.0 * arma::datum::pi),
                        lumora_test::DirectGaussianLogEvidence(phi, t, alpha, beta),
                        tol::kAlgebra));
    }
  }
}

// An estimator keeps its working memory between rebuilds; what a rebuild
// returns depends only on its arguments: models that grow past the memory
// kept and shrink below it give, bit for bit, what a fresh estimator gives.
TEST(GaussianFullStatistics, RebuildsInSequenceEqualFreshOnes) {
  const lumora_test::Problem p = lumora_test::MakeProblem(17, 60, 40);
  const arma::mat& B = p.basis;
  const double beta = 30.0;
  Lumora reused;
  for (const arma::uvec& relevant :
       {arma::uvec{2, 0, 5}, arma::uvec{7, 2, 0, 5, 9, 11, 3, 30, 21, 14, 8, 1, 4, 6, 10, 12, 13},
        arma::uvec{9, 4}, arma::uvec{1, 2, 3, 4, 5, 6}}) {
    SCOPED_TRACE(relevant.n_elem);
    const arma::vec alpha = arma::linspace(0.5, 4.0, relevant.n_elem);
    const arma::mat phi = B.cols(relevant);
    const arma::mat basis_t_phi = B.t() * phi;
    const Lumora::FullStatisticsResult r = reused.ComputeFullStatistics(
        B, phi, p.targets, relevant, basis_t_phi, p.basis_targets, arma::vec(), alpha, beta);
    Lumora fresh;
    const Lumora::FullStatisticsResult f = fresh.ComputeFullStatistics(
        B, phi, p.targets, relevant, basis_t_phi, p.basis_targets, arma::vec(), alpha, beta);
    EXPECT_TRUE(arma::all(r.sparsity_S == f.sparsity_S));
    EXPECT_TRUE(arma::all(r.quality_Q == f.quality_Q));
    EXPECT_TRUE(arma::all(arma::vectorise(r.sigma == f.sigma)));
    EXPECT_EQ(r.log_marginal_likelihood, f.log_marginal_likelihood);
  }
}

TEST(GaussianFullStatistics, WorkedExampleAndZeroColumn) {
  // One unit column φ with φᵀt = 2, α = β = 1: H = 2, Σ = ½, μ = βΣφᵀt = 1,
  // γ = 1 − αΣ = ½. A one-function model scores its function as if outside it:
  // s = β, q = βφᵀt. The all-zero column 1 has S = β (unit norm is assumed),
  // Q = 0 and θ = −β, so it can never be added.
  const arma::mat B = {{0.6, 0.0}, {0.8, 0.0}};
  const arma::vec t = {1.2, 1.6};
  Lumora estimator;
  const arma::uvec relevant = {0};
  const arma::vec alpha = {1.0};
  const arma::mat phi = B.cols(relevant);
  const Lumora::FullStatisticsResult r = estimator.ComputeFullStatistics(
      B, phi, t, relevant, arma::mat(B.t() * phi), arma::vec(B.t() * t), arma::vec(), alpha, 1.0);
  EXPECT_DOUBLE_EQ(r.sigma(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(r.mu(0), 1.0);
  EXPECT_DOUBLE_EQ(r.gamma(0), 0.5);
  EXPECT_DOUBLE_EQ(r.sparsity_s(0), 1.0);
  EXPECT_DOUBLE_EQ(r.quality_q(0), 2.0);
  EXPECT_DOUBLE_EQ(r.sparsity_S(1), 1.0);
  EXPECT_DOUBLE_EQ(r.quality_Q(1), 0.0);
  EXPECT_DOUBLE_EQ(r.theta(1), -1.0);
}

TEST(GaussianFullStatistics, NonPositiveDefinitePrecisionFailsInCholesky) {
  const lumora_test::Problem p = lumora_test::MakeProblem(5);
  Lumora estimator;
  const arma::uvec relevant = {0, 1};
  const arma::mat phi = p.basis.cols(relevant);
  try {
    estimator.ComputeFullStatistics(p.basis, phi, p.targets, relevant, arma::mat(p.basis.t() * phi),
                                    p.basis_targets, arma::vec(), arma::vec({-100.0, 1.0}), 1.0);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    EXPECT_STREQ(e.what(), "chol(): decomposition failed");
  }
}

TEST(Initialize, StartsFromBestAlignedColumnAtItsStationaryAlpha) {
  const lumora_test::Problem p = lumora_test::MakeProblem(21);
  Lumora estimator;
  double log_marginal = 0.0;
  arma::vec gamma;
  const Lumora::ModelState s =
      estimator.Initialize(p.basis, p.basis_targets, p.targets, log_marginal, gamma);

  const double beta = 100.0 / arma::var(p.targets);
  EXPECT_TRUE(Close(s.beta, beta, 1e-12));
  ASSERT_EQ(s.relevant_idx.n_elem, 1u);
  const arma::uword j = s.relevant_idx(0);
  EXPECT_EQ(j, arma::abs(p.basis_targets).index_max());
  EXPECT_EQ(s.sigma.n_rows, 1u);
  EXPECT_EQ(s.sigma.n_cols, 1u);
  EXPECT_TRUE(arma::approx_equal(s.phi, p.basis.col(j), "absdiff", 0.0));
  EXPECT_EQ(s.deferred_idx.n_rows, 0u);
  EXPECT_EQ(s.deferred_partner_idx.n_rows, 0u);

  // The starting α maximises the evidence over that one precision.
  const arma::mat phi = p.basis.col(j);
  const auto evidence = [&](double a) {
    return lumora_test::DirectGaussianLogEvidence(phi, p.targets, arma::vec({a}), beta);
  };
  const double a0 = s.alpha(0);
  EXPECT_GT(evidence(a0), evidence(a0 * 1.01));
  EXPECT_GT(evidence(a0), evidence(a0 / 1.01));
  const double n = static_cast<double>(p.targets.n_elem);
  EXPECT_TRUE(
      Close(log_marginal - 0.5 * n * std::log(2.0 * arma::datum::pi), evidence(a0), tol::kAlgebra));
  EXPECT_TRUE(Close(gamma(0), 1.0 - a0 * s.sigma(0, 0), tol::kAlgebra));
}

// The starting noise precision and starting function for different options.
struct StartCase {
  std::string name;
  arma::mat basis;  // unit columns (a bias column, if any, last)
  arma::vec targets;
  bool use_bias;
  std::optional<double> noise_std;
  double expected_beta;
  arma::uword expected_start;
};

class InitializeStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(InitializeStart, NoisePrecisionAndStartingFunction) {
  const StartCase& c = GetParam();
  Lumora estimator(Likelihood::Gaussian, 1000, c.use_bias, false, false, true, false, c.noise_std);
  double log_marginal = 0.0;
  arma::vec gamma;
  const arma::vec basis_targets = c.basis.t() * c.targets;
  const Lumora::ModelState s =
      estimator.Initialize(c.basis, basis_targets, c.targets, log_marginal, gamma);
  EXPECT_TRUE(Close(s.beta, c.expected_beta, 1e-12 * c.expected_beta)) << s.beta;
  ASSERT_EQ(s.relevant_idx.n_elem, 1u);
  EXPECT_EQ(s.relevant_idx(0), c.expected_start);
  if (c.use_bias) {
    EXPECT_EQ(s.alpha(0), std::numeric_limits<double>::epsilon());
  } else {
    // α = S²/(Q² − S) with S = β, Q = βφᵀt for the unit starting column.
    const double S = s.beta;
    const double Q = s.beta * basis_targets(c.expected_start);
    EXPECT_TRUE(Close(s.alpha(0), S * S / (Q * Q - S), 1e-12 * s.alpha(0)));
  }
}

std::vector<StartCase> StartCases() {
  const arma::mat e = {{1.0, 0.0, -1.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  std::vector<StartCase> cases;
  // Sample standard deviation 2 (divisor N − 1) gives β = 1/(0.1·2)² = 25.
  const arma::vec spread = {3.0, 1.0, -1.0, 1.0};
  cases.push_back(
      {"EstimatedNoise", e, spread * (2.0 / arma::stddev(spread)), false, std::nullopt, 25.0, 0});
  // Columns 0 and 2 tie on |bᵀt|; the lower index starts the model.
  cases.push_back({"GivenNoiseStdAndTie", e, arma::vec({4.0, 1.0, 0.0, 0.0}), false, 0.5, 4.0, 0});
  cases.push_back({"ConstantTargetsFloorNoise", e, arma::vec({5.0, 5.0, 5.0, 5.0}), false,
                   std::nullopt, 1e14, 0});
  cases.push_back({"SingleObservation", arma::mat({{1.0, -1.0}}), arma::vec({3.0}), false,
                   std::nullopt, 1e14, 0});
  arma::mat with_bias = arma::join_rows(e.cols(0, 1), arma::vec(4, arma::fill::value(0.5)));
  cases.push_back(
      {"BiasColumnStarts", with_bias, arma::vec({-7.0, 1.0, 0.0, 0.0}), true, 1.0, 1.0, 2});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, InitializeStart, ::testing::ValuesIn(StartCases()),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                           return info.param.name;
                         });

}  // namespace
