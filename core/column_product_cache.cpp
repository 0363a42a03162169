// Batched products of joining candidates (column_product_cache.hpp).
#include "column_product_cache.hpp"

#include <algorithm>

namespace lumora {

ColumnProductCache::ColumnProductCache(const BasisStatistics& data, arma::uword capacity)
    : data_(data),
      products_(data.BasisTargets().n_elem, std::max<arma::uword>(capacity, 1)),
      slot_(data.BasisTargets().n_elem, kNotHeld),
      owner_(products_.n_cols, kNotHeld) {}

void ColumnProductCache::LoadForAddition(arma::uword index, const arma::vec& gains,
                                         const ActionCodes& actions, arma::uword batch) {
  if (slot_[index] != kNotHeld) {
    return;
  }
  const auto add_code = static_cast<arma::sword>(Action::Add);
  std::vector<arma::uword> wanted{index};
  // Only positive gains are ranked: a NaN gain of a degenerate candidate
  // (which the scorer never chooses) must not reach the sort.
  const arma::uvec gaining = arma::find(gains > 0.0);
  const arma::uvec by_gain = gaining(arma::sort_index(gains(gaining), "descend"));
  const arma::uword limit = std::min<arma::uword>(batch, products_.n_cols);
  for (arma::uword r = 0; r < by_gain.n_elem && wanted.size() < limit; ++r) {
    const arma::uword k = by_gain(r);
    if (k != index && actions(k) == add_code && slot_[k] == kNotHeld) {
      wanted.push_back(k);
    }
  }
  const arma::uvec indices(wanted);
  const arma::mat fresh = data_.BasisTimes(data_.Columns(indices), indices);
  for (arma::uword j = 0; j < indices.n_elem; ++j) {
    if (owner_[next_] != kNotHeld) {
      slot_[static_cast<arma::uword>(owner_[next_])] = kNotHeld;
    }
    products_.col(next_) = fresh.col(j);
    owner_[next_] = static_cast<arma::sword>(indices(j));
    slot_[indices(j)] = static_cast<arma::sword>(next_);
    next_ = (next_ + 1) % products_.n_cols;
  }
}

arma::vec ColumnProductCache::ColumnProducts(arma::uword index) const {
  const arma::sword slot = slot_[index];
  return slot == kNotHeld ? data_.ColumnProducts(index)
                          : arma::vec(products_.col(static_cast<arma::uword>(slot)));
}

}  // namespace lumora
