/*
 * Builds the convex hull of a point set and measures a signed distance from a point to such a
 * hull. ConvexHull sorts the points by angle around the lowest point and runs a Graham scan that
 * keeps only left turns. DistanceToHull depends on that vertex order, because its sign comes from
 * which side of the adjacent edges the point lies on. Coordinates enter and leave as integers,
 * with float arithmetic inside.
 */
#include "ConvexHull.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "orminth/algorithm/Sse2.h"

namespace ridIZA {

namespace {

constexpr float kEpsilon = 1.1920929e-7f;

// Float copies for the geometry plus the integer originals, which are what the hull returns.
struct Point {
  float x, y;
  std::int32_t ix, iy;
};

inline float Cross(float ux, float uy, float vx, float vy) { return ux * vy - uy * vx; }

inline float Length(float x, float y) { return std::sqrt(x * x + y * y); }

}  // namespace

void ConvexHull(const std::int32_t* ys, const std::int32_t* xs, int count, std::int32_t* hullYs, std::int32_t* hullXs,
                int* hullCount) {
  // At most kHullMaxPoints points are read; any beyond are ignored.
  const int m = std::clamp(count, 0, kHullMaxPoints);
  Point pts[kHullMaxPoints];
  for (int k = 0; k < m; ++k) pts[k] = {static_cast<float>(xs[k]), static_cast<float>(ys[k]), xs[k], ys[k]};

  // Pivot: the lowest y, then the lowest x on ties; it starts the hull.
  int pivot = 0;
  for (int k = 1; k < m; ++k)
    if (pts[k].iy < pts[pivot].iy || (pts[k].iy == pts[pivot].iy && pts[k].ix < pts[pivot].ix)) pivot = k;
  if (m > 0) std::swap(pts[0], pts[pivot]);

  if (m > 1) {
    const Point p0 = pts[0];
    // a sorts before b when it lies at a smaller angle around p0, meaning a positive cross
    // product; near-collinear points go nearer first.
    auto before = [&p0](const Point& a, const Point& b) {
      const float ax = a.x - p0.x, ay = a.y - p0.y, bx = b.x - p0.x, by = b.y - p0.y;
      const float c = Cross(ax, ay, bx, by);
      if (std::fabs(c) < kEpsilon) return Length(ax, ay) < Length(bx, by);
      return c > 0;
    };
    // Stable merge sort over a local buffer: equal points keep their order, nothing is allocated.
    Point buffer[kHullMaxPoints];
    Point* from = pts + 1;
    Point* to = buffer;
    const int n = m - 1;
    for (int width = 1; width < n; width *= 2) {
      for (int lo = 0; lo < n; lo += 2 * width) {
        const int mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
        int a = lo, b = mid, o = lo;
        while (a < mid && b < hi) to[o++] = before(from[b], from[a]) ? from[b++] : from[a++];
        while (a < mid) to[o++] = from[a++];
        while (b < hi) to[o++] = from[b++];
      }
      std::swap(from, to);
    }
    // After an odd number of passes the sorted run sits in buffer and is copied back.
    if (from != pts + 1) std::copy(from, from + n, pts + 1);
  }

  // Up to three points are returned in sorted order, with none removed.
  if (m < 4) {
    for (int k = 0; k < m; ++k) {
      hullYs[k] = pts[k].iy;
      hullXs[k] = pts[k].ix;
    }
    *hullCount = m;
    return;
  }

  Point hull[kHullMaxPoints];
  int h = 3;
  hull[0] = pts[0];
  hull[1] = pts[1];
  hull[2] = pts[2];
  for (int k = 3; k < m; ++k) {
    const Point& p = pts[k];
    while (h > 1) {
      const Point& top = hull[h - 1];
      const Point& below = hull[h - 2];
      // Pops until the last two hull points and p make a strict left turn, so collinear points are
      // dropped.
      if (Cross(top.x - below.x, top.y - below.y, p.x - below.x, p.y - below.y) > 0) break;
      --h;
    }
    hull[h++] = p;
  }
  for (int k = 0; k < h; ++k) {
    hullYs[k] = hull[k].iy;
    hullXs[k] = hull[k].ix;
  }
  *hullCount = h;
}

// Signed, rounded distance from (x, y) to the hull: the distance to the nearest vertex, replaced
// by the perpendicular distance to an adjacent edge when the point projects ahead of that vertex
// along the edge and lies closer to the edge's line. Example: square (0,0), (10,0), (10,10),
// (0,10) and point (5,2) have nearest vertex (0,0); the edge to (10,0) gives s = 2, so the result
// is -2.
void DistanceToHull(const std::int32_t* hullYs, const std::int32_t* hullXs, int hullCount, std::int32_t y,
                    std::int32_t x, std::int32_t* distance) {
  *distance = 0;
  if (hullCount <= 0) {
    *distance = std::numeric_limits<std::int32_t>::max();
    return;
  }
  const float qx = static_cast<float>(x), qy = static_cast<float>(y);
  int v = 0;
  float nearest = 0;
  int k = 0;
#if QOR_USE_SSE2
  // The vertex distances four at a time (the same float operations per lane), then the first
  // nearest among them.
  const int count = std::min(hullCount, kHullMaxPoints);
  alignas(16) float lengths[kHullMaxPoints];
  const __m128 vqx = _mm_set1_ps(qx), vqy = _mm_set1_ps(qy);
  for (; k + 4 <= count; k += 4) {
    const __m128 dx = _mm_sub_ps(vqx, _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hullXs + k))));
    const __m128 dy = _mm_sub_ps(vqy, _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hullYs + k))));
    _mm_store_ps(lengths + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy))));
  }
  // Ties keep the lowest index, as in the scalar loop.
  for (int t = 0; t < k; ++t)
    if (t == 0 || lengths[t] < nearest) {
      nearest = lengths[t];
      v = t;
    }
#endif
  for (; k < hullCount; ++k) {
    const float d = Length(qx - static_cast<float>(hullXs[k]), qy - static_cast<float>(hullYs[k]));
    if (k == 0 || d < nearest) {
      nearest = d;
      v = k;
    }
  }
  // A point on a vertex keeps distance 0.
  if (nearest < kEpsilon) return;

  float best = nearest;
  const float vx = static_cast<float>(hullXs[v]), vy = static_cast<float>(hullYs[v]);
  const int w = (v + 1) % hullCount;
  const int u = (v + hullCount - 1) % hullCount;
  const float wx = static_cast<float>(hullXs[w]), wy = static_cast<float>(hullYs[w]);
  const float ux = static_cast<float>(hullXs[u]), uy = static_cast<float>(hullYs[u]);

  if ((qx - vx) * (wx - vx) + (qy - vy) * (wy - vy) > 0) {
    const float s = Cross(wx - vx, wy - vy, qx - vx, qy - vy) / Length(wx - vx, wy - vy);
    // Negated so that points on the inner, left side of a left-turning hull's edge get negative
    // distances.
    if (std::fabs(s) < best) best = -s;
  }
  if ((qx - vx) * (ux - vx) + (qy - vy) * (uy - vy) > 0) {
    const float s = Cross(vx - ux, vy - uy, qx - ux, qy - uy) / Length(vx - ux, vy - uy);
    if (std::fabs(s) < std::fabs(best)) best = -s;
  }
  *distance = static_cast<std::int32_t>(std::lround(best));
}

}  // namespace ridIZA
