// The joint polish: damped Newton steps on (ln α, ln β) for a fixed relevant
// set (joint_polish.hpp).
#include "joint_polish.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "triangular_products.hpp"

namespace lumora {

namespace {

constexpr double kStepCap = 5.0;
constexpr double kArmijo = 1e-4;
constexpr std::int32_t kHalvings = 30;
constexpr std::int32_t kShiftTries = 60;
// Below a predicted gain of 10⁻⁹|L| the Armijo test reads the rounding of L
// (about 10⁻¹³|L|) rather than its change; there a full Newton step, already
// in its quadratic range, is taken unless L falls beyond rounding (10⁻¹²|L|).
constexpr double kUnresolvedGain = 1e-9;
constexpr double kRoundingOfL = 1e-12;

// Positions whose ln α moves: not held.
arma::uvec FreePositions(arma::uword m, const arma::uvec& held) {
  arma::uvec is_held(m, arma::fill::zeros);
  for (const arma::uword p : held) {
    if (p < m) {
      is_held(p) = 1;
    }
  }
  return arma::find(is_held == 0);
}

// The problem restricted to the positions `keep` (ascending).
PolishProblem Restrict(const PolishProblem& problem, const arma::uvec& keep) {
  PolishProblem sub;
  sub.gram = problem.gram(keep, keep);
  sub.targets = problem.targets(keep);
  sub.targets_squared_norm = problem.targets_squared_norm;
  sub.n_samples = problem.n_samples;
  sub.polish_beta = problem.polish_beta;
  arma::uvec held;
  for (arma::uword p = 0; p < keep.n_elem; ++p) {
    if (arma::any(problem.held == keep(p))) {
      held.resize(held.n_elem + 1);
      held(held.n_elem - 1) = p;
    }
  }
  sub.held = held;
  return sub;
}

// The gain of deleting position p alone, −ℓ(α_p) with
// ℓ(α) = ½[ln α − ln(α + s) + q²/(α + s)], s = 1/Σ_pp − α_p, q = μ_p/Σ_pp.
double DeletionGain(const PolishEvaluation& at, const arma::vec& alpha, arma::uword p) {
  const double s = 1.0 / at.sigma(p, p) - alpha(p);
  const double q = at.mu(p) / at.sigma(p, p);
  const double a = alpha(p);
  return -0.5 * (std::log(a) - std::log(a + s) + q * q / (a + s));
}

}  // namespace

double PolishLogMarginal(const PolishProblem& problem, const arma::vec& alpha, double beta) {
  return EvaluatePolish(problem, alpha, beta, false).log_marginal_likelihood;
}

namespace {

// x = (UᵀU)⁻¹b by two triangular solves, without the condition estimate
// that a plain solve adds (it costs more than the solve at small M; a failed
// factorisation already tells a singular matrix).
arma::vec SolveWithFactor(const arma::mat& upper, const arma::vec& b) {
  const arma::vec y = arma::solve(arma::trimatl(upper.t()), b, arma::solve_opts::fast);
  return arma::solve(arma::trimatu(upper), y, arma::solve_opts::fast);
}

// L of the positions whose precision P = A + βΦᵀΦ = UᵀU has the factor
// `upper` (their projections Φᵀt in `targets`): μ = βP⁻¹Φᵀt by two triangular
// solves, E = tᵀt − μᵀΦᵀt − μᵀAμ/β (from Aμ + βΦᵀΦμ = βΦᵀt) and
// ln|Σ| = −2Σ ln U_ii. μ and E go to `mu` and `squared_error`.
double LogMarginalFromFactor(const PolishProblem& problem, const arma::mat& upper,
                             const arma::vec& targets, const arma::vec& alpha, double beta,
                             arma::vec& mu, double& squared_error) {
  const arma::uword m = alpha.n_elem;
  mu = m > 0 ? SolveWithFactor(upper, beta * targets) : arma::vec();
  const double prior_term = arma::accu(alpha % arma::square(mu));
  squared_error = problem.targets_squared_norm - arma::dot(mu, targets) - prior_term / beta;
  const double log_det_sigma = m > 0 ? -2.0 * arma::accu(arma::log(upper.diag())) : 0.0;
  return 0.5 * (problem.n_samples * std::log(beta) - beta * squared_error - prior_term +
                arma::accu(arma::log(alpha)) + log_det_sigma);
}

// L, μ and E at (α, β) through the factor P = A + βΦᵀΦ = UᵀU, which `upper`
// receives: O(M³/3) in all. False where P is not positive definite.
bool EvaluateLogMarginal(const PolishProblem& problem, const arma::vec& alpha, double beta,
                         PolishEvaluation& ev, arma::mat& upper) {
  ev.log_marginal_likelihood = -arma::datum::inf;
  const arma::uword m = alpha.n_elem;
  if (!(beta > 0.0 && std::isfinite(beta)) || !alpha.is_finite() || arma::any(alpha <= 0.0)) {
    return false;
  }
  arma::mat precision = beta * problem.gram;
  precision.diag() += alpha;
  if (m > 0 && !arma::chol(upper, precision)) {
    return false;
  }
  ev.valid = true;
  ev.log_marginal_likelihood =
      LogMarginalFromFactor(problem, upper, problem.targets, alpha, beta, ev.mu, ev.squared_error);
  return true;
}

// Σ = P⁻¹ = U⁻¹U⁻ᵀ from the factor in place over one triangle (2M³/3, by
// halves in triangular products: at M near 300 half the time of LAPACK's
// potri), mirrored to a full matrix.
void SigmaFromFactor(arma::mat& upper, arma::mat& sigma) {
  InvertUpper(upper);
  UpperTimesTranspose(upper);
  sigma = arma::symmatu(upper);
}

// The gradient and Hessian of L in the free variables from Σ and μ (O(M²)
// beyond Σ).
void AddDerivatives(const PolishProblem& problem, const arma::vec& alpha, double beta,
                    PolishEvaluation& ev);

}  // namespace

LastPositionEvidence PolishLogMarginalWithoutLast(const PolishProblem& problem,
                                                  const arma::vec& alpha, double beta) {
  LastPositionEvidence evidence{-arma::datum::inf, -arma::datum::inf};
  const arma::uword m = alpha.n_elem;
  if (m == 0 || !(beta > 0.0 && std::isfinite(beta)) || !alpha.is_finite() ||
      arma::any(alpha <= 0.0)) {
    return evidence;
  }
  arma::mat precision = beta * problem.gram;
  precision.diag() += alpha;
  arma::mat upper;
  if (!arma::chol(upper, precision)) {
    return evidence;
  }
  // The factor of the leading block of P is the leading block of its factor.
  const auto leading = [&](arma::uword count) {
    const arma::mat block =
        count > 0 ? arma::mat(upper.submat(0, 0, count - 1, count - 1)) : arma::mat();
    arma::vec mu;
    double squared_error = 0.0;
    return LogMarginalFromFactor(problem, block, problem.targets.head(count), alpha.head(count),
                                 beta, mu, squared_error);
  };
  evidence.with = leading(m);
  evidence.without = leading(m - 1);
  return evidence;
}

PolishEvaluation EvaluatePolish(const PolishProblem& problem, const arma::vec& alpha, double beta,
                                bool derivatives) {
  PolishEvaluation ev;
  arma::mat upper;
  if (EvaluateLogMarginal(problem, alpha, beta, ev, upper) && derivatives) {
    SigmaFromFactor(upper, ev.sigma);
    AddDerivatives(problem, alpha, beta, ev);
  }
  return ev;
}

namespace {

void AddDerivatives(const PolishProblem& problem, const arma::vec& alpha, double beta,
                    PolishEvaluation& ev) {
  const arma::uword m = alpha.n_elem;
  const arma::uvec free = FreePositions(m, problem.held);
  const arma::uword n_free = free.n_elem;
  const arma::uword n_vars = n_free + (problem.polish_beta ? 1 : 0);
  const arma::mat& sigma = ev.sigma;
  const arma::vec& mu = ev.mu;
  const arma::vec sigma_diag = sigma.diag();
  const arma::vec second_moment = sigma_diag + arma::square(mu);

  // H_ij = ½ α_i α_j Σ_ij (Σ_ij + 2 μ_i μ_j) − δ_ij ½ α_i (Σ_ii + μ_i²),
  // g_i = ½(1 − α_i(Σ_ii + μ_i²)).
  const arma::mat coupling = sigma % (sigma + 2.0 * mu * mu.t());
  arma::mat h_alpha = 0.5 * (alpha * alpha.t()) % coupling;
  h_alpha.diag() -= 0.5 * alpha % second_moment;
  ev.gradient.set_size(n_vars);
  ev.hessian.set_size(n_vars, n_vars);
  ev.gradient.head(n_free) = 0.5 * (1.0 - alpha(free) % second_moment(free));
  if (n_free > 0) {
    ev.hessian.submat(0, 0, n_free - 1, n_free - 1) = h_alpha(free, free);
  }
  if (problem.polish_beta) {
    // g_β = ½(N − Σγ − βE) with Σγ = Σ_i (1 − α_i Σ_ii);
    // H_iβ = ½[α_i Σ_ii − α_i (ΣAΣ)_ii − 2 α_i μ_i (ΣAμ)_i];
    // H_ββ = ½[−βE + 2 μᵀAΣAμ − Σ_i α_i Σ_ii + Σ_ij α_i α_j Σ_ij²].
    const arma::mat sigma_squared = arma::square(sigma);
    const arma::vec weighted_mean = alpha % mu;
    const arma::vec sigma_a_sigma_diag = sigma_squared * alpha;
    const arma::vec sigma_a_mu = sigma * weighted_mean;
    const double gamma_sum = static_cast<double>(m) - arma::dot(alpha, sigma_diag);
    const double beta_error = beta * ev.squared_error;
    const arma::vec h_alpha_beta =
        0.5 * (alpha % sigma_diag - alpha % sigma_a_sigma_diag - 2.0 * weighted_mean % sigma_a_mu);
    ev.gradient(n_free) = 0.5 * (problem.n_samples - gamma_sum - beta_error);
    ev.hessian(n_free, n_free) =
        0.5 * (-beta_error + 2.0 * arma::dot(weighted_mean, sigma_a_mu) -
               arma::dot(alpha, sigma_diag) + arma::dot(alpha, sigma_a_sigma_diag));
    if (n_free > 0) {
      ev.hessian.submat(0, n_free, n_free - 1, n_free) = h_alpha_beta(free);
      ev.hessian.submat(n_free, 0, n_free, n_free - 1) = h_alpha_beta(free).t();
    }
  }
}

// The polish in progress: the problem restricted to the positions still in
// the model (`active`, in the caller's positions), and the point reached.
struct PolishIterate {
  PolishProblem sub;
  arma::uvec active;
  arma::vec alpha;
  double beta = 0.0;
  // L and μ at the point; Σ, the gradient and the Hessian only once
  // `derived`, from the Cholesky factor of A + βΦᵀΦ kept in `factor`.
  PolishEvaluation ev;
  arma::mat factor;
  bool derived = false;
};

// Σ, the gradient and the Hessian at the point reached, when a step needs them.
void Derive(PolishIterate& it) {
  if (!it.derived) {
    SigmaFromFactor(it.factor, it.ev.sigma);
    AddDerivatives(it.sub, it.alpha, it.beta, it.ev);
    it.derived = true;
  }
}

// A free function with θ = q² − s ≤ 0 gains by leaving: its optimum α is ∞.
// Those leave all together when that raises L, else the best one alone when it
// does not lower L. Returns how many left.
arma::uword RemoveLeavingFunctions(PolishIterate& it) {
  const arma::uvec free = FreePositions(it.alpha.n_elem, it.sub.held);
  arma::uvec leaving;
  arma::uword best = 0;
  double best_gain = -arma::datum::inf;
  for (const arma::uword p : free) {
    const double sigma_pp = it.ev.sigma(p, p);
    const double theta =
        it.ev.mu(p) * it.ev.mu(p) / (sigma_pp * sigma_pp) - 1.0 / sigma_pp + it.alpha(p);
    if (theta <= 0.0) {
      leaving.resize(leaving.n_elem + 1);
      leaving(leaving.n_elem - 1) = p;
      const double gain = DeletionGain(it.ev, it.alpha, p);
      if (gain > best_gain) {
        best_gain = gain;
        best = p;
      }
    }
  }
  if (leaving.is_empty()) {
    return 0;
  }
  for (const bool together : {true, false}) {
    if (together && leaving.n_elem == 1) {
      continue;
    }
    arma::uvec stays(it.alpha.n_elem, arma::fill::ones);
    if (together) {
      stays(leaving).zeros();
    } else {
      stays(best) = 0;
    }
    const arma::uvec keep = arma::find(stays);
    PolishProblem reduced = Restrict(it.sub, keep);
    const arma::vec reduced_alpha = it.alpha(keep);
    PolishEvaluation reduced_ev = EvaluatePolish(reduced, reduced_alpha, it.beta);
    if (!together ||
        (reduced_ev.valid && reduced_ev.log_marginal_likelihood > it.ev.log_marginal_likelihood)) {
      if (!(reduced_ev.valid &&
            reduced_ev.log_marginal_likelihood >= it.ev.log_marginal_likelihood)) {
        return 0;
      }
      const arma::uword left = it.alpha.n_elem - keep.n_elem;
      it.active = arma::uvec(it.active(keep));
      it.sub = std::move(reduced);
      it.alpha = reduced_alpha;
      it.ev = std::move(reduced_ev);
      return left;
    }
  }
  return 0;
}

// (−H + λI)Δ = g with the smallest shift λ on the grid {0, 10⁻⁸c·4ᵏ} (c the
// largest |H_ii|) that makes the matrix positive definite: Newton's step where
// L is locally concave, a gradient step in the limit. False when no shift
// gives a finite step. `level` (in and out) is the last positive grid point k
// taken, −1 before any: the Hessians that need a shift need one of about one
// size, so after λ = 0 the search starts one point below it and walks down or
// up. Positive definiteness only grows with λ, so the walk ends on the point
// that the walk up from 0 ends on.
bool ShiftedNewtonStep(const PolishEvaluation& ev, std::int32_t& level, arma::vec& delta) {
  const arma::mat negative_hessian = -ev.hessian;
  const double smallest = 1e-8 * std::max(1e-12, arma::abs(negative_hessian.diag()).max());
  arma::vec trial;
  const auto solves = [&](std::int32_t point) {
    arma::mat shifted = negative_hessian;
    if (point >= 0) {
      shifted.diag() += std::ldexp(smallest, 2 * point);
    }
    arma::mat factor;
    if (!arma::chol(factor, shifted)) {
      return false;
    }
    trial = SolveWithFactor(factor, ev.gradient);
    return trial.is_finite();
  };
  if (solves(-1)) {
    delta = std::move(trial);
    return true;
  }
  std::int32_t point = std::max(0, level - 1);
  if (solves(point)) {
    delta = trial;
    while (point > 0 && solves(point - 1)) {
      delta = trial;
      --point;
    }
    level = point;
    return true;
  }
  for (++point; point < kShiftTries - 1; ++point) {
    if (solves(point)) {
      level = point;
      delta = std::move(trial);
      return true;
    }
  }
  return false;
}

// Backtracking along Δ until L rises by the Armijo fraction of the slope.
// Returns the accepted step length, or 0 when none rose.
double LineSearch(PolishIterate& it, const arma::vec& delta) {
  const arma::uvec free_now = FreePositions(it.alpha.n_elem, it.sub.held);
  const double slope = arma::dot(it.ev.gradient, delta);
  const double scale = std::max(1.0, std::abs(it.ev.log_marginal_likelihood));
  const bool unresolved = slope <= kUnresolvedGain * scale;
  double t = 1.0;
  for (std::int32_t halving = 0; halving < kHalvings; ++halving, t *= 0.5) {
    arma::vec trial_alpha = it.alpha;
    trial_alpha(free_now) = it.alpha(free_now) % arma::exp(t * delta.head(free_now.n_elem));
    const double trial_beta =
        it.sub.polish_beta ? it.beta * std::exp(t * delta(free_now.n_elem)) : it.beta;
    // Trials need L alone (one factorisation); the derivatives wait until
    // the next step asks for them.
    PolishEvaluation trial;
    arma::mat upper;
    const double floor = unresolved && t == 1.0
                             ? it.ev.log_marginal_likelihood - kRoundingOfL * scale
                             : it.ev.log_marginal_likelihood + kArmijo * t * slope;
    if (EvaluateLogMarginal(it.sub, trial_alpha, trial_beta, trial, upper) &&
        trial.log_marginal_likelihood >= floor) {
      it.alpha = trial_alpha;
      it.beta = trial_beta;
      it.ev = std::move(trial);
      it.factor = std::move(upper);
      it.derived = false;
      return t;
    }
  }
  return 0.0;
}

}  // namespace

PolishResult JointPolish(const PolishProblem& problem, const arma::vec& alpha, double beta,
                         std::int32_t max_steps, double step_tolerance, std::int32_t shift_level) {
  PolishResult result;
  result.alpha = alpha;
  result.beta = beta;
  PolishIterate it;
  it.active.set_size(alpha.n_elem);
  for (arma::uword p = 0; p < alpha.n_elem; ++p) {
    it.active(p) = p;
  }
  it.sub = problem;
  it.alpha = alpha;
  it.beta = beta;
  it.ev = EvaluatePolish(it.sub, it.alpha, it.beta);
  result.log_marginal_likelihood = it.ev.log_marginal_likelihood;
  result.start_log_marginal_likelihood = it.ev.log_marginal_likelihood;
  if (!it.ev.valid) {
    return result;
  }

  it.derived = true;
  result.shift_level = shift_level;
  for (std::int32_t step = 0; step < max_steps; ++step) {
    Derive(it);
    result.deletions += RemoveLeavingFunctions(it);
    if (it.ev.gradient.n_elem == 0) {
      break;
    }
    arma::vec delta;
    if (!ShiftedNewtonStep(it.ev, result.shift_level, delta)) {
      break;
    }
    const double largest = arma::abs(delta).max();
    if (largest > kStepCap) {
      delta *= kStepCap / largest;
    }
    if (arma::abs(delta).max() < step_tolerance) {
      break;
    }
    const double t = LineSearch(it, delta);
    if (t == 0.0) {
      break;
    }
    ++result.newton_steps;
    if (t * arma::abs(delta).max() < step_tolerance) {
      break;
    }
  }

  result.alpha.fill(arma::datum::inf);
  result.alpha(it.active) = it.alpha;
  result.beta = it.beta;
  result.log_marginal_likelihood = it.ev.log_marginal_likelihood;
  return result;
}

}  // namespace lumora
