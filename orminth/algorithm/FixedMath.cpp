#include "orminth/algorithm/FixedMath.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace ridIZA {

namespace {

FixedTables BuildTables() {
  FixedTables t{};
  for (int a = 0; a < kFixedTableSide; ++a) {
    for (int b = 0; b < kFixedTableSide; ++b) {
      // No entry lies near a rounding boundary, so every libm gives the same table.
      const double angle = std::atan2(static_cast<double>(a), static_cast<double>(b)) * 120.0 /
                           std::numbers::pi;
      t.atan[a][b] = static_cast<std::uint8_t>(std::floor(angle + 0.5));
      // round(sqrt(n)) in integers: r = floor(sqrt(n)), plus one when n > r^2 + r.
      const std::uint32_t n = static_cast<std::uint32_t>(a * a + b * b);
      std::uint32_t r = IntSqrt(n);
      if (n > r * r + r) ++r;
      t.dist[a][b] = static_cast<std::uint8_t>(r);
    }
  }
  return t;
}

}  // namespace

const FixedTables& GetFixedTables() {
  static const FixedTables tables = BuildTables();
  return tables;
}

std::uint32_t IntSqrt(std::uint32_t n) {
  std::uint32_t rem = n;
  std::uint32_t root2 = 0;  // the partial root, doubled
  for (int k = 15; k >= 0; --k) {
    // trial = (2r + 2^k) x 2^k with root2 = 2r
    const std::uint64_t trial = (static_cast<std::uint64_t>(root2) + (1u << k)) << k;
    if (trial <= rem) {
      rem -= static_cast<std::uint32_t>(trial);
      root2 += 2u << k;
    }
  }
  return root2 >> 1;
}

std::uint8_t FastAtan2(std::int32_t a, std::int32_t b) {
  std::uint32_t A = static_cast<std::uint32_t>(a < 0 ? -static_cast<std::int64_t>(a) : a);
  std::uint32_t B = static_cast<std::uint32_t>(b < 0 ? -static_cast<std::int64_t>(b) : b);
  while (A >= 128 || B >= 128) {
    A >>= 1;
    B >>= 1;
  }
  const int v = AtanTable(static_cast<int>(A), static_cast<int>(B));
  if (a >= 0) return static_cast<std::uint8_t>(b >= 0 ? v : 120 - v);
  if (b < 0) return static_cast<std::uint8_t>(120 + v);
  return static_cast<std::uint8_t>(v == 0 ? 0 : 240 - v);
}

std::uint32_t FastDistance(std::uint32_t a, std::uint32_t b) {
  int c = 0;
  while (a >= 128 || b >= 128) {
    a >>= 1;
    b >>= 1;
    ++c;
  }
  return static_cast<std::uint32_t>(DistTable(static_cast<int>(a), static_cast<int>(b))) << c;
}

std::int32_t DistanceIfNear(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                            std::int32_t limit) {
  const std::int64_t dy = std::llabs(static_cast<std::int64_t>(y1) - y2);
  if (dy >= limit) return kFarAway;
  const std::int64_t dx = std::llabs(static_cast<std::int64_t>(x1) - x2);
  if (dx >= limit) return kFarAway;
  const std::uint32_t d = FastDistance(static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy));
  if (static_cast<std::int64_t>(d) >= limit) return kFarAway;
  return static_cast<std::int32_t>(d);
}

}  // namespace ridIZA
