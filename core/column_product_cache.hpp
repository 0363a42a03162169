// The products Bᵀb_k of the candidates that join a model, computed in batches.
// Alone, each addition reads all of B for one matrix-vector product (N·K, bound
// by memory: 128 MB per addition at N = K = 4000). The candidates that join
// next are mostly among the best-scored additions, and Bᵀ[b_k1 … b_kp] for p of
// them is one matrix product that reads B once at the speed of arithmetic. The
// products are constants of the data: a cached one differs from a fresh one
// only in the rounding order of the product.
//
// A batch pays only when its members join. Reading B for a product with few
// columns costs about two passes plus the arithmetic (the product packs B),
// against one pass for a single product, so a batch of 16 is worth it only
// when about one in nine of its extra members joins later. On a small model
// that keeps changing its mind (Friedman #2: one in twenty) batches cost more
// than they save; on a large one (Friedman #1) four in ten join. The cache
// therefore names a batch at every miss, loads it only while the named
// candidates have joined often enough, and otherwise loads the one product.
//
// All of BᵀB is one symmetric product (N·K²/2 multiply-adds at the speed of
// arithmetic), after which every Bᵀb_k is a column of it. Whether a fit will
// miss often enough to repay it is not known in advance, so the cache rents
// until the loads so far, on a model that keeps what it loads, have cost half
// as much as the purchase, and then buys. The costs are a model in passes
// over B rather than a clock, so that the fit's path does not depend on
// timing.
#ifndef VANDREL_CORE_COLUMN_PRODUCT_CACHE_HPP
#define VANDREL_CORE_COLUMN_PRODUCT_CACHE_HPP

#include <armadillo>
#include <vector>

#include "basis_statistics.hpp"
#include "lumora.hpp"

namespace lumora {

// A BasisStatistics that serves ColumnProducts from a cache of at most
// `capacity` columns (first in, first out) and forwards everything else.
class ColumnProductCache : public BasisStatistics {
 public:
  // Keeps a reference: `data` must outlive the cache.
  // `gram_passes`: the cost of all of BᵀB in passes over B
  // (GramPurchasePasses; infinite: never bought).
  ColumnProductCache(const BasisStatistics& data, arma::uword capacity,
                     double gram_passes = arma::datum::inf);

  // Before candidate `index` joins: when it is not cached, its products and
  // those of the `batch` best-scored additions not cached are computed in one
  // product.
  void LoadForAddition(arma::uword index, const arma::vec& gains, const ActionCodes& actions,
                       arma::uword batch);

  // Before candidate `index` joins, when batches are loaded only where they
  // pay. Every miss names a batch, the `batch` − 1 best-scored additions
  // neither held nor named, and a named candidate that joins later counts as
  // a hit of that batch. The batch is loaded with `index` in one product when
  // the named candidates so far joined at a rate r with 1 + r(batch − 1)
  // above its cost in passes (BatchPasses); otherwise `index` alone is
  // loaded. Every load stays while the cache has room, so a candidate that
  // joins again costs nothing.
  //
  // A miss buys BᵀB instead, which holds every candidate from then on, once
  // the loads have cost half of `gram_passes` while the model of `relevant`
  // functions holds two thirds as many as the loads so far. A model that
  // keeps what it loads is still growing and will load at least as much
  // again: the purchase then pays, and costs at most three times the better
  // choice where the fit ends right after it. At N = 4000 and 62 passes,
  // Friedman #1 holds 0.85–0.9 of its loads (330–450 passes in all) and
  // Friedman #3 0.7–0.77 (190–260). One that deletes about as often as it
  // adds is settling, and its remaining loads rarely repay the purchase
  // (Friedman #2: 0.45, 40–70 in all).
  void PrepareAddition(arma::uword index, const arma::vec& gains, const ActionCodes& actions,
                       arma::uword batch, arma::uword relevant);

  // The cost of the products of `columns` candidates in one product, in
  // passes over B (one for a single product).
  static double BatchPasses(arma::uword columns);

  // The cost of all of BᵀB for K candidates on N rows, in passes over B; the
  // point at which the cache buys it, or infinite where BᵀB would not fit
  // under kGramDoubles or would be larger than twice B itself.
  static double GramPurchasePasses(arma::uword n_rows, arma::uword k_count);

  // Whether candidate `index`'s products are held, and how many products
  // (single or batched) were computed so far.
  bool Holds(arma::uword index) const { return bought_ || slot_[index] != kNotHeld; }
  arma::uword Loads() const { return loads_; }
  // The cost of the loads so far in passes over B, and whether BᵀB was bought.
  double SpentPasses() const { return spent_passes_; }
  bool Bought() const { return bought_; }

  double SampleCount() const override { return data_.SampleCount(); }
  const arma::vec& BasisTargets() const override { return data_.BasisTargets(); }
  arma::mat Columns(const arma::uvec& indices) const override { return data_.Columns(indices); }
  arma::vec ColumnProducts(arma::uword index) const override;
  arma::mat BasisTimes(const arma::mat& phi, const arma::uvec& relevant_idx) const override {
    return data_.BasisTimes(phi, relevant_idx);
  }
  arma::vec RelevantProducts(const arma::mat& phi, const arma::uvec& relevant_idx,
                             arma::uword index) const override;
  arma::vec SquaredNorms(const arma::mat& phi, const arma::uvec& relevant_idx) const override {
    return data_.SquaredNorms(phi, relevant_idx);
  }
  arma::vec RelevantTargets(const arma::mat& phi, const arma::uvec& relevant_idx) const override {
    return data_.RelevantTargets(phi, relevant_idx);
  }
  double ResidualSquaredNorm(const arma::mat& phi, const arma::uvec& relevant_idx,
                             const arma::vec& mu) const override {
    return data_.ResidualSquaredNorm(phi, relevant_idx, mu);
  }
  double TargetsStandardDeviation() const override { return data_.TargetsStandardDeviation(); }
  double TargetsVariance() const override { return data_.TargetsVariance(); }

 private:
  static constexpr arma::sword kNotHeld = -1;
  // BᵀB is bought only up to 256 MB (K ≈ 5800): beyond that a fit's memory
  // would be dominated by a matrix that only saves time, on machines this
  // library cannot see.
  static constexpr double kGramDoubles = double(arma::uword{1} << 25);
  static constexpr double kCandidatesPerGramPass = 32.0;
  static constexpr double kLeastGramPasses = 100.0;

  // Up to `count` of the best-scored additions other than `index` that are
  // not held (nor named only, with `skip_named`), best first.
  std::vector<arma::uword> BestAdditions(arma::uword index, const arma::vec& gains,
                                         const ActionCodes& actions, arma::uword count,
                                         bool skip_named) const;
  void Load(const arma::uvec& indices);
  void BuyGram();

  const BasisStatistics& data_;
  arma::mat products_;              // K × capacity
  std::vector<arma::sword> slot_;   // per candidate: its column in products_, or kNotHeld
  std::vector<arma::sword> owner_;  // per column: its candidate, or kNotHeld
  arma::uword next_ = 0;            // the column to fill next
  // Per candidate: named in a batch (loaded or only named) and not joined since.
  enum class Naming : unsigned char { None, Named, Loaded };
  std::vector<Naming> naming_;
  arma::uword named_count_ = 0;
  arma::uword named_joined_ = 0;
  arma::uword loads_ = 0;  // products of B computed, single or batched
  double spent_passes_ = 0.0;
  double gram_passes_;
  bool bought_ = false;
  arma::mat gram_;  // BᵀB once bought
};

}  // namespace lumora

#endif  // VANDREL_CORE_COLUMN_PRODUCT_CACHE_HPP
