#include "orminth/algorithm/FixedMath.h"

namespace ridIZA {

namespace {

constexpr double kPi = 3.14159265358979323846;

// atan(x) for 0 <= x <= 1 in double, good to a few units of 1e-16: below tan(pi / 8) the series
// directly, above it about pi / 4.
constexpr double AtanUnit(double x) {
  double base = 0.0;
  if (x > 0.41421356237309503) {
    base = kPi / 4;
    x = (x - 1.0) / (x + 1.0);
  }
  // |x| <= tan(pi / 8) here: 20 terms leave less than 1e-16.
  const double x2 = x * x;
  double term = x, sum = 0.0;
  for (int k = 0; k < 20; ++k) {
    sum += term / (2 * k + 1);
    term *= -x2;
  }
  return base + sum;
}

constexpr FixedTables BuildTables() {
  FixedTables t{};
  for (int a = 0; a < kFixedTableSide; ++a) {
    int r = a;  // floor(sqrt(a^2 + b^2)), growing with b
    for (int b = 0; b < kFixedTableSide; ++b) {
      // No entry lies near a rounding boundary (the tests hold the table against libm's atan2), so
      // the series gives the same table; atan[b][a] is 60 - atan[a][b] for the same reason.
      if (a <= b) {
        const double angle = (a == 0 ? 0.0 : AtanUnit(static_cast<double>(a) / b)) * 120.0 / kPi;
        t.atan[a][b] = static_cast<std::uint8_t>(angle + 0.5);
        if (a != b) t.atan[b][a] = static_cast<std::uint8_t>(60 - t.atan[a][b]);
      }
      // round(sqrt(n)) in integers: r = floor(sqrt(n)), plus one when n > r^2 + r.
      const int n = a * a + b * b;
      while ((r + 1) * (r + 1) <= n) ++r;
      t.dist[a][b] = static_cast<std::uint8_t>(n > r * r + r ? r + 1 : r);
    }
  }
  return t;
}

}  // namespace

constinit const FixedTables fixedTables = BuildTables();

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

std::uint8_t FastAtan2Far(std::int32_t a, std::int32_t b) {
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

}  // namespace ridIZA
