// The caller's view into a running fit: a chance to abandon it at short
// intervals, the figures of every iteration, and the fit's warnings. The core
// knows only this interface; the Python bindings implement it (signal checks,
// progress callbacks), so the core itself stays free of Python.
#ifndef VANDREL_CORE_FIT_OBSERVER_HPP
#define VANDREL_CORE_FIT_OBSERVER_HPP

#include <armadillo>
#include <chrono>
#include <cstdint>
#include <string>

namespace lumora {

enum class Action : std::int32_t;

// Where a fit stands after one iteration of its loop.
struct IterationFigures {
  std::int32_t iteration = 0;   // 0-based index of the iteration just performed
  std::int32_t iterations = 0;  // the iteration cap
  arma::uword relevant = 0;     // M, the number of relevant basis functions
  double log_marginal_likelihood = 0.0;
  double gamma_sum = 0.0;  // Σγ, the number of well-determined weights
  double beta = 0.0;       // noise precision; NaN for Bernoulli fits
  Action action{};         // the action of this iteration, as finally taken
  arma::uword index = 0;   // the candidate it concerned
  double delta_log_marginal = 0.0;
  std::int32_t added = 0;
  std::int32_t deleted = 0;
  std::int32_t reestimated = 0;
};

class FitObserver {
 public:
  virtual ~FitObserver() = default;

  // Abandons the fit by throwing, for example when an interrupt is pending.
  // The fit calls it between pieces of work, at most every CheckInterval()
  // (see InterruptClock).
  virtual void CheckInterrupt() {}

  // The least time between two calls of CheckInterrupt. Asking may cost the
  // observer a lock; a pending interrupt should still end the fit within
  // 50 ms of work, which leaves room for the longest piece of work between two
  // chances to check (one large matrix product).
  virtual std::chrono::steady_clock::duration CheckInterval() const {
    return std::chrono::milliseconds(20);
  }

  // Called after every iteration. Returning false ends the fit after this
  // iteration, with the model so far as its result.
  virtual bool ContinueAfter(const IterationFigures& figures);

  // A warning about the fit's numerics, one line ending in a newline. By
  // default it is written to standard output.
  virtual void Warn(const std::string& line);

  // A progress line of a verbose fit, ending in a newline. By default it is
  // written to standard output.
  virtual void Progress(const std::string& line);
};

// The text printf would write for `format` and the arguments.
std::string FormattedLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Rate limiter in front of FitObserver::CheckInterrupt. Tick() costs one read
// of a monotonic clock, so the fit calls it at every chance to stop, and the
// observer is asked only when its CheckInterval() has passed.
class InterruptClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InterruptClock(FitObserver* observer)
      : observer_(observer),
        interval_(observer != nullptr ? observer->CheckInterval() : Clock::duration::zero()),
        last_(Clock::now()) {}

  void Tick() {
    if (observer_ == nullptr) {
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now - last_ >= interval_) {
      last_ = now;
      observer_->CheckInterrupt();
    }
  }

 private:
  FitObserver* observer_;
  Clock::duration interval_;
  Clock::time_point last_;
};

}  // namespace lumora

#endif  // VANDREL_CORE_FIT_OBSERVER_HPP
