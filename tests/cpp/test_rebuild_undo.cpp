// The undo of a rebuild that lowered L: whatever the step changed (the noise,
// the priors), the run it restores is the run before the step, member for
// member, although it keeps no copy of the model's columns (the rebuild must
// leave them as they were). And the removal of several functions in one pass
// before a rebuild, with its restore.
#include <gtest/gtest.h>

#include <string>

#include "core/fit_loop.hpp"
#include "core/rebuild_undo.hpp"
#include "test_support.hpp"

namespace {

using lumora::FitRun;
using lumora::FunctionRemoval;
using lumora::Likelihood;
using lumora::Lumora;
using lumora::RebuildUndo;
using lumora_test::AllClose;
using lumora_test::Close;

struct UndoCase {
  std::string name;
  double beta_factor;
  double alpha_factor;
};

class RebuildUndoTest : public ::testing::TestWithParam<UndoCase> {};

void ExpectEqual(const arma::mat& actual, const arma::mat& expected, const char* what) {
  ASSERT_EQ(actual.n_rows, expected.n_rows) << what;
  ASSERT_EQ(actual.n_cols, expected.n_cols) << what;
  EXPECT_TRUE(arma::all(arma::vectorise(actual == expected))) << what;
}

TEST_P(RebuildUndoTest, RestoresTheRunBeforeTheStep) {
  const UndoCase& c = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(31, 50, 10);
  Lumora estimator(Likelihood::Gaussian);
  const arma::uvec relevant = {4, 1, 7};
  lumora_test::BuiltState built = lumora_test::BuildState(estimator, p.basis, p.targets, relevant,
                                                          arma::vec{0.8, 2.0, 5.0}, 30.0);
  FitRun run;
  run.state = built.state;
  run.log_marginal_likelihood = built.log_marginal_likelihood;
  run.gamma = built.gamma;
  const FitRun original = run;
  const lumora_test::Rows data(p.basis, p.targets);

  RebuildUndo undo(run);
  run.state.alpha *= c.alpha_factor;
  run.state.beta *= c.beta_factor;
  std::int32_t updates = 0;
  estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma, updates);
  ASSERT_NE(run.log_marginal_likelihood, original.log_marginal_likelihood);
  EXPECT_EQ(undo.LogMarginalLikelihood(), original.log_marginal_likelihood);
  undo.Restore(run);

  const Lumora::ModelState& s = run.state;
  const Lumora::ModelState& o = original.state;
  EXPECT_TRUE(arma::all(s.relevant_idx == o.relevant_idx));
  EXPECT_EQ(s.beta, o.beta);
  EXPECT_EQ(run.log_marginal_likelihood, original.log_marginal_likelihood);
  ExpectEqual(s.alpha, o.alpha, "alpha");
  ExpectEqual(s.phi, o.phi, "phi");
  ExpectEqual(s.basis_t_phi, o.basis_t_phi, "basis_t_phi");
  ExpectEqual(s.mu, o.mu, "mu");
  ExpectEqual(s.sigma, o.sigma, "sigma");
  ExpectEqual(s.sparsity_S, o.sparsity_S, "S");
  ExpectEqual(s.quality_Q, o.quality_Q, "Q");
  ExpectEqual(s.sparsity_s, o.sparsity_s, "s");
  ExpectEqual(s.quality_q, o.quality_q, "q");
  ExpectEqual(s.theta, o.theta, "theta");
  ExpectEqual(run.gamma, original.gamma, "gamma");
}

INSTANTIATE_TEST_SUITE_P(Table, RebuildUndoTest,
                         ::testing::Values(UndoCase{"noise", 4.0, 1.0},
                                           UndoCase{"priors_and_noise", 0.5, 3.0}),
                         [](const ::testing::TestParamInfo<UndoCase>& info) {
                           return info.param.name;
                         });

// A removal of several functions in one pass, then a rebuild, against the
// smaller model built from scratch; a restore and a rebuild, against the model
// before. Views of the column stores (as a fit grows them) and plain matrices.
class FunctionRemovalTest : public ::testing::TestWithParam<bool> {};

TEST_P(FunctionRemovalTest, RebuildsTheSmallerModelAndPutsTheFunctionsBack) {
  const bool views = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(32, 50, 10);
  Lumora estimator(Likelihood::Gaussian);
  const arma::uvec relevant = {4, 1, 7, 2, 9};
  const arma::vec alpha = {0.8, 2.0, 5.0, 1.5, 3.0};
  const double beta = 30.0;
  lumora_test::BuiltState built =
      lumora_test::BuildState(estimator, p.basis, p.targets, relevant, alpha, beta);
  Lumora::ModelState& state = built.state;
  if (views) {
    const arma::mat phi = state.phi;
    const arma::mat basis_t_phi = state.basis_t_phi;
    state.phi.set_size(phi.n_rows, 0);
    state.basis_t_phi.set_size(basis_t_phi.n_rows, 0);
    for (arma::uword j = 0; j < phi.n_cols; ++j) {
      lumora::AppendColumn(state.phi_store, state.phi, phi.col(j));
      lumora::AppendColumn(state.basis_t_phi_store, state.basis_t_phi, basis_t_phi.col(j));
    }
    ASSERT_EQ(state.phi.memptr(), state.phi_store.memory.memptr());
  }
  const lumora_test::Rows data(p.basis, p.targets);
  const double inf = arma::datum::inf;
  const arma::vec polished = {inf, 2.5, inf, 1.2, inf};
  std::int32_t updates = 0;
  double log_marginal = 0.0;
  arma::vec gamma;

  // The columns move, never change: the kept ones and the restored ones equal
  // the columns before, bit for bit.
  const arma::mat phi_before = state.phi;
  const arma::mat basis_t_phi_before = state.basis_t_phi;
  const FunctionRemoval removal(state, polished);
  EXPECT_EQ(removal.Count(), 3u);
  state.alpha = polished(arma::find_finite(polished));
  state.beta = 0.5 * beta;
  estimator.RebuildStatistics(state, data, log_marginal, gamma, updates);
  const lumora_test::BuiltState smaller = lumora_test::BuildState(
      estimator, p.basis, p.targets, arma::uvec{1, 2}, arma::vec{2.5, 1.2}, 0.5 * beta);
  EXPECT_TRUE(arma::all(state.relevant_idx == smaller.state.relevant_idx));
  const arma::uvec kept = {1, 3};
  ExpectEqual(state.phi, phi_before.cols(kept), "phi");
  ExpectEqual(state.basis_t_phi, basis_t_phi_before.cols(kept), "basis_t_phi");
  EXPECT_TRUE(Close(log_marginal, smaller.log_marginal_likelihood, 1e-12));
  EXPECT_TRUE(AllClose(state.sparsity_S, smaller.state.sparsity_S, 1e-10));
  EXPECT_TRUE(AllClose(state.quality_Q, smaller.state.quality_Q, 1e-10));

  removal.Restore(state, alpha, beta);
  estimator.RebuildStatistics(state, data, log_marginal, gamma, updates);
  // The kept functions first, then the removed ones in their former order.
  const arma::uvec order = {1, 3, 0, 2, 4};
  const lumora_test::BuiltState again = lumora_test::BuildState(
      estimator, p.basis, p.targets, arma::uvec(relevant(order)), arma::vec(alpha(order)), beta);
  EXPECT_TRUE(arma::all(state.relevant_idx == again.state.relevant_idx));
  ExpectEqual(state.alpha, again.state.alpha, "alpha");
  ExpectEqual(state.phi, phi_before.cols(order), "phi");
  ExpectEqual(state.basis_t_phi, basis_t_phi_before.cols(order), "basis_t_phi");
  EXPECT_EQ(state.beta, beta);
  EXPECT_TRUE(Close(log_marginal, built.log_marginal_likelihood, 1e-12));
  EXPECT_TRUE(AllClose(state.sparsity_S, built.state.sparsity_S, 1e-10));
  EXPECT_TRUE(AllClose(state.quality_Q, built.state.quality_Q, 1e-10));
}

INSTANTIATE_TEST_SUITE_P(Storage, FunctionRemovalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "views" : "plain");
                         });

}  // namespace
