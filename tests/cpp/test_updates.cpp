// The incremental step of the fit against from-scratch refits: each action's
// closed-form update (Sherman-Morrison for a changed or infinite α, a bordered
// inverse for an added function) must leave the same posterior and factors as a
// fresh factorisation of the new model, and the gain predicted by the candidate
// scores must be the actual change of the log marginal likelihood.
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using lumora::Action;
using lumora::ActionCodes;
using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;
using lumora_test::Close;
namespace tol = lumora_test::tol;

constexpr double kBeta = 100.0;

void ExpectSameModel(const Lumora::ModelState& actual, const arma::vec& actual_gamma,
                     double actual_log_marginal, const lumora_test::BuiltState& expected) {
  const Lumora::ModelState& e = expected.state;
  ASSERT_TRUE(arma::all(actual.relevant_idx == e.relevant_idx));
  EXPECT_TRUE(AllClose(actual.alpha, e.alpha, tol::kAlgebra));
  EXPECT_TRUE(AllClose(actual.phi, e.phi, 0.0));
  EXPECT_TRUE(AllClose(actual.sigma, e.sigma, tol::kAlgebra));
  EXPECT_TRUE(AllClose(actual.mu, e.mu, tol::kAlgebra));
  EXPECT_TRUE(AllClose(actual.sparsity_S, e.sparsity_S, tol::kAlgebra));
  EXPECT_TRUE(AllClose(actual.quality_Q, e.quality_Q, tol::kAlgebra));
  EXPECT_TRUE(AllClose(actual.sparsity_s, e.sparsity_s, tol::kDerivedFactors));
  EXPECT_TRUE(AllClose(actual.quality_q, e.quality_q, tol::kDerivedFactors));
  EXPECT_TRUE(AllClose(actual.theta, e.theta, tol::kDerivedFactors));
  EXPECT_TRUE(AllClose(actual.basis_t_phi, e.basis_t_phi, tol::kAlgebra));
  EXPECT_TRUE(AllClose(actual.weighted_basis_t_phi, e.weighted_basis_t_phi, tol::kAlgebra));
  EXPECT_TRUE(AllClose(actual_gamma, expected.gamma, tol::kAlgebra));
  EXPECT_TRUE(Close(actual_log_marginal, expected.log_marginal_likelihood, tol::kAlgebra));
}

struct ActionCase {
  std::string name;
  arma::uword candidate;
  Action expected_action;
};

class GaussianAction : public ::testing::TestWithParam<ActionCase> {};

// Model {b₁, b₃, b₀} with α = (0.5, 2, 1000): b₀ is heavily over-regularised
// (re-estimate), b₃ explains nothing (delete), b₂ carries signal outside the
// model (add).
TEST_P(GaussianAction, IncrementalUpdateEqualsRefitAndPredictedGainIsExact) {
  const ActionCase& c = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(31);
  const arma::mat& B = p.basis;
  Lumora estimator;
  const arma::uvec relevant = {1, 3, 0};
  const arma::vec alpha = {0.5, 2.0, 1e3};
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, B, p.targets, relevant, alpha, kBeta);
  Lumora::ModelState& state = built.state;
  const arma::uword i = c.candidate;

  arma::vec gains(B.n_cols, arma::fill::zeros);
  ActionCodes actions(B.n_cols, arma::fill::zeros);
  estimator.EvaluateReestimates(state, gains, actions);
  estimator.EvaluateDeletions(state, gains, actions);
  estimator.EvaluateAdditions(state, gains, actions);
  ASSERT_EQ(actions(i), static_cast<arma::sword>(c.expected_action));

  // The driver's choice of precision: the maximiser s²/θ of L in α_i.
  const double new_alpha = state.sparsity_s(i) * state.sparsity_s(i) / state.theta(i);
  const arma::uvec found = arma::find(relevant == i);
  const arma::uword position = found.is_empty() ? 0 : found(0);
  arma::uvec new_relevant = relevant;
  arma::vec new_alphas = alpha;
  switch (c.expected_action) {
    case Action::Reestimate:
      new_alphas(position) = new_alpha;
      break;
    case Action::Delete:
      new_relevant.shed_row(position);
      new_alphas.shed_row(position);
      break;
    default:
      new_relevant = arma::join_cols(relevant, arma::uvec({i}));
      new_alphas = arma::join_cols(alpha, arma::vec({new_alpha}));
      break;
  }

  std::int32_t added = 0, deleted = 0, reestimated = 0, updates = 0;
  const lumora_test::Rows rows(B, p.targets);
  estimator.PerformAction(state, c.expected_action, position, i, new_alpha, rows, added, deleted,
                          reestimated);
  EXPECT_EQ(added, c.expected_action == Action::Add ? 1 : 0);
  EXPECT_EQ(deleted, c.expected_action == Action::Delete ? 1 : 0);
  EXPECT_EQ(reestimated, c.expected_action == Action::Reestimate ? 1 : 0);

  double log_marginal = built.log_marginal_likelihood;
  double delta = gains(i);
  arma::vec gamma = built.gamma;
  estimator.UpdateAfterAction(state, c.expected_action, rows, log_marginal, gamma, delta, updates);
  EXPECT_EQ(updates, 1);

  const lumora_test::BuiltState refit =
      lumora_test::BuildState(estimator, B, p.targets, new_relevant, new_alphas, kBeta);
  EXPECT_GT(gains(i), 0.0);
  EXPECT_TRUE(Close(gains(i), refit.log_marginal_likelihood - built.log_marginal_likelihood,
                    tol::kAlgebra));
  ExpectSameModel(state, gamma, log_marginal, refit);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GaussianAction,
    ::testing::Values(ActionCase{"ReestimateLastPosition", 0, Action::Reestimate},
                      ActionCase{"ReestimateFirstPosition", 1, Action::Reestimate},
                      ActionCase{"DeleteMiddlePosition", 3, Action::Delete},
                      ActionCase{"Add", 2, Action::Add}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

// Deleting the function at any position, the first and the last included:
// the shrunk Σ is Σ − Σ_jΣ_jᵀ/Σ_jj without row and column j, entry for entry
// as that formula rounds (the exact schedule's results rest on it), and the
// whole model equals a fresh factorisation of the smaller set.
class GaussianDeletion : public ::testing::TestWithParam<arma::uword> {};

TEST_P(GaussianDeletion, ShrunkPosteriorIsTheFormulaAndEqualsRefit) {
  const arma::uword position = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(37);
  Lumora estimator;
  const arma::uvec relevant = {5, 1, 3, 0, 6};
  const arma::vec alpha = {0.7, 0.5, 2.0, 3.0, 1.5};
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, p.basis, p.targets, relevant, alpha, kBeta);
  Lumora::ModelState& state = built.state;
  const arma::vec sigma_j = state.sigma.col(position);
  arma::mat formula = state.sigma - (sigma_j / state.sigma(position, position)) * sigma_j.t();
  formula.shed_row(position);
  formula.shed_col(position);

  estimator.DeleteBasisFunction(state, position);
  ASSERT_EQ(state.sigma.n_rows, formula.n_rows);
  ASSERT_EQ(state.sigma.n_cols, formula.n_cols);
  EXPECT_TRUE(arma::all(arma::vectorise(state.sigma == formula)));

  arma::uvec new_relevant = relevant;
  arma::vec new_alphas = alpha;
  new_relevant.shed_row(position);
  new_alphas.shed_row(position);
  const lumora_test::BuiltState refit =
      lumora_test::BuildState(estimator, p.basis, p.targets, new_relevant, new_alphas, kBeta);
  ASSERT_TRUE(arma::all(state.relevant_idx == new_relevant));
  EXPECT_TRUE(AllClose(state.sigma, refit.state.sigma, tol::kAlgebra));
  EXPECT_TRUE(AllClose(state.mu, refit.state.mu, tol::kAlgebra));
  EXPECT_TRUE(AllClose(state.phi, refit.state.phi, 0.0));
  EXPECT_TRUE(AllClose(state.basis_t_phi, refit.state.basis_t_phi, tol::kAlgebra));
  EXPECT_TRUE(AllClose(state.sparsity_S, refit.state.sparsity_S, tol::kAlgebra));
  EXPECT_TRUE(AllClose(state.quality_Q, refit.state.quality_Q, tol::kAlgebra));
}

INSTANTIATE_TEST_SUITE_P(EveryPosition, GaussianDeletion, ::testing::Range<arma::uword>(0, 5));

// One step as the driver takes it: the best-scoring action, its update, the
// post-action update and the noise update (a no-op when β is fixed). False,
// with nothing changed, when no action gains.
bool TakeBestAction(Lumora& estimator, Lumora::ModelState& state, const arma::mat& B,
                    const arma::vec& t, std::int32_t step, double& log_marginal, arma::vec& gamma,
                    std::int32_t& added) {
  arma::vec gains(B.n_cols, arma::fill::zeros);
  ActionCodes actions(B.n_cols, arma::fill::zeros);
  estimator.EvaluateReestimates(state, gains, actions);
  estimator.EvaluateDeletions(state, gains, actions);
  estimator.EvaluateAdditions(state, gains, actions);
  const arma::uword i = gains.index_max();
  if (!(gains(i) > 1e-10)) {
    return false;
  }
  auto action = static_cast<Action>(actions(i));
  const double new_alpha = state.sparsity_s(i) * state.sparsity_s(i) / state.theta(i);
  const arma::uvec found = arma::find(state.relevant_idx == i);
  const arma::uword position = found.is_empty() ? 0 : found(0);
  double delta = gains(i);
  std::int32_t deleted = 0, reestimated = 0, updates = 0;
  const lumora_test::Rows rows(B, t);
  estimator.PerformAction(state, action, position, i, new_alpha, rows, added, deleted, reestimated);
  estimator.UpdateAfterAction(state, action, rows, log_marginal, gamma, delta, updates);
  estimator.MaybeUpdateBeta(state, rows, log_marginal, gamma, updates, step, action);
  return true;
}

// The driver's own choices, taken greedily from the initial model with β fixed:
// after every step the incrementally carried state equals a refit.
TEST(GaussianActionSequence, StaysEqualToRefitOverSeveralSteps) {
  const lumora_test::Problem p = lumora_test::MakeProblem(41, 40, 9);
  const arma::mat& B = p.basis;
  // Fixed noise 0.1, so β = kBeta throughout.
  Lumora estimator(Likelihood::Gaussian, 1000, false, false, false, false, true, 0.1);
  double log_marginal = 0.0;
  arma::vec gamma;
  Lumora::ModelState state =
      estimator.Initialize(B, p.basis_targets, p.targets, log_marginal, gamma);
  std::int32_t added = 0;
  for (std::int32_t step = 0; step < 8; ++step) {
    SCOPED_TRACE(step);
    const double before = log_marginal;
    if (!TakeBestAction(estimator, state, B, p.targets, step, log_marginal, gamma, added)) {
      break;
    }
    const lumora_test::BuiltState refit =
        lumora_test::BuildState(estimator, B, p.targets, state.relevant_idx, state.alpha, kBeta);
    ExpectSameModel(state, gamma, log_marginal, refit);
    EXPECT_GT(log_marginal, before);
  }
  EXPECT_GE(added, 2);
}

// Twenty signal columns, so that Φ and BᵀΦ outgrow their first stores, with the
// noise re-estimated as in a fit: after every action and every rebuild the
// carried state (grown in place, gathered ΦᵀΦ, triangular products) equals a
// model built from scratch, and Φ and BᵀΦ hold exactly the relevant columns.
TEST(GaussianActionSequence, GrowingModelWithNoiseUpdatesStaysEqualToRefit) {
  const arma::mat B = lumora_test::UnitColumns(lumora_test::RandomNormal(80, 60, 71));
  const arma::vec weights = arma::linspace(3.0, 0.5, 20);
  const arma::vec t = B.cols(0, 19) * weights + 0.2 * lumora_test::RandomNormal(80, 1, 72);
  Lumora estimator;
  double log_marginal = 0.0;
  arma::vec gamma;
  Lumora::ModelState state = estimator.Initialize(B, B.t() * t, t, log_marginal, gamma);
  std::int32_t added = 0;
  for (std::int32_t step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    if (!TakeBestAction(estimator, state, B, t, step, log_marginal, gamma, added)) {
      break;
    }
    ASSERT_TRUE(AllClose(state.phi, B.cols(state.relevant_idx), 0.0));
    EXPECT_TRUE(AllClose(state.basis_t_phi, B.t() * state.phi, tol::kAlgebra));
    const lumora_test::BuiltState refit =
        lumora_test::BuildState(estimator, B, t, state.relevant_idx, state.alpha, state.beta);
    ExpectSameModel(state, gamma, log_marginal, refit);
  }
  EXPECT_GE(added, 17);
}

// Φ grows in place as a view of its store. A copy of the state (a snapshot)
// must own its data, and restoring it, by move or by copy, after the store has
// grown or shrunk must leave Φ correct and still growable; rows = 3 gives views
// just above Armadillo's in-object size.
TEST(GrowingColumns, SnapshotsAndRestoresOfTheStateStayCorrect) {
  for (const arma::uword rows : {3u, 50u}) {
    SCOPED_TRACE(rows);
    const arma::mat source = lumora_test::RandomNormal(rows, 40, 81);
    for (const bool by_move : {true, false}) {
      Lumora::ModelState state;
      state.phi = source.cols(0, 0);
      for (arma::uword c = 1; c < 6; ++c) {
        lumora::AppendColumn(state.phi_store, state.phi, source.col(c));
      }
      Lumora::ModelState snapshot = state;
      ASSERT_NE(snapshot.phi.memptr(), state.phi.memptr());
      for (arma::uword c = 6; c < 30; ++c) {
        lumora::AppendColumn(state.phi_store, state.phi, source.col(c));
      }
      lumora::RemoveColumn(state.phi_store, state.phi, 2);
      if (by_move) {
        state = std::move(snapshot);
      } else {
        state = snapshot;
        snapshot = Lumora::ModelState();
      }
      EXPECT_TRUE(AllClose(state.phi, source.cols(0, 5), 0.0));
      lumora::RemoveColumn(state.phi_store, state.phi, 0);
      lumora::AppendColumn(state.phi_store, state.phi, source.col(39));
      EXPECT_TRUE(AllClose(state.phi, arma::join_rows(source.cols(1, 5), source.col(39)), 0.0));
      for (arma::uword c = 6; c < 20; ++c) {
        lumora::AppendColumn(state.phi_store, state.phi, source.col(c));
      }
      EXPECT_TRUE(AllClose(state.phi.tail_cols(14), source.cols(6, 19), 0.0));
    }
  }
}

TEST(UpdateAfterAction, NonModelActionsChangeNothingAndDecreaseIsReported) {
  const lumora_test::Problem p = lumora_test::MakeProblem(51);
  Lumora estimator;
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, p.basis, p.targets, {0, 1}, {1.0, 1.0}, kBeta);
  const arma::mat basis_targets(p.basis_targets);
  for (const Action action :
       {Action::NoAction, Action::Terminate, Action::NoiseUpdate, Action::AlignmentDeferred}) {
    Lumora::ModelState state = built.state;
    state.sparsity_s.fill(-1.0);  // would be overwritten by a real update
    double log_marginal = 3.0, delta = 0.25;
    arma::vec gamma = {9.0};
    std::int32_t updates = 4;
    const std::string printed = lumora_test::CapturedStdout([&] {
      estimator.UpdateAfterAction(state, action, p.basis, p.targets, basis_targets, log_marginal,
                                  gamma, delta, updates);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(log_marginal, 3.0);
    EXPECT_EQ(delta, 0.25);
    EXPECT_EQ(updates, 4);
    EXPECT_TRUE(arma::all(state.sparsity_s == -1.0));
    EXPECT_EQ(gamma.n_elem, 1u);
  }

  // An accepted action with a negative predicted gain is reported whatever
  // `verbose` says, and L still moves by that gain.
  Lumora::ModelState state = built.state;
  double log_marginal = 3.0, delta = -0.5;
  arma::vec gamma;
  std::int32_t updates = 0;
  const std::string printed = lumora_test::CapturedStdout([&] {
    estimator.UpdateAfterAction(state, Action::Reestimate, p.basis, p.targets, basis_targets,
                                log_marginal, gamma, delta, updates);
  });
  EXPECT_EQ(printed, "WARNING: decrease in log likelihood! (-0.500000)\n");
  EXPECT_EQ(log_marginal, 2.5);
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(AllClose(gamma, built.gamma, tol::kAlgebra));
}

// --- Candidate evaluation: eligibility at the θ threshold -------------------

constexpr arma::sword kSentinelCode = 99;
constexpr double kSentinelGain = 7.25;

struct EligibilityCase {
  std::string name;
  arma::uvec relevant;
  arma::vec theta;  // K = 5
  arma::uvec deferred;
  std::vector<arma::sword> expected;  // code per candidate; kSentinelCode = untouched
};

class CandidateEligibility : public ::testing::TestWithParam<EligibilityCase> {};

TEST_P(CandidateEligibility, CodesAndUntouchedEntries) {
  const EligibilityCase& c = GetParam();
  Lumora estimator;
  Lumora::ModelState state;
  state.relevant_idx = c.relevant;
  state.alpha = arma::linspace(2.0, 3.0, c.relevant.n_elem);
  state.theta = c.theta;
  state.sparsity_S = {1.0, 2.0, 3.0, 4.0, 5.0};
  state.quality_Q = {3.0, 4.0, 5.0, 6.0, 7.0};
  state.sparsity_s = state.sparsity_S + 0.5;
  state.quality_q = state.quality_Q + 0.5;
  state.deferred_idx = c.deferred;
  state.deferred_partner_idx = arma::uvec(c.deferred.n_elem, arma::fill::value(c.relevant(0)));

  // Each method on its own vectors: the three eligible sets must be disjoint,
  // and whatever a method does not score keeps the caller's values.
  using Method = void (Lumora::*)(Lumora::ModelState&, arma::vec&, ActionCodes&);
  std::vector<arma::sword> merged(5, kSentinelCode);
  for (const Method method :
       {&Lumora::EvaluateReestimates, &Lumora::EvaluateDeletions, &Lumora::EvaluateAdditions}) {
    arma::vec gains(5, arma::fill::value(kSentinelGain));
    ActionCodes actions(5, arma::fill::value(kSentinelCode));
    (estimator.*method)(state, gains, actions);
    for (arma::uword k = 0; k < 5; ++k) {
      if (actions(k) == kSentinelCode) {
        EXPECT_EQ(gains(k), kSentinelGain) << k;
        continue;
      }
      EXPECT_NE(gains(k), kSentinelGain) << k;
      EXPECT_EQ(merged[k], kSentinelCode) << "candidate " << k << " scored twice";
      merged[k] = actions(k);
    }
  }
  for (arma::uword k = 0; k < 5; ++k) {
    EXPECT_EQ(merged[k], c.expected[k]) << k;
  }
}

constexpr double kAt = 1e-12;
const double kAbove = std::nextafter(1e-12, 1.0);
constexpr arma::sword kR = static_cast<arma::sword>(Action::Reestimate);
constexpr arma::sword kA = static_cast<arma::sword>(Action::Add);
constexpr arma::sword kD = static_cast<arma::sword>(Action::Delete);
constexpr arma::sword kU = kSentinelCode;

INSTANTIATE_TEST_SUITE_P(Table, CandidateEligibility,
                         ::testing::Values(
                             // θ = 1e-12 exactly: a relevant function is deleted, an outside one is
                             // not added; one ulp above, re-estimated and added.
                             EligibilityCase{"ThresholdIsExclusive",
                                             {1, 3},
                                             {kAbove, kAt, kAt, kAbove, -1.0},
                                             {},
                                             {kA, kD, kU, kR, kU}},
                             // The last relevant function is never offered for deletion.
                             EligibilityCase{"SingleRelevantNeverDeleted",
                                             {1},
                                             {kAt, kAt, 5.0, 5.0, -2.0},
                                             {},
                                             {kU, kU, kA, kA, kU}},
                             // Deferred candidates are not scored; relevant ones are never added.
                             EligibilityCase{"DeferredNotScored",
                                             {1, 3},
                                             {5.0, 5.0, 5.0, 5.0, 5.0},
                                             {0, 2, 0},
                                             {kU, kR, kU, kR, kA}},
                             EligibilityCase{"NaNThetaScoresNothing",
                                             {1, 3},
                                             {arma::datum::nan, arma::datum::nan, 5.0, -1.0, 0.0},
                                             {},
                                             {kU, kU, kA, kD, kU}}),
                         [](const ::testing::TestParamInfo<EligibilityCase>& info) {
                           return info.param.name;
                         });

TEST(CandidateGains, ClosedFormValuesOnHandMadeFactors) {
  // Addition: ½(x − 1 − ln x) with x = Q²/S; x = 1 gives exactly 0.
  // Re-estimation to the current α: Δ = 0 and a gain of exactly 0.
  Lumora estimator;
  Lumora::ModelState state;
  state.relevant_idx = {2};
  state.alpha = {4.0};
  state.sparsity_S = {4.0, 1.0, 1.5};
  state.quality_Q = {2.0, std::exp(0.5), 1.0};
  state.sparsity_s = {4.0, 1.0, 2.0};  // s²/θ = 4 = α
  state.quality_q = {2.0, std::exp(0.5), std::sqrt(3.0)};
  state.theta = arma::square(state.quality_q) - state.sparsity_s;
  state.theta(2) = 1.0;
  arma::vec gains(3, arma::fill::zeros);
  ActionCodes actions(3, arma::fill::zeros);
  estimator.EvaluateReestimates(state, gains, actions);
  estimator.EvaluateAdditions(state, gains, actions);
  EXPECT_EQ(gains(0), 0.0);
  EXPECT_DOUBLE_EQ(gains(1), 0.5 * (std::exp(1.0) - 2.0));
  EXPECT_EQ(gains(2), 0.0);
  EXPECT_EQ(actions(2), kR);
}

// --- Alignment checks --------------------------------------------------------

TEST(AlignmentChecks, DeferralAndReinstatementBookkeeping) {
  // Relevant: b₀ = a, b₃ = −a (a negated copy) and b₆ = b ⟂ a. Candidate 2
  // duplicates a and is aligned with b₀ and b₃; candidate 5 duplicates b.
  const arma::mat x = lumora_test::UnitColumns(lumora_test::RandomNormal(12, 2, 61));
  arma::vec a = x.col(0);
  arma::vec b = x.col(1) - arma::dot(x.col(1), a) * a;
  b /= arma::norm(b);
  Lumora estimator;
  estimator.verbose = true;
  Lumora::ModelState state;
  state.phi = arma::join_rows(a, arma::vec(-a), b);
  state.relevant_idx = {0, 3, 6};
  state.deferred_idx.set_size(0);
  state.deferred_partner_idx.set_size(0);
  std::int32_t deferrals = 0;

  Action action = Action::Add;
  estimator.ProcessAlignmentChecks(state, action, 2, a, deferrals);
  EXPECT_EQ(action, Action::AlignmentDeferred);
  EXPECT_EQ(deferrals, 1);  // one deferral, two pairs
  EXPECT_TRUE(arma::all(state.deferred_partner_idx == arma::uvec({0, 3})));
  EXPECT_TRUE(arma::all(state.deferred_idx == arma::uvec({2, 2})));

  action = Action::Add;
  estimator.ProcessAlignmentChecks(state, action, 5, b, deferrals);
  EXPECT_EQ(action, Action::AlignmentDeferred);
  EXPECT_EQ(deferrals, 2);
  EXPECT_TRUE(arma::all(state.deferred_partner_idx == arma::uvec({0, 3, 6})));
  EXPECT_TRUE(arma::all(state.deferred_idx == arma::uvec({2, 2, 5})));

  // Deferred candidates drop out of the addition scores.
  state.theta = arma::vec(7, arma::fill::value(5.0));
  state.sparsity_S = arma::vec(7, arma::fill::ones);
  state.quality_Q = arma::vec(7, arma::fill::value(3.0));
  arma::vec gains(7, arma::fill::zeros);
  ActionCodes actions(7, arma::fill::zeros);
  estimator.EvaluateAdditions(state, gains, actions);
  EXPECT_TRUE(arma::all(actions == ActionCodes({0, kA, 0, 0, kA, 0, 0})));

  // Re-estimating a partner, or deleting a function that caused nothing,
  // leaves the lists alone.
  for (const auto& [act, index] :
       {std::pair{Action::Reestimate, arma::uword{0}}, std::pair{Action::Delete, arma::uword{1}},
        std::pair{Action::Terminate, arma::uword{3}}}) {
    Action a_copy = act;
    const std::string printed = lumora_test::CapturedStdout(
        [&] { estimator.ProcessAlignmentChecks(state, a_copy, index, a, deferrals); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(a_copy, act);
    EXPECT_EQ(state.deferred_idx.n_elem, 3u);
  }

  // Deleting b₀ releases one of candidate 2's pairs; it stays deferred by b₃.
  action = Action::Delete;
  std::string printed = lumora_test::CapturedStdout(
      [&] { estimator.ProcessAlignmentChecks(state, action, 0, a, deferrals); });
  EXPECT_EQ(printed, "Alignment reinstatement of 0\n");
  EXPECT_TRUE(arma::all(state.deferred_partner_idx == arma::uvec({3, 6})));
  EXPECT_TRUE(arma::all(state.deferred_idx == arma::uvec({2, 5})));

  // With b₀ gone, candidate 4 = a is deferred by b₃ alone; deleting b₃ then
  // releases list positions 2 and 0, printed in descending order.
  state.phi = arma::join_rows(arma::vec(-a), b);
  state.relevant_idx = {3, 6};
  action = Action::Add;
  estimator.ProcessAlignmentChecks(state, action, 4, a, deferrals);
  EXPECT_EQ(deferrals, 3);
  EXPECT_TRUE(arma::all(state.deferred_partner_idx == arma::uvec({3, 6, 3})));
  action = Action::Delete;
  printed = lumora_test::CapturedStdout(
      [&] { estimator.ProcessAlignmentChecks(state, action, 3, arma::vec(-a), deferrals); });
  EXPECT_EQ(printed, "Alignment reinstatement of 2\nAlignment reinstatement of 0\n");
  EXPECT_TRUE(arma::all(state.deferred_partner_idx == arma::uvec({6})));
  EXPECT_TRUE(arma::all(state.deferred_idx == arma::uvec({5})));
  EXPECT_EQ(action, Action::Delete);
}

TEST(AlignmentChecks, ThresholdIsStrictOnAbsoluteCosine) {
  Lumora estimator;
  const double above = std::nextafter(0.999, 1.0);
  for (const double cosine : {0.999, -0.999, above, -above}) {
    SCOPED_TRACE(cosine);
    Lumora::ModelState state;
    state.phi = arma::vec({1.0, 0.0});
    state.relevant_idx = {0};
    // φᵀb is exactly the first entry of b.
    const arma::vec column = {cosine, std::sqrt(1.0 - cosine * cosine)};
    std::int32_t deferrals = 0;
    Action action = Action::Add;
    estimator.ProcessAlignmentChecks(state, action, 1, column, deferrals);
    const bool aligned = std::abs(cosine) > 0.999;
    EXPECT_EQ(action, aligned ? Action::AlignmentDeferred : Action::Add);
    EXPECT_EQ(deferrals, aligned ? 1 : 0);
    EXPECT_EQ(state.deferred_idx.n_elem, aligned ? 1u : 0u);
  }
}

// --- Noise re-estimation -----------------------------------------------------

// β' = (N − Σγ)/‖t − Φμ‖², MacKay's fixed-point update.
double RawBetaEstimate(const Lumora::ModelState& s, const arma::vec& t, const arma::vec& gamma) {
  const arma::vec e = t - s.phi * s.mu;
  return (static_cast<double>(t.n_elem) - arma::accu(gamma)) / arma::dot(e, e);
}

struct GateCase {
  std::string name;
  std::int32_t iteration;
  Action action;
  bool fixed_noise;
  bool expect_update;
};

class NoiseGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(NoiseGate, ReestimatesOnlyWhenDue) {
  const GateCase& c = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(71);
  // β = 1 is far from the noise level 0.1 of the data, so ln β moves a lot.
  Lumora estimator(Likelihood::Gaussian, 1000, false, true, false, true, c.fixed_noise, 1.0);
  const lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, p.basis, p.targets, {0, 1, 2}, {0.2, 0.3, 0.4}, 1.0);
  Lumora::ModelState state = built.state;
  double log_marginal = built.log_marginal_likelihood;
  arma::vec gamma = built.gamma;
  std::int32_t updates = 0;
  Action action = c.action;
  const std::string printed = lumora_test::CapturedStdout([&] {
    estimator.MaybeUpdateBeta(state, p.basis, p.targets, arma::mat(p.basis_targets), log_marginal,
                              gamma, updates, c.iteration, action);
  });

  if (!c.expect_update) {
    EXPECT_EQ(state.beta, 1.0);
    EXPECT_EQ(log_marginal, built.log_marginal_likelihood);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(printed, "");
    return;
  }
  const double beta = RawBetaEstimate(built.state, p.targets, built.gamma);
  EXPECT_TRUE(Close(state.beta, beta, 1e-12 * beta));
  EXPECT_EQ(updates, 1);
  const lumora_test::BuiltState refit = lumora_test::BuildState(
      estimator, p.basis, p.targets, {0, 1, 2}, {0.2, 0.3, 0.4}, state.beta);
  ExpectSameModel(state, gamma, log_marginal, refit);
  // MacKay's update climbs the evidence in β.
  EXPECT_GT(log_marginal, built.log_marginal_likelihood);
  if (c.action == Action::Terminate) {
    EXPECT_EQ(action, Action::NoiseUpdate);
    EXPECT_EQ(printed, "Noise update (termination deferred)\n");
  } else {
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoiseGate,
    ::testing::Values(GateCase{"WarmUpFirst", 0, Action::Add, false, true},
                      GateCase{"WarmUpLast", 9, Action::Reestimate, false, true},
                      GateCase{"Skip10", 10, Action::Add, false, false},
                      GateCase{"Skip13", 13, Action::Delete, false, false},
                      GateCase{"Period14", 14, Action::Add, false, true},
                      GateCase{"Skip15", 15, Action::AlignmentDeferred, false, false},
                      GateCase{"Period19", 19, Action::Delete, false, true},
                      GateCase{"TerminateBecomesNoiseUpdate", 12, Action::Terminate, false, true},
                      GateCase{"FixedNoise", 0, Action::Terminate, true, false}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST(NoiseReestimation, SmallChangeKeepsTermination) {
  const lumora_test::Problem p = lumora_test::MakeProblem(72);
  Lumora estimator(Likelihood::Gaussian, 1000, false, false, false, true, false, 1.0);
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, p.basis, p.targets, {0, 1}, {0.2, 0.3}, 1.0);
  Lumora::ModelState& state = built.state;
  std::int32_t updates = 0;
  // Iterate the update with α fixed until ln β stops moving by more than 1e-6.
  for (int k = 0; k < 200; ++k) {
    const std::int32_t before = updates;
    Action action = Action::Add;
    estimator.MaybeUpdateBeta(state, p.basis, p.targets, arma::mat(p.basis_targets),
                              built.log_marginal_likelihood, built.gamma, updates, 0, action);
    if (updates == before) {
      break;
    }
  }
  ASSERT_LT(updates, 200);
  const double log_marginal = built.log_marginal_likelihood;
  const std::int32_t before = updates;
  const double expected_beta = RawBetaEstimate(state, p.targets, built.gamma);
  Action action = Action::Terminate;
  estimator.MaybeUpdateBeta(state, p.basis, p.targets, arma::mat(p.basis_targets),
                            built.log_marginal_likelihood, built.gamma, updates, 12, action);
  EXPECT_EQ(action, Action::Terminate);
  EXPECT_EQ(updates, before);
  EXPECT_EQ(built.log_marginal_likelihood, log_marginal);
  EXPECT_TRUE(Close(state.beta, expected_beta, 1e-12 * expected_beta));
}

TEST(NoiseReestimation, CappedAtMillionOverTargetVariance) {
  // A nearly noise-free fit would give β' ≈ 10¹⁰; the cap 10⁶/var(t) applies.
  lumora_test::Problem p = lumora_test::MakeProblem(73);
  p.targets = 3.0 * p.basis.col(0) + 2.0 * p.basis.col(1) +
              1e-5 * lumora_test::RandomNormal(p.basis.n_rows, 1, 74);
  p.basis_targets = p.basis.t() * p.targets;
  Lumora estimator(Likelihood::Gaussian, 1000, false, false, false, true, false, 1e-3);
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, p.basis, p.targets, {0, 1}, {1e-6, 1e-6}, 1e6);
  ASSERT_GT(RawBetaEstimate(built.state, p.targets, built.gamma),
            1e6 / arma::var(p.targets) * 10.0);
  std::int32_t updates = 0;
  Action action = Action::Add;
  estimator.MaybeUpdateBeta(built.state, p.basis, p.targets, arma::mat(p.basis_targets),
                            built.log_marginal_likelihood, built.gamma, updates, 3, action);
  EXPECT_EQ(built.state.beta, 1e6 / arma::var(p.targets));
  EXPECT_EQ(updates, 1);
}

struct DiscardCase {
  std::string name;
  arma::vec targets;
  arma::vec gamma;
};

class NoiseDiscard : public ::testing::TestWithParam<DiscardCase> {};

// A zero residual with constant targets (β' = +∞, no cap since var(t) = 0),
// Σγ > N (β' < 0) and Σγ = N with a zero residual (β' = 0/0): none is a noise
// precision, so β and everything else stay as they were.
TEST_P(NoiseDiscard, EstimateThatIsNotFinitePositiveIsIgnored) {
  const DiscardCase& c = GetParam();
  Lumora estimator(Likelihood::Gaussian, 1000, false, true);
  Lumora::ModelState state;
  state.phi = arma::vec(4, arma::fill::value(0.5));  // unit column; Φμ = 3 exactly
  state.mu = {6.0};
  state.alpha = {1.0};
  state.sigma = arma::mat(1, 1, arma::fill::value(0.25));
  state.relevant_idx = {0};
  state.beta = 2.0;
  const Lumora::ModelState before = state;
  double log_marginal = -1.5;
  arma::vec gamma = c.gamma;
  std::int32_t updates = 0;
  Action action = Action::Terminate;
  const std::string printed = lumora_test::CapturedStdout([&] {
    estimator.MaybeUpdateBeta(state, state.phi, c.targets, arma::mat(state.phi.t() * c.targets),
                              log_marginal, gamma, updates, 0, action);
  });
  EXPECT_EQ(state.beta, 2.0);
  EXPECT_EQ(action, Action::Terminate);
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(log_marginal, -1.5);
  EXPECT_TRUE(arma::all(gamma == c.gamma));
  EXPECT_TRUE(arma::all(state.mu == before.mu));
  EXPECT_TRUE(arma::all(arma::vectorise(state.sigma == before.sigma)));
  EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoiseDiscard,
    ::testing::Values(
        DiscardCase{"ZeroResidualInfinite", arma::vec(4, arma::fill::value(3.0)), {0.5}},
        DiscardCase{"NegativeNumerator", {3.0, 3.0, 3.0, 4.0}, {5.0}},
        DiscardCase{"ZeroOverZero", arma::vec(4, arma::fill::value(3.0)), {4.0}}),
    [](const ::testing::TestParamInfo<DiscardCase>& info) { return info.param.name; });

}  // namespace
