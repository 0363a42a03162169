// Scoped single-threaded BLAS for the duration of a fit.
#ifndef VANDREL_CORE_BLAS_THREADS_HPP
#define VANDREL_CORE_BLAS_THREADS_HPP

namespace lumora {

// A fit is a long sequence of small products (K×M matrix-vector products, M×M
// factorisations) between a few memory-bound passes over the basis. Threaded
// BLAS gains little on them and, when the cores are shared (parallel fits,
// other BLAS pools in the process), its spinning worker threads can slow a fit
// down by an order of magnitude. The guard runs the fit on the calling thread
// and restores the previous setting afterwards; with fits in several threads,
// BLAS stays single-threaded from the start of the first to the end of the last.
// Without OpenBLAS it does nothing.
class ScopedSingleThreadedBlas {
 public:
  ScopedSingleThreadedBlas();
  ~ScopedSingleThreadedBlas();
  ScopedSingleThreadedBlas(const ScopedSingleThreadedBlas&) = delete;
  ScopedSingleThreadedBlas& operator=(const ScopedSingleThreadedBlas&) = delete;
};

}  // namespace lumora

#endif  // VANDREL_CORE_BLAS_THREADS_HPP
