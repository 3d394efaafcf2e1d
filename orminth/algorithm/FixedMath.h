// Directions, lengths and roots of pixel vectors in integers.
// A direction is 0..239 in steps of 1.5 degrees over the full circle: FastAtan2(a, b) is the
// angle of the vector whose component along the reference axis is b and whose component along
// the axis 90 degrees further is a. Callers pass (column difference, row difference), so 0 points
// toward increasing rows, 60 toward increasing columns, 120 toward decreasing rows.
#pragma once

#include <cstdint>

namespace ridIZA {

inline constexpr int kFixedTableSide = 128;
inline constexpr std::int32_t kFarAway = 2147483647;

struct FixedTables {
  // atan[a][b] = round(atan2(a, b) x 120 / pi), 0..60; dist[a][b] = round(sqrt(a^2 + b^2)).
  std::uint8_t atan[kFixedTableSide][kFixedTableSide];
  std::uint8_t dist[kFixedTableSide][kFixedTableSide];
};

// Built by the compiler, so reading it needs no guard and no start-up code.
extern const FixedTables fixedTables;

inline const FixedTables& GetFixedTables() { return fixedTables; }

inline std::uint8_t AtanTable(int a, int b) { return fixedTables.atan[a][b]; }
inline std::uint8_t DistTable(int a, int b) { return fixedTables.dist[a][b]; }

// floor(sqrt(n)), exact for every 32-bit n.
std::uint32_t IntSqrt(std::uint32_t n);

std::uint8_t FastAtan2Far(std::int32_t a, std::int32_t b);

inline std::uint8_t FastAtan2(std::int32_t a, std::int32_t b) {
  // Most vectors fit the table as they are.
  if (a > -kFixedTableSide && a < kFixedTableSide && b > -kFixedTableSide && b < kFixedTableSide) {
    const int v = fixedTables.atan[a < 0 ? -a : a][b < 0 ? -b : b];
    if (a >= 0) return static_cast<std::uint8_t>(b >= 0 ? v : 120 - v);
    if (b < 0) return static_cast<std::uint8_t>(120 + v);
    return static_cast<std::uint8_t>(v == 0 ? 0 : 240 - v);
  }
  return FastAtan2Far(a, b);
}

// Approximate length of (a, b): both halved until they fit the table, then scaled back.
std::uint32_t FastDistance(std::uint32_t a, std::uint32_t b);

// FastDistance of the coordinate differences when below limit, else kFarAway.
inline std::int32_t DistanceIfNear(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                                   std::int32_t limit) {
  std::int64_t dy = static_cast<std::int64_t>(y1) - y2;
  if (dy < 0) dy = -dy;
  if (dy >= limit) return kFarAway;
  std::int64_t dx = static_cast<std::int64_t>(x1) - x2;
  if (dx < 0) dx = -dx;
  if (dx >= limit) return kFarAway;
  const std::uint32_t d = dx < kFixedTableSide && dy < kFixedTableSide
                              ? fixedTables.dist[dx][dy]
                              : FastDistance(static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy));
  if (static_cast<std::int64_t>(d) >= limit) return kFarAway;
  return static_cast<std::int32_t>(d);
}

}  // namespace ridIZA
