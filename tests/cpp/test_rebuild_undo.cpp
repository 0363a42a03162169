// The undo of a rebuild that lowered L: whatever the step changed (the noise,
// the priors, functions removed), the run it restores is the run before the
// step, member for member, although it keeps no copy of the model's columns
// beyond those of the functions removed (the rebuild must leave them as they
// were).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fit_loop.hpp"
#include "core/rebuild_undo.hpp"
#include "test_support.hpp"

namespace {

using lumora::FitRun;
using lumora::Likelihood;
using lumora::Lumora;
using lumora::RebuildUndo;

struct UndoCase {
  std::string name;
  double beta_factor;
  double alpha_factor;
  bool remove_first;  // delete the function at position 0 before the rebuild
  // When not empty: the positions deleted before the rebuild (last first, as
  // the polish deletes them), named to the undo rather than announced only.
  std::vector<arma::uword> removed = {};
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
  const arma::uvec relevant = {4, 1, 7, 2, 9};
  lumora_test::BuiltState built = lumora_test::BuildState(estimator, p.basis, p.targets, relevant,
                                                          arma::vec{0.8, 2.0, 5.0, 1.2, 3.0}, 30.0);
  FitRun run;
  run.state = built.state;
  run.log_marginal_likelihood = built.log_marginal_likelihood;
  run.gamma = built.gamma;
  const FitRun original = run;
  const lumora_test::Rows data(p.basis, p.targets);

  const arma::uvec removed = arma::conv_to<arma::uvec>::from(c.removed);
  RebuildUndo undo =
      removed.is_empty() ? RebuildUndo(run, c.remove_first) : RebuildUndo(run, removed);
  if (c.remove_first) {
    estimator.DeleteBasisFunction(run.state, 0);
  }
  for (const arma::uword position : c.removed) {
    estimator.DeleteBasisFunction(run.state, position);
    ++run.deleted;
  }
  run.state.alpha *= c.alpha_factor;
  run.state.beta *= c.beta_factor;
  std::int32_t updates = 0;
  estimator.RebuildStatistics(run.state, data, run.log_marginal_likelihood, run.gamma, updates);
  ASSERT_NE(run.log_marginal_likelihood, original.log_marginal_likelihood);
  EXPECT_EQ(undo.LogMarginalLikelihood(), original.log_marginal_likelihood);
  undo.Restore(run);

  const Lumora::ModelState& s = run.state;
  const Lumora::ModelState& o = original.state;
  ASSERT_EQ(s.relevant_idx.n_elem, o.relevant_idx.n_elem);
  EXPECT_TRUE(arma::all(s.relevant_idx == o.relevant_idx));
  EXPECT_EQ(run.deleted, original.deleted);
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
                         ::testing::Values(UndoCase{"noise", 4.0, 1.0, false},
                                           UndoCase{"priors_and_noise", 0.5, 3.0, false},
                                           UndoCase{"removal", 1.0, 2.0, true},
                                           UndoCase{"named_removal", 1.0, 2.0, false, {0}},
                                           UndoCase{"named_removals", 2.0, 0.5, false, {4, 2, 1}},
                                           UndoCase{"named_last", 0.5, 1.0, false, {4}}),
                         [](const ::testing::TestParamInfo<UndoCase>& info) {
                           return info.param.name;
                         });

}  // namespace
