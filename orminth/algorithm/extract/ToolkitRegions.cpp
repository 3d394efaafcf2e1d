#include "orminth/algorithm/extract/ToolkitRegions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "orminth/algorithm/Sse2.h"

#include "orminth/support/CLogicError.h"

namespace imgStd {

namespace {

constexpr unsigned char kKeep = 2, kRemoved = 3;

// What the clean-up decides from the ring of a pixel's eight neighbours (bit i set when ring
// member i is present; ring east, north-east, north, north-west, west, south-west, south,
// south-east).
enum : unsigned char {
  kInterior = 1,   // all four direct neighbours present: not examined
  kKeepIt = 2,     // an end point, or not exactly one gap between direct neighbours
  kNorthRule = 4,  // removable, but left alone when the north neighbour was removed in this scan
  kWestRule = 8,   // the same for the west neighbour
};

const std::array<unsigned char, 256> kRingRule = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    bool p[8];
    int n = 0;
    for (int i = 0; i < 8; ++i) n += p[i] = ((b >> i) & 1) != 0;
    if (p[0] && p[2] && p[4] && p[6]) {
      t[b] = kInterior;
      continue;
    }
    int k = 0;
    for (int i = 0; i < 8; i += 2)
      if (!p[i] && (p[i + 1] || p[(i + 2) & 7])) ++k;
    if (n < 2 || k != 1) {
      t[b] = kKeepIt;
      continue;
    }
    if ((p[3] || p[4]) != (!p[0] && !p[1])) t[b] |= kNorthRule;
    if ((p[5] || p[6]) != (!p[2] && !p[3])) t[b] |= kWestRule;
  }
  return t;
}();

// In columns x0 .. x1 of a row: every `from` value becomes `to`, every `from2` value `to2`;
// `to` and `to2` must not be mapped themselves, so mapping a pixel twice changes nothing.
void MapRow(unsigned char* row, int x0, int x1, unsigned char from, unsigned char to, unsigned char from2,
            unsigned char to2) {
  int x = x0;
#if QOR_USE_SSE2
  const __m128i f = _mm_set1_epi8(static_cast<char>(from)), t = _mm_set1_epi8(static_cast<char>(to));
  const __m128i f2 = _mm_set1_epi8(static_cast<char>(from2)), t2 = _mm_set1_epi8(static_cast<char>(to2));
  auto block = [&](int at) {
    __m128i* p = reinterpret_cast<__m128i*>(row + at);
    const __m128i v = _mm_loadu_si128(p);
    const __m128i e = _mm_cmpeq_epi8(v, f), e2 = _mm_cmpeq_epi8(v, f2);
    const __m128i keep = _mm_andnot_si128(_mm_or_si128(e, e2), v);
    _mm_storeu_si128(p, _mm_or_si128(keep, _mm_or_si128(_mm_and_si128(e, t), _mm_and_si128(e2, t2))));
  };
  for (; x + 16 <= x1 + 1; x += 16) block(x);
  // The last block may overlap the one before.
  if (x <= x1 && x1 - 15 >= x0) {
    block(x1 - 15);
    x = x1 + 1;
  }
#endif
  for (; x <= x1; ++x) {
    if (row[x] == from)
      row[x] = to;
    else if (row[x] == from2)
      row[x] = to2;
  }
}

}  // namespace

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

  // A scan turns 1 into 2 or 3 only, so whether a pixel is zero never changes during a scan:
  // the snapshot a scan would take of S (its zero tests) can be read from S itself.
  //
  // A row decides from the zero tests of its three rows and from the removals made before it
  // in the scan (north neighbours in the row above, west neighbours in its own row). When the
  // last scan removed nothing in the three rows and this scan nothing in the row above, the row
  // decides exactly as last time: no removal, the same pixels kept. Such a row is left as the
  // last scan left it, which is what converting and scanning it again would give.
  std::vector<unsigned char> removedLast(static_cast<std::size_t>(y1) + 1, 0);
  std::vector<unsigned char> removedNow(removedLast.size(), 0);
  std::fill(removedLast.begin() + wy0, removedLast.begin() + wy1 + 1, 1);  // first scan: all
  for (;;) {
    // Only rows with removals hold 3s, which must be 0 before the rows around them are read.
    for (int y = wy0; y <= wy1; ++y)
      if (removedLast[y] != 0) MapRow(S[y], wx0, wx1, kRemoved, 0, kKeep, 1);
    bool removed = false;
    for (int y = wy0; y <= wy1; ++y) {
      if (removedLast[y - 1] == 0 && removedLast[y] == 0 && removedLast[y + 1] == 0 && removedNow[y - 1] == 0) continue;
      if (removedLast[y] == 0) MapRow(S[y], wx0, wx1, kRemoved, 0, kKeep, 1);  // 2s back to 1
      const bool removedBefore = removed;
      removed = false;
      const unsigned char* su = S[y - 1];
      unsigned char* sm = S[y];
      const unsigned char* sd = S[y + 1];
      // Visits one pixel of value 1 with a direct neighbour of 0; left to right, as the
      // decisions read the removals made earlier in the scan. `ring` holds its non-zero
      // neighbours, which no visit changes.
      auto examine = [&](int x, int ring) {
        const unsigned char rule = kRingRule[ring];
        if (rule & kInterior) return;
        if (rule & kKeepIt) {
          sm[x] = kKeep;
          return;
        }
        if ((rule & kNorthRule) && su[x] == kRemoved) return;
        if ((rule & kWestRule) && sm[x - 1] == kRemoved) return;
        sm[x] = kRemoved;
        removed = true;
      };
      auto ringAt = [&](int x) {
        return (sm[x + 1] != 0) | (su[x + 1] != 0) << 1 | (su[x] != 0) << 2 | (su[x - 1] != 0) << 3 |
               (sm[x - 1] != 0) << 4 | (sd[x - 1] != 0) << 5 | (sd[x] != 0) << 6 | (sd[x + 1] != 0) << 7;
      };
      int x = wx0;
#if QOR_USE_SSE2
      // The pixels of value 1 with a direct neighbour of 0 among the 16 from column `at`, and
      // the rings of all 16; a visit changes only its own pixel, and only between non-zero
      // values, so both stay valid through the block.
      const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
      alignas(16) unsigned char rings[16];
      auto block = [&](int at, unsigned skip) {
        auto empty = [at, zero](const unsigned char* row, int dx) {
          return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at + dx)), zero);
        };
        const __m128i n = empty(su, 0), s = empty(sd, 0), w = empty(sm, -1), e = empty(sm, 1);
        const __m128i open = _mm_or_si128(_mm_or_si128(n, s), _mm_or_si128(w, e));
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sm + at));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(value, one), open))) & ~skip;
        if (m == 0) return;
        auto bit = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
        const __m128i ring = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_andnot_si128(e, bit(0x01)), _mm_andnot_si128(empty(su, 1), bit(0x02))),
                         _mm_or_si128(_mm_andnot_si128(n, bit(0x04)), _mm_andnot_si128(empty(su, -1), bit(0x08)))),
            _mm_or_si128(_mm_or_si128(_mm_andnot_si128(w, bit(0x10)), _mm_andnot_si128(empty(sd, -1), bit(0x20))),
                         _mm_or_si128(_mm_andnot_si128(s, bit(0x40)), _mm_andnot_si128(empty(sd, 1), bit(0x80)))));
        _mm_store_si128(reinterpret_cast<__m128i*>(rings), ring);
        for (; m != 0; m &= m - 1) {
          const int i = __builtin_ctz(m);
          examine(at + i, rings[i]);
        }
      };
      for (; x + 16 <= wx1 + 1; x += 16) block(x, 0);
      if (x <= wx1 && wx1 - 15 >= wx0) {
        // The last columns as one block ending at wx1, without the columns already visited.
        const int at = wx1 - 15;
        block(at, (1u << (x - at)) - 1);
        x = wx1 + 1;
      }
#endif
      for (; x <= wx1; ++x)
        if (sm[x] == 1) examine(x, ringAt(x));
      removedNow[y] = removed ? 1 : 0;
      removed = removed || removedBefore;
    }
    removedLast.swap(removedNow);
    std::fill(removedNow.begin(), removedNow.end(), 0);
    if (!removed) {
      // The scratch image holds what a snapshot before this last scan would have held.
      tk.CopyImage(S, B);
      for (int y = wy0; y <= wy1; ++y) MapRow(B[y], wx0, wx1, kKeep, 1, kKeep, 1);
      break;
    }
  }
  // 1 and 2 become 1, everything else 0.
  for (int y = wy0; y <= wy1; ++y) {
    unsigned char* row = S[y];
    int x = wx0;
#if QOR_USE_SSE2
    const __m128i one = _mm_set1_epi8(1), keep = _mm_set1_epi8(static_cast<char>(kKeep));
    auto block = [&](int at) {
      __m128i* p = reinterpret_cast<__m128i*>(row + at);
      const __m128i v = _mm_loadu_si128(p);
      const __m128i on = _mm_or_si128(_mm_cmpeq_epi8(v, one), _mm_cmpeq_epi8(v, keep));
      _mm_storeu_si128(p, _mm_and_si128(on, one));
    };
    for (; x + 16 <= wx1 + 1; x += 16) block(x);
    if (x <= wx1 && wx1 - 15 >= wx0) {  // again harmless where it overlaps
      block(wx1 - 15);
      x = wx1 + 1;
    }
#endif
    for (; x <= wx1; ++x) row[x] = (row[x] == 1 || row[x] == kKeep) ? 1 : 0;
  }
}

namespace {

// Breadth-first fill over the given neighbour steps; the queue is a growing array read from its
// front, so no region is too large for it.
template <int N>
std::int32_t BreadthFirstFill(const ImageToolkit& tk, unsigned char* const* image, int row, int col,
                              unsigned char oldValue, unsigned char newValue, const int (&dRow)[N],
                              const int (&dCol)[N]) {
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

int FloodFillRegion(const ImageToolkit& tk, unsigned char* const* image, int row, int col, int oldValue, int newValue,
                    std::int32_t* count) {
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

void FloodFill8(const ImageToolkit& tk, unsigned char* const* image, int row, int col, int oldValue, int newValue,
                std::int32_t* count) {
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

void ScanlineFill(const ImageToolkit& tk, unsigned char* const* image, int row, int col, int oldValue, int newValue,
                  std::int32_t* edgeCount, std::int32_t* area, int depth) {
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
      if (v == oldV && oldV != newV)
        ScanlineFill(tk, image, nr, x, oldValue, newValue, edgeCount, area, depth);
      else if (v != oldV && v != newV)
        ++*edgeCount;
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

int MaskedHistogram(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* mask,
                    std::int32_t counts[256]) {
  if (image == nullptr || mask == nullptr) RaiseLogicError(err::kToolkit);
  std::fill(counts, counts + 256, 0);
  for (int y = tk.Y0(); y < tk.Y1(); ++y)
    for (int x = tk.X0(); x < tk.X1(); ++x)
      if (mask[y][x] != 0) ++counts[image[y][x]];
  return 0;
}

void HistogramPercentiles(const std::int32_t counts[256], int lowFraction, int highFraction, int* low, int* high,
                          std::int32_t total) {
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
void SlidingExtreme(const unsigned char* in, int stride, unsigned char* out, int outStride, int n, int radius,
                    Better better) {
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
void Morph(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch, int radius,
           Better better) {
  if (image == nullptr || scratch == nullptr) RaiseLogicError(err::kToolkit);
  if (radius <= 0) return;
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) SlidingExtreme(image[y] + x0, 1, scratch[y] + x0, 1, x1 - x0, radius, better);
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

void Dilate(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch, int radius) {
  Morph(tk, image, scratch, radius, [](unsigned char a, unsigned char b) { return a > b; });
}

void Erode(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch, int radius) {
  Morph(tk, image, scratch, radius, [](unsigned char a, unsigned char b) { return a < b; });
}

}  // namespace imgStd
