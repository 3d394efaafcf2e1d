// The local ridge period per small-map cell, its gap filling and smoothing, and the full-size
// width map.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "orminth/algorithm/extract/ToolkitFilters.h"

namespace ridIZA {

namespace {

constexpr int kProfileHalf = 12;

// Step length x 128 of the profile step whose larger component is 1, per orientation code.
int StepLength(int o) {
  static constexpr int kL[31] = {128, 128, 128, 128, 128, 130, 130, 130, 132, 132, 132, 135, 135, 135, 139, 139,
                                 139, 143, 143, 148, 148, 148, 154, 154, 160, 160, 167, 167, 174, 174, 181};
  if (o > 60) o -= 60;
  if (o > 30) o = 60 - o;
  return kL[o];
}

struct ProfileOffsets {
  int dr[kProfileHalf + 1];
  int dc[kProfileHalf + 1];
};

// Sample k across the ridge lies at (round(k py / m), round(k px / m)) from the centre, with
// (px, py) = (sin t, -cos t), m the larger of |px|, |py|; halves round upward.
std::array<ProfileOffsets, 120> BuildOffsets() {
  std::array<ProfileOffsets, 120> t{};
  for (int o = 0; o < 120; ++o) {
    const double a = o * 1.5 * 3.14159265358979323846 / 180.0;
    double px = std::sin(a), py = -std::cos(a);
    // Exact at the axes and the diagonals, where the ratio of the components is 0 or 1.
    if (std::fabs(px) < 1e-12) px = 0.0;
    if (std::fabs(py) < 1e-12) py = 0.0;
    if (std::fabs(std::fabs(px) - std::fabs(py)) < 1e-12) py = py < 0 ? -std::fabs(px) : std::fabs(px);
    const double m = std::max(std::fabs(px), std::fabs(py));
    for (int k = 0; k <= kProfileHalf; ++k) {
      t[o].dr[k] = static_cast<int>(std::floor(k * py / m + 0.5));
      t[o].dc[k] = static_cast<int>(std::floor(k * px / m + 0.5));
    }
  }
  return t;
}

const std::array<ProfileOffsets, 120>& Offsets() {
  static const std::array<ProfileOffsets, 120> table = BuildOffsets();
  return table;
}

// The offsets grow with k, so the two end samples bound the profile.
bool ProfileInside(const ProfileOffsets& off, int height, int width, int cy, int cx) {
  for (int s : {-1, 1}) {
    const int y = cy + s * off.dr[kProfileHalf], x = cx + s * off.dc[kProfileHalf];
    if (y < 0 || y >= height || x < 0 || x >= width) return false;
  }
  return true;
}

#if QOR_USE_SSE2
// Bit n of `neg` / `pos`: lane n % 8 of d[n / 8] (n = 0..20) is negative / positive.
inline void SignBits(const __m128i d[3], std::uint32_t& neg, std::uint32_t& pos) {
  const __m128i zero = _mm_setzero_si128();
  auto bits = [&](__m128i x, __m128i y, __m128i z) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(x, y))) |
           static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(z, zero))) << 16;
  };
  neg = bits(_mm_cmplt_epi16(d[0], zero), _mm_cmplt_epi16(d[1], zero), _mm_cmplt_epi16(d[2], zero)) & 0x1FFFFF;
  pos = bits(_mm_cmpgt_epi16(d[0], zero), _mm_cmpgt_epi16(d[1], zero), _mm_cmpgt_epi16(d[2], zero)) & 0x1FFFFF;
}
#endif

// Bit n of `neg` / `pos` tells whether d[n] = 5 (p[n + 3] - p[n + 1]) + 3 (p[n + 4] - p[n]) of
// the 25 samples p[0..24] (n = 0..20; p[25..31] are read, not used) is negative / positive.
inline void DerivativeSigns(const std::int16_t* p, std::uint32_t& neg, std::uint32_t& pos) {
#if QOR_USE_SSE2
  const __m128i five = _mm_set1_epi16(5), three = _mm_set1_epi16(3);
  __m128i d[3];
  for (int v = 0; v < 3; ++v) {
    auto at = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * v + i)); };
    d[v] = _mm_add_epi16(_mm_mullo_epi16(five, _mm_sub_epi16(at(3), at(1))),
                         _mm_mullo_epi16(three, _mm_sub_epi16(at(4), at(0))));
  }
  SignBits(d, neg, pos);
#else
  neg = pos = 0;
  for (int n = 0; n <= 20; ++n) {
    const int d = 5 * (p[n + 3] - p[n + 1]) + 3 * (p[n + 4] - p[n]);
    neg |= std::uint32_t{d < 0} << n;
    pos |= std::uint32_t{d > 0} << n;
  }
#endif
}

// Set bits of x, without a library call (the baseline x86 targets have no popcnt).
inline int BitCount(std::uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return static_cast<int>((x * 0x01010101u) >> 24);
}

// Raw width value of a profile from the signs of its derivative; `step` is StepLength of its
// orientation.
inline int WidthFromSigns(std::uint32_t neg, std::uint32_t pos, int step) {
  const std::uint32_t zeroes = ~(neg | pos) & 0x1FFFFF;
  // A turning point at n: d[n] of one sign, then the other sign at n + 1, or 0 at n + 1 and the
  // other sign at n + 2; n = 0..18.
  const std::uint32_t negCase = neg & ((pos >> 1) | ((zeroes >> 1) & (pos >> 2))) & 0x7FFFF;
  const std::uint32_t posCase = pos & ((neg >> 1) | ((zeroes >> 1) & (neg >> 2))) & 0x7FFFF;
  const std::uint32_t any = negCase | posCase;
  if (any == 0) return 0;
  // The events alternate: after a negative case only a positive one counts, and so on. So the
  // events are the first case of each run of one kind: the lowest case, and every case whose
  // next lower case is of the other kind. Adding (other << 1) to the gaps between cases carries
  // a bit from just above each case of the other kind up to the next case.
  const std::uint32_t gaps = ~any;
  const std::uint32_t events =
      (negCase & ((posCase << 1) + gaps)) | (posCase & ((negCase << 1) + gaps)) | (any & (0u - any));
  int e = BitCount(events);
  const int first = __builtin_ctz(any);
  int last = 31 - __builtin_clz(events);
  const int s = (posCase >> (31 - __builtin_clz(any))) & 1 ? 1 : -1;  // kind of the last case
  const std::uint32_t bit19 = 1u << 19, bit20 = 1u << 20;
  if (s == 1 ? (neg & bit19) && (pos & bit20) : (pos & bit19) && (neg & bit20)) {
    ++e;
    last = 19;
  }
  if (e < 3) return 0;
  const int period = ((e - 1) * 64 + 2 * step * (last - first)) / ((e - 1) * 128);
  return std::clamp(period, 4, 12) - 3;
}

// min(2, (8g + n) / (2n)), 0 when n = 0. For counts of a real window (n > 0) without dividing:
// the quotient reaches 1 when 8g >= n and 2 when 8g >= 3n.
inline int WindowModeShift(int n, int g) {  // 0 <= g <= n <= 2^24
  if (n == 0) return 0;
  return 8 * g >= 3 * n ? 2 : 8 * g >= n ? 1 : 0;
}
inline int ModeShift(int n, int g) {
  if (n >= 0 && n <= (1 << 24) && g <= n) return WindowModeShift(n, g);
  return n == 0 ? 0 : std::min(2, (8 * g + n) / (2 * n));
}

#if QOR_USE_SSE2
// interpolatedMode of the counts of values 1..9 in bytes 1..9 of `counts` (byte 10 is 0).
inline unsigned char ModeOfCounts(__m128i counts) {
  unsigned char s[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), counts);
  const __m128i values = _mm_and_si128(counts, _mm_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0));
  __m128i m = _mm_max_epu8(values, _mm_srli_si128(values, 8));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
  const __m128i top = _mm_set1_epi8(static_cast<char>(_mm_cvtsi128_si32(m) & 0xFF));
  // The largest count; among equal ones the highest value.
  const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(counts, top)) & 0x3FE;
  const int k = 31 - __builtin_clz(static_cast<unsigned>(equal));
  const int a = k > 1 ? s[k - 1] : 0;
  const int b = s[k + 1];
  const int shift = WindowModeShift(a + s[k] + b, std::abs(b - a));
  return static_cast<unsigned char>(b >= a ? 4 * k + shift : 4 * k - shift);
}
#endif

#if QOR_USE_SSE2
// The interpolated modes of smoothWidthMap with one 16-byte histogram per column (bytes 0..9
// count the raw values 0..9) and the window counts as one byte vector.
void SmoothWidthVectors(unsigned char* const* W, unsigned char* const* O, unsigned char* const* Q, int rows, int cols,
                        int r) {
  imgStd::CBlockMemBuff<unsigned char> histPool;
  histPool.Allocate(cols, 16, 1);
  unsigned char** hist = nullptr;
  histPool.Take(hist);
  std::memset(hist[0], 0, static_cast<std::size_t>(cols) * 16);
  auto add = [&](int row, int sign) {
    for (int x = 0; x < cols; ++x) {
      const int v = std::min<int>(W[row][x], 9);
      hist[x][v] = static_cast<unsigned char>(hist[x][v] + sign);
    }
  };
  auto column = [&](int x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(hist[x])); };
  for (int y = 0; y < std::min(r, rows); ++y) add(y, +1);
  for (int y = 0; y < rows; ++y) {
    if (y + r < rows) add(y + r, +1);
    if (y - r - 1 >= 0) add(y - r - 1, -1);
    if (y < r || y > rows - r - 1) continue;
    __m128i counts = _mm_setzero_si128();
    for (int x = 0; x < std::min(2 * r, cols); ++x) counts = _mm_add_epi8(counts, column(x));
    for (int c = r; c <= cols - r - 1; ++c) {
      counts = _mm_add_epi8(counts, column(c + r));
      if (c - r - 1 >= 0) counts = _mm_sub_epi8(counts, column(c - r - 1));
      if (O[y][c] < kBackground) Q[y][c] = ModeOfCounts(counts);
    }
  }
}
#endif

}  // namespace

int CNidFtrExtract::CellRidgeWidth(unsigned char* const* I, int height, int width, int cy, int cx, int o) {
  const ProfileOffsets& off = Offsets()[o % 120];
  if (!ProfileInside(off, height, width, cy, cx)) return 0;
  // Samples 25..31 pad the vector loads below; the lanes they feed are masked off.
  std::int16_t p[32] = {};
  unsigned char* const* const rows = I + cy;
  p[kProfileHalf] = rows[0][cx];
  for (int k = 1; k <= kProfileHalf; ++k) {
    p[kProfileHalf + k] = rows[off.dr[k]][cx + off.dc[k]];
    p[kProfileHalf - k] = rows[-off.dr[k]][cx - off.dc[k]];
  }
  std::uint32_t neg, pos;
  DerivativeSigns(p, neg, pos);
  return WidthFromSigns(neg, pos, StepLength(o % 120));
}

int CNidFtrExtract::ridgeWidthMap(GreyImage I, OrientationImage /*orientation*/, WidthImage U) {
  TakeMap(m_smallWidth);
  std::memset(m_smallWidth[0], 0, kMapRows * kMapCols);
  // Pool images have evenly spaced rows: then sample n of a profile is one load at a fixed offset
  // from the centre pixel, per orientation code (0..127 as the cells hold them).
  // (Addresses compared as integers: the rows may belong to different objects.)
  auto address = [I](int y) { return reinterpret_cast<std::uintptr_t>(I[y]); };
  bool even = m_height >= 2;
  const std::ptrdiff_t stride = even ? static_cast<std::ptrdiff_t>(address(1) - address(0)) : 0;
  even = even && stride > -(1 << 24) && stride < (1 << 24);  // offsets of 12 rows fit an int
  // Unsigned products: y x stride can pass 2^31 on 32-bit targets, where ptrdiff_t is 32 bits.
  for (int y = 2; even && y < m_height; ++y)
    even = address(y) == address(0) + static_cast<std::uintptr_t>(y) * static_cast<std::uintptr_t>(stride);
  int linear[128][2 * kProfileHalf + 1];  // 12.8 KB of stack
  int stepLength[128];
  if (even)
    for (int o = 0; o < 128; ++o) {
      stepLength[o] = StepLength(o % 120);
      const ProfileOffsets& off = Offsets()[o % 120];
      for (int k = 0; k <= kProfileHalf; ++k) {
        linear[o][kProfileHalf + k] = static_cast<int>(off.dr[k] * stride + off.dc[k]);
        linear[o][kProfileHalf - k] = -linear[o][kProfileHalf + k];
      }
    }
  // Profiles reach 12 pixels from the centre: in a large enough image all of them stay inside.
  const bool allInside = 3 * 114 + 2 + kProfileHalf < m_height && 3 * 79 + 2 + kProfileHalf < m_width;
  for (int i = 4; i <= 114; ++i)
    for (int j = 4; j <= 79; ++j) {
      const int v = m_smallOrt[i][j];
      if (v >= kBackground) continue;
      const int cy = 3 * i + 2, cx = 3 * j + 2;
      int width = 0;
      if (!even) {
        width = CellRidgeWidth(I, m_height, m_width, cy, cx, v);
      } else if (allInside || ProfileInside(Offsets()[v % 120], m_height, m_width, cy, cx)) {
        const int* off = linear[v];
        const unsigned char* centre = I[cy] + cx;
        std::uint32_t neg, pos;
#if QOR_USE_SSE2
        std::int16_t p[32];
        [&]<int... n>(std::integer_sequence<int, n...>) {
          for (int b = 0; b < 3; ++b) {
            __m128i x = _mm_setzero_si128();
            ((x = _mm_insert_epi16(x, centre[off[8 * b + n]], n)), ...);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8 * b), x);
          }
        }
        (std::make_integer_sequence<int, 8>{});
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 24), _mm_cvtsi32_si128(centre[off[24]]));
        DerivativeSigns(p, neg, pos);
#else
        std::int16_t p[32] = {};
        for (int n = 0; n <= 2 * kProfileHalf; ++n) p[n] = centre[off[n]];
        DerivativeSigns(p, neg, pos);
#endif
        width = WidthFromSigns(neg, pos, stepLength[v]);
      }
      m_smallWidth[i][j] = static_cast<unsigned char>(width);
    }
  smoothWidthMap(m_smallWidth, m_smallOrt, kMapRows, kMapCols, 3);
  expandSmallMap(m_smallWidth, U, m_height, m_width, 0);
  return 0;
}

int CNidFtrExtract::interpolatedMode(const int s[9], unsigned char* out) {
  int k = 1;
  for (int v = 2; v <= 9; ++v)
    if (s[v - 1] >= s[k - 1]) k = v;
  const int a = k > 1 ? s[k - 2] : 0;
  const int b = k < 9 ? s[k] : 0;
  const int n = a + s[k - 1] + b;
  const int g = std::abs(b - a);
  const int shift = ModeShift(n, g);
  *out = static_cast<unsigned char>(b >= a ? 4 * k + shift : 4 * k - shift);
  return 0;
}

int CNidFtrExtract::smoothWidthMap(unsigned char* const* W, unsigned char* const* O, int rows, int cols, int r) {
  imgStd::CBlockMemBuff<unsigned char> local;
  local.Allocate(rows, cols, 2);
  unsigned char** M = nullptr;
  unsigned char** Q = nullptr;
  local.Take(M);
  local.Take(Q);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      M[y][x] = O[y][x] < kBackground ? 1 : 0;
      Q[y][x] = 0;
    }
#if QOR_USE_SSE2
  // Window counts up to (2r + 1)^2 fit a byte: the histograms as byte vectors.
  if (r >= 0 && r <= 7) {
    SmoothWidthVectors(W, O, Q, rows, cols, r);
  } else
#endif
  {
    // Per column a histogram of the raw values 0..9 of rows y - r .. y + r.
    imgStd::CBlockMemBuff<unsigned char> histPool;
    histPool.Allocate(cols, 10, 1);
    unsigned char** hist = nullptr;
    histPool.Take(hist);
    std::memset(hist[0], 0, static_cast<std::size_t>(cols) * 10);
    auto add = [&](int row, int sign) {
      for (int x = 0; x < cols; ++x) {
        const int v = std::min<int>(W[row][x], 9);
        hist[x][v] = static_cast<unsigned char>(hist[x][v] + sign);
      }
    };
    for (int y = 0; y < std::min(r, rows); ++y) add(y, +1);
    for (int y = 0; y < rows; ++y) {
      if (y + r < rows) add(y + r, +1);
      if (y - r - 1 >= 0) add(y - r - 1, -1);
      if (y < r || y > rows - r - 1) continue;
      // widthModeRow: running sums of the column histograms over columns c - r .. c + r.
      int counts[9] = {};
      for (int x = 0; x < std::min(2 * r, cols); ++x)
        for (int v = 1; v <= 9; ++v) counts[v - 1] += hist[x][v];
      for (int c = r; c <= cols - r - 1; ++c) {
        for (int v = 1; v <= 9; ++v) {
          counts[v - 1] += hist[c + r][v];
          if (c - r - 1 >= 0) counts[v - 1] -= hist[c - r - 1][v];
        }
        if (O[y][c] < kBackground) interpolatedMode(counts, &Q[y][c]);
      }
    }
  }
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) Q[y][x] = static_cast<unsigned char>(Q[y][x] * 4);
  imgStd::ImageToolkit tk;
  tk.Init(rows, cols);
  imgStd::MaskedBoxFilter(tk, M, Q, 0, 0, W, r);
  return 0;
}

}  // namespace ridIZA
