// The joint polish: its L against the N×N evidence, its gradient and Hessian
// against central differences of L, and its end point.
#include <gtest/gtest.h>

#include <cmath>

#include "core/joint_polish.hpp"
#include "test_support.hpp"

namespace {

using lumora::EvaluatePolish;
using lumora::JointPolish;
using lumora::PolishLogMarginal;
using lumora::PolishProblem;
using lumora_test::AllClose;
using lumora_test::Close;

constexpr double kLogTwoPi = 1.8378770664093453;

struct PolishCase {
  arma::mat phi;
  arma::vec targets;
  PolishProblem problem;
  arma::vec alpha;
  double beta = 0.0;
};

// Columns 0–2 of MakeProblem carry signal, the others are noise; the last
// column is held when `hold_last` (the bias of a fit).
PolishCase MakeCase(std::uint64_t seed, bool polish_beta, bool hold_last) {
  const lumora_test::Problem p = lumora_test::MakeProblem(seed, 40, 6);
  PolishCase c;
  c.phi = p.basis;
  c.targets = p.targets;
  c.problem.gram = p.basis.t() * p.basis;
  c.problem.targets = p.basis_targets;
  c.problem.targets_squared_norm = arma::dot(p.targets, p.targets);
  c.problem.n_samples = static_cast<double>(p.targets.n_elem);
  c.problem.polish_beta = polish_beta;
  if (hold_last) {
    c.problem.held = arma::uvec{p.basis.n_cols - 1};
  }
  c.alpha = {0.2, 0.5, 1.5, 3.0, 0.7, 2.0};
  c.beta = 20.0;
  return c;
}

// L as a function of the free variables (ln α of the positions not held, then
// ln β when polished).
double LAt(const PolishCase& c, const arma::vec& x) {
  arma::vec alpha = c.alpha;
  double beta = c.beta;
  arma::uword v = 0;
  for (arma::uword p = 0; p < alpha.n_elem; ++p) {
    if (!arma::any(c.problem.held == p)) {
      alpha(p) = std::exp(x(v++));
    }
  }
  if (c.problem.polish_beta) {
    beta = std::exp(x(v));
  }
  return PolishLogMarginal(c.problem, alpha, beta);
}

arma::vec FreeVariables(const PolishCase& c) {
  arma::vec x;
  for (arma::uword p = 0; p < c.alpha.n_elem; ++p) {
    if (!arma::any(c.problem.held == p)) {
      x.resize(x.n_elem + 1);
      x(x.n_elem - 1) = std::log(c.alpha(p));
    }
  }
  if (c.problem.polish_beta) {
    x.resize(x.n_elem + 1);
    x(x.n_elem - 1) = std::log(c.beta);
  }
  return x;
}

struct Variant {
  bool polish_beta;
  bool hold_last;
};

class PolishDerivatives : public ::testing::TestWithParam<Variant> {};

TEST_P(PolishDerivatives, LMatchesTheMarginalCovarianceEvidence) {
  const PolishCase c = MakeCase(11, GetParam().polish_beta, GetParam().hold_last);
  const double direct = lumora_test::DirectGaussianLogEvidence(c.phi, c.targets, c.alpha, c.beta) +
                        0.5 * c.problem.n_samples * kLogTwoPi;
  EXPECT_TRUE(Close(PolishLogMarginal(c.problem, c.alpha, c.beta), direct, 1e-10));
}

TEST_P(PolishDerivatives, GradientAndHessianMatchCentralDifferences) {
  const PolishCase c = MakeCase(12, GetParam().polish_beta, GetParam().hold_last);
  const lumora::PolishEvaluation ev = EvaluatePolish(c.problem, c.alpha, c.beta);
  ASSERT_TRUE(ev.valid);
  const arma::vec x = FreeVariables(c);
  ASSERT_EQ(ev.gradient.n_elem, x.n_elem);
  const double h = 1e-4;
  arma::vec gradient(x.n_elem);
  arma::mat hessian(x.n_elem, x.n_elem);
  for (arma::uword j = 0; j < x.n_elem; ++j) {
    arma::vec plus = x;
    arma::vec minus = x;
    plus(j) += h;
    minus(j) -= h;
    gradient(j) = (LAt(c, plus) - LAt(c, minus)) / (2.0 * h);
    for (arma::uword i = 0; i < x.n_elem; ++i) {
      arma::vec pp = plus;
      arma::vec pm = plus;
      arma::vec mp = minus;
      arma::vec mm = minus;
      pp(i) += h;
      pm(i) -= h;
      mp(i) += h;
      mm(i) -= h;
      hessian(i, j) = (LAt(c, pp) - LAt(c, pm) - LAt(c, mp) + LAt(c, mm)) / (4.0 * h * h);
    }
  }
  EXPECT_TRUE(AllClose(ev.gradient, gradient, 1e-6));
  EXPECT_TRUE(AllClose(ev.hessian, hessian, 1e-4));
}

// From a poor start the polish raises L, keeps the held α, and ends where no
// free variable has a gradient and every remaining free function has θ > 0.
TEST_P(PolishDerivatives, EndsAtAStationaryPointOfTheRemainingSet) {
  const PolishCase c = MakeCase(13, GetParam().polish_beta, GetParam().hold_last);
  const double start = PolishLogMarginal(c.problem, c.alpha, c.beta);
  const lumora::PolishResult r = JointPolish(c.problem, c.alpha, c.beta);
  // The fresh L of the start, which the fast loop holds its running L against.
  EXPECT_TRUE(Close(r.start_log_marginal_likelihood, start, 1e-12));
  EXPECT_GT(r.log_marginal_likelihood, start);
  EXPECT_GT(r.deletions, 0U);  // the noise columns have no signal
  if (GetParam().hold_last) {
    EXPECT_EQ(r.alpha(c.alpha.n_elem - 1), c.alpha(c.alpha.n_elem - 1));
  }
  if (!GetParam().polish_beta) {
    EXPECT_EQ(r.beta, c.beta);
  }
  const arma::uvec kept = arma::find_finite(r.alpha);
  PolishProblem reduced = c.problem;
  reduced.gram = c.problem.gram(kept, kept);
  reduced.targets = c.problem.targets(kept);
  reduced.held.reset();
  for (arma::uword p = 0; p < kept.n_elem; ++p) {
    if (arma::any(c.problem.held == kept(p))) {
      reduced.held = arma::uvec{p};
    }
  }
  const arma::vec kept_alpha = r.alpha(kept);
  const lumora::PolishEvaluation ev = EvaluatePolish(reduced, kept_alpha, r.beta);
  EXPECT_TRUE(Close(ev.log_marginal_likelihood, r.log_marginal_likelihood, 1e-12));
  EXPECT_LT(arma::abs(ev.gradient).max(), 1e-6);
  for (arma::uword p = 0; p < kept.n_elem; ++p) {
    if (arma::any(reduced.held == p)) {
      continue;  // held whatever it would gain
    }
    const double theta = ev.mu(p) * ev.mu(p) / (ev.sigma(p, p) * ev.sigma(p, p)) -
                         1.0 / ev.sigma(p, p) + kept_alpha(p);
    EXPECT_GT(theta, 0.0);
  }
}

// The Levenberg shift's starting point, whatever it is, changes no result:
// the search ends on the smallest shift of the grid either way.
TEST_P(PolishDerivatives, ShiftSearchStartChangesNoResult) {
  const PolishCase c = MakeCase(13, GetParam().polish_beta, GetParam().hold_last);
  // A signal column nearly pruned and a noise column wide open: L is far
  // from concave there.
  arma::vec alpha = c.alpha;
  alpha(0) = 1e6;
  alpha(1) = 1e-4;
  const lumora::PolishResult plain = JointPolish(c.problem, alpha, c.beta);
  EXPECT_GE(plain.shift_level, 0);  // the case needs a shift
  for (const std::int32_t start : {0, 1, 2, 4, 8, 20, 58}) {
    SCOPED_TRACE(start);
    const lumora::PolishResult r = JointPolish(c.problem, alpha, c.beta, 50, 1e-8, start);
    EXPECT_TRUE(arma::all(r.alpha == plain.alpha));
    EXPECT_EQ(r.beta, plain.beta);
    EXPECT_EQ(r.log_marginal_likelihood, plain.log_marginal_likelihood);
    EXPECT_EQ(r.newton_steps, plain.newton_steps);
    EXPECT_EQ(r.deletions, plain.deletions);
    EXPECT_EQ(r.shift_level, plain.shift_level);
  }
}

// L of a model and of the model without its last position from one
// factorisation, against the N×N evidence of each; and −∞ for both at a
// point that is no model (a negative α).
TEST(PolishWithoutLast, BothMatchTheMarginalCovarianceEvidence) {
  const PolishCase c = MakeCase(14, true, false);
  const arma::uword m = c.alpha.n_elem;
  const lumora::LastPositionEvidence ev =
      lumora::PolishLogMarginalWithoutLast(c.problem, c.alpha, c.beta);
  const double offset = 0.5 * c.problem.n_samples * kLogTwoPi;
  EXPECT_TRUE(Close(
      ev.with, lumora_test::DirectGaussianLogEvidence(c.phi, c.targets, c.alpha, c.beta) + offset,
      1e-10));
  EXPECT_TRUE(Close(ev.without,
                    lumora_test::DirectGaussianLogEvidence(c.phi.head_cols(m - 1), c.targets,
                                                           c.alpha.head(m - 1), c.beta) +
                        offset,
                    1e-10));

  arma::vec negative = c.alpha;
  negative(0) = -1e6;
  const lumora::LastPositionEvidence none =
      lumora::PolishLogMarginalWithoutLast(c.problem, negative, c.beta);
  EXPECT_EQ(none.with, -arma::datum::inf);
  EXPECT_EQ(none.without, -arma::datum::inf);
}

INSTANTIATE_TEST_SUITE_P(Variants, PolishDerivatives,
                         ::testing::Values(Variant{true, false}, Variant{true, true},
                                           Variant{false, false}, Variant{false, true}));

}  // namespace
