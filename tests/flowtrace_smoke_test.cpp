/*
 * Traces one Euler seed through uniform flow: u = 1, step 0.5, 4 steps move x by 2.
 */
#include "flowtrace_internal.h"
#include <gtest/gtest.h>
#include <vector>
TEST(Smoke, EulerUniform) {
  std::vector<double> z(81, 0.0), u0(81, 1.0);
  double y = 1, x = 0;
  explicit_euler(u0.data(), z.data(), z.data(), z.data(), z.data(), z.data(), z.data(), z.data(), &y, &x, 1, 0.5, 10, 10, 0, 4);
  EXPECT_EQ(y, 1.0); EXPECT_EQ(x, 2.0);
}
