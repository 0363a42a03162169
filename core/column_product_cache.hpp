// The products Bᵀb_k of the candidates that join a model, computed in batches.
// Alone, each addition reads all of B for one matrix-vector product (N·K, bound
// by memory: 128 MB per addition at N = K = 4000). The candidates that join
// next are mostly among the best-scored additions, and Bᵀ[b_k1 … b_kp] for p of
// them is one matrix product that reads B once at the speed of arithmetic. The
// products are constants of the data: a cached one differs from a fresh one
// only in the rounding order of the product.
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
  ColumnProductCache(const BasisStatistics& data, arma::uword capacity);

  // Before candidate `index` joins: when it is not cached, its products and
  // those of the `batch` best-scored additions not cached are computed in one
  // product.
  void LoadForAddition(arma::uword index, const arma::vec& gains, const ActionCodes& actions,
                       arma::uword batch);

  double SampleCount() const override { return data_.SampleCount(); }
  const arma::vec& BasisTargets() const override { return data_.BasisTargets(); }
  arma::mat Columns(const arma::uvec& indices) const override { return data_.Columns(indices); }
  arma::vec ColumnProducts(arma::uword index) const override;
  arma::mat BasisTimes(const arma::mat& phi, const arma::uvec& relevant_idx) const override {
    return data_.BasisTimes(phi, relevant_idx);
  }
  arma::vec RelevantProducts(const arma::mat& phi, const arma::uvec& relevant_idx,
                             arma::uword index) const override {
    return data_.RelevantProducts(phi, relevant_idx, index);
  }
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

  const BasisStatistics& data_;
  arma::mat products_;              // K × capacity
  std::vector<arma::sword> slot_;   // per candidate: its column in products_, or kNotHeld
  std::vector<arma::sword> owner_;  // per column: its candidate, or kNotHeld
  arma::uword next_ = 0;            // the column to fill next
};

}  // namespace lumora

#endif  // VANDREL_CORE_COLUMN_PRODUCT_CACHE_HPP
