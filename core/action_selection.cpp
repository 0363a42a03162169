// The choice of one iteration's action from the scores of every candidate
// (candidate_evaluation.cpp): bias exclusion, the two preferences, the largest
// gain and the termination rule.
#include <cmath>

#include "lumora.hpp"

namespace lumora {

namespace {

constexpr double kMinLogAlphaChange = 1e-3;

// Index of the largest entry; ties go to the lowest index and NaN never wins.
arma::uword IndexOfLargest(const arma::vec& values) {
  arma::uword best = 0;
  double best_value = -arma::datum::inf;
  for (arma::uword k = 0; k < values.n_elem; ++k) {
    if (values[k] > best_value) {
      best_value = values[k];
      best = k;
    }
  }
  return best;
}

// A preferred kind of action, when some candidate offers it, sets the gains of
// re-estimations to 0, and those of the other kind unless that is preferred
// too. Gains are zeroed, not removed, so a zero can still win over negative
// gains. Returns whether some candidate offers a deletion.
bool ApplyPreferences(arma::vec& gains, const ActionCodes& actions, bool prioritize_addition,
                      bool prioritize_deletion) {
  const auto add_code = static_cast<arma::sword>(Action::Add);
  const auto delete_code = static_cast<arma::sword>(Action::Delete);
  const auto reestimate_code = static_cast<arma::sword>(Action::Reestimate);
  const bool any_addition = arma::any(actions == add_code);
  const bool any_deletion = arma::any(actions == delete_code);
  const bool prefer_addition = any_addition && prioritize_addition;
  const bool prefer_deletion = any_deletion && prioritize_deletion;
  if (prefer_addition || prefer_deletion) {
    gains(arma::find(actions == reestimate_code)).zeros();
    if (prefer_addition && !prioritize_deletion) {
      gains(arma::find(actions == delete_code)).zeros();
    }
    if (prefer_deletion && !prioritize_addition) {
      gains(arma::find(actions == add_code)).zeros();
    }
  }
  return any_deletion;
}

// An action that gains nothing ends the fit, and so does a negligible
// re-estimation (|Δ ln α| < 10⁻³), but never while some relevant function
// still qualifies for deletion. A NaN gain does not end it.
void ApplyTerminationRule(const Lumora::ModelState& state, bool any_deletion,
                          Lumora::ActionChoice& choice) {
  if (choice.action == Action::Reestimate || choice.action == Action::Delete) {
    const arma::uvec found = arma::find(state.relevant_idx == choice.index, 1);
    choice.position = found(0);
    if (choice.gain <= 0.0) {
      choice.action = Action::Terminate;
    } else if (choice.action == Action::Reestimate &&
               std::abs(std::log(choice.new_alpha) - std::log(state.alpha(choice.position))) <
                   kMinLogAlphaChange &&
               !any_deletion) {
      choice.action = Action::Terminate;
    }
  } else if (choice.gain <= 0.0) {
    choice.action = Action::Terminate;
  }
}

}  // namespace

void Lumora::ScoreCandidates(ModelState& state, arma::vec& gains, ActionCodes& actions) {
  gains.zeros();
  actions.zeros();
  EvaluateReestimates(state, gains, actions);
  EvaluateDeletions(state, gains, actions);
  EvaluateAdditions(state, gains, actions);
}

Lumora::ActionChoice Lumora::ChooseAction(const ModelState& state, arma::vec& gains,
                                          ActionCodes& actions) const {
  // The bias column stays in the model with its tiny α for the whole fit.
  if (use_bias) {
    gains(gains.n_elem - 1) = 0.0;
    actions(actions.n_elem - 1) = static_cast<arma::sword>(Action::NoAction);
  }
  const bool any_deletion =
      ApplyPreferences(gains, actions, prioritize_addition, prioritize_deletion);

  ActionChoice choice;
  choice.index = IndexOfLargest(gains);
  choice.action = static_cast<Action>(actions(choice.index));
  choice.gain = gains(choice.index);
  choice.new_alpha =
      state.sparsity_s(choice.index) * state.sparsity_s(choice.index) / state.theta(choice.index);
  ApplyTerminationRule(state, any_deletion, choice);
  return choice;
}

}  // namespace lumora
