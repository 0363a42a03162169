// Whole fits through Inference: the stored results, their mapping back to the
// caller's column scaling, failures that must leave earlier results alone, the
// fixed error messages, and the progress lines.
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "laplace/laplace_posterior_mode.hpp"
#include "test_support.hpp"

namespace {

using lumora::Action;
using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;
using lumora_test::Close;
namespace tol = lumora_test::tol;

// Caller-side data: columns of very different norms, signal on columns 0, 2, 5.
struct RawProblem {
  arma::mat basis;
  arma::vec targets;
};

RawProblem MakeRawProblem(std::uint64_t seed, arma::uword n = 40, arma::uword k = 8) {
  RawProblem p;
  p.basis = lumora_test::RandomNormal(n, k, seed);
  for (arma::uword c = 0; c < k; ++c) {
    // Column c is multiplied by 3^(c − 3), so for k = 8 column 0 shrinks by 27 and column 7 grows
    // by 81, giving norms that span more than three orders of magnitude.
    p.basis.col(c) *= std::pow(3.0, static_cast<double>(c) - 3.0);
  }
  // The targets are built from the unit-norm versions of the columns, so the true weights 2, −1.5
  // and 1 do not depend on the scaling above. This needs k ≥ 6 so that column 5 exists.
  const arma::mat u = lumora_test::UnitColumns(p.basis);
  p.targets = 2.0 * u.col(0) - 1.5 * u.col(2) + 1.0 * u.col(5) +
              0.05 * lumora_test::RandomNormal(n, 1, seed + 100);
  return p;
}

// Splits on newlines with getline. A trailing newline adds no empty last entry, and empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The second object shows the positional argument order: likelihood, iterations, use_bias,
// verbose, prioritize_addition, prioritize_deletion, fixed_noise, noise_std.
TEST(Options, ConstructorStoresOptionsAsGiven) {
  const Lumora d;
  EXPECT_EQ(d.likelihood, Likelihood::Gaussian);
  EXPECT_EQ(d.iterations, 1000);
  EXPECT_FALSE(d.use_bias);
  EXPECT_FALSE(d.verbose);
  EXPECT_FALSE(d.prioritize_addition);
  EXPECT_TRUE(d.prioritize_deletion);
  EXPECT_FALSE(d.fixed_noise);
  EXPECT_FALSE(d.noise_std.has_value());
  EXPECT_EQ(d.n_iter, 0);
  EXPECT_TRUE(d.relevant_idx.is_empty());

  // Not validated at construction: a negative noise level is stored as given.
  const Lumora o(Likelihood::Bernoulli, 7, true, true, true, false, true, -0.25);
  EXPECT_EQ(o.likelihood, Likelihood::Bernoulli);
  EXPECT_EQ(o.iterations, 7);
  EXPECT_TRUE(o.use_bias);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.prioritize_addition);
  EXPECT_FALSE(o.prioritize_deletion);
  EXPECT_TRUE(o.fixed_noise);
  ASSERT_TRUE(o.noise_std.has_value());
  EXPECT_EQ(*o.noise_std, -0.25);
}

TEST(Inference, ZeroIterationsKeepsInitialModel) {
  const RawProblem p = MakeRawProblem(1);
  // Verbose is on, so the starting lines and the closing lines are printed even though the loop
  // never runs.
  Lumora estimator(Likelihood::Gaussian, 0, false, true);
  const std::string printed =
      lumora_test::CapturedStdout([&] { estimator.Inference(p.basis, p.targets); });
  // Status 1 marks the iteration cap, here reached before any iteration. The model keeps its
  // single starting function and the trace stays empty.
  EXPECT_EQ(estimator.status, 1);
  EXPECT_EQ(estimator.n_iter, 0);
  EXPECT_EQ(estimator.log_marginal_likelihood_trace.n_elem, 0u);
  EXPECT_EQ(estimator.relevant_idx.n_elem, 1u);
  const std::vector<std::string> lines = Lines(printed);
  // Two starting lines (basis and alpha), then the three closing lines, with no iteration or
  // stopping line between them.
  ASSERT_EQ(lines.size(), 5u) << printed;
  EXPECT_EQ(lines[2], "Reached maximum iterations (0)");
  EXPECT_EQ(lines[3], "Action summary: Added 0, Deleted 0, Re-estimated 0");
  EXPECT_EQ(lines[4], "Total of 0 log likelihood updates");
}

TEST(Inference, ConvergedResultsAreThePosteriorOfTheCallersColumns) {
  // With the returned α (prior precisions of the caller's unscaled weights) and
  // β, the posterior over the caller's columns X_R is
  //   Σ = (βX_RᵀX_R + diag α)⁻¹, μ = βΣX_Rᵀt,
  // and the last trace entry is the evidence of that model.
  // With a bias column, X_R includes the column of ones, whose α stays at its
  // starting ε on the unit column of norm √N, so ε·N for the ones.
  for (const bool use_bias : {false, true}) {
    // Labels any failure inside the loop with the bias setting.
    SCOPED_TRACE(use_bias);
    RawProblem p = MakeRawProblem(use_bias ? 3 : 2);
    if (use_bias) {
      // The shift gives the targets a nonzero mean, so the bias column has something to fit.
      p.targets += 5.0;
    }
    Lumora estimator(Likelihood::Gaussian, 1000, use_bias);
    estimator.Inference(p.basis, p.targets);
    EXPECT_EQ(estimator.status, 0);
    ASSERT_GT(estimator.n_iter, 0);
    EXPECT_EQ(static_cast<arma::uword>(estimator.n_iter),
              estimator.log_marginal_likelihood_trace.n_elem);
    const arma::uvec& idx = estimator.relevant_idx;
    // Results are reported in the caller's column order, strictly ascending, whatever order the
    // functions entered the model.
    EXPECT_TRUE(idx.is_sorted("strictascend"));
    for (const arma::uword k : {0u, 2u, 5u}) {
      EXPECT_TRUE(arma::any(idx == k)) << k;
    }
    arma::mat with_bias = p.basis;
    if (use_bias) {
      const double n = static_cast<double>(p.targets.n_elem);
      // The bias gets index basis.n_cols, one past the last caller column, so sorting places it
      // last.
      ASSERT_EQ(idx.tail(1)(0), p.basis.n_cols);
      EXPECT_TRUE(
          Close(estimator.alpha.tail(1)(0), arma::datum::eps * n, 1e-12 * arma::datum::eps));
      // Appends the ones column so that the column indices in idx, including the bias, select from
      // this matrix.
      with_bias.insert_cols(p.basis.n_cols, arma::vec(p.targets.n_elem, arma::fill::ones));
    }

    const arma::mat x = with_bias.cols(idx);
    const double beta = estimator.beta;
    // Rebuilds Σ from the reported α and β alone. inv_sympd needs the precision to be symmetric
    // positive definite.
    const arma::mat sigma = arma::inv_sympd(beta * x.t() * x + arma::diagmat(estimator.alpha));
    EXPECT_TRUE(AllClose(estimator.covariance, sigma, tol::kConvergedFit));
    EXPECT_TRUE(AllClose(estimator.mean, beta * sigma * x.t() * p.targets, tol::kConvergedFit));
    // The N × N route to the evidence cannot resolve the bias prior variance
    // 1/(εN) next to the noise variance, so it is compared without a bias.
    if (!use_bias) {
      const double n = static_cast<double>(p.targets.n_elem);
      // The trace value omits the constant −(N/2) ln 2π, so that constant is subtracted before
      // comparing with the full Gaussian log evidence.
      EXPECT_TRUE(Close(estimator.log_marginal_likelihood_trace.tail(1)(0) -
                            0.5 * n * std::log(2.0 * arma::datum::pi),
                        lumora_test::DirectGaussianLogEvidence(x, p.targets, estimator.alpha, beta),
                        tol::kConvergedFit));
    }
  }
}

TEST(Inference, IterationCapGivesStatusOneAndFullTrace) {
  const RawProblem p = MakeRawProblem(4);
  // A cap of 3 stops the fit with status 1 and one trace entry for each of the 3 iterations.
  Lumora estimator(Likelihood::Gaussian, 3);
  estimator.Inference(p.basis, p.targets);
  EXPECT_EQ(estimator.status, 1);
  EXPECT_EQ(estimator.n_iter, 3);
  EXPECT_EQ(estimator.log_marginal_likelihood_trace.n_elem, 3u);
}

TEST(Inference, ColumnScaleOnlyRescalesThatWeight) {
  const RawProblem p = MakeRawProblem(5);
  Lumora reference;
  reference.Inference(p.basis, p.targets);
  ASSERT_TRUE(arma::any(reference.relevant_idx == 2u));
  // Position of column 2 inside mean, alpha and covariance, which follow the order of
  // relevant_idx.
  const arma::uword position = arma::as_scalar(arma::find(reference.relevant_idx == 2u));

  RawProblem scaled = p;
  scaled.basis.col(2) *= 1000.0;
  Lumora estimator;
  estimator.Inference(scaled.basis, scaled.targets);

  // The element-wise comparisons below assume both fits selected the same columns in the same
  // order.
  ASSERT_TRUE(arma::all(estimator.relevant_idx == reference.relevant_idx));
  EXPECT_TRUE(AllClose(estimator.log_marginal_likelihood_trace,
                       reference.log_marginal_likelihood_trace, tol::kRescaledFit));
  // A weight w on x is a weight w/1000 on 1000x: its mean shrinks by 1000, its
  // prior precision grows by 1000², its covariance row and column shrink by 1000.
  arma::vec factor(reference.relevant_idx.n_elem, arma::fill::ones);
  // With the 1000 at position p, factor·factorᵀ has 1000 in row p and column p and 10⁶ at (p, p).
  // That matches a covariance entry Σ_pp shrinking by 1000².
  factor(position) = 1000.0;
  EXPECT_TRUE(AllClose(estimator.mean, reference.mean / factor, tol::kRescaledFit));
  EXPECT_TRUE(AllClose(estimator.alpha, reference.alpha % arma::square(factor), tol::kRescaledFit));
  EXPECT_TRUE(AllClose(estimator.covariance, reference.covariance / (factor * factor.t()),
                       tol::kRescaledFit));
  EXPECT_TRUE(Close(estimator.beta, reference.beta, tol::kRescaledFit));
  // γ = 1 − α Σ_ii does not depend on the units of a column.
  EXPECT_TRUE(AllClose(1.0 - estimator.alpha % estimator.covariance.diag(),
                       1.0 - reference.alpha % reference.covariance.diag(), tol::kRescaledFit));
}

// A fit that throws must leave every result of the previous fit in place.
struct FailingFit {
  std::string name;
  // Alters the estimator's options, or the copies of the inputs, so that the next Inference call
  // throws.
  std::function<void(Lumora&, arma::mat&, arma::vec&)> spoil;
};

class FailedFit : public ::testing::TestWithParam<FailingFit> {};

TEST_P(FailedFit, KeepsPreviousResults) {
  const RawProblem p = MakeRawProblem(6);
  Lumora estimator;
  estimator.Inference(p.basis, p.targets);
  // A full copy of the estimator taken as a snapshot. The comparisons below use tolerance 0, so
  // they require every value to be exactly equal.
  const Lumora before = estimator;
  ASSERT_GT(before.n_iter, 0);

  arma::mat basis = p.basis;
  arma::vec targets = p.targets;
  GetParam().spoil(estimator, basis, targets);
  EXPECT_ANY_THROW(estimator.Inference(basis, targets));

  EXPECT_TRUE(arma::all(estimator.relevant_idx == before.relevant_idx));
  EXPECT_TRUE(AllClose(estimator.mean, before.mean, 0.0));
  EXPECT_TRUE(AllClose(estimator.covariance, before.covariance, 0.0));
  EXPECT_TRUE(AllClose(estimator.alpha, before.alpha, 0.0));
  EXPECT_EQ(estimator.beta, before.beta);
  EXPECT_EQ(estimator.n_iter, before.n_iter);
  EXPECT_EQ(estimator.status, before.status);
  EXPECT_TRUE(
      AllClose(estimator.log_marginal_likelihood_trace, before.log_marginal_likelihood_trace, 0.0));
}

// Test names come from FailingFit::name. MismatchedRows gives the targets one more row than the
// basis has.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedFit,
    ::testing::Values(FailingFit{"FixedNoiseWithoutStd",
                                 [](Lumora& e, arma::mat&, arma::vec&) { e.fixed_noise = true; }},
                      FailingFit{"NonPositiveNoiseStd",
                                 [](Lumora& e, arma::mat&, arma::vec&) { e.noise_std = 0.0; }},
                      FailingFit{"MismatchedRows",
                                 [](Lumora&, arma::mat&, arma::vec& t) { t.resize(t.n_elem + 1); }},
                      // Fails when the trace is allocated, after a successful initialisation.
                      FailingFit{"NegativeIterations",
                                 [](Lumora& e, arma::mat&, arma::vec&) { e.iterations = -1; }}),
    [](const ::testing::TestParamInfo<FailingFit>& info) { return info.param.name; });

// Exact exception types and messages.
struct ErrorCase {
  std::string name;
  // Builds and runs a fit that is expected to throw.
  std::function<void()> call;
  // Compared with the dynamic type of the caught exception, so an exception of a derived or base
  // class does not match.
  const std::type_info* type;
  std::string message;
  // Selects a substring search instead of exact equality, for messages whose full text is not
  // pinned.
  bool message_is_substring;
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, TypeAndMessage) {
  const ErrorCase& c = GetParam();
  try {
    c.call();
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    // typeid on a polymorphic reference yields the dynamic type, so the exact class is required.
    EXPECT_EQ(typeid(e), *c.type) << typeid(e).name();
    if (c.message_is_substring) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } else {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Takes the estimator by value, so the temporaries built inside the const lambdas can be fitted.
void Fit(Lumora estimator, const arma::mat& basis, const arma::vec& targets) {
  estimator.Inference(basis, targets);
}

// A 5 × 2 basis and 5 targets, shared by the error cases that need valid shapes.
const arma::mat kBasis = {{1.0, 0.5}, {2.0, -1.0}, {0.0, 3.0}, {1.0, 1.0}, {-2.0, 0.0}};
const arma::vec kTargets = {1.0, 2.0, 3.0, -1.0, 0.5};

std::vector<ErrorCase> ErrorCases() {
  const auto gaussian = [](bool fixed, std::optional<double> std_dev) {
    // Gaussian, 1000 iterations, no bias, quiet, deletion prioritised. Only the fixed-noise flag
    // and the noise level vary between cases.
    return Lumora(Likelihood::Gaussian, 1000, false, false, false, true, fixed, std_dev);
  };
  std::vector<ErrorCase> cases;
  cases.push_back({"FixedNoiseWithoutStd",
                   [=] { Fit(gaussian(true, std::nullopt), kBasis, kTargets); },
                   &typeid(std::invalid_argument),
                   "Error: noise_std must be set when fixed_noise is true", false});
  cases.push_back({"ZeroNoiseStd", [=] { Fit(gaussian(false, 0.0), kBasis, kTargets); },
                   &typeid(std::invalid_argument), "Error: noise_std must be positive", false});
  cases.push_back({"NegativeFixedNoiseStd", [=] { Fit(gaussian(true, -1.0), kBasis, kTargets); },
                   &typeid(std::invalid_argument), "Error: noise_std must be positive", false});
  // β = 1 and a unit column with bᵀt = 0.5: Q² = 0.25 < S = 1, α would be negative.
  cases.push_back({"ColumnBelowNoiseLevel",
                   [=] {
                     // A unit column, since 0.36 + 0.64 = 1, so S equals β and bᵀt = 0.5·bᵀb =
                     // 0.5.
                     const arma::vec b = {0.6, 0.8, 0.0};
                     Fit(gaussian(false, 1.0), b, arma::vec(0.5 * b));
                   },
                   &typeid(lumora::NoStartingBasisError),
                   "Error: no relevant basis function at initialization", false});
  // S = Q = 0 gives α = 0/0.
  cases.push_back({"AllZeroBasis",
                   [=] { Fit(Lumora(), arma::mat(5, 2, arma::fill::zeros), kTargets); },
                   &typeid(lumora::NoStartingBasisError),
                   "Error: no relevant basis function at initialization", false});
  // With no observations, the first failure is the library's own error for stddev() on empty
  // targets, and the test pins that text.
  cases.push_back({"NoObservations", [=] { Fit(Lumora(), arma::mat(0, 2), arma::vec()); },
                   &typeid(std::logic_error), "stddev(): object has no elements", false});
  // With no candidate columns, choosing the best-aligned column fails in index_max() on an empty
  // vector.
  cases.push_back({"NoCandidates", [=] { Fit(Lumora(), arma::mat(5, 0), kTargets); },
                   &typeid(std::logic_error), "index_max(): object has no elements", false});
  // Four targets against five basis rows. Only the substring of the library's dimension error is
  // checked.
  cases.push_back({"MismatchedRows", [=] { Fit(Lumora(), kBasis, arma::vec(kTargets.head(4))); },
                   &typeid(std::logic_error), "incompatible matrix dimensions", true});
  cases.push_back(
      {"MaybeUpdateBetaForBernoulli",
       [] {
         Lumora e(Likelihood::Bernoulli);
         Lumora::ModelState s;
         double l = 0.0;
         arma::vec g;
         std::int32_t u = 0;
         Action a = Action::Add;
         // Dummy state and outputs are enough here, because the call must reject the Bernoulli
         // likelihood with the message below.
         e.MaybeUpdateBeta(s, kBasis, kTargets, arma::mat(kBasis.t() * kTargets), l, g, u, 0, a);
       },
       &typeid(std::logic_error), "MaybeUpdateBeta called for non-Gaussian likelihood", false});
  cases.push_back(
      {"LaplaceModeForGaussian",
       [] {
         // The mode search is called directly with zero start weights and unit α, for a likelihood
         // it does not accept.
         lumora::LaplacePosteriorMode(kBasis, kTargets, arma::vec(2, arma::fill::zeros),
                                      arma::vec(2, arma::fill::ones), Likelihood::Gaussian);
       },
       &typeid(std::invalid_argument), "LaplacePosteriorMode got unknown likelihood", false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Errors, ::testing::ValuesIn(ErrorCases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) {
                           return info.param.name;
                         });

TEST(Inference, VerboseProgressLines) {
  // 50 rows and 12 columns, enough iterations to print several progress lines.
  const RawProblem p = MakeRawProblem(7, 50, 12);
  Lumora estimator(Likelihood::Gaussian, 1000, false, true);
  const std::string printed =
      lumora_test::CapturedStdout([&] { estimator.Inference(p.basis, p.targets); });
  ASSERT_EQ(estimator.status, 0);
  const std::vector<std::string> lines = Lines(printed);
  ASSERT_GE(lines.size(), 5u) << printed;

  const std::regex start(R"(Initial basis function\(s\): (\d+) )");
  const std::regex start_alpha(R"(Initial alpha\(s\): \d+\.\d{6} )");
  const std::regex iter(
      R"(Iter +(\d+): M= *(\d+), L=(-?\d+\.\d{6}), gamma=\d+\.\d{2}, s=\d+\.\d{3}, act=\d on \d+ \(.*\))");
  const std::regex stop(R"(Stopping at iteration (\d+) \(max delta log marginal = .*\))");
  const std::regex summary(R"(Action summary: Added (\d+), Deleted (\d+), Re-estimated (\d+))");
  const std::regex total(R"(Total of (\d+) log likelihood updates)");

  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, start)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], start_alpha)) << lines[1];

  const double n = static_cast<double>(p.targets.n_elem);
  std::vector<int> iterations;
  for (const std::string& line : lines) {
    if (std::regex_match(line, m, iter)) {
      const int k = std::stoi(m[1]);
      iterations.push_back(k);
      // Both numbers right-aligned in three places.
      char prefix[32];
      // "%3d" right-aligns in three places. For example, k = 0 and M = 3 give "Iter   0: M=  3,".
      // rfind(prefix, 0) == 0 checks that the line starts with this prefix.
      std::snprintf(prefix, sizeof prefix, "Iter %3d: M=%3d,", k, std::stoi(m[2]));
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      // The printed L is the trace value divided by N. Six printed decimals round to within 5e-7.
      EXPECT_NEAR(std::stod(m[3]), estimator.log_marginal_likelihood_trace(k) / n, 5e-7);
    }
  }
  const int last = estimator.n_iter - 1;
  // Lines appear for every tenth iteration from 0 to n_iter − 1. For example, n_iter = 37 gives
  // last = 36 and 36/10 + 1 = 4 lines, at 0, 10, 20 and 30.
  ASSERT_EQ(iterations.size(), static_cast<std::size_t>(last / 10 + 1)) << printed;
  for (std::size_t r = 0; r < iterations.size(); ++r) {
    EXPECT_EQ(iterations[r], static_cast<int>(10 * r));
  }

  // The closing lines come in this order, the last one being the total.
  const auto find_line = [&](const std::regex& pattern) {
    for (std::size_t r = 0; r < lines.size(); ++r) {
      if (std::regex_match(lines[r], pattern)) {
        return r;
      }
    }
    return lines.size();
  };
  const std::size_t stop_at = find_line(stop);
  const std::size_t summary_at = find_line(summary);
  ASSERT_LT(stop_at, summary_at) << printed;
  ASSERT_EQ(find_line(total), lines.size() - 1) << printed;
  ASSERT_TRUE(std::regex_match(lines[stop_at], m, stop));
  // The stopping line reports the index of the last iteration, which is n_iter − 1.
  EXPECT_EQ(std::stoi(m[1]), last);
  ASSERT_TRUE(std::regex_match(lines[summary_at], m, summary));
  const int added = std::stoi(m[1]);
  const int deleted = std::stoi(m[2]);
  const int reestimated = std::stoi(m[3]);
  // The model starts with one function.
  EXPECT_EQ(added - deleted + 1, static_cast<int>(estimator.relevant_idx.n_elem));
  ASSERT_TRUE(std::regex_match(lines.back(), m, total));
  // The number of likelihood updates is at least the number of actions taken.
  EXPECT_GE(std::stoi(m[1]), added + deleted + reestimated);
}

}  // namespace
