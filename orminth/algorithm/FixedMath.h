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

// Built once, on first use, safely from any thread.
const FixedTables& GetFixedTables();

inline std::uint8_t AtanTable(int a, int b) { return GetFixedTables().atan[a][b]; }
inline std::uint8_t DistTable(int a, int b) { return GetFixedTables().dist[a][b]; }

// floor(sqrt(n)), exact for every 32-bit n.
std::uint32_t IntSqrt(std::uint32_t n);

std::uint8_t FastAtan2(std::int32_t a, std::int32_t b);

// Approximate length of (a, b): both halved until they fit the table, then scaled back.
std::uint32_t FastDistance(std::uint32_t a, std::uint32_t b);

// FastDistance of the coordinate differences when below limit, else kFarAway.
std::int32_t DistanceIfNear(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                            std::int32_t limit);

}  // namespace ridIZA
