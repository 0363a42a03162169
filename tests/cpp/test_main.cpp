/*
 * Checks that a default-constructed Lumora caps a fit at 1000 iterations.
 */
#include <gtest/gtest.h>
#include "core/lumora.hpp"
TEST(Smoke, Constructs) { lumora::Lumora l; EXPECT_EQ(l.iterations, 1000); }
