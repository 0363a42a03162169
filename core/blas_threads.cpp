#include "blas_threads.hpp"

// OpenBLAS's thread controls, declared weak so that the core still links and
// runs against another BLAS, where they resolve to null.
extern "C" {
void openblas_set_num_threads(int num_threads) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));
}

namespace lumora {

ScopedSingleThreadedBlas::ScopedSingleThreadedBlas() {
  if (openblas_get_num_threads != nullptr && openblas_set_num_threads != nullptr) {
    previous_threads_ = openblas_get_num_threads();
    if (previous_threads_ > 1) {
      openblas_set_num_threads(1);
    }
  }
}

ScopedSingleThreadedBlas::~ScopedSingleThreadedBlas() {
  if (previous_threads_ > 1) {
    openblas_set_num_threads(previous_threads_);
  }
}

}  // namespace lumora
