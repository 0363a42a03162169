// Fits followed by a FitObserver: an observer that lets the fit run changes
// nothing, the figures it receives are the fit's own, a fit abandoned at any of
// its interrupt checks leaves the previous results, one ended after iteration
// k is the fit capped at k + 1 iterations, and the process-wide BLAS setting
// survives overlapping fits.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/blas_threads.hpp"
#include "core/fit_observer.hpp"
#include "test_support.hpp"

extern "C" {
// Weak declarations resolve to null when OpenBLAS is not linked, so the BLAS tests can skip
// instead of failing to link.
void openblas_set_num_threads(int num_threads) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));
}

namespace {

using lumora::Action;
using lumora::FitObserver;
using lumora::IterationFigures;
using lumora::Likelihood;
using lumora::Lumora;

// A type of its own, so EXPECT_THROW tells the observer's abort apart from any failure the fit
// itself raises.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Asked at every chance to stop; records what it sees and can stop the fit at
// a chosen check or iteration.
class RecordingObserver : public FitObserver {
 public:
  // At -1 it never throws, because the check count starts at 0 and only grows.
  std::int64_t throw_at_check = -1;
  // At -1 the fit is never stopped, because reported iterations count from 0.
  std::int32_t stop_after_iteration = -1;
  // Counts every interrupt check, including the one that throws, so a full passive run gives the
  // total number of checks.
  std::int64_t checks = 0;
  std::vector<IterationFigures> figures;

  // A zero interval asks for a check at every chance, which keeps the count of checks the same
  // from run to run.
  std::chrono::steady_clock::duration CheckInterval() const override {
    return std::chrono::steady_clock::duration::zero();
  }
  void CheckInterrupt() override {
    // The post-increment compares the old count, so throw_at_check = 0 aborts at the very first
    // check.
    if (checks++ == throw_at_check) {
      throw Interrupted();
    }
  }
  // Records the figures first, then ends the fit only at the chosen iteration; with
  // stop_after_iteration = 2 it records iterations 0, 1 and 2.
  bool ContinueAfter(const IterationFigures& f) override {
    figures.push_back(f);
    return f.iteration != stop_after_iteration;
  }
};

struct Case {
  const char* name;
  Likelihood likelihood;
  bool use_bias;
};

// Both likelihoods, with and without bias, so each parameterised test runs four times.
const Case kCases[] = {{"Gaussian", Likelihood::Gaussian, false},
                       {"GaussianBias", Likelihood::Gaussian, true},
                       {"Bernoulli", Likelihood::Bernoulli, false},
                       {"BernoulliBias", Likelihood::Bernoulli, true}};

// Seed 12 gives the unrelated problem used to fill an estimator before an abandoned fit.
lumora_test::Problem ProblemFor(const Case& c, std::uint64_t seed = 11) {
  lumora_test::Problem p = lumora_test::MakeProblem(seed, 60, 25);
  if (c.likelihood == Likelihood::Bernoulli) {
    // Bernoulli targets become 1 where the Gaussian target was positive and 0 elsewhere.
    p.targets = arma::conv_to<arma::vec>::from(p.targets > 0.0);
  }
  return p;
}

// Only these actions advance the added, deleted and reestimated counters; Terminate and any other
// action do not.
bool Performed(Action action) {
  return action == Action::Add || action == Action::Delete || action == Action::Reestimate;
}

// Zero tolerance: the results must match exactly, not merely closely.
void ExpectSameResults(const Lumora& a, const Lumora& b) {
  EXPECT_TRUE(arma::all(a.relevant_idx == b.relevant_idx));
  EXPECT_TRUE(arma::approx_equal(a.mean, b.mean, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(a.covariance, b.covariance, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(a.alpha, b.alpha, "absdiff", 0.0));
  // Bernoulli fits leave beta as NaN, which never compares equal to itself.
  EXPECT_TRUE(a.beta == b.beta || (std::isnan(a.beta) && std::isnan(b.beta)));
  EXPECT_EQ(a.n_iter, b.n_iter);
  EXPECT_EQ(a.status, b.status);
  EXPECT_TRUE(arma::approx_equal(a.log_marginal_likelihood_trace, b.log_marginal_likelihood_trace,
                                 "absdiff", 0.0));
}

class Observed : public ::testing::TestWithParam<Case> {};

TEST_P(Observed, FiguresAreTheFitsOwnAndChangeNothing) {
  const Case c = GetParam();
  const lumora_test::Problem p = ProblemFor(c);
  Lumora plain(c.likelihood, 1000, c.use_bias);
  plain.Inference(p.basis, p.targets);

  Lumora observed(c.likelihood, 1000, c.use_bias);
  RecordingObserver observer;
  observed.Inference(p.basis, p.targets, &observer);
  ExpectSameResults(observed, plain);
  // Checks also happen during preparation, so there are more checks than iterations.
  EXPECT_GT(observer.checks, observed.n_iter);
  EXPECT_FALSE(observed.stopped_by_observer);

  // One set of figures per iteration, the terminating one included.
  ASSERT_EQ(observer.figures.size(), static_cast<std::size_t>(plain.n_iter));
  std::int32_t performed = 0;
  for (std::size_t k = 0; k < observer.figures.size(); ++k) {
    const IterationFigures& f = observer.figures[k];
    EXPECT_EQ(f.iteration, static_cast<std::int32_t>(k));
    EXPECT_EQ(f.iterations, 1000);
    EXPECT_EQ(f.log_marginal_likelihood, plain.log_marginal_likelihood_trace(k));
    performed += Performed(f.action) ? 1 : 0;
    // The counters are running totals, so their sum equals the number of performed actions seen so
    // far.
    EXPECT_EQ(f.added + f.deleted + f.reestimated, performed);
  }
  const IterationFigures& last = observer.figures.back();
  EXPECT_EQ(last.action, Action::Terminate);
  EXPECT_EQ(last.relevant, plain.relevant_idx.n_elem);
  EXPECT_EQ(last.added, observed.n_added);
  EXPECT_EQ(last.deleted, observed.n_deleted);
  EXPECT_EQ(last.reestimated, observed.n_reestimated);
  // The model starts from one function.
  EXPECT_EQ(1 + observed.n_added - observed.n_deleted,
            static_cast<std::int32_t>(observed.relevant_idx.n_elem));
  EXPECT_EQ(observed.n_added, plain.n_added);
  if (c.likelihood == Likelihood::Gaussian) {
    EXPECT_EQ(last.beta, plain.beta);
  } else {
    EXPECT_TRUE(std::isnan(last.beta));
  }
}

TEST_P(Observed, AbandonedAtAnyCheckKeepsThePreviousResults) {
  const Case c = GetParam();
  const lumora_test::Problem p = ProblemFor(c);
  const lumora_test::Problem other = ProblemFor(c, 12);
  Lumora estimator(c.likelihood, 1000, c.use_bias);
  estimator.Inference(other.basis, other.targets);
  // The copy holds results from a different problem, so any partial overwrite by an abandoned fit
  // shows up as a difference.
  const Lumora before = estimator;

  RecordingObserver counter;
  // A throwaway passive run, used only to learn how many checks a full fit makes.
  Lumora(c.likelihood, 1000, c.use_bias).Inference(p.basis, p.targets, &counter);
  ASSERT_GT(counter.checks, 10);
  // Every check of the preparation and of the first iterations, then a sample.
  for (std::int64_t k = 0; k < counter.checks; k += k < 100 ? 1 : counter.checks / 100) {
    RecordingObserver observer;
    observer.throw_at_check = k;
    EXPECT_THROW(estimator.Inference(p.basis, p.targets, &observer), Interrupted) << k;
    ExpectSameResults(estimator, before);
  }
  // Still usable: a fit without interruption gives the uninterrupted results.
  RecordingObserver passive;
  // The passive observer confirms that a run with an observer attached still ends in the same
  // results as a plain fit.
  estimator.Inference(p.basis, p.targets, &passive);
  Lumora fresh(c.likelihood, 1000, c.use_bias);
  fresh.Inference(p.basis, p.targets);
  ExpectSameResults(estimator, fresh);
}

TEST_P(Observed, EndedAfterAnIterationIsTheFitCappedThere) {
  const Case c = GetParam();
  const lumora_test::Problem p = ProblemFor(c);
  Lumora full(c.likelihood, 1000, c.use_bias);
  full.Inference(p.basis, p.targets);
  ASSERT_GT(full.n_iter, 3);
  // k stops before the fit's last iteration, where the fit ends on its own.
  for (std::int32_t k = 0; k + 1 < full.n_iter; ++k) {
    RecordingObserver observer;
    observer.stop_after_iteration = k;
    Lumora stopped(c.likelihood, 1000, c.use_bias);
    stopped.Inference(p.basis, p.targets, &observer);
    // The cap is k + 1 because iterations count from 0: stopping after iteration 0 is one
    // iteration.
    Lumora capped(c.likelihood, k + 1, c.use_bias);
    capped.Inference(p.basis, p.targets);
    ExpectSameResults(stopped, capped);
    EXPECT_TRUE(stopped.stopped_by_observer);
    // The same status as a fit that reached its iteration cap, since the two results compare
    // equal.
    EXPECT_EQ(stopped.status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Observed, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names come from the case names, such as GaussianBias.
                           return info.param.name;
                         });

TEST(Observer, WarningsGoToStandardOutputByDefault) {
  const std::string printed = lumora_test::CapturedStdout(
      [] { FitObserver().Warn("WARNING: decrease in log likelihood! (-0.500000)\n"); });
  EXPECT_EQ(printed, "WARNING: decrease in log likelihood! (-0.500000)\n");
}

// The BLAS thread count is one setting of the process: overlapping guards keep
// it at 1 until the last one ends, whatever the order in which they end.
class BlasThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (openblas_get_num_threads == nullptr || openblas_set_num_threads == nullptr) {
      GTEST_SKIP() << "not linked against OpenBLAS";
    }
    caller_setting_ = openblas_get_num_threads();
    // A known value other than 1, so it is visible whether the guards restore the setting.
    openblas_set_num_threads(3);
  }
  // TearDown runs after a skip as well, hence the null check.
  void TearDown() override {
    if (openblas_set_num_threads != nullptr) {
      openblas_set_num_threads(caller_setting_);
    }
  }

 private:
  int caller_setting_ = 0;
};

TEST_F(BlasThreads, FirstGuardToEndDoesNotRestoreUnderTheOther) {
  // Nested guards: when the first ends, the second still holds the count at 1, and only the
  // second's end brings back 3.
  auto first = std::make_unique<lumora::ScopedSingleThreadedBlas>();
  EXPECT_EQ(openblas_get_num_threads(), 1);
  auto second = std::make_unique<lumora::ScopedSingleThreadedBlas>();
  first.reset();
  EXPECT_EQ(openblas_get_num_threads(), 1);
  second.reset();
  EXPECT_EQ(openblas_get_num_threads(), 3);
}

TEST_F(BlasThreads, ConcurrentGuardsRestoreTheCallersSetting) {
  std::atomic<bool> saw_other{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each open and close 2000 guards; at every moment a live guard must see 1.
    threads.emplace_back([&saw_other] {
      for (int k = 0; k < 2000; ++k) {
        const lumora::ScopedSingleThreadedBlas guard;
        if (openblas_get_num_threads() != 1) {
          // Atomic because all threads write it.
          saw_other = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(saw_other);
  // Once every guard has ended, the setting made in SetUp is back.
  EXPECT_EQ(openblas_get_num_threads(), 3);
}

}  // namespace
