// The batched products of joining candidates: whatever was loaded and evicted,
// every candidate's products equal Bᵀb_k, and a load computes the asked
// candidate together with the best-scored additions; BᵀB is bought once the
// loads have cost half as much, only while the model keeps what it loads, and
// only where it fits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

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

// A load of candidate 2 in batches of 4, gains 1..12 with 11 a re-estimate:
// the additions of highest gain join it. A NaN gain (a degenerate candidate
// of ill-conditioned, nearly noiseless data) is left out of the ranking.
struct BatchCase {
  std::int64_t nan_at;  // -1: no NaN gain
  std::vector<arma::uword> loaded;
  arma::uword left_out;
};

class BatchLoad : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchLoad, LoadsTheAskedCandidateWithTheBestAdditions) {
  const BatchCase& c = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(22, 25, 12);
  // A basis whose column products would be read through a deleted copy: the
  // cache must not touch it after the load.
  arma::mat basis = p.basis;
  const lumora::BasisMatrix data(basis, p.targets, p.basis_targets);
  ColumnProductCache cache(data, 6);
  arma::vec gains = arma::linspace(1.0, 12.0, 12);
  if (c.nan_at >= 0) {
    gains(static_cast<arma::uword>(c.nan_at)) = arma::datum::nan;
  }
  ActionCodes actions(12);
  actions.fill(static_cast<arma::sword>(Action::Add));
  actions(11) = static_cast<arma::sword>(Action::Reestimate);
  cache.LoadForAddition(2, gains, actions, 4);
  basis.zeros();  // from here only cached products are right
  for (const arma::uword k : c.loaded) {
    EXPECT_TRUE(
        lumora_test::AllClose(cache.ColumnProducts(k), p.basis.t() * p.basis.col(k), 1e-13));
  }
  EXPECT_TRUE(arma::all(cache.ColumnProducts(c.left_out) == 0.0));  // not loaded: read afresh
}

INSTANTIATE_TEST_SUITE_P(Table, BatchLoad,
                         ::testing::Values(BatchCase{-1, {2, 10, 9, 8}, 7},
                                           BatchCase{9, {2, 10, 8, 7}, 9}));

}  // namespace

// Batches loaded only where they pay, on 60 candidates scored 1..60 (all
// additions) in batches of 16: a batch costs 2.64 passes, so it pays once more
// than one in nine named candidates joined.
struct AdditionRun {
  arma::uword capacity;
  std::vector<arma::uword> asked;
  arma::uword loads;                 // products computed, single or batched
  std::vector<arma::uword> held;     // held afterwards
  std::vector<arma::uword> missing;  // not held afterwards
};

class PrepareAddition : public ::testing::TestWithParam<AdditionRun> {};

TEST_P(PrepareAddition, LoadsABatchOnlyWhenNamedCandidatesJoin) {
  const AdditionRun& c = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(23, 30, 60);
  const lumora::BasisMatrix data(p.basis, p.targets, p.basis_targets);
  ColumnProductCache cache(data, c.capacity);
  const arma::vec gains = arma::linspace(1.0, 60.0, 60);
  ActionCodes actions(60);
  actions.fill(static_cast<arma::sword>(Action::Add));
  for (const arma::uword k : c.asked) {
    cache.PrepareAddition(k, gains, actions, 16, 0);
    EXPECT_TRUE(cache.Holds(k));
  }
  EXPECT_EQ(cache.Loads(), c.loads);
  for (const arma::uword k : c.held) {
    EXPECT_TRUE(cache.Holds(k)) << k;
  }
  for (const arma::uword k : c.missing) {
    EXPECT_FALSE(cache.Holds(k)) << k;
  }
  for (arma::uword k = 0; k < 60; ++k) {
    EXPECT_TRUE(
        lumora_test::AllClose(cache.ColumnProducts(k), p.basis.t() * p.basis.col(k), 1e-13));
  }
}

std::vector<arma::uword> Descending(arma::uword from, arma::uword to) {
  std::vector<arma::uword> v;
  for (arma::uword k = from + 1; k-- > to;) {
    v.push_back(k);
  }
  return v;
}

std::vector<arma::uword> Concatenated(std::vector<arma::uword> a,
                                      const std::vector<arma::uword>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(Table, PrepareAddition,
                         ::testing::Values(
                             // The best-scored join in turn. The first batch (58..44) is named, not
                             // loaded; 58, 57 and 56 join alone, and once four named ones joined
                             // (4/30 > 1.64/15) 55 comes with 54..40 in one product. Then 39 misses
                             // and comes with 38..24.
                             AdditionRun{64, Descending(59, 28), 4 + 1 + 1, {40, 28, 24}, {23}},
                             // Only candidates that were never named join: every miss names 15
                             // more, none joins, and each product is computed alone.
                             AdditionRun{64, {0, 1, 2, 3, 0}, 4, {0, 1, 2, 3}, {59, 45, 44, 15, 4}},
                             // A cache of one batch: as in the first run up to 55..40 and its hits
                             // down to 43; the batch of 0 (59..56, 39..29) evicts 43..40; 42,
                             // loaded but gone, misses and comes with a new batch (55..43, 41, 40),
                             // which evicts 0 and 59.
                             AdditionRun{16,
                                         Concatenated(Descending(59, 43), {0, 42}),
                                         4 + 1 + 1 + 1,
                                         {42, 55, 40},
                                         {0, 59, 28}}));

// BᵀB of a cost of 10 passes, on 60 candidates none of which scores as
// an addition (so no batch is named and every miss is a single load of one
// pass): candidates 0, 1, ... join in turn, the k-th of them (from 0) to a
// model of ⌊k·kept⌋ functions (kept = kept_over/kept_under).
struct PurchaseRun {
  arma::uword joins;
  arma::uword kept_over;  // the share of the loads the model holds
  arma::uword kept_under;
  arma::uword loads;  // single products computed (before the purchase, if any)
  bool bought;
};

class GramPurchase : public ::testing::TestWithParam<PurchaseRun> {};

TEST_P(GramPurchase, BuysOnceTheLoadsCostHalfAsMuchWhileTheModelGrows) {
  const PurchaseRun& c = GetParam();
  const lumora_test::Problem p = lumora_test::MakeProblem(24, 30, 60);
  const lumora::BasisMatrix data(p.basis, p.targets, p.basis_targets);
  ColumnProductCache cache(data, 64, 10.0);
  const arma::vec gains = arma::linspace(1.0, 60.0, 60);
  ActionCodes actions(60);
  actions.fill(static_cast<arma::sword>(Action::Reestimate));
  for (arma::uword k = 0; k < c.joins; ++k) {
    cache.PrepareAddition(k, gains, actions, 16, k * c.kept_over / c.kept_under);
    EXPECT_TRUE(cache.Holds(k));
  }
  EXPECT_EQ(cache.Loads(), c.loads);
  EXPECT_DOUBLE_EQ(cache.SpentPasses(), static_cast<double>(c.loads));
  EXPECT_EQ(cache.Bought(), c.bought);
  const arma::uvec relevant = {3, 17, 59, 0};
  const arma::mat phi = p.basis.cols(relevant);
  for (arma::uword k = 0; k < 60; ++k) {
    EXPECT_EQ(cache.Holds(k), c.bought || k < c.joins) << k;
    EXPECT_TRUE(
        lumora_test::AllClose(cache.ColumnProducts(k), p.basis.t() * p.basis.col(k), 1e-13));
    EXPECT_TRUE(lumora_test::AllClose(cache.RelevantProducts(phi, relevant, k),
                                      phi.t() * p.basis.col(k), 1e-13));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GramPurchase,
                         ::testing::Values(
                             // Five loads cost half the purchase; no miss follows.
                             PurchaseRun{5, 1, 1, 5, false},
                             // The sixth miss finds them spent by a model that kept them.
                             PurchaseRun{6, 1, 1, 5, true}, PurchaseRun{40, 1, 1, 5, true},
                             // A model that keeps half of its loads is settling: rented
                             // throughout.
                             PurchaseRun{40, 1, 2, 40, false},
                             // Two thirds, rounded down, reach the bar at the seventh miss
                             // (6 loads, 4 kept).
                             PurchaseRun{40, 2, 3, 6, true}));

// The cost of BᵀB in passes over B (at least 100), and no purchase where it
// would not fit under 256 MB or would be more than twice the size of B.
struct PurchaseCost {
  arma::uword n_rows;
  arma::uword k_count;
  double passes;  // 0: never bought
};

class GramPurchaseCost : public ::testing::TestWithParam<PurchaseCost> {};

TEST_P(GramPurchaseCost, IsAPassPer32CandidatesAboveAFloorUnderTheCap) {
  const PurchaseCost& c = GetParam();
  const double passes = ColumnProductCache::GramPurchasePasses(c.n_rows, c.k_count);
  if (c.passes == 0.0) {
    EXPECT_TRUE(std::isinf(passes));
  } else {
    EXPECT_DOUBLE_EQ(passes, c.passes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GramPurchaseCost,
    ::testing::Values(PurchaseCost{4000, 4000, 125.0}, PurchaseCost{1000, 1001, 100.0},
                      PurchaseCost{240, 240, 100.0}, PurchaseCost{3200, 3200, 100.0},
                      PurchaseCost{5792, 5792, 181.0}, PurchaseCost{10000, 5793, 0.0},
                      PurchaseCost{1000, 2000, 100.0}, PurchaseCost{1000, 2001, 0.0}));
