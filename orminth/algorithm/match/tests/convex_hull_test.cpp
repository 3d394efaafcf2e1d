/*
 * Tests ConvexHull and DistanceToHull through two helpers that split (x, y) pairs into the
 * separate y and x arrays the functions take. The hull tests cover the starting vertex and order
 * for every input order, which collinear points stay, tiny inputs, and convexity on random sets.
 * The distance tests cover sign, corner distances and degenerate hulls.
 */
#include "../ConvexHull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace ridIZA {
namespace {

using Pt = std::pair<std::int32_t, std::int32_t>;  // (x, y)

// h starts at -1, so a call that never writes the count yields an empty hull.
std::vector<Pt> Hull(const std::vector<Pt>& pts) {
  std::vector<std::int32_t> ys, xs;
  for (auto [x, y] : pts) {
    xs.push_back(x);
    ys.push_back(y);
  }
  // kHullMaxPoints bounds the output; no test passes more than 302 points.
  std::int32_t hy[kHullMaxPoints], hx[kHullMaxPoints];
  int h = -1;
  ConvexHull(ys.data(), xs.data(), static_cast<int>(pts.size()), hy, hx, &h);
  std::vector<Pt> out;
  for (int k = 0; k < h; ++k) out.emplace_back(hx[k], hy[k]);
  return out;
}

std::int32_t Distance(const std::vector<Pt>& hull, Pt q) {
  std::vector<std::int32_t> ys, xs;
  for (auto [x, y] : hull) {
    xs.push_back(x);
    ys.push_back(y);
  }
  // 12345 matches no expected value, so an output left unwritten fails the check.
  std::int32_t d = 12345;
  DistanceToHull(ys.data(), xs.data(), static_cast<int>(hull.size()), q.second, q.first, &d);
  return d;
}

const std::vector<Pt> kSquare = {{0, 0}, {40, 0}, {40, 40}, {0, 40}};

// The corners are sorted first so that next_permutation visits all 24 orders; each must give the
// same hull, starting at the smallest y.
TEST(ConvexHull, SquareInAnyOrderStartsTopLeftThenTopRight) {
  std::vector<Pt> pts = kSquare;
  std::sort(pts.begin(), pts.end());
  do {
    const auto h = Hull(pts);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], Pt(0, 0));
    EXPECT_EQ(h[1], Pt(40, 0));
    EXPECT_EQ(h[2], Pt(40, 40));
    EXPECT_EQ(h[3], Pt(0, 40));
  } while (std::next_permutation(pts.begin(), pts.end()));
}

// Each extra point lies on an edge or at the centre and is inserted second. Only (20, 0), on the
// first edge from (0, 0) to (40, 0), stays as a vertex, giving five.
TEST(ConvexHull, EdgeMidpointsAreDroppedExceptOnTheFirstEdge) {
  struct Case {
    Pt extra;
    std::size_t count;
  };
  for (const Case& c : {Case{{40, 20}, 4}, Case{{20, 40}, 4}, Case{{0, 20}, 4}, Case{{20, 0}, 5}, Case{{20, 20}, 4}}) {
    auto pts = kSquare;
    pts.insert(pts.begin() + 1, c.extra);
    const auto h = Hull(pts);
    EXPECT_EQ(h.size(), c.count) << c.extra.first << "," << c.extra.second;
    EXPECT_EQ(h[0], Pt(0, 0));
    if (c.count == 5) {
      EXPECT_EQ(h[1], c.extra);
    }
  }
}

// Up to two points come back as given except for order: (5, 7) comes first for its smaller y.
TEST(ConvexHull, FewPointsGiveThemselves) {
  EXPECT_TRUE(Hull({}).empty());
  EXPECT_EQ(Hull({{5, 7}}), (std::vector<Pt>{{5, 7}}));
  EXPECT_EQ(Hull({{9, 9}, {5, 7}}), (std::vector<Pt>{{5, 7}, {9, 9}}));
  EXPECT_EQ(Hull({{9, 9}, {5, 7}, {1, 9}}).size(), 3u);
}

// Inside, the result is minus the depth to the nearest edge: (36, 20) is 4 from the right edge.
// Beyond a corner it is the distance to that corner: (43, 44) is sqrt(9 + 16) = 5 from (40, 40).
// Vertices give 0.
TEST(ConvexHull, SignedDistance) {
  const auto hull = Hull(kSquare);
  struct Case {
    Pt q;
    std::int32_t expected;
  };
  for (const Case& c : {Case{{20, 20}, -20}, Case{{20, -3}, 3}, Case{{43, 20}, 3}, Case{{20, 43}, 3}, Case{{-3, 20}, 3},
                        Case{{20, 5}, -5}, Case{{36, 20}, -4}, Case{{43, 44}, 5}, Case{{-6, -8}, 10}, Case{{0, 0}, 0},
                        Case{{40, 40}, 0}}) {
    EXPECT_EQ(Distance(hull, c.q), c.expected) << c.q.first << "," << c.q.second;
  }
}

// An empty hull gives the largest int32; one point or three coincident points measure to that
// point, 5 for (3, 4).
TEST(ConvexHull, DegenerateHullsNeverDivideByZero) {
  EXPECT_EQ(Distance({}, {3, 4}), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(Distance({{0, 0}}, {3, 4}), 5);
  EXPECT_EQ(Distance({{0, 0}, {0, 0}, {0, 0}}, {3, 4}), 5);
}

// Seed 31 fixes 40 sets of 3 to 302 points in 256 x 360. Each consecutive vertex triple must have
// cross >= 0, and no input point may lie outside (distance <= 0).
TEST(ConvexHull, RandomSetsGiveConvexHullsThatHoldEveryPoint) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<Pt> pts;
    const int n = 3 + static_cast<int>(rng() % 300);
    for (int k = 0; k < n; ++k)
      pts.emplace_back(static_cast<std::int32_t>(rng() % 256), static_cast<std::int32_t>(rng() % 360));
    const auto h = Hull(pts);
    ASSERT_GE(h.size(), 3u);
    for (std::size_t k = 0; k < h.size(); ++k) {
      const Pt a = h[k], b = h[(k + 1) % h.size()], c = h[(k + 2) % h.size()];
      const std::int64_t cross = static_cast<std::int64_t>(b.first - a.first) * (c.second - a.second) -
                                 static_cast<std::int64_t>(b.second - a.second) * (c.first - a.first);
      // Counter-clockwise turns only (the first edge may hold one collinear point).
      EXPECT_GE(cross, 0) << trial;
    }
    for (const Pt& q : pts) EXPECT_LE(Distance(h, q), 0) << trial << ": " << q.first << "," << q.second;
  }
}

}  // namespace
}  // namespace ridIZA
