// Function multi-versioning for the few element-wise loops that the compiler
// vectorises: GCC builds the function twice, for baseline x86-64 and for
// x86-64-v3 (AVX2, FMA), and the loader picks the version the processor
// runs, so one binary serves every x86-64 machine.
#ifndef VANDREL_CORE_MULTIVERSION_HPP
#define VANDREL_CORE_MULTIVERSION_HPP

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VANDREL_MULTIVERSION __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VANDREL_MULTIVERSION
#endif

#endif  // VANDREL_CORE_MULTIVERSION_HPP
