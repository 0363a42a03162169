// The Gram statistics against the basis they summarise: every product a fit
// reads, the residual and its resolution, whole fits, and the refusals of
// statistics that no basis can have.
#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/basis_matrix.hpp"
#include "core/gram_statistics.hpp"
#include "core/lumora.hpp"
#include "test_support.hpp"

namespace {

using lumora::BasisMatrix;
using lumora::CallerGramStatistics;
using lumora::GramStatistics;
using lumora::Likelihood;
using lumora::Lumora;
using lumora_test::AllClose;
using lumora_test::Close;

// Raw data: X with one all-zero column and features of different scales, and
// targets with an offset far from zero.
struct RawData {
  arma::mat x;
  arma::vec t;
};

// Column 1 is multiplied by 100 before the targets are formed, so its coefficient −0.03 is −3 on
// the unscaled draw. The noise is drawn from seed + 1, so it differs from X's draws but is fixed
// by the seed.
RawData MakeRaw(std::uint64_t seed, arma::uword n = 40, arma::uword d = 6, double noise = 0.1) {
  RawData raw;
  raw.x = lumora_test::RandomNormal(n, d, seed);
  raw.x.col(1) *= 100.0;
  // This zeroes column d − 1 (column 5 at the default d = 6) after the scaling, so the zero column
  // is never one of the two signal columns.
  raw.x.col(d - 1).zeros();
  raw.t = 2.0 * raw.x.col(0) - 0.03 * raw.x.col(1) + 50.0 +
          noise * lumora_test::RandomNormal(n, 1, seed + 1);
  return raw;
}

// The working basis the driver prepares from X: the bias column of ones last,
// every column scaled to unit norm (an all-zero column keeps scale 1).
arma::mat WorkingBasis(const arma::mat& x, bool use_bias, arma::vec& scales) {
  // The bias column is appended last, so with use_bias its index is x.n_cols; the tests below rely
  // on that when they pick `b.n_cols - 1`.
  arma::mat b = use_bias ? arma::mat(arma::join_rows(x, arma::ones(x.n_rows))) : x;
  scales.set_size(b.n_cols);
  for (arma::uword k = 0; k < b.n_cols; ++k) {
    const double norm = arma::norm(b.col(k));
    // A zero norm would divide by zero; with scale 1 the zero column stays all zeros, and the
    // scale 1 is what the Gram side must report too.
    scales[k] = norm > 0.0 ? norm : 1.0;
    b.col(k) /= scales[k];
  }
  return b;
}

// Only the top-left d×d block of the storage receives XᵀX; the rest is left as Storage made it.
// The caller statistics hold Xᵀt, the column sums, Σt, tᵀt and n. `scales` is filled by the
// constructor and is expected to match WorkingBasis's scales.
GramStatistics MakeGram(const RawData& raw, bool use_bias, arma::vec& scales) {
  arma::mat storage = GramStatistics::Storage(raw.x.n_cols, raw.x.n_cols, use_bias);
  storage.submat(0, 0, raw.x.n_cols - 1, raw.x.n_cols - 1) = raw.x.t() * raw.x;
  const arma::vec basis_targets = raw.x.t() * raw.t;
  const arma::vec basis_sums = arma::sum(raw.x, 0).t();
  return GramStatistics(
      std::move(storage),
      CallerGramStatistics{basis_targets, basis_sums, arma::accu(raw.t), arma::dot(raw.t, raw.t),
                           static_cast<double>(raw.t.n_elem)},
      use_bias, scales);
}

// The parameter is use_bias, so every product is checked with and without the bias column.
class GramProducts : public ::testing::TestWithParam<bool> {};

TEST_P(GramProducts, EqualThoseOfTheBasis) {
  const bool use_bias = GetParam();
  const RawData raw = MakeRaw(11);
  arma::vec basis_scales;
  const arma::mat b = WorkingBasis(raw.x, use_bias, basis_scales);
  // Rows computes the same statistics from the explicit basis b and its rows; it is the reference
  // every Gram value is held against.
  const lumora_test::Rows rows(b, raw.t);
  arma::vec gram_scales;
  const GramStatistics gram = MakeGram(raw, use_bias, gram_scales);
  constexpr double kTol = 1e-12;

  EXPECT_TRUE(AllClose(gram_scales, basis_scales, kTol));
  EXPECT_EQ(gram_scales(raw.x.n_cols - 1), 1.0);  // the all-zero column
  EXPECT_EQ(gram.SampleCount(), rows.SampleCount());
  EXPECT_TRUE(AllClose(gram.BasisTargets(), rows.BasisTargets(), kTol));
  for (arma::uword k = 0; k < b.n_cols; ++k) {
    EXPECT_TRUE(AllClose(gram.ColumnProducts(k), rows.ColumnProducts(k), kTol)) << k;
  }

  // The indices are out of column order, with the bias first when present, so the comparisons also
  // cover the mapping from position in the model to column in the basis.
  const arma::uvec relevant = use_bias ? arma::uvec{b.n_cols - 1, 0, 2} : arma::uvec{1, 0, 2};
  const arma::mat phi = rows.Columns(relevant);
  // The Gram statistics have no rows. Columns gives a 0×k matrix that stands in for phi in the
  // calls below.
  const arma::mat no_rows = gram.Columns(relevant);
  EXPECT_EQ(no_rows.n_rows, 0u);
  EXPECT_EQ(no_rows.n_cols, relevant.n_elem);
  EXPECT_TRUE(AllClose(gram.BasisTimes(no_rows, relevant), rows.BasisTimes(phi, relevant), kTol));
  EXPECT_TRUE(AllClose(gram.RelevantProducts(no_rows, relevant, 3),
                       rows.RelevantProducts(phi, relevant, 3), kTol));
  EXPECT_TRUE(
      AllClose(gram.SquaredNorms(no_rows, relevant), rows.SquaredNorms(phi, relevant), kTol));
  EXPECT_TRUE(
      AllClose(gram.RelevantTargets(no_rows, relevant), rows.RelevantTargets(phi, relevant), kTol));

  // Far from the fit: no cancellation, so the residual agrees to rounding.
  const arma::vec mu = {1.0, -2.0, 0.5};
  EXPECT_TRUE(Close(gram.ResidualSquaredNorm(no_rows, relevant, mu),
                    rows.ResidualSquaredNorm(phi, relevant, mu), 1e-10));
  EXPECT_TRUE(Close(gram.TargetsVariance(), rows.TargetsVariance(), 1e-10));
  EXPECT_TRUE(Close(gram.TargetsStandardDeviation(), rows.TargetsStandardDeviation(), 1e-10));
  // No rows to give: a Bernoulli step cannot read it.
  static_assert(!std::is_base_of_v<lumora::RowBasisStatistics, GramStatistics>);
  // Reading rows from Gram statistics must throw rather than return an empty matrix.
  EXPECT_THROW(lumora::RowsOf(gram), std::logic_error);
}

INSTANTIATE_TEST_SUITE_P(Table, GramProducts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bias" : "NoBias"; });

// ‖t − Φμ‖² at the least-squares μ, where tᵀt, 2μᵀΦᵀt and μᵀΦᵀΦμ cancel: the
// more exact the fit, the more of the value is rounding, which makes it
// negative about as often as not when the fit is exact. The statistics give it
// to within their resolution (1e-12 of the terms' magnitude); below that it is
// zero, never negative, which would make the noise precision negative.
struct ResidualCase {
  // noise is the multiplier on the standard-normal noise added to the targets. seed fixes both X
  // and that noise.
  double noise;
  std::uint64_t seed;
};

class GramResidual : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(GramResidual, IsExactToTheResolutionAndPositive) {
  const ResidualCase c = GetParam();
  const RawData raw = MakeRaw(c.seed, 200, 6, c.noise);
  arma::vec scales;
  const arma::mat b = WorkingBasis(raw.x, true, scales);
  const lumora_test::Rows rows(b, raw.t);
  const GramStatistics gram = MakeGram(raw, true, scales);

  // At d = 6 with bias, column 6 is the bias. Columns 0 and 1 plus the bias span the whole
  // noiseless target 2·x₀ − 0.03·x₁ + 50, so with zero noise the fit is exact.
  const arma::uvec relevant = {6, 0, 1};
  const arma::mat phi = rows.Columns(relevant);
  // solve on this tall 200×3 phi gives the least-squares μ, the point where the three residual
  // terms cancel most.
  const arma::vec mu = arma::solve(phi, raw.t);
  const double exact = rows.ResidualSquaredNorm(phi, relevant, mu);
  const double from_gram = gram.ResidualSquaredNorm(gram.Columns(relevant), relevant, mu);

  const arma::mat phi_t_phi = phi.t() * phi;
  // The magnitude adds the absolute sizes of tᵀt, 2μᵀΦᵀt and μᵀΦᵀΦμ. It bounds what cancels, so
  // 1e-12 of it is the resolution the Gram residual is held to.
  const double magnitude = arma::dot(raw.t, raw.t) +
                           2.0 * arma::dot(arma::abs(mu), arma::abs(phi.t() * raw.t)) +
                           arma::dot(arma::abs(mu), arma::abs(phi_t_phi) * arma::abs(mu));
  EXPECT_LE(std::abs(from_gram - exact), 1e-12 * magnitude) << from_gram << " vs " << exact;
  // The case with noise 1e-9 is below 1e-6, so it falls in this branch too. Its residual must also
  // clamp to exactly zero.
  if (c.noise < 1e-6) {
    EXPECT_LT(exact, 1e-3 * 1e-12 * magnitude);  // far below the resolution
    EXPECT_EQ(from_gram, 0.0);
  } else {
    EXPECT_GT(from_gram, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GramResidual,
    ::testing::Values(ResidualCase{0.0, 1}, ResidualCase{0.0, 2}, ResidualCase{0.0, 3},
                      ResidualCase{0.0, 4}, ResidualCase{0.0, 5}, ResidualCase{0.0, 6},
                      ResidualCase{1e-9, 1}, ResidualCase{1e-4, 1}, ResidualCase{0.1, 1}),
    [](const auto& info) {
      // The index keeps the names unique across equal noise levels; for example, {1e-9, 1} is the
      // seventh value and becomes "Noisy6".
      return (info.param.noise == 0.0 ? "Exact" : "Noisy") + std::to_string(info.index);
    });

// A whole fit from the statistics against the fit on the basis.
class GramFit : public ::testing::TestWithParam<bool> {};

TEST_P(GramFit, EqualsTheFitOnTheBasis) {
  const bool use_bias = GetParam();
  const RawData raw = MakeRaw(3, 300, 12, 0.5);
  Lumora on_basis(Likelihood::Gaussian, 1000, use_bias);
  on_basis.Inference(raw.x, raw.t);
  Lumora on_gram(Likelihood::Gaussian, 1000, use_bias);
  // The arguments are XᵀX, Xᵀt, the column sums, Σt, tᵀt and n, in the order CallerGramStatistics
  // holds them.
  on_gram.InferenceFromGram(raw.x.t() * raw.x, raw.x.t() * raw.t, arma::sum(raw.x, 0).t(),
                            arma::accu(raw.t), arma::dot(raw.t, raw.t),
                            static_cast<double>(raw.t.n_elem));

  // These are ASSERTs because the element-wise comparisons below need equal iteration counts and
  // equal relevant sets to compare like with like.
  ASSERT_EQ(on_gram.n_iter, on_basis.n_iter);
  EXPECT_EQ(on_gram.status, on_basis.status);
  ASSERT_TRUE(arma::all(on_gram.relevant_idx == on_basis.relevant_idx));
  EXPECT_TRUE(AllClose(on_gram.mean, on_basis.mean, 1e-6));
  EXPECT_TRUE(AllClose(on_gram.covariance, on_basis.covariance, 1e-6));
  // α gets a looser tolerance than the mean and covariance.
  EXPECT_TRUE(AllClose(on_gram.alpha, on_basis.alpha, 1e-5));
  EXPECT_TRUE(Close(on_gram.beta, on_basis.beta, 1e-6));
  EXPECT_TRUE(AllClose(on_gram.log_marginal_likelihood_trace,
                       on_basis.log_marginal_likelihood_trace, 1e-6));
}

INSTANTIATE_TEST_SUITE_P(Table, GramFit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bias" : "NoBias"; });

// `spoil` changes one of the six inputs in place. `message` is the exact what() text expected.
// `non_finite` says whether the exception must also be a NonFiniteInputError.
struct RefusalCase {
  std::string name;
  std::function<void(arma::mat&, arma::vec&, arma::vec&, double&, double&, double&)> spoil;
  std::string message;
  bool non_finite = false;
};

class GramRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A valid fit is made first, so the refusal can be checked to leave that fit's mean untouched.
TEST_P(GramRefusal, NamesTheStatisticAndKeepsThePreviousFit) {
  const RefusalCase& c = GetParam();
  const RawData raw = MakeRaw(2);
  arma::mat gram = raw.x.t() * raw.x;
  arma::vec basis_targets = raw.x.t() * raw.t;
  arma::vec basis_sums = arma::sum(raw.x, 0).t();
  double targets_sum = arma::accu(raw.t);
  double targets_squared_norm = arma::dot(raw.t, raw.t);
  double n_samples = static_cast<double>(raw.t.n_elem);

  Lumora estimator(Likelihood::Gaussian, 1000, true);
  estimator.InferenceFromGram(gram, basis_targets, basis_sums, targets_sum, targets_squared_norm,
                              n_samples);
  const arma::vec previous_mean = estimator.mean;
  c.spoil(gram, basis_targets, basis_sums, targets_sum, targets_squared_norm, n_samples);
  try {
    estimator.InferenceFromGram(gram, basis_targets, basis_sums, targets_sum, targets_squared_norm,
                                n_samples);
    // Reaching this line means no exception was thrown. An exception of another type escapes the
    // catch and also fails the test.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), c.message);
    EXPECT_EQ(dynamic_cast<const lumora::NonFiniteInputError*>(&error) != nullptr, c.non_finite);
  }
  // A tolerance of 0 demands the mean be bit-for-bit the previous one, not a partial update.
  EXPECT_TRUE(arma::approx_equal(estimator.mean, previous_mean, "absdiff", 0.0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, GramRefusal,
    ::testing::Values(
        RefusalCase{
            "NotSquare",
            [](arma::mat& g, arma::vec&, arma::vec&, double&, double&, double&) { g.shed_col(0); },
            "Error: gram must be square, got 6 x 5"},
        RefusalCase{
            "ShortBasisTargets",
            [](arma::mat&, arma::vec& b, arma::vec&, double&, double&, double&) { b.shed_row(0); },
            "Error: basis_targets must have one entry per column of gram (6), got 5"},
        RefusalCase{
            "LongBasisSums",
            [](arma::mat&, arma::vec&, arma::vec& s, double&, double&, double&) { s.resize(7); },
            "Error: basis_sums must have one entry per column of gram (6), got 7"},
        RefusalCase{"NaNInGram",
                    [](arma::mat& g, arma::vec&, arma::vec&, double&, double&, double&) {
                      // The two non-finite messages carry no "Error: " prefix, unlike the others.
                      g(2, 3) = arma::datum::nan;
                    },
                    "gram must contain only finite values", true},
        RefusalCase{"InfiniteSquaredNorm",
                    [](arma::mat&, arma::vec&, arma::vec&, double&, double& q, double&) {
                      q = arma::datum::inf;
                    },
                    "targets_squared_norm must be finite", true},
        RefusalCase{
            "FewerThanOneSample",
            [](arma::mat&, arma::vec&, arma::vec&, double&, double&, double& n) { n = 0.0; },
            "Error: n_samples must be at least 1, got 0"},
        RefusalCase{
            "NegativeSquaredNorm",
            [](arma::mat&, arma::vec&, arma::vec&, double&, double& q, double&) { q = -1.0; },
            "Error: targets_squared_norm must not be negative: it is the sum of the "
            "squared targets"},
        RefusalCase{
            "NegativeDiagonal",
            [](arma::mat& g, arma::vec&, arma::vec&, double&, double&, double&) { g(4, 4) = -2.0; },
            "Error: gram has the negative diagonal entry -2 (column 4), so it is not a "
            "Gram matrix X^T X"},
        RefusalCase{"NotSymmetric",
                    [](arma::mat& g, arma::vec&, arma::vec&, double&, double&, double&) {
                      // A relative change of 1e-3 is far above rounding. The symmetry test below
                      // shows that 1e-13 is accepted.
                      g(3, 1) *= 1.001;
                    },
                    "Error: gram is not symmetric: entries (3, 1) and their mirror differ by more "
                    "than rounding"}),
    [](const auto& info) { return info.param.name; });

TEST(GramRefusal, BernoulliFitsNeedTheBasis) {
  Lumora estimator(Likelihood::Bernoulli);
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees an
          // invalid_argument.
          estimator.InferenceFromGram(arma::eye(2, 2), arma::vec{1.0, 0.0}, arma::vec{1.0, 1.0},
                                      1.0, 1.0, 2.0);
        } catch (const std::invalid_argument& error) {
          EXPECT_EQ(std::string(error.what()),
                    "Error: a fit from Gram statistics needs the Gaussian likelihood; Bernoulli "
                    "fits take the basis itself (inference)");
          throw;
        }
      },
      std::invalid_argument);
}

// An asymmetry of relative size 1e-13 must pass validation, and the products read back must be
// exactly symmetric.
TEST(GramStatisticsSymmetry, RoundingLevelAsymmetryIsAcceptedAndAveraged) {
  const RawData raw = MakeRaw(4);
  arma::mat storage = GramStatistics::Storage(6, 6, false);
  // Assigning XᵀX replaces the storage with the 6×6 Gram. Without bias, no extra room is needed.
  storage = raw.x.t() * raw.x;
  storage(3, 1) *= 1.0 + 1e-13;
  const arma::vec basis_targets = raw.x.t() * raw.t;
  const arma::vec basis_sums = arma::sum(raw.x, 0).t();
  arma::vec scales;
  const GramStatistics gram(std::move(storage),
                            CallerGramStatistics{basis_targets, basis_sums, arma::accu(raw.t),
                                                 arma::dot(raw.t, raw.t), 40.0},
                            false, scales);
  // An empty row matrix and all six indices give the full product, including both mirrored entries
  // (3, 1) and (1, 3).
  const arma::mat products = gram.BasisTimes(arma::mat(), arma::regspace<arma::uvec>(0, 5));
  // Exact equality holds only if the two mirrored entries were replaced by one common value, such
  // as their average.
  EXPECT_EQ(products(3, 1), products(1, 3));
}

}  // namespace
