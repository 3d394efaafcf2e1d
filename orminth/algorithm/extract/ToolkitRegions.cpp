#include "orminth/algorithm/extract/ToolkitRegions.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orminth/support/CLogicError.h"

namespace imgStd {

void SkeletonCleanup(const ImageToolkit& tk, unsigned char* const* S, unsigned char* const* B) {
  if (S == nullptr || B == nullptr) RaiseLogicError(err::kToolkit);
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();

  // Clear the second ring of the region; the work area lies inside it.
  const int fy0 = y0 + 1, fy1 = y1 - 2, fx0 = x0 + 1, fx1 = x1 - 2;
  if (fy0 <= fy1 && fx0 <= fx1) {
    for (int x = fx0; x <= fx1; ++x) S[fy0][x] = S[fy1][x] = 0;
    for (int y = fy0; y <= fy1; ++y) S[y][fx0] = S[y][fx1] = 0;
  }
  const int wy0 = y0 + 2, wy1 = y1 - 3, wx0 = x0 + 2, wx1 = x1 - 3;
  if (wy0 > wy1 || wx0 > wx1) return;

  constexpr unsigned char kKeep = 2, kRemoved = 3;
  for (;;) {
    for (int y = wy0; y <= wy1; ++y)
      for (int x = wx0; x <= wx1; ++x) {
        if (S[y][x] == kRemoved) S[y][x] = 0;
        else if (S[y][x] == kKeep) S[y][x] = 1;
      }
    tk.CopyImage(S, B);
    bool removed = false;
    for (int y = wy0; y <= wy1; ++y) {
      const unsigned char* bu = B[y - 1];
      const unsigned char* bm = B[y];
      const unsigned char* bd = B[y + 1];
      unsigned char* su = S[y - 1];
      unsigned char* sm = S[y];
      unsigned char* sd = S[y + 1];
      for (int x = wx0; x <= wx1; ++x) {
        if (sm[x] != 1) continue;
        if (bu[x] != 0 && bm[x - 1] != 0 && bm[x + 1] != 0 && bd[x] != 0) continue;
        const int n = (bu[x - 1] != 0) + (bu[x] != 0) + (bu[x + 1] != 0) + (bm[x - 1] != 0) +
                      (bm[x + 1] != 0) + (bd[x - 1] != 0) + (bd[x] != 0) + (bd[x + 1] != 0);
        if (n < 2) {
          sm[x] = kKeep;
          continue;
        }
        // Ring east, north-east, north, north-west, west, south-west, south, south-east.
        const bool p[8] = {sm[x + 1] != 0, su[x + 1] != 0, su[x] != 0,     su[x - 1] != 0,
                           sm[x - 1] != 0, sd[x - 1] != 0, sd[x] != 0,     sd[x + 1] != 0};
        int k = 0;
        for (int i = 0; i < 8; i += 2)
          if (!p[i] && (p[i + 1] || p[(i + 2) & 7])) ++k;
        if (k != 1) {
          sm[x] = kKeep;
          continue;
        }
        bool leave = false;
        if (su[x] == kRemoved && (p[3] || p[4]) != (!p[0] && !p[1])) leave = true;
        if (sm[x - 1] == kRemoved && (p[5] || p[6]) != (!p[2] && !p[3])) leave = true;
        if (leave) continue;
        sm[x] = kRemoved;
        removed = true;
      }
    }
    if (!removed) break;
  }
  for (int y = wy0; y <= wy1; ++y)
    for (int x = wx0; x <= wx1; ++x) S[y][x] = (S[y][x] == 1 || S[y][x] == kKeep) ? 1 : 0;
}

namespace {

// Breadth-first fill over the given neighbour steps; the queue is a growing array read from its
// front, so no region is too large for it.
template <int N>
std::int32_t BreadthFirstFill(const ImageToolkit& tk, unsigned char* const* image, int row,
                              int col, unsigned char oldValue, unsigned char newValue,
                              const int (&dRow)[N], const int (&dCol)[N]) {
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  std::vector<std::int32_t> queue;
  queue.reserve(4096);
  image[row][col] = newValue;
  queue.push_back(row);
  queue.push_back(col);
  std::int32_t filled = 1;
  for (std::size_t head = 0; head < queue.size(); head += 2) {
    const int r = queue[head], c = queue[head + 1];
    for (int i = 0; i < N; ++i) {
      const int nr = r + dRow[i], nc = c + dCol[i];
      if (nr < y0 || nr >= y1 || nc < x0 || nc >= x1) continue;
      if (image[nr][nc] != oldValue) continue;
      image[nr][nc] = newValue;
      ++filled;
      queue.push_back(nr);
      queue.push_back(nc);
    }
  }
  return filled;
}

bool InRoi(const ImageToolkit& tk, int row, int col) {
  return row >= tk.Y0() && row < tk.Y1() && col >= tk.X0() && col < tk.X1();
}

}  // namespace

int FloodFillRegion(const ImageToolkit& tk, unsigned char* const* image, int row, int col,
                    int oldValue, int newValue, std::int32_t* count) {
  if (image == nullptr) RaiseLogicError(err::kToolkit);
  if (!InRoi(tk, row, col) || image[row][col] != static_cast<unsigned char>(oldValue)) return 3;
  if (static_cast<unsigned char>(oldValue) == static_cast<unsigned char>(newValue)) {
    if (count) *count = 1;  // nothing would change; avoid an endless fill
    return 0;
  }
  static constexpr int dRow[4] = {1, 0, -1, 0};
  static constexpr int dCol[4] = {0, 1, 0, -1};
  const std::int32_t n = BreadthFirstFill(tk, image, row, col, static_cast<unsigned char>(oldValue),
                                          static_cast<unsigned char>(newValue), dRow, dCol);
  if (count) *count = n;
  return 0;
}

void FloodFill8(const ImageToolkit& tk, unsigned char* const* image, int row, int col,
                int oldValue, int newValue, std::int32_t* count) {
  if (image == nullptr) RaiseLogicError(err::kToolkit);
  if (!InRoi(tk, row, col) || image[row][col] != static_cast<unsigned char>(oldValue)) return;
  if (static_cast<unsigned char>(oldValue) == static_cast<unsigned char>(newValue)) {
    if (count) *count = 1;
    return;
  }
  static constexpr int dRow[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  static constexpr int dCol[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  const std::int32_t n = BreadthFirstFill(tk, image, row, col, static_cast<unsigned char>(oldValue),
                                          static_cast<unsigned char>(newValue), dRow, dCol);
  if (count) *count = n;
}

void ScanlineFill(const ImageToolkit& tk, unsigned char* const* image, int row, int col,
                  int oldValue, int newValue, std::int32_t* edgeCount, std::int32_t* area,
                  int depth) {
  if (image == nullptr || edgeCount == nullptr || area == nullptr) RaiseLogicError(err::kToolkit);
  if (!InRoi(tk, row, col)) return;
  const unsigned char oldV = static_cast<unsigned char>(oldValue);
  const unsigned char newV = static_cast<unsigned char>(newValue);
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  unsigned char* line = image[row];
  line[col] = newV;
  ++*area;
  int left = col, right = col;
  while (left - 1 >= x0 && line[left - 1] == oldV) {
    line[--left] = newV;
    ++*area;
  }
  while (right + 1 < x1 && line[right + 1] == oldV) {
    line[++right] = newV;
    ++*area;
  }
  ++depth;
  if (depth >= 2001) return;
  for (int nr : {row - 1, row + 1}) {
    if (nr < y0 || nr >= y1) {
      *edgeCount += right - left + 1;
      continue;
    }
    for (int x = left; x <= right; ++x) {
      const unsigned char v = image[nr][x];
      if (v == oldV && oldV != newV) ScanlineFill(tk, image, nr, x, oldValue, newValue, edgeCount,
                                                  area, depth);
      else if (v != oldV && v != newV) ++*edgeCount;
    }
  }
  if (row != y0 && row != y1 - 1) *edgeCount += 2;
}

int Histogram(const ImageToolkit& tk, unsigned char* const* image, std::int32_t counts[256]) {
  if (image == nullptr) RaiseLogicError(err::kToolkit);
  std::fill(counts, counts + 256, 0);
  for (int y = tk.Y0(); y < tk.Y1(); ++y)
    for (int x = tk.X0(); x < tk.X1(); ++x) ++counts[image[y][x]];
  return 0;
}

int MaskedHistogram(const ImageToolkit& tk, unsigned char* const* image,
                    unsigned char* const* mask, std::int32_t counts[256]) {
  if (image == nullptr || mask == nullptr) RaiseLogicError(err::kToolkit);
  std::fill(counts, counts + 256, 0);
  for (int y = tk.Y0(); y < tk.Y1(); ++y)
    for (int x = tk.X0(); x < tk.X1(); ++x)
      if (mask[y][x] != 0) ++counts[image[y][x]];
  return 0;
}

void HistogramPercentiles(const std::int32_t counts[256], int lowFraction, int highFraction,
                          int* low, int* high, std::int32_t total) {
  std::int64_t all = total;
  if (all <= 0) {
    all = 0;
    for (int i = 0; i < 256; ++i) all += counts[i];
  }
  const std::int64_t lowTarget = (static_cast<std::int64_t>(lowFraction) * all) >> 7;
  const std::int64_t highTarget = (static_cast<std::int64_t>(highFraction) * all) >> 7;
  int lo = 255, hi = 0;
  std::int64_t sum = 0;
  for (int level = 0; level < 256; ++level) {
    sum += counts[level];
    if (sum >= lowTarget) {
      lo = level;
      break;
    }
  }
  sum = 0;
  for (int level = 255; level >= 0; --level) {
    sum += counts[level];
    if (sum >= highTarget) {
      hi = level;
      break;
    }
  }
  if (low) *low = lo;
  if (high) *high = hi;
  if (hi < lo) RaiseLogicError(err::kRegionTool);
}

namespace {

// Running extreme over a clipped 1-D window: the position of the current extreme is kept and the
// window is rescanned only when that position leaves it.
template <class Better>
void SlidingExtreme(const unsigned char* in, int stride, unsigned char* out, int outStride, int n,
                    int radius, Better better) {
  int best = -1;
  for (int i = 0; i < n; ++i) {
    const int lo = std::max(0, i - radius), hi = std::min(n - 1, i + radius);
    if (best < lo) {
      best = lo;
      for (int j = lo + 1; j <= hi; ++j)
        if (better(in[j * stride], in[best * stride])) best = j;
    } else if (better(in[hi * stride], in[best * stride])) {
      best = hi;
    }
    out[i * outStride] = in[best * stride];
  }
}

template <class Better>
void Morph(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch,
           int radius, Better better) {
  if (image == nullptr || scratch == nullptr) RaiseLogicError(err::kToolkit);
  if (radius <= 0) return;
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y)
    SlidingExtreme(image[y] + x0, 1, scratch[y] + x0, 1, x1 - x0, radius, better);
  // Column pass: the rows of one buffer are contiguous with a fixed stride.
  std::vector<unsigned char> column(static_cast<std::size_t>(y1 - y0));
  std::vector<unsigned char> result(column.size());
  for (int x = x0; x < x1; ++x) {
    for (int y = y0; y < y1; ++y) column[y - y0] = scratch[y][x];
    SlidingExtreme(column.data(), 1, result.data(), 1, y1 - y0, radius, better);
    for (int y = y0; y < y1; ++y) image[y][x] = result[y - y0];
  }
}

}  // namespace

void Dilate(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch,
            int radius) {
  Morph(tk, image, scratch, radius, [](unsigned char a, unsigned char b) { return a > b; });
}

void Erode(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch,
           int radius) {
  Morph(tk, image, scratch, radius, [](unsigned char a, unsigned char b) { return a < b; });
}

}  // namespace imgStd
