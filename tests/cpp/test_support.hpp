// Shared fixtures of the C++ unit tests: tolerances, small synthetic problems,
// a state builder that goes through the from-scratch statistics, and the direct
// (textbook) formulas the fast code paths are checked against.
#ifndef VANDREL_TESTS_CPP_TEST_SUPPORT_HPP
#define VANDREL_TESTS_CPP_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "core/basis_matrix.hpp"
#include "core/lumora.hpp"

namespace lumora_test {

// Tolerances, relative to the infinity norm of the expected value (or 1 when
// that is smaller), so that entries near zero are compared on the scale of
// their vector.
namespace tol {
// Two exact algebraic routes to the same double-precision quantity
// (Cholesky vs N×N determinant, rank-one update vs refactorisation).
constexpr double kAlgebra = 1e-9;
// s = αS/(α − S), q = αQ/(α − S) of a well-determined relevant function: when
// α ≪ s the difference α − S is a small fraction of α, which amplifies the
// rounding of S by about s/α (near 10³ for the strong columns of MakeProblem),
// along any route to S.
constexpr double kDerivedFactors = 1e-7;
// Results of the L-BFGS mode search, which stops at a gradient norm near 1e-6.
constexpr double kOptimiser = 1e-5;
// Central finite differences with step kFiniteDifferenceStep.
constexpr double kFiniteDifference = 1e-6;
constexpr double kFiniteDifferenceStep = 1e-5;
// A converged fit whose last noise re-estimate moved ln β by at most 1e-6
// without a rebuild; the stored posterior lags by that much.
constexpr double kConvergedFit = 1e-4;
// Two fits on working bases that differ only by the rounding of a column
// scaling.
constexpr double kRescaledFit = 1e-9;
}  // namespace tol

inline double Scale(const arma::mat& expected) {
  const double largest = expected.is_empty() ? 0.0 : arma::abs(expected).max();
  return largest > 1.0 ? largest : 1.0;
}

// ‖actual − expected‖∞ ≤ rtol · max(1, ‖expected‖∞), with shapes equal.
inline ::testing::AssertionResult AllClose(const arma::mat& actual, const arma::mat& expected,
                                           double rtol) {
  if (actual.n_rows != expected.n_rows || actual.n_cols != expected.n_cols) {
    return ::testing::AssertionFailure() << "shape " << actual.n_rows << "x" << actual.n_cols
                                         << " vs " << expected.n_rows << "x" << expected.n_cols;
  }
  if (actual.is_empty()) {
    return ::testing::AssertionSuccess();
  }
  const double error = arma::abs(actual - expected).max();
  const double bound = rtol * Scale(expected);
  if (!(error <= bound)) {
    return ::testing::AssertionFailure()
           << "max abs error " << error << " > " << bound << "\nactual:\n"
           << actual << "expected:\n"
           << expected;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult Close(double actual, double expected, double rtol) {
  const double bound = rtol * std::max(1.0, std::abs(expected));
  if (!(std::abs(actual - expected) <= bound)) {
    return ::testing::AssertionFailure() << actual << " vs " << expected << " (|diff| "
                                         << std::abs(actual - expected) << " > " << bound << ")";
  }
  return ::testing::AssertionSuccess();
}

inline arma::mat RandomNormal(arma::uword rows, arma::uword cols, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  arma::mat x(rows, cols);
  for (double& v : x) {
    v = normal(engine);
  }
  return x;
}

inline arma::mat UnitColumns(arma::mat x) {
  for (arma::uword k = 0; k < x.n_cols; ++k) {
    x.col(k) /= arma::norm(x.col(k));
  }
  return x;
}

// A regression problem on unit-norm columns, shaped so that the roles used by
// the tests hold for every seed:
//   columns 0, 1, 2 carry strong signal (t = 3b₀ + 2b₁ + 1.5b₂ + 0.1ε), so their
//   quality q is far above √s;
//   column 3 is orthogonal to t, b₀ and b₁, so in a model {b₀, b₁, b₃} its q is
//   exactly 0 and θ = −β: a deletion candidate;
//   the remaining columns are random.
struct Problem {
  arma::mat basis;          // N × K, unit columns
  arma::vec targets;        // N
  arma::vec basis_targets;  // Bᵀt
};

inline Problem MakeProblem(std::uint64_t seed, arma::uword n = 30, arma::uword k = 7) {
  Problem p;
  p.basis = UnitColumns(RandomNormal(n, k, seed));
  const arma::vec noise = RandomNormal(n, 1, seed + 1);
  p.targets = 3.0 * p.basis.col(0) + 2.0 * p.basis.col(1) + 1.5 * p.basis.col(2) + 0.1 * noise;
  arma::mat span = arma::join_rows(p.targets, p.basis.col(0), p.basis.col(1));
  arma::mat q_factor;
  arma::mat r_factor;
  arma::qr_econ(q_factor, r_factor, span);
  arma::vec c = p.basis.col(3);
  c -= q_factor * (q_factor.t() * c);
  c -= q_factor * (q_factor.t() * c);  // second pass for orthogonality to rounding
  p.basis.col(3) = c / arma::norm(c);
  p.basis_targets = p.basis.t() * p.targets;
  return p;
}

// The rows of a test problem as the steps read them: a BasisMatrix over copies
// of the basis and the targets, with Bᵀt, that the object owns (declared first,
// so they are built before the BasisMatrix that refers to them).
struct RowCopies {
  RowCopies(arma::mat b, arma::vec t)
      : basis(std::move(b)), targets(std::move(t)), basis_targets(basis.t() * targets) {}
  arma::mat basis;
  arma::vec targets;
  arma::vec basis_targets;
};

class Rows : public RowCopies, public lumora::BasisMatrix {
 public:
  Rows(arma::mat b, arma::vec t)
      : RowCopies(std::move(b), std::move(t)), BasisMatrix(basis, targets, basis_targets) {}
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
};

// The model state the driver would hold for the relevant set `relevant` (in
// that position order), built from one from-scratch evaluation. Also returns
// L and γ of that model.
struct BuiltState {
  lumora::Lumora::ModelState state;
  double log_marginal_likelihood = 0.0;
  arma::vec gamma;
};

inline BuiltState BuildState(lumora::Lumora& estimator, const arma::mat& basis,
                             const arma::vec& targets, const arma::uvec& relevant,
                             const arma::vec& alpha, double beta,
                             const arma::vec& start = arma::vec()) {
  const bool gaussian = estimator.likelihood == lumora::Likelihood::Gaussian;
  BuiltState out;
  lumora::Lumora::ModelState& s = out.state;
  s.phi = basis.cols(relevant);
  s.basis_t_phi = gaussian ? arma::mat(basis.t() * s.phi) : arma::mat();
  const arma::vec mu0 = start.is_empty() ? arma::vec(relevant.n_elem, arma::fill::zeros) : start;
  lumora::Lumora::FullStatisticsResult r = estimator.ComputeFullStatistics(
      Rows(basis, targets), s.phi, relevant, s.basis_t_phi, mu0, alpha, beta);
  s.alpha = alpha;
  s.sigma = r.sigma;
  s.mu = r.mu;
  s.sparsity_S = r.sparsity_S;
  s.quality_Q = r.quality_Q;
  s.sparsity_s = r.sparsity_s;
  s.quality_q = r.quality_q;
  s.theta = r.theta;
  s.weighted_basis_t_phi = r.weighted_basis_t_phi;
  s.logistic_weights = r.logistic_weights;
  s.beta = gaussian ? beta : arma::datum::nan;
  s.relevant_idx = relevant;
  s.deferred_partner_idx.set_size(0);
  s.deferred_idx.set_size(0);
  out.log_marginal_likelihood = r.log_marginal_likelihood;
  out.gamma = r.gamma;
  return out;
}

// log N(t | 0, β⁻¹I + ΦA⁻¹Φᵀ), the Gaussian evidence from the N × N marginal
// covariance C, with no use of the M × M posterior.
inline double DirectGaussianLogEvidence(const arma::mat& phi, const arma::vec& targets,
                                        const arma::vec& alpha, double beta) {
  const double n = static_cast<double>(targets.n_elem);
  const arma::mat c =
      arma::eye(targets.n_elem, targets.n_elem) / beta + phi * arma::diagmat(1.0 / alpha) * phi.t();
  double log_det = 0.0;
  double sign = 0.0;
  arma::log_det(log_det, sign, c);
  const double quadratic = arma::as_scalar(targets.t() * arma::solve(c, targets));
  return -0.5 * (n * std::log(2.0 * arma::datum::pi) + log_det + quadratic);
}

// Naive logistic and its weight, fine for the moderate arguments used here.
inline arma::vec NaiveSigmoid(const arma::vec& a) { return 1.0 / (1.0 + arma::exp(-a)); }

// ∂f/∂wⱼ ≈ (f(w + h eⱼ) − f(w − h eⱼ)) / 2h, h = kFiniteDifferenceStep, for an
// objective with ensmallen's EvaluateWithGradient.
template <typename Objective>
arma::vec CentralDifferenceGradient(Objective& objective, const arma::vec& w) {
  const double h = tol::kFiniteDifferenceStep;
  arma::vec numeric(w.n_elem);
  for (arma::uword j = 0; j < w.n_elem; ++j) {
    arma::mat plus = w, minus = w, unused;
    plus(j) += h;
    minus(j) -= h;
    numeric(j) = (objective.EvaluateWithGradient(plus, unused) -
                  objective.EvaluateWithGradient(minus, unused)) /
                 (2.0 * h);
  }
  return numeric;
}

// Bernoulli log joint at w plus the Laplace correction, computed directly:
//   L = Σ[t ln σ + (1−t) ln(1−σ)] − ½Σαw² + ½Σ ln α − ½ ln|H|,
//   H = Φᵀdiag(σ(1−σ))Φ + diag(α).
inline double DirectLaplaceEvidence(const arma::mat& phi, const arma::vec& targets,
                                    const arma::vec& alpha, const arma::vec& w) {
  const arma::vec y = NaiveSigmoid(phi * w);
  const double data = arma::accu(targets % arma::log(y) + (1.0 - targets) % arma::log(1.0 - y));
  const arma::mat h = phi.t() * arma::diagmat(y % (1.0 - y)) * phi + arma::diagmat(alpha);
  double log_det = 0.0;
  double sign = 0.0;
  arma::log_det(log_det, sign, h);
  return data - 0.5 * arma::accu(alpha % arma::square(w)) + 0.5 * arma::accu(arma::log(alpha)) -
         0.5 * log_det;
}

// Runs `body` with standard output captured and returns what it printed. The
// capture is released when `body` throws, so the failure is reported as such.
inline std::string CapturedStdout(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace lumora_test

#endif  // VANDREL_TESTS_CPP_TEST_SUPPORT_HPP
