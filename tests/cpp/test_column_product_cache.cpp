// The batched products of joining candidates: whatever was loaded and evicted,
// every candidate's products equal Bᵀb_k, and a load computes the asked
// candidate together with the best-scored additions.
#include <gtest/gtest.h>

#include "core/basis_matrix.hpp"
#include "core/column_product_cache.hpp"
#include "test_support.hpp"

namespace {

using lumora::Action;
using lumora::ActionCodes;
using lumora::ColumnProductCache;

TEST(ColumnProductCache, ServesBasisTransposeColumnThroughLoadsAndEvictions) {
  const lumora_test::Problem p = lumora_test::MakeProblem(21, 25, 12);
  const lumora::BasisMatrix data(p.basis, p.targets, p.basis_targets);
  ColumnProductCache cache(data, 5);  // fewer columns than one batch
  arma::vec gains = arma::linspace(1.0, 12.0, 12);
  ActionCodes actions(12);
  actions.fill(static_cast<arma::sword>(Action::Add));
  actions(11) = static_cast<arma::sword>(Action::Reestimate);  // best gain, not an addition
  for (const arma::uword asked : {0U, 3U, 7U, 0U, 10U}) {
    cache.LoadForAddition(asked, gains, actions, 8);
    for (arma::uword k = 0; k < 12; ++k) {
      EXPECT_TRUE(
          lumora_test::AllClose(cache.ColumnProducts(k), p.basis.t() * p.basis.col(k), 1e-13));
    }
  }
}

TEST(ColumnProductCache, LoadsTheAskedCandidateWithTheBestAdditions) {
  const lumora_test::Problem p = lumora_test::MakeProblem(22, 25, 12);
  // A basis whose column products would be read through a deleted copy: the
  // cache must not touch it after the load.
  arma::mat basis = p.basis;
  const lumora::BasisMatrix data(basis, p.targets, p.basis_targets);
  ColumnProductCache cache(data, 6);
  arma::vec gains = arma::linspace(1.0, 12.0, 12);
  ActionCodes actions(12);
  actions.fill(static_cast<arma::sword>(Action::Add));
  actions(11) = static_cast<arma::sword>(Action::Reestimate);
  cache.LoadForAddition(2, gains, actions, 4);
  basis.zeros();  // from here only cached products are right
  // Asked 2, then the additions of highest gain: 10, 9, 8 (11 is a re-estimate).
  for (const arma::uword k : {2U, 10U, 9U, 8U}) {
    EXPECT_TRUE(
        lumora_test::AllClose(cache.ColumnProducts(k), p.basis.t() * p.basis.col(k), 1e-13));
  }
  EXPECT_TRUE(arma::all(cache.ColumnProducts(7) == 0.0));  // not loaded: read afresh
}

TEST(ColumnProductCache, SkipsCandidatesWhoseGainIsNotANumber) {
  // A degenerate candidate's gain may be NaN (ill-conditioned, nearly
  // noiseless data); the load ranks the others and leaves it out.
  const lumora_test::Problem p = lumora_test::MakeProblem(23, 25, 12);
  arma::mat basis = p.basis;
  const lumora::BasisMatrix data(basis, p.targets, p.basis_targets);
  ColumnProductCache cache(data, 6);
  arma::vec gains = arma::linspace(1.0, 12.0, 12);
  gains(9) = arma::datum::nan;
  ActionCodes actions(12);
  actions.fill(static_cast<arma::sword>(Action::Add));
  actions(11) = static_cast<arma::sword>(Action::Reestimate);
  cache.LoadForAddition(2, gains, actions, 4);
  basis.zeros();
  for (const arma::uword k : {2U, 10U, 8U, 7U}) {
    EXPECT_TRUE(
        lumora_test::AllClose(cache.ColumnProducts(k), p.basis.t() * p.basis.col(k), 1e-13));
  }
  EXPECT_TRUE(arma::all(cache.ColumnProducts(9) == 0.0));
}

}  // namespace
