// The fast schedule of Bernoulli fits: a re-estimation at frozen logistic
// weights against the Gaussian model it stands for, computed from scratch, and
// the end point and trace of a fast fit against a fresh rebuild.
#include <string>
#include <vector>

#include "core/fast_schedule.hpp"
#include "test_support.hpp"

namespace {

using lumora::Action;
using lumora::ActionCodes;
using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;
using lumora_test::Close;
namespace tol = lumora_test::tol;

// Logistic labels on unit columns; columns 0 to 3 carry signal.
struct LabelProblem {
  arma::mat basis;
  arma::vec targets;
};

LabelProblem MakeLabelProblem(std::uint64_t seed, arma::uword n, arma::uword k) {
  LabelProblem p;
  p.basis = lumora_test::UnitColumns(lumora_test::RandomNormal(n, k, seed));
  const double root_n = std::sqrt(static_cast<double>(n));
  const arma::vec eta = root_n * (1.5 * p.basis.col(0) - 1.0 * p.basis.col(1) +
                                  0.7 * p.basis.col(2) + 0.4 * p.basis.col(3));
  const arma::vec noise = lumora_test::RandomNormal(n, 1, seed + 1);
  p.targets = arma::conv_to<arma::vec>::from(eta + noise > 0.0);
  return p;
}

// The Gaussian model of the frozen weights w, from scratch: noise covariance
// W⁻¹, working responses t̂, and for every candidate k its factors against the
// model without k (Σ₋ₖ over the relevant set less k).
struct FrozenModel {
  arma::mat sigma;
  arma::vec mu;
  arma::vec S;
  arma::vec Q;
  arma::vec s;
  arma::vec q;
  double log_evidence = 0.0;
};

FrozenModel DirectFrozenModel(const arma::mat& basis, const arma::vec& w, const arma::vec& t_hat,
                              const arma::uvec& relevant, const arma::vec& alpha) {
  FrozenModel m;
  const arma::mat phi = basis.cols(relevant);
  const arma::mat W = arma::diagmat(w);
  m.sigma = arma::inv_sympd(phi.t() * W * phi + arma::diagmat(alpha));
  m.mu = m.sigma * phi.t() * W * t_hat;
  const arma::mat full = W - W * phi * m.sigma * phi.t() * W;
  m.S = arma::diagvec(basis.t() * full * basis);
  m.Q = basis.t() * full * t_hat;
  m.s = m.S;
  m.q = m.Q;
  for (arma::uword position = 0; position < relevant.n_elem; ++position) {
    arma::uvec others = relevant;
    arma::vec others_alpha = alpha;
    others.shed_row(position);
    others_alpha.shed_row(position);
    const arma::mat phi_others = basis.cols(others);
    const arma::mat inner =
        arma::inv_sympd(phi_others.t() * W * phi_others + arma::diagmat(others_alpha));
    const arma::mat reduced = W - W * phi_others * inner * phi_others.t() * W;
    const arma::vec b = basis.col(relevant(position));
    m.s(relevant(position)) = arma::as_scalar(b.t() * reduced * b);
    m.q(relevant(position)) = arma::as_scalar(b.t() * reduced * t_hat);
  }
  // log N(t̂ | 0, W⁻¹ + ΦA⁻¹Φᵀ) without −(N/2) ln 2π.
  const arma::mat C = arma::diagmat(1.0 / w) + phi * arma::diagmat(1.0 / alpha) * phi.t();
  double log_det = 0.0;
  double sign = 0.0;
  arma::log_det(log_det, sign, C);
  m.log_evidence = -0.5 * (log_det + arma::as_scalar(t_hat.t() * arma::solve(C, t_hat)));
  return m;
}

struct FrozenCase {
  std::string name;
  std::vector<arma::uword> positions;
  std::vector<double> factors;  // α_j → factor·α_j
};

class FrozenReestimation : public ::testing::TestWithParam<FrozenCase> {};

// Each re-estimation at frozen weights leaves the posterior and the factors of
// the Gaussian model with noise precision diag(w) and targets t̂ = Φμ + W⁻¹(t − y)
// at the last rebuild, and the scorer's gain is that model's change of L.
TEST_P(FrozenReestimation, EqualsGaussianModelOfTheFrozenWeights) {
  const FrozenCase& c = GetParam();
  const LabelProblem p = MakeLabelProblem(41, 80, 9);
  Lumora estimator(Likelihood::Bernoulli);
  const arma::uvec relevant = {2, 0, 5, 1};
  arma::vec alpha = {3.0, 0.5, 40.0, 1.5};
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, p.basis, p.targets, relevant, alpha, 0.0);
  Lumora::ModelState& state = built.state;
  const arma::vec w = state.logistic_weights;
  const arma::vec eta = state.phi * state.mu;
  const arma::vec t_hat = eta + (p.targets - lumora_test::NaiveSigmoid(eta)) / w;
  // The rebuilt state is itself the frozen model at its own mode.
  const FrozenModel at_mode = DirectFrozenModel(p.basis, w, t_hat, relevant, alpha);
  ASSERT_TRUE(AllClose(state.mu, at_mode.mu, tol::kOptimiser));

  double log_evidence = at_mode.log_evidence;
  for (std::size_t step = 0; step < c.positions.size(); ++step) {
    const arma::uword j = c.positions[step];
    const double new_alpha = c.factors[step] * alpha(j);
    // The scorer's gain for α_j → α̃ is ½[Q²δ/(Sδ + 1) − ln(Sδ + 1)], δ = 1/α̃ − 1/α.
    const double delta = 1.0 / new_alpha - 1.0 / alpha(j);
    const double big_s = state.sparsity_S(relevant(j));
    const double big_q = state.quality_Q(relevant(j));
    const double gain =
        0.5 * (big_q * big_q * delta / (big_s * delta + 1.0) - std::log(big_s * delta + 1.0));

    lumora::ReestimateAtFrozenWeights(estimator, state, j, new_alpha);
    alpha(j) = new_alpha;
    const FrozenModel expected = DirectFrozenModel(p.basis, w, t_hat, relevant, alpha);
    EXPECT_TRUE(AllClose(state.alpha, alpha, 0.0));
    EXPECT_TRUE(AllClose(state.sigma, expected.sigma, tol::kAlgebra));
    EXPECT_TRUE(AllClose(state.mu, expected.mu, tol::kOptimiser));
    EXPECT_TRUE(AllClose(state.sparsity_S, expected.S, tol::kAlgebra));
    EXPECT_TRUE(AllClose(state.quality_Q, expected.Q, tol::kOptimiser));
    EXPECT_TRUE(AllClose(state.sparsity_s, expected.s, tol::kDerivedFactors));
    EXPECT_TRUE(AllClose(state.quality_q, expected.q, tol::kOptimiser));
    EXPECT_TRUE(AllClose(state.theta, arma::square(expected.q) - expected.s, tol::kOptimiser));
    EXPECT_TRUE(Close(expected.log_evidence - log_evidence, gain, tol::kOptimiser));
    log_evidence = expected.log_evidence;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrozenReestimation,
                         ::testing::Values(FrozenCase{"Raise", {0}, {4.0}},
                                           FrozenCase{"Lower", {2}, {0.05}},
                                           FrozenCase{"RunOfThree", {1, 3, 1}, {0.3, 8.0, 2.0}}),
                         [](const ::testing::TestParamInfo<FrozenCase>& info) {
                           return info.param.name;
                         });

// A fast fit ends where a fresh rebuild of its final model finds no action
// that the termination rule lets through, every step of it raised L, and its
// last L is that of the final model from scratch.
TEST(FastBernoulliFit, EndsAtLocalOptimumWithRisingEvidence) {
  for (const std::uint64_t seed : {51, 52, 53}) {
    SCOPED_TRACE(seed);
    const LabelProblem p = MakeLabelProblem(seed, 300, 60);
    Lumora estimator(Likelihood::Bernoulli, 500);
    estimator.schedule = lumora::Schedule::Fast;
    estimator.Inference(p.basis, p.targets);
    ASSERT_EQ(estimator.status, 0);
    // Runs of several re-estimations per rebuild took place.
    ASSERT_GT(estimator.n_reestimated + estimator.n_added + estimator.n_deleted,
              estimator.mode_searches);
    const arma::vec& trace = estimator.log_marginal_likelihood_trace;
    ASSERT_GT(trace.n_elem, 1U);
    EXPECT_TRUE(arma::all(arma::diff(trace) >= 0.0));

    // The columns have unit norm, so the results are the working model.
    lumora_test::BuiltState built =
        lumora_test::BuildState(estimator, p.basis, p.targets, estimator.relevant_idx,
                                estimator.alpha, 0.0, estimator.mean);
    EXPECT_TRUE(Close(trace(trace.n_elem - 1), built.log_marginal_likelihood, tol::kOptimiser));
    EXPECT_TRUE(
        Close(built.log_marginal_likelihood,
              lumora_test::DirectLaplaceEvidence(p.basis.cols(estimator.relevant_idx), p.targets,
                                                 estimator.alpha, built.state.mu),
              tol::kOptimiser));
    // Every step the scorer offers from there, taken on a rebuild, lowers L;
    // each is set aside in turn until the scorer has nothing left.
    const arma::vec basis_targets = p.basis.t() * p.targets;
    std::vector<arma::uword> tried;
    for (;;) {
      arma::vec gains(p.basis.n_cols);
      ActionCodes actions(p.basis.n_cols);
      estimator.ScoreCandidates(built.state, gains, actions);
      for (const arma::uword k : tried) {
        gains(k) = -arma::datum::inf;
        actions(k) = static_cast<arma::sword>(Action::NoAction);
      }
      const Lumora::ActionChoice choice = estimator.ChooseAction(built.state, gains, actions);
      if (choice.action == Action::Terminate) {
        break;
      }
      ASSERT_LT(tried.size(), 20U);
      Lumora::ModelState state = built.state;
      double log_marginal = built.log_marginal_likelihood;
      arma::vec gamma;
      double delta = 0.0;
      std::int32_t count = 0;
      estimator.PerformAction(state, choice.action, choice.position, choice.index, choice.new_alpha,
                              p.basis, arma::vec(p.basis.col(choice.index)), count, count, count);
      estimator.UpdateAfterAction(state, choice.action, p.basis, p.targets, basis_targets,
                                  log_marginal, gamma, delta, count);
      EXPECT_LT(delta, 0.0);
      tried.push_back(choice.index);
    }
  }
}

// A Bernoulli rebuild of the fast schedule reads the basis in whole columns,
// the exact loop's in blocks of rows: the same products summed in another
// order. A rebuild below the floor stops after L and γ, which equal the full
// rebuild's; one at or above it is the full rebuild, bit for bit.
TEST(FastBernoulliRebuild, AgreesWithTheExactRebuildAndStopsBelowTheFloor) {
  const LabelProblem p = MakeLabelProblem(61, 700, 650);
  const arma::uvec relevant = {2, 0, 5, 1, 640};
  const arma::vec alpha = {3.0, 0.5, 40.0, 1.5, 9.0};
  const arma::mat phi = p.basis.cols(relevant);
  const arma::vec start(relevant.n_elem, arma::fill::zeros);
  const arma::vec basis_targets = p.basis.t() * p.targets;
  auto rebuild = [&](lumora::Schedule schedule, double floor) {
    Lumora estimator(Likelihood::Bernoulli);
    estimator.schedule = schedule;
    estimator.rebuild_floor = floor;
    return estimator.ComputeFullStatistics(p.basis, phi, p.targets, relevant, arma::mat(),
                                           basis_targets, start, alpha, 0.0);
  };
  const Lumora::FullStatisticsResult exact = rebuild(lumora::Schedule::Exact, -arma::datum::inf);
  const Lumora::FullStatisticsResult fast = rebuild(lumora::Schedule::Fast, -arma::datum::inf);
  ASSERT_FALSE(exact.below_floor);
  ASSERT_FALSE(fast.below_floor);
  EXPECT_TRUE(AllClose(fast.mu, exact.mu, 0.0));
  EXPECT_TRUE(AllClose(fast.weighted_basis_t_phi, exact.weighted_basis_t_phi, 1e-12));
  EXPECT_TRUE(AllClose(fast.sparsity_S, exact.sparsity_S, 1e-12));
  EXPECT_TRUE(AllClose(fast.quality_Q, exact.quality_Q, 1e-12));
  EXPECT_TRUE(AllClose(fast.sigma, exact.sigma, 1e-12));
  EXPECT_TRUE(Close(fast.log_marginal_likelihood, exact.log_marginal_likelihood, 1e-12));
  // The column squares against Σₙ wₙB²ₙₖ directly.
  const arma::vec squares = arma::square(p.basis).t() * fast.logistic_weights;
  const arma::vec direct_S =
      squares - arma::sum(arma::square(fast.weighted_basis_t_phi * arma::chol(fast.sigma).t()), 1);
  EXPECT_TRUE(AllClose(fast.sparsity_S, direct_S, tol::kAlgebra));

  const double l = fast.log_marginal_likelihood;
  const Lumora::FullStatisticsResult below =
      rebuild(lumora::Schedule::Fast, l + 1e-6 * std::abs(l));
  EXPECT_TRUE(below.below_floor);
  EXPECT_TRUE(Close(below.log_marginal_likelihood, l, 1e-12));
  EXPECT_TRUE(AllClose(below.gamma, fast.gamma, 1e-12));
  EXPECT_TRUE(below.sparsity_S.is_empty());
  const Lumora::FullStatisticsResult above =
      rebuild(lumora::Schedule::Fast, l - 1e-6 * std::abs(l));
  EXPECT_FALSE(above.below_floor);
  EXPECT_TRUE(AllClose(above.sparsity_S, fast.sparsity_S, 0.0));
  EXPECT_EQ(above.log_marginal_likelihood, l);
}

}  // namespace
