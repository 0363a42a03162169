// The undo of a step whose rebuild of the statistics may lower L (a polish, a
// noise update). A rebuild replaces the posterior and the factors of every
// candidate but leaves the model's columns Φ and BᵀΦ as they are; those are
// (N + K)·M numbers, most of a FitRun once M is large, so the undo keeps
// none of them. A step that also removes functions keeps those columns in a
// FunctionRemoval (below).
#ifndef VANDREL_CORE_REBUILD_UNDO_HPP
#define VANDREL_CORE_REBUILD_UNDO_HPP

#include <cstring>
#include <utility>

#include "fit_loop.hpp"

namespace lumora {

class RebuildUndo {
 public:
  explicit RebuildUndo(const FitRun& run) {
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

  double LogMarginalLikelihood() const { return log_marginal_likelihood_; }

  // The L that the step must beat and that a restore puts back, when the
  // run's own value has drifted from a fresh evaluation.
  void SetLogMarginalLikelihood(double value) { log_marginal_likelihood_ = value; }

  // Puts `run` back as it was when the undo was taken.
  void Restore(FitRun& run) {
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

// Keeps the columns at positions `keep` (ascending) of a matrix that may be a
// view of `store`, in one pass: each column moves at most once.
inline void KeepColumns(ColumnStore& store, arma::mat& columns, const arma::uvec& keep) {
  for (arma::uword c = 0; c < keep.n_elem; ++c) {
    if (keep(c) != c && columns.n_rows > 0) {
      std::memcpy(columns.colptr(c), columns.colptr(keep(c)), sizeof(double) * columns.n_rows);
    }
  }
  for (arma::uword j = columns.n_cols; j-- > keep.n_elem;) {
    RemoveColumn(store, columns, j);
  }
}

// The functions a step (a polish) removes before its rebuild, and how to put
// them back. Removed one at a time, each would shift the later columns of Φ
// and BᵀΦ ((N + K)·M numbers moved) and update every candidate's S and Q,
// which the rebuild replaces anyway; and an undo that copies the whole run
// costs as much again. Here the kept columns move once, and the removed ones
// are the only copy.
class FunctionRemoval {
 public:
  // Removes the positions whose new α (`polished_alpha`, one per position)
  // is not finite; the caller sets the kept α and β and rebuilds.
  FunctionRemoval(Lumora::ModelState& state, const arma::vec& polished_alpha)
      : relevant_before_(state.relevant_idx) {
    const arma::uvec keep = arma::find_finite(polished_alpha);
    removed_ = arma::find_nonfinite(polished_alpha);
    if (removed_.is_empty()) {
      return;
    }
    phi_ = state.phi.cols(removed_);
    basis_t_phi_ = state.basis_t_phi.cols(removed_);
    KeepColumns(state.phi_store, state.phi, keep);
    KeepColumns(state.basis_t_phi_store, state.basis_t_phi, keep);
    state.relevant_idx = arma::uvec(state.relevant_idx(keep));
    // The rebuild recomputes the posterior; until then it has the new size.
    state.mu.zeros(keep.n_elem);
    state.sigma.zeros(keep.n_elem, keep.n_elem);
  }

  arma::uword Count() const { return removed_.n_elem; }

  // The removed functions join again at the end, with the priors `alpha` and
  // `beta` of the model before (in its positions); the caller rebuilds.
  void Restore(Lumora::ModelState& state, const arma::vec& alpha, double beta) const {
    if (removed_.is_empty()) {
      return;
    }
    for (arma::uword r = 0; r < removed_.n_elem; ++r) {
      AppendColumn(state.phi_store, state.phi, phi_.col(r));
      AppendColumn(state.basis_t_phi_store, state.basis_t_phi, basis_t_phi_.col(r));
    }
    arma::uvec kept(relevant_before_.n_elem, arma::fill::ones);
    kept(removed_).zeros();
    const arma::uvec order = arma::join_cols(arma::find(kept), removed_);
    state.relevant_idx = relevant_before_(order);
    state.alpha = alpha(order);
    state.beta = beta;
  }

 private:
  arma::uvec relevant_before_;
  arma::uvec removed_;
  arma::mat phi_;
  arma::mat basis_t_phi_;
};

}  // namespace lumora

#endif  // VANDREL_CORE_REBUILD_UNDO_HPP
