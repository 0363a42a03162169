// A candidate whose unit-norm column is nearly parallel (|cos| > 0.999) to a
// relevant column would make the posterior precision nearly singular; its
// addition is deferred until every relevant function it is aligned with has
// been deleted. With Bernoulli observation weights c the columns have unit norm
// in the inner product xᵀdiag(c)y, which the cosine then uses as well.
#include <cmath>

#include "basis_matrix.hpp"
#include "lumora.hpp"

namespace lumora {

namespace {

constexpr double kAlignmentThreshold = 0.999;

// Bernoulli fits with observation weights read the cosine in xᵀdiag(c)y.
bool WeightedCosines(Likelihood likelihood, const BasisStatistics& data) {
  return likelihood != Likelihood::Gaussian && !RowsOf(data).observation_weights.is_empty();
}

// Φᵀdiag(c)b for column `column` of the rows.
arma::vec InnerProductsInRows(const arma::mat& phi, const RowData& rows, arma::uword column) {
  return phi.t() * (rows.observation_weights % rows.basis.col(column));
}

// The step for candidate `index`, whose column is column `column` of `data`:
// only an addition reads it, through the inner products Φᵀb (Φᵀdiag(c)b with
// observation weights c).
void CheckAlignment(Lumora::ModelState& state, Action& action, arma::uword index,
                    const BasisStatistics& data, arma::uword column, std::int32_t& deferrals,
                    Lumora& estimator) {
  if (action == Action::Add) {
    const arma::vec inner = WeightedCosines(estimator.likelihood, data)
                                ? InnerProductsInRows(state.phi, RowsOf(data), column)
                                : data.RelevantProducts(state.phi, state.relevant_idx, column);
    const arma::uvec aligned = arma::find(arma::abs(inner) > kAlignmentThreshold);
    if (aligned.is_empty()) {
      return;
    }
    const arma::uword first = state.deferred_idx.n_elem;
    state.deferred_partner_idx.resize(first + aligned.n_elem);
    state.deferred_idx.resize(first + aligned.n_elem);
    for (arma::uword k = 0; k < aligned.n_elem; ++k) {
      state.deferred_partner_idx(first + k) = state.relevant_idx(aligned(k));
      state.deferred_idx(first + k) = index;
    }
    action = Action::AlignmentDeferred;
    ++deferrals;
    return;
  }

  if (action == Action::Delete) {
    const arma::uvec released = arma::find(state.deferred_partner_idx == index);
    // From the back, so that the positions still to visit stay valid.
    for (arma::uword r = released.n_elem; r-- > 0;) {
      const arma::uword k = released(r);
      state.deferred_partner_idx.shed_row(k);
      state.deferred_idx.shed_row(k);
      estimator.Progress(
          FormattedLine("Alignment reinstatement of %llu\n", static_cast<unsigned long long>(k)));
    }
  }
}

}  // namespace

void Lumora::ProcessAlignmentChecks(ModelState& state, Action& action, arma::uword index,
                                    const BasisStatistics& data, std::int32_t& deferrals) {
  CheckAlignment(state, action, index, data, index, deferrals, *this);
}

void Lumora::ProcessAlignmentChecks(ModelState& state, Action& action, arma::uword index,
                                    const arma::vec& column, std::int32_t& deferrals,
                                    const arma::vec& observation_weights) {
  // The column as a one-column basis (its products with Φ are the same).
  const arma::mat basis(column);
  const arma::vec no_targets;
  if (observation_weights.is_empty()) {
    CheckAlignment(state, action, index, BasisMatrix(basis, no_targets, no_targets), 0, deferrals,
                   *this);
  } else {
    CheckAlignment(state, action, index,
                   WeightedBasisMatrix(basis, no_targets, no_targets, observation_weights,
                                       /*rows_scaled=*/false),
                   0, deferrals, *this);
  }
}

}  // namespace lumora
