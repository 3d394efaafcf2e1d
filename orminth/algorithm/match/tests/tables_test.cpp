/*
 * Checks the match tables against known values: the tolerance weight and its falloff, the
 * wrap-around angle difference in a 240-unit turn, and the 16.16 fixed-point cosine and sine
 * tables with the rotations built on them.
 */
#include "../MatchTables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ridIZA {
namespace {

TEST(MatchTables, ToleranceWeight) {
  struct Case {
    int t, d, w;
  };
  // Besides in-range pairs, the cases pin a zero weight when d reaches or passes t, when d is
  // negative, when t is zero and when t is above 31.
  for (const Case& c : {Case{4, 1, 120}, Case{3, 2, 72}, Case{20, 10, 96}, Case{31, 30, 9}, Case{12, 1, 128},
                        Case{0, 0, 0}, Case{5, 5, 0}, Case{5, 9, 0}, Case{31, 0, 128}, Case{31, 31, 0},
                        Case{31, 500, 0}, Case{40, 1, 0}, Case{9, -1, 0}}) {
    EXPECT_EQ(toleranceWeight(c.t, c.d), c.w) << "t " << c.t << " d " << c.d;
  }
  EXPECT_EQ(Falloff(0), 128);
  EXPECT_EQ(Falloff(30), 9);
  EXPECT_EQ(Falloff(31), 0);
  EXPECT_EQ(Falloff(90), 0);
}

TEST(MatchTables, AngleDiffTakesTheShorterWay) {
  EXPECT_EQ(AngleDiff(0, 0), 0);
  EXPECT_EQ(AngleDiff(10, 230), 20);
  EXPECT_EQ(AngleDiff(230, 10), 20);
  EXPECT_EQ(AngleDiff(0, 120), 120);
  // 5 and 126 are 121 apart one way and 119 the other (240 − 121), so the shorter 119 is returned.
  EXPECT_EQ(AngleDiff(5, 126), 119);
}

TEST(MatchTables, RotationTables) {
  for (int r = 0; r < 240; ++r) {
    const double a = r * 1.5 * 3.14159265358979323846 / 180.0;
    EXPECT_EQ(cosTable[r], std::lround(65536.0 * std::cos(a))) << r;
    EXPECT_EQ(sinTable[r], std::lround(65536.0 * std::sin(a))) << r;
  }
  // A quarter turn maps the x axis onto -y (y down), and shifts are arithmetic.
  EXPECT_EQ(RotateX(100, 0, 60), 0);
  EXPECT_EQ(RotateY(100, 0, 60), -100);
  EXPECT_EQ(RotateX(-1, 0, 30), -1);
  // 16-bit coordinates from outside templates do not overflow.
  EXPECT_EQ(RotateX(32767, 32767, 0), 32767);
  EXPECT_EQ(RotateY(-32768, 32767, 120), -32767);
}

}  // namespace
}  // namespace ridIZA
