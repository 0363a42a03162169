#include "blas_threads.hpp"

#include <mutex>

// OpenBLAS's thread controls, declared weak so that the core still links and
// runs against another BLAS, where they resolve to null.
extern "C" {
void openblas_set_num_threads(int num_threads) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));
}

namespace lumora {

namespace {

// The thread count is a setting of the whole process, while fits may run in
// several threads at once. Saving and restoring it per fit would interleave
// (a fit that starts while another runs saves 1 and the first to end restores
// the caller's value under the other), so one count of active fits decides:
// the first fit to start saves the setting and the last one to end restores it.
struct SharedBlasThreads {
  std::mutex mutex;
  int active_fits = 0;
  int saved_threads = 0;
};

SharedBlasThreads& Shared() {
  static SharedBlasThreads shared;
  return shared;
}

bool HaveOpenBlas() {
  return openblas_get_num_threads != nullptr && openblas_set_num_threads != nullptr;
}

}  // namespace

ScopedSingleThreadedBlas::ScopedSingleThreadedBlas() {
  if (!HaveOpenBlas()) {
    return;
  }
  SharedBlasThreads& shared = Shared();
  const std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.active_fits++ == 0) {
    shared.saved_threads = openblas_get_num_threads();
    if (shared.saved_threads > 1) {
      openblas_set_num_threads(1);
    }
  }
}

ScopedSingleThreadedBlas::~ScopedSingleThreadedBlas() {
  if (!HaveOpenBlas()) {
    return;
  }
  SharedBlasThreads& shared = Shared();
  const std::lock_guard<std::mutex> lock(shared.mutex);
  if (--shared.active_fits == 0 && shared.saved_threads > 1) {
    openblas_set_num_threads(shared.saved_threads);
  }
}

}  // namespace lumora
