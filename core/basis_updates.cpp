// Closed-form updates of the posterior after one action, without refitting.
//
// Changing α_j to α̃ is a rank-one change of the precision, so by the
// Sherman-Morrison formula, with κ = 1/(Σ_jj + 1/(α̃ − α_j)):
//   Σ' = Σ − κΣ_jΣ_jᵀ,   μ' = μ − κμ_jΣ_j.
// Deleting j is the limit α̃ → ∞ (κ = 1/Σ_jj) followed by dropping row and
// column j. Adding candidate i with precision α̃ grows Σ by a bordered block:
//   Σ_ii = 1/(α̃ + S_i),  z = ΣΦᵀg,  Σ'₁₁ = Σ + Σ_ii zzᵀ,  Σ'₁ᵢ = −Σ_ii z,
//   μ_i = Σ_ii Q_i,  μ'₁ = μ − μ_i z,
// with g = βb_i (Gaussian) or w ∘ b_i (Bernoulli, logistic weights w).
// For Gaussian models S and Q of every candidate follow from e = βBᵀΦΣ_j (or its
// addition analogue) in one K×M product, with β applied to the K-vector.
#include <utility>

#include "basis_matrix.hpp"
#include "basis_statistics.hpp"
#include "growing_columns.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

// Runs the chosen action, `add` standing for the addition, and counts it.
template <typename Add>
void Perform(Lumora& estimator, Lumora::ModelState& state, Action action, arma::uword position,
             double new_alpha, const Add& add, std::int32_t& added, std::int32_t& deleted,
             std::int32_t& reestimated) {
  switch (action) {
    case Action::Reestimate:
      estimator.ReestimateBasis(state, position, new_alpha);
      ++reestimated;
      break;
    case Action::Add:
      add();
      ++added;
      break;
    case Action::Delete:
      estimator.DeleteBasisFunction(state, position);
      ++deleted;
      break;
    default:
      break;
  }
}

// A −= xyᵀ element by element, each entry rounded as the product formed apart
// and then subtracted.
void SubtractOuterProduct(arma::mat& a, const arma::vec& x, const arma::vec& y) {
  const double* x_values = x.memptr();
  for (arma::uword c = 0; c < a.n_cols; ++c) {
    double* column = a.colptr(c);
    const double y_c = y(c);
    for (arma::uword r = 0; r < a.n_rows; ++r) {
      column[r] -= x_values[r] * y_c;
    }
  }
}

}  // namespace

void Lumora::PerformAction(ModelState& state, Action action, arma::uword position,
                           arma::uword index, double new_alpha, const BasisStatistics& data,
                           std::int32_t& added, std::int32_t& deleted, std::int32_t& reestimated) {
  Perform(
      *this, state, action, position, new_alpha,
      [&] { AddBasisFunction(state, index, new_alpha, data); }, added, deleted, reestimated);
}

void Lumora::PerformAction(ModelState& state, Action action, arma::uword position,
                           arma::uword index, double new_alpha, const arma::mat& basis,
                           const arma::vec& /*column*/, std::int32_t& added, std::int32_t& deleted,
                           std::int32_t& reestimated) {
  const arma::vec no_targets;
  PerformAction(state, action, position, index, new_alpha,
                BasisMatrix(basis, no_targets, no_targets), added, deleted, reestimated);
}

void Lumora::ReestimateBasis(ModelState& state, arma::uword position, double new_alpha) {
  const arma::uword j = position;
  const arma::vec sigma_j = state.sigma.col(j);
  const double kappa = 1.0 / (state.sigma(j, j) + 1.0 / (new_alpha - state.alpha(j)));
  const arma::vec t1 = kappa * sigma_j;
  const arma::vec t2 = -state.mu(j) * t1;

  if (likelihood == Likelihood::Gaussian) {
    // e = βBᵀΦΣ_j; the change of Q, −βBᵀΦ·t2, is κμ_j·e.
    const arma::vec e = state.beta * (state.basis_t_phi * sigma_j);
    state.sparsity_S += kappa * arma::square(e);
    state.quality_Q += (kappa * state.mu(j)) * e;
  }

  state.alpha(j) = new_alpha;
  state.mu += t2;
  // Σ − t1Σ_jᵀ in place: a temporary M×M product would be a fresh allocation,
  // page faults included, on every re-estimation of a wide model.
  SubtractOuterProduct(state.sigma, t1, sigma_j);
}

void Lumora::DeleteBasisFunction(ModelState& state, arma::uword position) {
  const arma::uword j = position;
  const double sigma_jj = state.sigma(j, j);
  const arma::vec sigma_j = state.sigma.col(j);
  const arma::vec t = sigma_j / sigma_jj;

  if (likelihood == Likelihood::Gaussian) {
    const arma::vec e = state.beta * (state.basis_t_phi * sigma_j);
    RemoveColumn(state.basis_t_phi_store, state.basis_t_phi, j);
    state.sparsity_S += arma::square(e) / sigma_jj;
    state.quality_Q += (state.mu(j) / sigma_jj) * e;
  }

  // Σ − tΣ_jᵀ without row and column j, written once into its new storage.
  const arma::uword m = state.sigma.n_rows;
  arma::mat shrunk(m - 1, m - 1, arma::fill::none);
  const double* t_values = t.memptr();
  for (arma::uword c = 0, to_col = 0; c < m; ++c) {
    if (c == j) {
      continue;
    }
    const double* column = state.sigma.colptr(c);
    double* out = shrunk.colptr(to_col++);
    const double y_c = sigma_j(c);
    for (arma::uword r = 0; r < j; ++r) {
      out[r] = column[r] - t_values[r] * y_c;
    }
    for (arma::uword r = j + 1; r < m; ++r) {
      out[r - 1] = column[r] - t_values[r] * y_c;
    }
  }
  state.sigma = std::move(shrunk);

  const double mu_j = state.mu(j);
  state.mu -= mu_j * t;
  state.mu.shed_row(j);

  RemoveColumn(state.phi_store, state.phi, j);
  state.alpha.shed_row(j);
  state.relevant_idx.shed_row(j);
}

void Lumora::AddBasisFunction(ModelState& state, arma::uword index, double new_alpha,
                              const BasisStatistics& data) {
  const bool gaussian = likelihood == Likelihood::Gaussian;
  // A fit on statistics keeps no rows, and its column is empty.
  const arma::vec column = data.Columns(arma::uvec{index});
  AddWithProducts(state, index, new_alpha, gaussian ? data.ColumnProducts(index) : arma::vec(),
                  column);
}

void Lumora::AddBasisFunction(ModelState& state, arma::uword index, double new_alpha,
                              const arma::mat& basis, const arma::vec& /*column*/) {
  const arma::vec no_targets;
  AddBasisFunction(state, index, new_alpha, BasisMatrix(basis, no_targets, no_targets));
}

void Lumora::AddWithProducts(ModelState& state, arma::uword index, double new_alpha,
                             const arma::vec& basis_t_column, const arma::vec& column) {
  const bool gaussian = likelihood == Likelihood::Gaussian;
  const arma::uword m = state.relevant_idx.n_elem;

  arma::vec z;  // ΣΦᵀg
  if (gaussian) {
    // Φᵀb_i is h = Bᵀb_i at the relevant indices, so g = βb_i needs no pass over Φ.
    z = state.beta * (state.sigma * basis_t_column(state.relevant_idx));
  } else {
    const arma::vec weighted_column = state.logistic_weights % column;
    z = (weighted_column.t() * state.phi * state.sigma).t();
  }
  const double sigma_ii = 1.0 / (new_alpha + state.sparsity_S(index));
  const arma::vec v = -sigma_ii * z;
  // The grown Σ, [Σ − vzᵀ, v; vᵀ, σ_ii], written once into its new storage.
  arma::mat grown(m + 1, m + 1, arma::fill::none);
  for (arma::uword c = 0; c < m; ++c) {
    const double* old_column = state.sigma.colptr(c);
    double* new_column = grown.colptr(c);
    const double z_c = z(c);
    for (arma::uword r = 0; r < m; ++r) {
      new_column[r] = old_column[r] - v(r) * z_c;
    }
    new_column[m] = v(c);
  }
  grown.col(m).head(m) = v;
  grown(m, m) = sigma_ii;

  const double mu_i = sigma_ii * state.quality_Q(index);
  arma::vec mean_increment(m + 1);
  mean_increment.head(m) = -mu_i * z;
  mean_increment(m) = mu_i;

  if (gaussian) {
    // e = βh − βBᵀΦz over the model before the addition.
    const arma::vec e = state.beta * (basis_t_column - state.basis_t_phi * z);
    AppendColumn(state.basis_t_phi_store, state.basis_t_phi, basis_t_column);
    state.sparsity_S -= sigma_ii * arma::square(e);
    state.quality_Q -= mu_i * e;
  }

  state.sigma = std::move(grown);

  state.mu.resize(m + 1);
  state.mu(m) = 0.0;
  state.mu += mean_increment;

  state.alpha.resize(m + 1);
  state.alpha(m) = new_alpha;
  if (column.is_empty() && state.phi.n_rows == 0) {
    state.phi.set_size(0, m + 1);
  } else {
    AppendColumn(state.phi_store, state.phi, column);
  }
  state.relevant_idx.resize(m + 1);
  state.relevant_idx(m) = index;
}

}  // namespace lumora
