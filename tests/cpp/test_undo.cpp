// The driver's undo rule for Bernoulli fits, checked against a straightforward
// loop that has no such rule: an action that undoes the one just performed
// ends the fit on the better of the two models, and fits that never undo
// their previous action come out exactly as the plain loop has them.
#include <optional>
#include <vector>

#include "test_support.hpp"

namespace {

using lumora::Action;
using lumora::ActionCodes;
using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;

// Results of a fit, in the caller's column scaling.
struct Fit {
  arma::uvec relevant_idx;
  arma::vec mean;
  arma::mat covariance;
  arma::vec alpha;
  std::int32_t n_iter = 0;
  std::int32_t status = 0;
  arma::vec trace;
  std::int32_t added = 0;
  std::int32_t deleted = 0;
};

Fit ResultsOf(const Lumora& estimator) {
  return Fit{estimator.relevant_idx,
             estimator.mean,
             estimator.covariance,
             estimator.alpha,
             estimator.n_iter,
             estimator.status,
             estimator.log_marginal_likelihood_trace};
}

// The plain loop of the fast algorithm on the estimator's own steps: the
// working basis is prepared as the driver prepares it (bias column, unit
// columns by BLAS dnrm2 and the reciprocal of the norm, Bᵀt column by column),
// and every iteration takes the action the driver's selection chooses. Also reports the first
// iteration whose performed action undoes the one before.
struct PlainRun {
  Fit fit;
  std::optional<std::int32_t> first_undo;
};

PlainRun RunPlainLoop(Lumora& estimator, const arma::mat& basis, const arma::vec& targets) {
  const bool gaussian = estimator.likelihood == Likelihood::Gaussian;
  arma::mat B = basis;
  if (estimator.use_bias) {
    B.insert_cols(B.n_cols, arma::vec(B.n_rows, arma::fill::ones));
  }
  arma::vec scales(B.n_cols);
  arma::vec basis_targets(B.n_cols);
  for (arma::uword k = 0; k < B.n_cols; ++k) {
    scales(k) = arma::blas::nrm2(B.n_rows, B.colptr(k));
    B.col(k) *= 1.0 / scales(k);
    basis_targets(k) = arma::dot(B.col(k), targets);
  }
  // Bᵀt column by column, as the driver sums it.
  const lumora::BasisMatrix data(B, targets, basis_targets);
  double log_marginal = 0.0;
  arma::vec gamma;
  Lumora::ModelState state = estimator.Initialize(data, log_marginal, gamma);

  PlainRun run;
  std::int32_t added = 0, deleted = 0, reestimated = 0, updates = 0, deferrals = 0;
  Action previous = Action::NoAction;
  arma::uword previous_index = 0;
  std::vector<double> trace;
  std::int32_t iteration = 0;
  bool terminated = false;
  arma::vec gains(B.n_cols);
  ActionCodes codes(B.n_cols);
  for (; iteration < estimator.iterations && !terminated; ++iteration) {
    estimator.ScoreCandidates(state, gains, codes);
    const Lumora::ActionChoice choice = estimator.ChooseAction(state, gains, codes);
    Action action = choice.action;
    const arma::uword i = choice.index;
    const arma::uword j = choice.position;
    const double new_alpha = choice.new_alpha;
    double delta = choice.gain;
    estimator.ProcessAlignmentChecks(state, action, i, data, deferrals);
    const bool undo =
        i == previous_index && ((action == Action::Add && previous == Action::Delete) ||
                                (action == Action::Delete && previous == Action::Add));
    if (undo && !run.first_undo) {
      run.first_undo = iteration;
    }
    estimator.PerformAction(state, action, j, i, new_alpha, data, added, deleted, reestimated);
    estimator.UpdateAfterAction(state, action, data, log_marginal, gamma, delta, updates);
    if (gaussian) {
      estimator.MaybeUpdateBeta(state, data, log_marginal, gamma, updates, iteration, action);
    }
    trace.push_back(log_marginal);
    previous = action;
    previous_index = i;
    terminated = action == Action::Terminate;
  }

  Fit& fit = run.fit;
  const arma::uvec order = arma::sort_index(state.relevant_idx);
  fit.relevant_idx = state.relevant_idx(order);
  const arma::vec s = scales(fit.relevant_idx);
  fit.mean = state.mu(order) / s;
  fit.covariance = arma::diagmat(1.0 / s) * state.sigma(order, order) * arma::diagmat(1.0 / s);
  fit.alpha = state.alpha(order) % arma::square(s);
  fit.n_iter = terminated ? iteration : estimator.iterations;
  fit.status = (!terminated || state.relevant_idx.is_empty()) ? 1 : 0;
  fit.trace = arma::vec(trace);
  fit.added = added;
  fit.deleted = deleted;
  return run;
}

// The model, selections and trace agree exactly; the mapped posterior within
// rounding, since it may be computed in another association order.
void ExpectSameFit(const Fit& actual, const Fit& expected) {
  EXPECT_TRUE(arma::all(actual.relevant_idx == expected.relevant_idx));
  EXPECT_EQ(actual.n_iter, expected.n_iter);
  EXPECT_EQ(actual.status, expected.status);
  ASSERT_EQ(actual.trace.n_elem, expected.trace.n_elem);
  EXPECT_TRUE(arma::all(actual.trace == expected.trace));
  EXPECT_TRUE(AllClose(actual.mean, expected.mean, 1e-12));
  EXPECT_TRUE(AllClose(actual.alpha, expected.alpha, 1e-12));
  EXPECT_TRUE(AllClose(actual.covariance, expected.covariance, 1e-12));
}

arma::mat RbfKernel(const arma::mat& x, double gamma) {
  arma::mat k(x.n_rows, x.n_rows);
  for (arma::uword a = 0; a < x.n_rows; ++a) {
    for (arma::uword b = 0; b < x.n_rows; ++b) {
      k(a, b) = std::exp(-gamma * arma::accu(arma::square(x.row(a) - x.row(b))));
    }
  }
  return k;
}

struct Case {
  const char* name;
  Likelihood likelihood;
  bool use_bias;
  arma::mat basis;
  arma::vec targets;
};

// Two 2-D Gaussian blobs `separation` apart with an RBF basis on the inputs.
Case Blobs(const char* name, std::uint64_t seed, double separation, bool use_bias) {
  const arma::uword half = 30;
  arma::mat x = lumora_test::RandomNormal(2 * half, 2, seed);
  x.head_rows(half).col(0) -= separation / 2.0;
  x.tail_rows(half).col(0) += separation / 2.0;
  arma::vec t(2 * half, arma::fill::zeros);
  t.tail(half).ones();
  return Case{name, Likelihood::Bernoulli, use_bias, RbfKernel(x, 0.5), t};
}

// One positive far from `negatives` standard-normal negatives.
Case LonePositive(const char* name, arma::uword negatives) {
  arma::mat x = lumora_test::RandomNormal(negatives + 1, 2, 17);
  x.row(negatives).fill(6.0);
  arma::vec t(negatives + 1, arma::fill::zeros);
  t(negatives) = 1.0;
  return Case{name, Likelihood::Bernoulli, true, RbfKernel(x, 0.5), t};
}

// A small cluster of positives at `offset` from standard-normal negatives.
Case Cluster(const char* name, std::uint64_t seed, arma::uword positives, double offset,
             double gamma) {
  const arma::uword negatives = 40;
  arma::mat x = lumora_test::RandomNormal(negatives + positives, 2, seed);
  x.tail_rows(positives) *= 0.5;
  x.tail_rows(positives).col(0) += offset;
  arma::vec t(negatives + positives, arma::fill::zeros);
  t.tail(positives).ones();
  return Case{name, Likelihood::Bernoulli, true, RbfKernel(x, gamma), t};
}

Case Sinc(const char* name, std::uint64_t seed, bool use_bias) {
  const arma::vec x = arma::linspace(-10.0, 10.0, 60);
  arma::vec t = arma::sin(x) / x + 0.1 * lumora_test::RandomNormal(60, 1, seed);
  return Case{name, Likelihood::Gaussian, use_bias, RbfKernel(arma::mat(x), 0.3), t};
}

TEST(UndoRule, FitsThatNeverUndoAreThoseOfThePlainLoop) {
  // Gaussian fits never apply the rule, whatever their actions.
  const std::vector<Case> cases = {
      Blobs("separable", 2, 6.0, false),   Blobs("separable-bias", 3, 6.0, true),
      Blobs("overlapping", 4, 2.0, false), Blobs("overlapping-bias", 5, 2.0, true),
      Blobs("touching", 6, 1.0, false),    Sinc("sinc", 7, false),
      Sinc("sinc-bias", 8, true),
  };
  int ordinary_bernoulli = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lumora plain(c.likelihood, 1000, c.use_bias);
    const PlainRun reference = RunPlainLoop(plain, c.basis, c.targets);
    if (c.likelihood == Likelihood::Bernoulli) {
      if (reference.first_undo) {
        continue;
      }
      ++ordinary_bernoulli;
    }
    Lumora estimator(c.likelihood, 1000, c.use_bias);
    estimator.Inference(c.basis, c.targets);
    ExpectSameFit(ResultsOf(estimator), reference.fit);
  }
  EXPECT_GE(ordinary_bernoulli, 4);
}

// The plain loop stopped after `iterations` iterations.
Fit PlainFitAfter(const Case& c, std::int32_t iterations) {
  Lumora plain(c.likelihood, iterations, c.use_bias);
  return RunPlainLoop(plain, c.basis, c.targets).fit;
}

TEST(UndoRule, AnUndoEndsTheFitOnTheBetterOfTheTwoModels) {
  // The lone positive: the fit adds its function, then the Laplace gains at the
  // new mode call for deleting it again, which lowers the evidence; the plain
  // loop alternates between the two models until its cap. In the cluster case
  // the undo raises the evidence and its model is kept.
  struct UndoCase {
    Case data;
    bool undo_lowers;
  };
  const std::vector<UndoCase> cases = {{LonePositive("lone-99", 99), true},
                                       {LonePositive("lone-299", 299), true},
                                       {Cluster("cluster", 30, 3, 2.0, 2.0), false}};
  for (const UndoCase& undo_case : cases) {
    const Case& c = undo_case.data;
    SCOPED_TRACE(c.name);
    Lumora plain(c.likelihood, 40, c.use_bias);
    const PlainRun reference = RunPlainLoop(plain, c.basis, c.targets);
    ASSERT_TRUE(reference.first_undo.has_value());
    const std::int32_t u = *reference.first_undo;
    ASSERT_GE(u, 1);
    EXPECT_EQ(reference.fit.n_iter, 40);

    Lumora estimator(c.likelihood, 40, c.use_bias, true);
    const std::string printed =
        lumora_test::CapturedStdout([&] { estimator.Inference(c.basis, c.targets); });
    const Fit fit = ResultsOf(estimator);
    EXPECT_EQ(fit.n_iter, u + 1);
    EXPECT_EQ(fit.status, 0);
    EXPECT_TRUE(arma::all(fit.trace.head(u) == reference.fit.trace.head(u)));

    const Fit before = PlainFitAfter(c, u);
    const Fit after = PlainFitAfter(c, u + 1);
    const bool undo_lowers = after.trace(u) < before.trace(u - 1);
    EXPECT_EQ(undo_lowers, undo_case.undo_lowers);
    const Fit& kept = undo_lowers ? before : after;
    EXPECT_TRUE(arma::all(fit.relevant_idx == kept.relevant_idx));
    EXPECT_EQ(fit.trace(u), kept.trace(kept.trace.n_elem - 1));
    EXPECT_EQ(fit.trace(u), std::max(before.trace(u - 1), after.trace(u)));
    EXPECT_TRUE(AllClose(fit.mean, kept.mean, 1e-12));
    EXPECT_TRUE(AllClose(fit.covariance, kept.covariance, 1e-12));
    EXPECT_TRUE(AllClose(fit.alpha, kept.alpha, 1e-12));
    // The counts of the summary line are those of the kept model.
    const std::string summary = "Action summary: Added " + std::to_string(kept.added) +
                                ", Deleted " + std::to_string(kept.deleted);
    EXPECT_NE(printed.find(summary), std::string::npos) << printed;
    EXPECT_NE(printed.find("Stopping at iteration " + std::to_string(u)), std::string::npos);
  }
}

}  // namespace
