// The undo of a step whose rebuild of the statistics may lower L (a polish, a
// noise update). A rebuild replaces the posterior and the factors of every
// candidate but leaves the model's columns Φ and BᵀΦ as they are; those are
// (N + K)·M numbers, most of a FitRun once M is large, so the undo keeps them
// only when the step also removes functions.
#ifndef VANDREL_CORE_REBUILD_UNDO_HPP
#define VANDREL_CORE_REBUILD_UNDO_HPP

#include <optional>
#include <utility>

#include "fit_loop.hpp"

namespace lumora {

class RebuildUndo {
 public:
  // `removes_functions`: the step deletes functions before its rebuild.
  RebuildUndo(const FitRun& run, bool removes_functions) {
    if (removes_functions) {
      whole_ = run;
      return;
    }
    const Lumora::ModelState& s = run.state;
    alpha_ = s.alpha;
    beta_ = s.beta;
    mu_ = s.mu;
    sigma_ = s.sigma;
    sparsity_S_ = s.sparsity_S;
    quality_Q_ = s.quality_Q;
    sparsity_s_ = s.sparsity_s;
    quality_q_ = s.quality_q;
    theta_ = s.theta;
    weighted_basis_t_phi_ = s.weighted_basis_t_phi;
    log_marginal_likelihood_ = run.log_marginal_likelihood;
    gamma_ = run.gamma;
  }

  double LogMarginalLikelihood() const {
    return whole_ ? whole_->log_marginal_likelihood : log_marginal_likelihood_;
  }

  // The L that the step must beat and that a restore puts back, when the
  // run's own value has drifted from a fresh evaluation.
  void SetLogMarginalLikelihood(double value) {
    if (whole_) {
      whole_->log_marginal_likelihood = value;
    } else {
      log_marginal_likelihood_ = value;
    }
  }

  // Puts `run` back as it was when the undo was taken.
  void Restore(FitRun& run) {
    if (whole_) {
      run = std::move(*whole_);
      return;
    }
    Lumora::ModelState& s = run.state;
    s.alpha = std::move(alpha_);
    s.beta = beta_;
    s.mu = std::move(mu_);
    s.sigma = std::move(sigma_);
    s.sparsity_S = std::move(sparsity_S_);
    s.quality_Q = std::move(quality_Q_);
    s.sparsity_s = std::move(sparsity_s_);
    s.quality_q = std::move(quality_q_);
    s.theta = std::move(theta_);
    s.weighted_basis_t_phi = std::move(weighted_basis_t_phi_);
    run.log_marginal_likelihood = log_marginal_likelihood_;
    run.gamma = std::move(gamma_);
  }

 private:
  std::optional<FitRun> whole_;
  arma::vec alpha_;
  double beta_ = 0.0;
  arma::vec mu_;
  arma::mat sigma_;
  arma::vec sparsity_S_;
  arma::vec quality_Q_;
  arma::vec sparsity_s_;
  arma::vec quality_q_;
  arma::vec theta_;
  arma::mat weighted_basis_t_phi_;
  double log_marginal_likelihood_ = 0.0;
  arma::vec gamma_;
};

}  // namespace lumora

#endif  // VANDREL_CORE_REBUILD_UNDO_HPP
