// Line smoothing along the local ridge orientation and a small isotropic smoothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/extract/CNidFtrExtract.h"

namespace ridIZA {

namespace {

struct Tap {
  int dy, dx, w;
};
struct SmoothRow {
  int w0 = 0;
  int n = 0;
  Tap taps[7] = {};
};

// Orientation codes 0..30; the other codes follow by symmetry.
struct BaseRow {
  int w0;
  std::array<Tap, 7> taps;
  int n;
};
constexpr BaseRow kBase[31] = {
    {46, {{{0, 1, 21}, {0, 2, 21}, {0, 3, 21}, {0, 4, 21}, {0, 5, 21}}}, 5},
    {46, {{{0, 1, 21}, {0, 2, 21}, {0, 3, 21}, {0, 4, 19}, {0, 5, 18}, {1, 4, 2}, {1, 5, 3}}}, 7},
    {48, {{{0, 1, 21}, {0, 2, 21}, {0, 3, 21}, {0, 4, 17}, {0, 5, 15}, {1, 4, 4}, {1, 5, 5}}}, 7},
    {46, {{{0, 1, 21}, {0, 2, 21}, {0, 3, 21}, {0, 4, 14}, {0, 5, 13}, {1, 4, 7}, {1, 5, 8}}}, 7},
    {46, {{{0, 1, 21}, {0, 2, 21}, {0, 3, 21}, {0, 4, 12}, {0, 5, 10}, {1, 4, 9}, {1, 5, 11}}}, 7},
    {46, {{{0, 1, 21}, {0, 2, 21}, {0, 3, 13}, {0, 4, 10}, {1, 3, 8}, {1, 4, 11}, {1, 5, 21}}}, 7},
    {46, {{{0, 1, 21}, {0, 2, 21}, {0, 3, 11}, {0, 4, 8}, {1, 3, 10}, {1, 4, 13}, {1, 5, 21}}}, 7},
    {48, {{{0, 1, 21}, {0, 2, 13}, {0, 3, 9}, {1, 2, 8}, {1, 3, 12}, {1, 4, 21}, {1, 5, 20}}}, 7},
    {48, {{{0, 1, 21}, {0, 2, 12}, {0, 3, 8}, {1, 2, 9}, {1, 3, 14}, {1, 4, 21}, {1, 5, 19}}}, 7},
    {46, {{{0, 1, 21}, {0, 2, 11}, {0, 3, 6}, {1, 2, 10}, {1, 3, 15}, {1, 4, 22}, {1, 5, 20}}}, 7},
    {46, {{{0, 1, 16}, {0, 2, 10}, {1, 1, 6}, {1, 2, 12}, {1, 3, 21}, {1, 4, 21}, {1, 5, 19}}}, 7},
    {48, {{{0, 1, 21}, {0, 2, 9}, {1, 2, 13}, {1, 3, 21}, {1, 4, 21}, {1, 5, 11}, {2, 5, 8}}}, 7},
    {44, {{{0, 1, 22}, {0, 2, 8}, {1, 2, 14}, {1, 3, 22}, {1, 4, 22}, {1, 5, 8}, {2, 5, 10}}}, 7},
    {46, {{{0, 1, 14}, {1, 1, 8}, {1, 2, 22}, {1, 3, 22}, {1, 4, 13}, {2, 4, 9}, {2, 5, 17}}}, 7},
    {48, {{{0, 1, 13}, {1, 1, 9}, {1, 2, 22}, {1, 3, 22}, {1, 4, 10}, {2, 4, 12}, {2, 5, 16}}}, 7},
    {48, {{{0, 1, 13}, {1, 1, 10}, {1, 2, 23}, {1, 3, 23}, {1, 4, 8}, {2, 4, 14}, {2, 5, 13}}}, 7},
    {48, {{{0, 1, 13}, {1, 1, 10}, {1, 2, 23}, {1, 3, 15}, {2, 3, 8}, {2, 4, 23}, {2, 5, 12}}}, 7},
    {48, {{{0, 1, 12}, {1, 1, 11}, {1, 2, 24}, {1, 3, 13}, {2, 3, 10}, {2, 4, 23}, {2, 5, 11}}}, 7},
    {46, {{{0, 1, 11}, {1, 1, 12}, {1, 2, 25}, {1, 3, 11}, {2, 3, 12}, {2, 4, 24}, {2, 5, 10}}}, 7},
    {50, {{{0, 1, 11}, {1, 1, 13}, {1, 2, 24}, {1, 3, 9}, {2, 3, 14}, {2, 4, 23}, {2, 5, 9}}}, 7},
    {52, {{{0, 1, 11}, {1, 1, 14}, {1, 2, 26}, {1, 3, 8}, {2, 3, 17}, {2, 4, 17}, {3, 4, 9}}}, 7},
    {52, {{{0, 1, 10}, {1, 1, 15}, {1, 2, 18}, {2, 2, 7}, {2, 3, 26}, {2, 4, 14}, {3, 4, 12}}}, 7},
    {50, {{{0, 1, 10}, {1, 1, 15}, {1, 2, 16}, {2, 2, 9}, {2, 3, 28}, {2, 4, 11}, {3, 4, 14}}}, 7},
    {50, {{{0, 1, 9}, {1, 1, 16}, {1, 2, 15}, {2, 2, 10}, {2, 3, 28}, {2, 4, 8}, {3, 4, 17}}}, 7},
    {50, {{{0, 1, 9}, {1, 1, 17}, {1, 2, 14}, {2, 2, 12}, {2, 3, 19}, {3, 3, 7}, {3, 4, 25}}}, 7},
    {52, {{{0, 1, 8}, {1, 1, 18}, {1, 2, 12}, {2, 2, 14}, {2, 3, 16}, {3, 3, 10}, {3, 4, 24}}}, 7},
    {54, {{{0, 1, 8}, {1, 1, 20}, {1, 2, 11}, {2, 2, 15}, {2, 3, 14}, {3, 3, 12}, {3, 4, 21}}}, 7},
    {54, {{{0, 1, 7}, {1, 1, 22}, {1, 2, 10}, {2, 2, 17}, {2, 3, 12}, {3, 3, 14}, {3, 4, 19}}}, 7},
    {52, {{{0, 1, 7}, {1, 1, 23}, {1, 2, 8}, {2, 2, 20}, {2, 3, 10}, {3, 3, 17}, {3, 4, 17}}}, 7},
    {50, {{{1, 1, 30}, {1, 2, 7}, {2, 2, 22}, {2, 3, 8}, {3, 3, 21}, {3, 4, 8}, {4, 4, 7}}}, 7},
    {48, {{{1, 1, 31}, {2, 2, 31}, {3, 3, 19}, {3, 4, 8}, {4, 3, 8}, {4, 4, 7}}}, 6},
};

// Every row's weights add up to 256 (the centre once, each tap on both sides), which keeps the
// weighted sums of bytes within 16 unsigned bits.
constexpr bool WeightsAddUpTo256() {
  for (const BaseRow& row : kBase) {
    int total = row.w0;
    for (int k = 0; k < row.n; ++k) total += 2 * row.taps[k].w;
    if (total != 256) return false;
  }
  return true;
}
static_assert(WeightsAddUpTo256());

std::array<SmoothRow, 120> BuildSmoothTable() {
  std::array<SmoothRow, 120> t{};
  for (int o = 0; o <= 30; ++o) {
    t[o].w0 = kBase[o].w0;
    t[o].n = kBase[o].n;
    for (int k = 0; k < kBase[o].n; ++k) t[o].taps[k] = kBase[o].taps[k];
  }
  auto swapped = [](const SmoothRow& r) {
    SmoothRow s = r;
    for (int k = 0; k < s.n; ++k) std::swap(s.taps[k].dy, s.taps[k].dx);
    return s;
  };
  for (int o = 31; o <= 59; ++o) t[o] = swapped(t[60 - o]);
  t[60] = swapped(t[0]);
  for (int o = 61; o <= 119; ++o) {
    t[o] = t[120 - o];
    for (int k = 0; k < t[o].n; ++k) t[o].taps[k].dx = -t[o].taps[k].dx;
  }
  return t;
}

const std::array<SmoothRow, 120>& SmoothTable() {
  static const std::array<SmoothRow, 120> table = BuildSmoothTable();
  return table;
}

}  // namespace

namespace {
// Whether the rows of an image follow each other in memory (pool buffers do).
bool Contiguous(unsigned char* const* img, int h, int w) {
  for (int y = 1; y < h; ++y)
    if (img[y] != img[0] + static_cast<std::ptrdiff_t>(y) * w) return false;
  return true;
}

// One filter row for a given image width: weights, offsets in the image and the reach of the
// taps, so that a pixel can tell cheaply whether every tap is inside.
struct FlatRow {
  int w0;
  int w[7];
  std::ptrdiff_t off[7], back[7];  // back = -off, kept so that no negation is needed per group
  int dy[7];
  int reachY, reachX;
};

// Weights as 16-bit lanes, one vector per weight, for eight pixels of one code at a time.
struct alignas(16) LaneWeights {
  std::int16_t w[8][8];
};

const std::array<LaneWeights, 120>& LaneTable() {
  static const std::array<LaneWeights, 120> lanes = [] {
    std::array<LaneWeights, 120> t{};
    const auto& table = SmoothTable();
    for (int o = 0; o < 120; ++o)
      for (int lane = 0; lane < 8; ++lane) {
        t[o].w[0][lane] = static_cast<std::int16_t>(table[o].w0);
        for (int k = 0; k < 7; ++k) t[o].w[k + 1][lane] = static_cast<std::int16_t>(table[o].taps[k].w);
      }
    return t;
  }();
  return lanes;
}

// Eight smoothed pixels from p[0..7] with every tap inside the image. Each weighted sum is at
// most 255 x 256, so it is exact in unsigned 16-bit lanes.
inline void SmoothEight(const unsigned char* p, const FlatRow& f, const LaneWeights& lw, unsigned char* out) {
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const unsigned char* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  };
  auto weight = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lw.w[k])); };
  __m128i acc = _mm_mullo_epi16(load(p), weight(0));
  for (int k = 0; k < 7; ++k) {
    const __m128i pair = _mm_add_epi16(load(p + f.back[k]), load(p + f.off[k]));
    acc = _mm_add_epi16(acc, _mm_mullo_epi16(pair, weight(k + 1)));
  }
  const __m128i v = _mm_srli_epi16(acc, 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
#else
  (void)lw;
  for (int i = 0; i < 8; ++i) {
    const unsigned char* q = p + i;
    int sum = f.w0 * q[0];
    for (int k = 0; k < 7; ++k) sum += f.w[k] * (q[-f.off[k]] + q[f.off[k]]);
    out[i] = static_cast<unsigned char>(sum / 256);
  }
#endif
}

// Eight pixels from p[0..7] of row y where some tap rows lie outside the image but every tap
// column of the pixels kept is inside: the taps left out are the same for all eight, so they
// share one weight sum, by which each sum is divided.
inline void SmoothEightClippedRows(const unsigned char* p, int y, int h, const FlatRow& f, unsigned char* out) {
  int weight = f.w0;
  std::uint16_t sums[8];
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const unsigned char* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  };
  __m128i acc = _mm_mullo_epi16(load(p), _mm_set1_epi16(static_cast<short>(f.w0)));
  for (int k = 0; k < 7; ++k) {
    if (f.w[k] == 0) continue;
    const __m128i wk = _mm_set1_epi16(static_cast<short>(f.w[k]));
    if (static_cast<unsigned>(y + f.dy[k]) < static_cast<unsigned>(h)) {
      acc = _mm_add_epi16(acc, _mm_mullo_epi16(load(p + f.off[k]), wk));
      weight += f.w[k];
    }
    if (static_cast<unsigned>(y - f.dy[k]) < static_cast<unsigned>(h)) {
      acc = _mm_add_epi16(acc, _mm_mullo_epi16(load(p + f.back[k]), wk));
      weight += f.w[k];
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), acc);
#else
  for (int i = 0; i < 8; ++i) sums[i] = static_cast<std::uint16_t>(f.w0 * p[i]);
  for (int k = 0; k < 7; ++k) {
    if (f.w[k] == 0) continue;
    for (int side : {1, -1}) {
      if (static_cast<unsigned>(y + side * f.dy[k]) >= static_cast<unsigned>(h)) continue;
      const std::ptrdiff_t off = side > 0 ? f.off[k] : f.back[k];
      for (int i = 0; i < 8; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + f.w[k] * p[i + off]);
      weight += f.w[k];
    }
  }
#endif
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(sums[i] / weight);
}

// Four smoothed pixels from p[0..3] and four from the next row, p[w..w + 3], with one code:
// both rows share the tap offsets and weights, and each fills half of the lanes.
inline void SmoothFourTwice(const unsigned char* p, int w, const FlatRow& f, const LaneWeights& lw, unsigned char* out,
                            unsigned char* outNext) {
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128();
  auto load4 = [](const unsigned char* q) {
    std::int32_t v;
    std::memcpy(&v, q, 4);
    return _mm_cvtsi32_si128(v);
  };
  auto load = [&](const unsigned char* q) {
    return _mm_unpacklo_epi8(_mm_unpacklo_epi32(load4(q), load4(q + w)), zero);
  };
  auto weight = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lw.w[k])); };
  __m128i acc = _mm_mullo_epi16(load(p), weight(0));
  for (int k = 0; k < 7; ++k) {
    const __m128i pair = _mm_add_epi16(load(p + f.back[k]), load(p + f.off[k]));
    acc = _mm_add_epi16(acc, _mm_mullo_epi16(pair, weight(k + 1)));
  }
  const __m128i v = _mm_srli_epi16(acc, 8);
  const __m128i bytes = _mm_packus_epi16(v, v);
  const std::int32_t first = _mm_cvtsi128_si32(bytes), second = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
  std::memcpy(out, &first, 4);
  std::memcpy(outNext, &second, 4);
#else
  (void)lw;
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 4; ++i) {
      const unsigned char* q = p + r * w + i;
      int sum = f.w0 * q[0];
      for (int k = 0; k < 7; ++k) sum += f.w[k] * (q[-f.off[k]] + q[f.off[k]]);
      (r == 0 ? out : outNext)[i] = static_cast<unsigned char>(sum / 256);
    }
#endif
}

// How many of the eight bytes from q on (1..8) equal q[0] without a break.
inline int LeadingRun(const unsigned char* q, unsigned char v) {
#if QOR_USE_SSE2
  const __m128i eq =
      _mm_cmpeq_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8(static_cast<char>(v)));
  const unsigned breaks = ~static_cast<unsigned>(_mm_movemask_epi8(eq)) | 0x100u;
  return __builtin_ctz(breaks);
#else
  int n = 1;
  while (n < 8 && q[n] == v) ++n;
  return n;
#endif
}
}  // namespace

int CNidFtrExtract::ortSmooth(GreyImage I, ScratchImage S, OrientationImage O) {
  const auto& table = SmoothTable();
  const int h = m_height, w = m_width;
  m_toolkit.CopyImage(I, S);
  const bool flat = Contiguous(I, h, w);
  // Rows of fewer than seven taps are padded with zero weights.
  FlatRow rows[120];
  for (int o = 0; o < 120; ++o) {
    rows[o].w0 = table[o].w0;
    rows[o].reachY = rows[o].reachX = 0;
    for (int k = 0; k < 7; ++k) {
      const Tap& t = table[o].taps[k];
      rows[o].w[k] = t.w;
      rows[o].off[k] = t.dy * w + t.dx;
      rows[o].back[k] = -rows[o].off[k];
      rows[o].dy[k] = t.dy;
      rows[o].reachY = std::max(rows[o].reachY, std::abs(t.dy));
      rows[o].reachX = std::max(rows[o].reachX, std::abs(t.dx));
    }
  }
  // Orientation byte -> table row, once instead of a division per pixel.
  unsigned char codeOf[256];
  for (int v = 0; v < 256; ++v) codeOf[v] = static_cast<unsigned char>((v & 0x7F) % 120);
  // Taps inside the image only, normalised by their weight (256 when every tap is inside).
  auto clipped = [&](int y, int x, int o) {
    const SmoothRow& row = table[o];
    int sum = row.w0 * I[y][x], weight = row.w0;
    for (int k = 0; k < row.n; ++k) {
      const Tap& t = row.taps[k];
      for (int side : {-1, 1}) {
        const int yy = y + side * t.dy, xx = x + side * t.dx;
        if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
        sum += t.w * I[yy][xx];
        weight += t.w;
      }
    }
    return static_cast<unsigned char>(sum / weight);
  };
  // The same where every tap row is inside (rows 7 .. h - 8) and only columns can fall outside;
  // the rows follow each other in memory here.
  auto clippedColumns = [&](int y, int x, int o) {
    const SmoothRow& row = table[o];
    const unsigned char* p = I[y] + x;
    int sum = row.w0 * p[0], weight = row.w0;
    for (int k = 0; k < row.n; ++k) {
      const Tap& t = row.taps[k];
      const std::ptrdiff_t off = rows[o].off[k];
      if (static_cast<unsigned>(x - t.dx) < static_cast<unsigned>(w)) {
        sum += t.w * p[-off];
        weight += t.w;
      }
      if (static_cast<unsigned>(x + t.dx) < static_cast<unsigned>(w)) {
        sum += t.w * p[off];
        weight += t.w;
      }
    }
    return static_cast<unsigned char>(sum / weight);
  };
  if (flat && w <= kMaxWorkSide) {
    // Eight pixels at a time from the first pixel of each run of one orientation byte; a group
    // that reaches past its run spills into the row buffer and the next group overwrites it.
    const auto& lanes = LaneTable();
    unsigned char line[2][kMaxWorkSide + 16], orient[2][kMaxWorkSide + 16];
    std::memset(orient[0] + w, 0, 8);
    std::memset(orient[1] + w, 0, 8);
    // Near the edges a group is used where the taps of the run's first pixels stay inside the
    // image, and its reads, spilled lanes included, stay inside the image buffer (below the
    // last row only when the group ends before the row's end); other pixels are clipped.
    auto edgeSpan = [&](int y, const unsigned char* codes, unsigned char* out, int x, int last) {
      const unsigned char* mid = I[y];
      while (x <= last) {
        const unsigned char code = codes[x];
        const int o = codeOf[code];
        const FlatRow& f = rows[o];
        const int inside = w - f.reachX - x;  // lanes from x whose taps stay left of the edge
        const bool columnsInside = x >= f.reachX && inside >= 1;
        const bool bufferInside = y + f.reachY < h - 1 || x + 7 + f.reachX < w;
        if (columnsInside && bufferInside && y >= f.reachY && y + f.reachY < h) {
          SmoothEight(mid + x, f, lanes[o], out + x);
          x += std::min(LeadingRun(codes + x, code), inside);
        } else if (columnsInside && bufferInside) {
          SmoothEightClippedRows(mid + x, y, h, f, out + x);
          x += std::min(LeadingRun(codes + x, code), inside);
        } else {
          out[x] = y >= 7 && y < h - 7 ? clippedColumns(y, x, o) : clipped(y, x, o);
          ++x;
        }
      }
    };
    // Columns 7 .. w - 8 of rows 7 .. h - 8 have every tap inside. Left edges go first and
    // right edges last, so that the spill of one span is overwritten by the next.
    const int innerEnd = w - 8;
    auto innerRow = [&](int y) { return y >= 7 && y < h - 7; };
    for (int y = 1; y <= h - 3;) {
      std::memcpy(orient[0], O[y], static_cast<std::size_t>(w));
      if (!innerRow(y)) {
        edgeSpan(y, orient[0], line[0], 1, w - 4);
        std::memcpy(S[y] + 1, line[0] + 1, static_cast<std::size_t>(w - 4));
        ++y;
        continue;
      }
      // Rows whose orientation agrees with the next row's across the inner columns (the rows of
      // one block of the small map) are done two at a time: short runs fill four lanes per row.
      const bool pair =
          innerRow(y + 1) && std::memcmp(O[y] + 7, O[y + 1] + 7, static_cast<std::size_t>(innerEnd - 6)) == 0;
      const int count = pair ? 2 : 1;
      if (pair) std::memcpy(orient[1], O[y + 1], static_cast<std::size_t>(w));
      for (int r = 0; r < count; ++r) edgeSpan(y + r, orient[r], line[r], 1, 6);
      const unsigned char* mid = I[y];
      if (pair) {
        for (int x = 7; x <= innerEnd;) {
          const unsigned char code = orient[0][x];
          const int o = codeOf[code];
          const int run = LeadingRun(orient[0] + x, code);
          if (run <= 4) {
            SmoothFourTwice(mid + x, w, rows[o], lanes[o], line[0] + x, line[1] + x);
          } else {
            SmoothEight(mid + x, rows[o], lanes[o], line[0] + x);
            SmoothEight(mid + w + x, rows[o], lanes[o], line[1] + x);
          }
          x += run;
        }
      } else {
        for (int x = 7; x <= innerEnd;) {
          const unsigned char code = orient[0][x];
          const int o = codeOf[code];
          SmoothEight(mid + x, rows[o], lanes[o], line[0] + x);
          x += LeadingRun(orient[0] + x, code);
        }
      }
      for (int r = 0; r < count; ++r) {
        edgeSpan(y + r, orient[r], line[r], innerEnd + 1, w - 4);
        std::memcpy(S[y + r] + 1, line[r] + 1, static_cast<std::size_t>(w - 4));
      }
      y += count;
    }
  } else {
    for (int y = 1; y <= h - 3; ++y)
      for (int x = 1; x <= w - 4; ++x) S[y][x] = clipped(y, x, codeOf[O[y][x]]);
  }
  m_toolkit.CopyImage(S, I);
  return 0;
}

int CNidFtrExtract::mergeImage(GreyImage D, GreyImage S) {
  const int h = m_height, w = m_width;
  for (int y = 0; y < h; ++y) {
    if (y == 0 || y == h - 1) {
      std::memcpy(D[y], S[y], static_cast<std::size_t>(w));
      continue;
    }
    const unsigned char* up = S[y - 1];
    const unsigned char* mid = S[y];
    const unsigned char* down = S[y + 1];
    unsigned char* out = D[y];
    out[0] = mid[0];
    out[w - 1] = mid[w - 1];
    int x = 1;
#if QOR_USE_SSE2
    // Eight pixels at a time; the sum is at most 8 x 255, exact in 16-bit lanes.
    const __m128i zero = _mm_setzero_si128();
    auto load = [&](const unsigned char* q) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
    };
    for (; x + 8 <= w - 1; x += 8) {
      const __m128i sum =
          _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(load(up + x), load(down + x)), _mm_slli_epi16(load(mid + x), 2)),
                        _mm_add_epi16(load(mid + x - 1), load(mid + x + 1)));
      const __m128i v = _mm_srli_epi16(sum, 3);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
    }
#endif
    for (; x < w - 1; ++x)
      out[x] = static_cast<unsigned char>((up[x] + down[x] + 4 * mid[x] + mid[x - 1] + mid[x + 1]) / 8);
  }
  return 0;
}

}  // namespace ridIZA
