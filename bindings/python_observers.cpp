/*
 * Observers through which the core's fit reaches Python. SignalCheckingObserver runs while the
 * lock is held and only polls Python's signal handlers. ReleasedLockObserver serves fits that run
 * with the lock released. At construction, with the lock held, it records whether it is on the
 * main thread. During the fit it takes the lock only when there is work for Python and spaces
 * progress reports by a steady clock. It keeps warning lines in C++ for the caller to collect
 * afterwards.
 */
#include "python_observers.hpp"

#include <cmath>

namespace py = pybind11;

namespace lumora::bindings {

void SignalCheckingObserver::CheckInterrupt() {
  // A nonzero return means a handler raised, such as KeyboardInterrupt from Ctrl-C;
  // error_already_set carries that Python error out through the core.
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
}

namespace {

bool OnMainThread() {
  // This needs the lock; it is called from the constructor, before FitWithoutLock releases it.
  const auto main_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main_ident;
}

std::chrono::steady_clock::duration Seconds(double seconds) {
  // Negative, zero, NaN and infinite intervals all become zero, which reports at every iteration;
  // 0.5 becomes half a second.
  const double bounded = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(bounded));
}

}  // namespace

// The report clock starts at construction, so the first report waits one full interval, or comes
// at the first iteration when the interval is zero.
ReleasedLockObserver::ReleasedLockObserver(const py::object& progress, double progress_interval,
                                           const py::object& interrupt_check)
    : progress_(progress),
      progress_interval_(Seconds(progress_interval)),
      interrupt_check_(interrupt_check),
      main_thread_(OnMainThread()),
      last_report_(Clock::now()) {}

void ReleasedLockObserver::CheckHeld() {
  // Python runs signal handlers only on the main thread, so elsewhere only interrupt_check is
  // asked; callers must hold the lock.
  if (main_thread_ && PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
  if (!interrupt_check_.is_none()) {
    // The callback may raise to stop the fit; its exception propagates as error_already_set.
    interrupt_check_();
  }
}

void ReleasedLockObserver::CheckInterrupt() {
  // Off the main thread, with nothing to ask, the lock would be taken for nothing.
  if (!main_thread_ && interrupt_check_.is_none()) {
    return;
  }
  const py::gil_scoped_acquire lock;
  CheckHeld();
}

bool ReleasedLockObserver::ContinueAfter(const IterationFigures& figures) {
  if (progress_.is_none()) {
    return true;
  }
  const Clock::time_point now = Clock::now();
  // The spacing is tested before the lock is taken, so skipped reports cost no lock.
  if (now - last_report_ < progress_interval_) {
    return true;
  }
  last_report_ = now;

  const py::gil_scoped_acquire lock;
  py::dict report;
  report["iteration"] = figures.iteration;
  report["iterations"] = figures.iterations;
  report["n_relevant"] = figures.relevant;
  report["log_marginal_likelihood"] = figures.log_marginal_likelihood;
  report["gamma_sum"] = figures.gamma_sum;
  report["beta"] = figures.beta;
  report["action"] = static_cast<int>(figures.action);
  report["index"] = figures.index;
  report["delta_log_marginal"] = figures.delta_log_marginal;
  report["n_added"] = figures.added;
  report["n_deleted"] = figures.deleted;
  report["n_reestimated"] = figures.reestimated;
  // The callback runs with the lock held; the CheckHeld that follows lets a Ctrl-C or
  // interrupt_check stop the fit even when the answer is to continue.
  const py::object answer = progress_(report);
  CheckHeld();
  // None continues; any other answer counts by its truth value, and a false one stops the fit.
  if (answer.is_none()) {
    return true;
  }
  // PyObject_IsTrue returns -1 when the answer's truth test raises, and that error is rethrown.
  const int truth = PyObject_IsTrue(answer.ptr());
  if (truth < 0) {
    throw py::error_already_set();
  }
  return truth != 0;
}

// Only appends to a C++ vector, so it takes no lock.
void ReleasedLockObserver::Warn(const std::string& line) { warnings_.push_back(line); }

}  // namespace lumora::bindings
