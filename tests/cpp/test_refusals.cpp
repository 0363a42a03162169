// Inputs the core refuses before fitting, and the classes of its failures.
#include <stdexcept>
#include <string>
#include <type_traits>

#include "test_support.hpp"

namespace {

using lumora::Likelihood;
using lumora::Lumora;

TEST(Refusals, LikelihoodThatIsNotAMember) {
  for (const int value : {-1, 2, 5}) {
    try {
      const Lumora estimator(static_cast<Likelihood>(value));
      ADD_FAILURE() << value << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Error: likelihood must be Gaussian or Bernoulli");
    }
  }
}

TEST(Refusals, BernoulliTargetsOutsideTheUnitIntervalAfterTheLengthCheck) {
  const arma::mat basis = lumora_test::UnitColumns(lumora_test::RandomNormal(12, 4, 3));
  arma::vec targets(12, arma::fill::zeros);
  targets.head(6).ones();
  Lumora estimator(Likelihood::Bernoulli, 50, true);
  estimator.Inference(basis, targets);
  const arma::uvec fitted = estimator.relevant_idx;

  for (const double bad : {-1.0, 2.0, 1.0 + 1e-15, -1e-300, arma::datum::nan}) {
    arma::vec labels = targets;
    labels(3) = bad;
    EXPECT_THROW(estimator.Inference(basis, arma::vec(labels.head(11))), std::logic_error);
    try {
      estimator.Inference(basis, labels);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Error: Bernoulli targets must lie in [0, 1]");
    }
  }
  // Probabilities inside the interval are targets too; a refusal leaves the
  // previous results in place.
  EXPECT_TRUE(arma::all(estimator.relevant_idx == fitted));
  targets(0) = 0.25;
  estimator.Inference(basis, targets);
  // Gaussian targets are not restricted.
  Lumora gaussian(Likelihood::Gaussian, 50, true);
  gaussian.Inference(basis, 7.0 * targets - 2.0);
}

TEST(FailureClasses, DeriveFromTheStandardTypes) {
  // A column orthogonal to the targets cannot start a model.
  const arma::mat basis = arma::ones(4, 1);
  const arma::vec targets = {1.0, -1.0, 1.0, -1.0};
  Lumora estimator;
  EXPECT_THROW(estimator.Inference(basis, targets), lumora::NoStartingBasisError);
  EXPECT_THROW(estimator.Inference(basis, targets), std::runtime_error);
  static_assert(std::is_base_of_v<std::runtime_error, lumora::NumericalFailureError>);
  static_assert(std::is_base_of_v<std::invalid_argument, lumora::NonFiniteInputError>);
}

}  // namespace
