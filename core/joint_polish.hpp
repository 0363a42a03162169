// The joint polish of a Gaussian fit: damped Newton steps on the log prior
// precisions of the relevant functions and the log noise precision together,
// for a fixed relevant set, on the M×M system of its columns.
//
// With u_i = ln α_i, v = ln β, Σ = (A + βΦᵀΦ)⁻¹, μ = βΣΦᵀt and E = ‖t − Φμ‖²,
//   L = ½(N ln β − βE − μᵀAμ + Σ ln α_i + ln|Σ|)   (without −(N/2) ln 2π).
// L is not concave in (u, v), so the steps are Levenberg-shifted, capped and
// line-searched on L itself, and a function whose optimum is α = ∞ leaves.
#ifndef VANDREL_CORE_JOINT_POLISH_HPP
#define VANDREL_CORE_JOINT_POLISH_HPP

#include <armadillo>
#include <cstdint>

namespace lumora {

// The relevant set's statistics: ΦᵀΦ, Φᵀt, tᵀt and N (a total weight when the
// observations carry weights). `held` marks positions whose α stays (the bias).
struct PolishProblem {
  arma::mat gram;
  arma::vec targets;
  double targets_squared_norm = 0.0;
  double n_samples = 0.0;
  arma::uvec held;
  bool polish_beta = true;
};

// L at one point with its derivatives in the free variables: ln α of every
// position not held, in order, then ln β when the problem polishes it.
struct PolishEvaluation {
  bool valid = false;  // A + βΦᵀΦ positive definite
  double log_marginal_likelihood = 0.0;
  arma::mat sigma;
  arma::vec mu;
  double squared_error = 0.0;
  arma::vec gradient;
  arma::mat hessian;
};

struct PolishResult {
  arma::vec alpha;  // one entry per position; ∞ where the function left
  double beta = 0.0;
  double log_marginal_likelihood = 0.0;
  // L of the starting point, evaluated afresh from the problem's statistics.
  double start_log_marginal_likelihood = 0.0;
  std::int32_t newton_steps = 0;
  arma::uword deletions = 0;
  // The Levenberg shift of the last step that needed one, as its point k on
  // the grid 10⁻⁸c·4ᵏ (JointPolish); −1 before any.
  std::int32_t shift_level = -1;
};

// L alone (one Cholesky factorisation); −∞ where A + βΦᵀΦ is not positive
// definite. Positions with α = ∞ are out of the model.
double PolishLogMarginal(const PolishProblem& problem, const arma::vec& alpha, double beta);

// L of the model and of the model without its last position, from one
// Cholesky factorisation: the factor of a leading block of A + βΦᵀΦ is the
// leading block of its factor, so the smaller model costs O(M²) more. Each
// −∞ where its matrix is not positive definite.
struct LastPositionEvidence {
  double with = 0.0;
  double without = 0.0;
};
LastPositionEvidence PolishLogMarginalWithoutLast(const PolishProblem& problem,
                                                  const arma::vec& alpha, double beta);

// L, its gradient and its Hessian. With derivatives = false only L, μ and E
// (one Cholesky factorisation and two triangular solves; Σ stays empty).
PolishEvaluation EvaluatePolish(const PolishProblem& problem, const arma::vec& alpha, double beta,
                                bool derivatives = true);

// Damped Newton ascent of L from (α, β) until the step falls below
// `step_tolerance` (in ln α, ln β) or `max_steps` steps were taken. Each step
// first removes the functions whose θ = q² − s ≤ 0 (their optimum α is ∞),
// then solves (−H + λI)Δ = g with the smallest shift λ that makes the matrix
// positive definite, scales Δ to |Δ|∞ ≤ 5 and halves it until L rises.
// `shift_level` is the result's shift_level of a polish before, whose shifts
// the search for λ starts near; it changes no result, only how many
// factorisations the search takes.
PolishResult JointPolish(const PolishProblem& problem, const arma::vec& alpha, double beta,
                         std::int32_t max_steps = 50, double step_tolerance = 1e-8,
                         std::int32_t shift_level = -1);

}  // namespace lumora

#endif  // VANDREL_CORE_JOINT_POLISH_HPP
