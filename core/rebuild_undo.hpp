// The undo of a step whose rebuild of the statistics may lower L (a polish, a
// noise update). A rebuild replaces the posterior and the factors of every
// candidate but leaves the model's columns Φ and BᵀΦ as they are; those are
// (N + K)·M numbers, most of a FitRun once M is large, so the undo keeps of
// them only the columns of the functions that the step removes.
#ifndef VANDREL_CORE_REBUILD_UNDO_HPP
#define VANDREL_CORE_REBUILD_UNDO_HPP

#include <array>
#include <cstdint>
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
    Keep(run);
  }

  // The step deletes the functions at `removed` (positions in relevant_idx)
  // before its rebuild, and nothing else changes the model's columns.
  RebuildUndo(const FitRun& run, const arma::uvec& removed) {
    Keep(run);
    const Lumora::ModelState& s = run.state;
    removes_ = true;
    relevant_idx_ = s.relevant_idx;
    removed_ = arma::sort(removed);
    counts_ = {run.added, run.deleted, run.reestimated};
    phi_columns_ = s.phi.cols(removed_);
    basis_t_phi_columns_ = s.basis_t_phi.cols(removed_);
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
    if (removes_) {
      Lumora::ModelState& s = run.state;
      s.phi = Interleaved(s.phi, phi_columns_);
      s.basis_t_phi = Interleaved(s.basis_t_phi, basis_t_phi_columns_);
      s.relevant_idx = std::move(relevant_idx_);
      run.added = counts_[0];
      run.deleted = counts_[1];
      run.reestimated = counts_[2];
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
  void Keep(const FitRun& run) {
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

  // The columns as they were: `kept` (the columns left, in order) with
  // `removed_columns` back at the positions removed_.
  arma::mat Interleaved(const arma::mat& kept, const arma::mat& removed_columns) const {
    const arma::uword rows = kept.n_cols > 0 ? kept.n_rows : removed_columns.n_rows;
    arma::mat whole(rows, kept.n_cols + removed_.n_elem);
    arma::uword from_kept = 0;
    arma::uword from_removed = 0;
    for (arma::uword p = 0; p < whole.n_cols; ++p) {
      const bool was_removed = from_removed < removed_.n_elem && removed_(from_removed) == p;
      whole.col(p) = was_removed ? removed_columns.col(from_removed++) : kept.col(from_kept++);
    }
    return whole;
  }

  std::optional<FitRun> whole_;
  bool removes_ = false;
  arma::uvec relevant_idx_;
  arma::uvec removed_;
  std::array<std::int32_t, 3> counts_{};
  arma::mat phi_columns_;
  arma::mat basis_t_phi_columns_;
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
