// Convex hull of minutia positions (Graham scan) and the signed distance of a point from it.
// Points come as two parallel arrays: the first coordinate is y, the second x.
#pragma once

#include <cstdint>

namespace ridIZA {

constexpr int kHullMaxPoints = 1024;

// Counter-clockwise hull (x right, y down as the first/second coordinates give them), starting at
// the point of smallest y (smallest x among those). Fewer than three points give themselves.
void ConvexHull(const std::int32_t* ys, const std::int32_t* xs, int count, std::int32_t* hullYs, std::int32_t* hullXs,
                int* hullCount);

// Negative inside (depth below the nearest edge), positive outside, rounded half away from zero.
// An empty hull holds no point: the distance is then the largest int32.
void DistanceToHull(const std::int32_t* hullYs, const std::int32_t* hullXs, int hullCount, std::int32_t y,
                    std::int32_t x, std::int32_t* distance);

}  // namespace ridIZA
