/*
 * Tests the integer math helpers against floating-point references: IntSqrt as an exact floor root
 * over the 32-bit range, the atan and distance lookup tables against libm, FastAtan2 in direction
 * units of 240 per full turn, FastDistance as an approximation, and DistanceIfNear's exclusive
 * limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "orminth/algorithm/FixedMath.h"

using namespace ridIZA;

namespace {

TEST(IntSqrt, KnownValuesAndExactness) {
  struct Case {
    std::uint32_t n, root;
  };
  // The root is the floor, e.g. 15 gives 3 and 17 gives 4, and the largest input 4294967295 gives
  // 65535.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{15, 3}, Case{16, 4}, Case{17, 4}, Case{65535u * 65535u, 65535},
                        Case{65535u * 65535u - 1, 65534}, Case{4294967295u, 65535}})
    EXPECT_EQ(IntSqrt(c.n), c.root) << c.n;
  // Stepping by 9973 samples about 430000 inputs; 64-bit arithmetic keeps (r + 1) squared from
  // overflowing at r = 65535.
  for (std::uint64_t n = 0; n < (1ull << 32); n += 9973) {
    const std::uint64_t r = IntSqrt(static_cast<std::uint32_t>(n));
    ASSERT_LE(r * r, n);
    ASSERT_GT((r + 1) * (r + 1), n);
  }
}

TEST(FixedTables, MatchLibmAwayFromRoundingBoundaries) {
  const FixedTables& t = GetFixedTables();
  EXPECT_EQ(t.atan[0][0], 0);
  EXPECT_EQ(t.dist[127][127], 180);
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) {
      // One direction unit is 1.5 degrees, 240 per turn, so the factor is 120 / pi; a = b gives
      // 30.
      const double angle = std::atan2(a, b) * 120.0 / std::numbers::pi;
      const double len = std::sqrt(static_cast<double>(a * a + b * b));
      ASSERT_EQ(t.atan[a][b], static_cast<int>(std::lround(angle))) << a << "," << b;
      ASSERT_EQ(t.dist[a][b], static_cast<int>(std::lround(len))) << a << "," << b;
      // A value this close to .5 could round differently with another libm.
      if (a || b) {
        // No table entry lies within 1e-9 of a .5 boundary, so the expected values do not hang on
        // libm rounding.
        ASSERT_GT(std::fabs(angle - std::floor(angle) - 0.5), 1e-9) << a << "," << b;
      }
    }
  }
}

TEST(FastAtan2, Directions) {
  struct Case {
    int a, b, dir;
  };
  // The first argument is the component whose positive value gives 60, a quarter turn; (-1, 1000)
  // is about 239.96 and wraps round to 0.
  for (const Case& c :
       {Case{0, 0, 0}, Case{0, 5, 0}, Case{5, 0, 60}, Case{0, -5, 120}, Case{-5, 0, 180}, Case{-5, 5, 210},
        Case{5, 5, 30}, Case{3, 4, 25}, Case{1000, 1000, 30}, Case{5, -5, 90}, Case{-5, -5, 150}, Case{-1, 1000, 0}})
    EXPECT_EQ(FastAtan2(c.a, c.b), c.dir) << c.a << "," << c.b;
}

TEST(FastAtan2, WithinOneStepOfAtan2) {
  for (int a = -300; a <= 300; a += 7) {
    for (int b = -300; b <= 300; b += 11) {
      double exact = std::atan2(a, b) * 120.0 / std::numbers::pi;
      if (exact < 0) exact += 240.0;
      double diff = std::fabs(FastAtan2(a, b) - exact);
      // The difference is taken round the circle, so 239 against 0 counts as 1.
      diff = std::fmin(diff, 240.0 - diff);
      ASSERT_LE(diff, 1.5) << a << "," << b;
    }
  }
}

TEST(FastDistance, ValuesAndPrecision) {
  EXPECT_EQ(FastDistance(3, 4), 5u);
  EXPECT_EQ(FastDistance(127, 127), 180u);
  EXPECT_EQ(FastDistance(200, 0), 200u);
  EXPECT_EQ(FastDistance(0, 0), 0u);
  for (std::uint32_t a = 0; a < 1024; a += 13) {
    for (std::uint32_t b = 0; b < 1024; b += 17) {
      const double exact = std::hypot(a, b);
      // each halving loses at most one unit per component
      ASSERT_NEAR(FastDistance(a, b), exact, 0.5 + 0.02 * exact + 8) << a << "," << b;
    }
  }
}

TEST(DistanceIfNear, LimitIsExclusive) {
  struct Case {
    int x1, y1, x2, y2, limit, result;
  };
  // 9 against limit 10 is returned and exactly 10 is kFarAway; (7, 7) is 9.9 by Euclid yet
  // kFarAway, so the test is not on the exact length; equal points with limit 0 also give
  // kFarAway.
  for (const Case& c : {Case{0, 0, 9, 0, 10, 9}, Case{0, 0, 0, 9, 10, 9}, Case{0, 0, 10, 0, 10, kFarAway},
                        Case{0, 10, 0, 0, 10, kFarAway}, Case{0, 0, 7, 7, 10, kFarAway}, Case{5, 5, 8, 9, 10, 5},
                        Case{0, 0, 0, 0, 0, kFarAway}})
    EXPECT_EQ(DistanceIfNear(c.x1, c.y1, c.x2, c.y2, c.limit), c.result)
        << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
}

}  // namespace
