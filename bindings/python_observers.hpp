// Observers of fits started from Python: a pending Ctrl-C becomes
// KeyboardInterrupt at the fit's next interrupt check, and the figures of the
// iterations go to a Python callable.
#ifndef VANDREL_BINDINGS_PYTHON_OBSERVERS_HPP
#define VANDREL_BINDINGS_PYTHON_OBSERVERS_HPP

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>
#include <vector>

#include "../core/fit_observer.hpp"

namespace lumora::bindings {

// For work that holds the interpreter lock throughout: Python's signal handlers
// run at every check, and the exception of one (KeyboardInterrupt for Ctrl-C)
// ends the work.
class SignalCheckingObserver : public FitObserver {
 public:
  void CheckInterrupt() override;
};

// For a fit that runs with the interpreter lock released, so that fits in
// other threads and the rest of the program go on meanwhile. The lock is taken
// back briefly, at the interrupt checks, to run the signal handlers (only the
// main thread receives signals) and the caller's interrupt_check, and, at the
// reports, to call progress. Construct and destroy it with the lock held.
class ReleasedLockObserver : public FitObserver {
 public:
  // progress: None, or called with a dict of the iteration's figures at most
  //   every progress_interval seconds; a result that is false (but not None)
  //   ends the fit with the model so far.
  // interrupt_check: None, or called at the interrupt checks; an exception it
  //   raises ends the fit.
  ReleasedLockObserver(const pybind11::object& progress, double progress_interval,
                       const pybind11::object& interrupt_check);

  void CheckInterrupt() override;
  bool ContinueAfter(const IterationFigures& figures) override;
  // Kept for the caller, which turns them into Python warnings after the fit.
  void Warn(const std::string& line) override;

  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  using Clock = std::chrono::steady_clock;

  // With the lock held.
  void CheckHeld();

  pybind11::object progress_;
  Clock::duration progress_interval_;
  pybind11::object interrupt_check_;
  bool main_thread_;
  Clock::time_point last_report_;
  std::vector<std::string> warnings_;
};

}  // namespace lumora::bindings

#endif  // VANDREL_BINDINGS_PYTHON_OBSERVERS_HPP
