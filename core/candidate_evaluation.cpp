// Predicted change of the log marginal likelihood for each single action
// (Tipping and Faul 2003, with s, q the factors of a candidate against the model
// without it, θ = q² − s):
//   re-estimate:  ΔL = ½[Q²Δ/(SΔ + 1) − ln(SΔ + 1)],  Δ = 1/α̃ − 1/α,  α̃ = s²/θ
//   delete:       ΔL = −½[q²/(s + α) − ln(1 + s/α)]
//   add:          ΔL = ½[Q²/S − 1 − ln(Q²/S)]
// A relevant function with θ > 0 has a finite optimum α̃ and is re-estimated; with
// θ ≤ 0 its optimum is α = ∞, a deletion. Only functions outside the model with
// θ > 0 can be added.
#include "lumora.hpp"

namespace lumora {

namespace {

constexpr double kThetaThreshold = 1e-12;

}  // namespace

void Lumora::EvaluateReestimates(ModelState& state, arma::vec& gains, ActionCodes& actions) {
  const arma::vec relevant_theta = state.theta(state.relevant_idx);
  const arma::uvec positions = arma::find(relevant_theta > kThetaThreshold);
  if (positions.is_empty()) {
    return;
  }
  const arma::uvec candidates = state.relevant_idx(positions);

  const arma::vec new_alpha = arma::square(state.sparsity_s(candidates)) / state.theta(candidates);
  const arma::vec delta = 1.0 / new_alpha - 1.0 / state.alpha(positions);
  const arma::vec S = state.sparsity_S(candidates);
  const arma::vec Q = state.quality_Q(candidates);
  const arma::vec gain = (arma::square(Q) % delta) / (S % delta + 1.0) - arma::log(S % delta + 1.0);

  gains(candidates) = gain / 2.0;
  actions(candidates).fill(static_cast<arma::sword>(Action::Reestimate));
}

void Lumora::EvaluateDeletions(ModelState& state, arma::vec& gains, ActionCodes& actions) {
  const arma::vec relevant_theta = state.theta(state.relevant_idx);
  const arma::uvec positions = arma::find(relevant_theta <= kThetaThreshold);
  // The last relevant function is never offered for deletion.
  if (positions.is_empty() || state.relevant_idx.n_elem <= 1) {
    return;
  }
  const arma::uvec candidates = state.relevant_idx(positions);

  const arma::vec s = state.sparsity_s(candidates);
  const arma::vec q = state.quality_q(candidates);
  const arma::vec a = state.alpha(positions);
  const arma::vec gain = arma::square(q) / (s + a) - arma::log(1.0 + s / a);

  gains(candidates) = -gain * 0.5;
  actions(candidates).fill(static_cast<arma::sword>(Action::Delete));
}

void Lumora::EvaluateAdditions(ModelState& state, arma::vec& gains, ActionCodes& actions) {
  arma::uvec mask = state.theta > kThetaThreshold;
  mask(state.relevant_idx).zeros();
  if (!state.deferred_idx.is_empty()) {
    mask(state.deferred_idx).zeros();
  }
  const arma::uvec candidates = arma::find(mask);
  if (candidates.is_empty()) {
    return;
  }

  const arma::vec ratio = arma::square(state.quality_Q(candidates)) / state.sparsity_S(candidates);
  gains(candidates) = ((ratio - 1.0) - arma::log(ratio)) * 0.5;
  actions(candidates).fill(static_cast<arma::sword>(Action::Add));
}

}  // namespace lumora
