// Failures of a fit that callers tell apart by type. Each derives from the
// standard type such a failure has always been reported as, so code that
// catches that type sees no change.
#ifndef VANDREL_CORE_ERRORS_HPP
#define VANDREL_CORE_ERRORS_HPP

#include <stdexcept>

namespace lumora {

// The basis, the targets or their Gram statistics hold NaN or an infinity.
class NonFiniteInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// No basis function explains the targets better than the starting noise
// level, so there is no model to start from.
class NoStartingBasisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arithmetic of the fit left floating-point range, or a factorisation of
// the posterior failed.
class NumericalFailureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace lumora

#endif  // VANDREL_CORE_ERRORS_HPP
