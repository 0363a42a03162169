// Batched products of joining candidates (column_product_cache.hpp).
#include "column_product_cache.hpp"

#include <algorithm>

namespace lumora {

ColumnProductCache::ColumnProductCache(const BasisStatistics& data, arma::uword capacity,
                                       double gram_passes)
    : data_(data),
      products_(data.BasisTargets().n_elem, std::max<arma::uword>(capacity, 1)),
      slot_(data.BasisTargets().n_elem, kNotHeld),
      owner_(products_.n_cols, kNotHeld),
      naming_(data.BasisTargets().n_elem, Naming::None),
      gram_passes_(gram_passes) {}

std::vector<arma::uword> ColumnProductCache::BestAdditions(arma::uword index,
                                                           const arma::vec& gains,
                                                           const ActionCodes& actions,
                                                           arma::uword count,
                                                           bool skip_named) const {
  const auto add_code = static_cast<arma::sword>(Action::Add);
  std::vector<arma::uword> best;
  // Only positive gains are ranked: a NaN gain of a degenerate candidate
  // (which the scorer never chooses) must not reach the sort.
  const arma::uvec gaining = arma::find(gains > 0.0);
  const arma::uvec by_gain = gaining(arma::sort_index(gains(gaining), "descend"));
  for (arma::uword r = 0; r < by_gain.n_elem && best.size() < count; ++r) {
    const arma::uword k = by_gain(r);
    if (k != index && actions(k) == add_code && slot_[k] == kNotHeld &&
        !(skip_named && naming_[k] == Naming::Named)) {
      best.push_back(k);
    }
  }
  return best;
}

void ColumnProductCache::Load(const arma::uvec& indices) {
  const arma::mat fresh = indices.n_elem == 1 ? arma::mat(data_.ColumnProducts(indices(0)))
                                              : data_.BasisTimes(data_.Columns(indices), indices);
  ++loads_;
  spent_passes_ += BatchPasses(indices.n_elem);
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

void ColumnProductCache::LoadForAddition(arma::uword index, const arma::vec& gains,
                                         const ActionCodes& actions, arma::uword batch) {
  if (Holds(index)) {
    return;
  }
  const arma::uword limit = std::min<arma::uword>(batch, products_.n_cols);
  std::vector<arma::uword> wanted{index};
  const std::vector<arma::uword> best =
      BestAdditions(index, gains, actions, limit > 0 ? limit - 1 : 0, false);
  wanted.insert(wanted.end(), best.begin(), best.end());
  Load(arma::uvec(wanted));
}

void ColumnProductCache::BuyGram() {
  const RowData rows = RowsOf(data_);
  // Armadillo computes XᵀX as one symmetric rank-K update (syrk) and mirrors it.
  gram_ = rows.basis.t() * rows.basis;
  bought_ = true;
  products_.reset();
}

double ColumnProductCache::GramPurchasePasses(arma::uword n_rows, arma::uword k_count) {
  const double k = static_cast<double>(k_count);
  if (k * k > kGramDoubles || k_count > 2 * n_rows) {
    return arma::datum::inf;
  }
  // BᵀB is N·K²/2 multiply-adds at the speed of arithmetic, a pass N·K reads
  // at the speed of memory: measured with OpenBLAS on one thread at
  // N = K = 4000, 1.0–1.3 s against 9–11 ms, K/36–K/32 passes. At K = 2000
  // the purchase cost 101 passes (K/20), and where B stays in the processor's
  // cache a pass runs near the speed of arithmetic too (53 passes at K = 1000,
  // 37 at 240). The floor of 100 passes keeps the purchase from small fits,
  // whose loads cost little and whose models often settle before repaying it
  // (Friedman #2, N = 1000: a purchase of 15 ms in a fit of 35 ms).
  return std::max(k / kCandidatesPerGramPass, kLeastGramPasses);
}

double ColumnProductCache::BatchPasses(arma::uword columns) {
  // Measured with OpenBLAS on one thread at N = K = 4000: 16 products in one
  // product take 2.6–3 times one matrix-vector product, 4 take about 2.
  return columns <= 1 ? 1.0 : 2.0 + 0.04 * static_cast<double>(columns);
}

void ColumnProductCache::PrepareAddition(arma::uword index, const arma::vec& gains,
                                         const ActionCodes& actions, arma::uword batch,
                                         arma::uword relevant) {
  // A named candidate that joins is a hit of its batch, loaded or not.
  const Naming naming = naming_[index];
  if (naming != Naming::None) {
    naming_[index] = Naming::None;
    ++named_joined_;
  }
  if (Holds(index)) {
    return;
  }
  if (2.0 * spent_passes_ >= gram_passes_ && 3 * relevant >= 2 * loads_) {
    BuyGram();
    return;
  }
  const arma::uword extra =
      std::min<arma::uword>(std::max<arma::uword>(batch, 1), products_.n_cols) - 1;
  // The rate at which named candidates joined, with a prior of one batch
  // named of which none joined: no batch on no evidence.
  const double rate = static_cast<double>(named_joined_) /
                      static_cast<double>(named_count_ + std::max<arma::uword>(extra, 1));
  const bool pays = 1.0 + rate * static_cast<double>(extra) > BatchPasses(extra + 1);
  // While batches do not pay, a candidate named only is a hit of the cache
  // that loading every batch would have given, and names no new batch; once
  // they pay, it comes with a batch like any miss.
  if (!pays && naming == Naming::Named) {
    Load(arma::uvec{index});
    return;
  }
  const std::vector<arma::uword> named = BestAdditions(index, gains, actions, extra, !pays);
  const bool load = 1.0 + rate * static_cast<double>(named.size()) > BatchPasses(named.size() + 1);
  std::vector<arma::uword> wanted{index};
  for (const arma::uword k : named) {
    named_count_ += naming_[k] == Naming::None ? 1 : 0;
    naming_[k] = load ? Naming::Loaded : Naming::Named;
    if (load) {
      wanted.push_back(k);
    }
  }
  Load(arma::uvec(wanted));
}

arma::vec ColumnProductCache::ColumnProducts(arma::uword index) const {
  if (bought_) {
    return gram_.col(index);
  }
  const arma::sword slot = slot_[index];
  return slot == kNotHeld ? data_.ColumnProducts(index)
                          : arma::vec(products_.col(static_cast<arma::uword>(slot)));
}

arma::vec ColumnProductCache::RelevantProducts(const arma::mat& phi, const arma::uvec& relevant_idx,
                                               arma::uword index) const {
  // Φᵀb_k is the relevant entries of column k of BᵀB.
  if (bought_) {
    return gram_.submat(relevant_idx, arma::uvec{index});
  }
  return data_.RelevantProducts(phi, relevant_idx, index);
}

}  // namespace lumora
