// The first model of a fit: one basis function with a starting prior precision.
#include <cinttypes>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "basis_matrix.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

constexpr double kMinNoiseStd = 1e-6;
constexpr double kNoiseStdFactor = 0.1;
constexpr double kBiasStartAlpha = 2.220446049250313e-16;
constexpr double kUnusableStartAlpha = 1000.0;
constexpr double kMinLogisticStartAlpha = 0.001;
constexpr double kMaxLogisticStartAlpha = 1000.0;

// Targets are probabilities of the positive class; ±1 labels or counts would
// only surface later as a failed mode search. NaN is refused too.
void CheckBernoulliTargets(const arma::vec& targets) {
  for (const double t : targets) {
    if (!(t >= 0.0 && t <= 1.0)) {
      throw std::invalid_argument("Error: Bernoulli targets must lie in [0, 1]");
    }
  }
}

// β = 1/noise_std² when the noise is given, else from a tenth of the target
// spread: β = 100/σ̂².
double StartingBeta(bool fixed_noise, const std::optional<double>& noise_std,
                    const BasisStatistics& data) {
  if (fixed_noise && !noise_std.has_value()) {
    throw std::invalid_argument("Error: noise_std must be set when fixed_noise is true");
  }
  if (noise_std.has_value()) {
    if (std::isinf(*noise_std)) {
      throw std::invalid_argument("Error: noise_std must be finite");
    }
    // Written so that NaN is refused with the non-positive values.
    if (!(*noise_std > 0.0)) {
      throw std::invalid_argument("Error: noise_std must be positive");
    }
    return 1.0 / (*noise_std * *noise_std);
  }
  double noise = data.TargetsStandardDeviation();
  // Noise-free or constant targets would give an unbounded β; NaN fails the
  // comparison and is floored too.
  if (!(noise > kMinNoiseStd)) {
    noise = kMinNoiseStd;
  }
  const double scaled = kNoiseStdFactor * noise;
  return 1.0 / (scaled * scaled);
}

// Bernoulli: the column most aligned with the ±1 targets (ties to the lower
// index). An observation of weight c matches like c copies of it.
arma::uword MostAlignedColumn(const RowData& rows, const arma::vec& signed_targets) {
  const arma::vec alignment =
      rows.observation_weights.is_empty()
          ? arma::vec(arma::abs(rows.basis.t() * signed_targets))
          : arma::vec(arma::abs(rows.basis.t() * (rows.observation_weights % signed_targets)));
  return alignment.index_max();
}

// Bernoulli: the least-squares weights that map the column onto the logits of
// the targets shrunk to 0.05/0.95.
arma::vec LogisticStartWeights(const arma::mat& phi, const arma::vec& signed_targets,
                               const arma::vec& observation_weights) {
  const arma::vec probabilities = (0.9 * signed_targets + 1.0) * 0.5;
  const arma::vec logits = arma::log(probabilities / (1.0 - probabilities));
  if (!observation_weights.is_empty()) {
    // Weighted least squares: min Σₙ cₙ(φₙw − zₙ)² on rows scaled by √cₙ.
    const arma::vec root_weights = arma::sqrt(observation_weights);
    return arma::solve(arma::mat(phi.each_col() % root_weights), arma::vec(root_weights % logits));
  }
  return arma::solve(phi, logits);
}

// The stationary point of L in α alone: α = S²/(Q² − S) with S = β‖φ‖²,
// Q = βφᵀt. A negative (or undefined) value means the column explains less
// than the noise and cannot start the model.
arma::vec GaussianStartAlpha(const BasisStatistics& data, const arma::mat& phi,
                             const arma::uvec& relevant, double beta) {
  const arma::vec S = beta * data.SquaredNorms(phi, relevant);
  const arma::vec Q = beta * data.RelevantTargets(phi, relevant);
  arma::vec alpha = arma::square(S) / (arma::square(Q) - S);
  bool any_usable = false;
  for (arma::uword p = 0; p < alpha.n_elem; ++p) {
    if (alpha[p] >= 0.0 && !std::isnan(alpha[p])) {
      any_usable = true;
    }
  }
  if (!any_usable) {
    throw NoStartingBasisError("Error: no relevant basis function at initialization");
  }
  for (arma::uword p = 0; p < alpha.n_elem; ++p) {
    if (alpha[p] < 0.0 || std::isnan(alpha[p])) {
      alpha[p] = kUnusableStartAlpha;
    }
  }
  return alpha;
}

// Bernoulli: α = 1/w² of the starting weights (a zero weight counts as 1),
// kept within [10⁻³, 10³].
arma::vec LogisticStartAlpha(const arma::vec& start_weights) {
  arma::vec weights = start_weights;
  weights.replace(0.0, 1.0);
  arma::vec alpha = 1.0 / arma::square(weights);
  for (double& a : alpha) {
    if (a < kMinLogisticStartAlpha) {
      a = kMinLogisticStartAlpha;
    } else if (a > kMaxLogisticStartAlpha) {
      a = kMaxLogisticStartAlpha;
    }
  }
  return alpha;
}

}  // namespace

Lumora::ModelState Lumora::Initialize(const arma::mat& basis, const arma::vec& basis_targets,
                                      const arma::vec& targets, double& log_marginal_likelihood,
                                      arma::vec& gamma) {
  return Initialize(BasisMatrix(basis, targets, basis_targets), log_marginal_likelihood, gamma);
}

Lumora::ModelState Lumora::Initialize(const BasisStatistics& data, double& log_marginal_likelihood,
                                      arma::vec& gamma) {
  const bool gaussian = likelihood == Likelihood::Gaussian;
  double beta = std::numeric_limits<double>::quiet_NaN();
  // Bernoulli fits read the rows; their 0/1 targets are matched on the ±1 scale.
  std::optional<RowData> rows;
  arma::vec signed_targets;
  if (!gaussian) {
    rows.emplace(RowsOf(data));
    CheckBernoulliTargets(rows->targets);
    signed_targets = 2.0 * rows->targets - 1.0;
  } else {
    beta = StartingBeta(fixed_noise, noise_std, data);
  }

  const arma::uword start = use_bias   ? data.BasisTargets().n_elem - 1
                            : gaussian ? arma::abs(data.BasisTargets()).index_max()
                                       : MostAlignedColumn(*rows, signed_targets);
  arma::uvec relevant = {start};
  CheckForInterrupt();
  std::string line = "Initial basis function(s): ";
  for (const arma::uword index : relevant) {
    line += FormattedLine("%llu ", static_cast<unsigned long long>(index));
  }
  Progress(line + "\n");

  const arma::mat phi = data.Columns(relevant);
  arma::mat basis_t_phi;
  if (gaussian) {
    basis_t_phi = data.BasisTimes(phi, relevant);
    CheckForInterrupt();
  }
  const arma::vec start_weights =
      gaussian ? arma::vec() : LogisticStartWeights(phi, signed_targets, rows->observation_weights);
  const arma::vec alpha = use_bias   ? arma::vec(arma::vec(relevant.n_elem).fill(kBiasStartAlpha))
                          : gaussian ? GaussianStartAlpha(data, phi, relevant, beta)
                                     : LogisticStartAlpha(start_weights);
  if (relevant.n_elem == 1) {
    line = "Initial alpha(s): ";
    for (const double a : alpha) {
      line += FormattedLine("%f ", a);
    }
    Progress(line + "\n");
  }

  FullStatisticsResult r =
      ComputeFullStatistics(data, phi, relevant, basis_t_phi, start_weights, alpha, beta);
  log_marginal_likelihood = r.log_marginal_likelihood;
  gamma = r.gamma;
  ++rebuilds_in_fit_;

  ModelState state;
  state.alpha = alpha;
  AdoptStatistics(state, r);
  state.logistic_weights = std::move(r.logistic_weights);
  if (!gaussian) {
    state.mode_searches = 1;
    state.lbfgs_mode_searches = r.used_lbfgs ? 1 : 0;
  }
  state.basis_t_phi = std::move(basis_t_phi);
  state.phi = phi;
  state.beta = beta;
  state.relevant_idx = relevant;
  state.deferred_partner_idx.set_size(0);
  state.deferred_idx.set_size(0);
  return state;
}

}  // namespace lumora
