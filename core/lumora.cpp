/*
 * Builds the estimator and rejects any likelihood other than Gaussian or Bernoulli. It sends the
 * fit's text lines to the observer set for the fit when there is one, else to a default
 * FitObserver. Progress lines appear only with verbose, and warnings always appear.
 */
#include "lumora.hpp"

#include <stdexcept>

namespace lumora {

Lumora::Lumora(Likelihood likelihood, std::int32_t iterations, bool use_bias, bool verbose,
               bool prioritize_addition, bool prioritize_deletion, bool fixed_noise,
               std::optional<double> noise_std)
    : likelihood(likelihood),
      iterations(iterations),
      verbose(verbose),
      use_bias(use_bias),
      fixed_noise(fixed_noise),
      noise_std(noise_std),
      prioritize_addition(prioritize_addition),
      prioritize_deletion(prioritize_deletion) {
  // Any other value (an integer cast to the enumeration) would silently fit as
  // Bernoulli.
  if (likelihood != Likelihood::Gaussian && likelihood != Likelihood::Bernoulli) {
    throw std::invalid_argument("Error: likelihood must be Gaussian or Bernoulli");
  }
}

void Lumora::Progress(const std::string& line) {
  if (!verbose) {
    return;
  }
  if (observer_ != nullptr) {
    observer_->Progress(line);
  } else {
    // With no observer set, a FitObserver made for this one line takes it.
    FitObserver().Progress(line);
  }
}

void Lumora::Warn(const std::string& line) {
  if (observer_ != nullptr) {
    observer_->Warn(line);
  } else {
    FitObserver().Warn(line);
  }
}

}  // namespace lumora
