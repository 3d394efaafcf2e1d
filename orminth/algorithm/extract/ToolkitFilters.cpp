#include "orminth/algorithm/extract/ToolkitFilters.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/extract/ToolkitRegions.h"
#include "orminth/support/CLogicError.h"

namespace imgStd {
namespace {

void CheckArgs(const ImageToolkit& tk, const void* a, const void* b, int radius) {
  if (a == nullptr || b == nullptr || radius < 0 || radius > tk.MaxRadius()) RaiseLogicError(err::kToolkit);
}

std::vector<std::int32_t> MakeColumnArray(const ImageToolkit& tk) {
  if (tk.Cols() <= 0) throw std::out_of_range("Array range error");
  return std::vector<std::int32_t>(static_cast<std::size_t>(tk.Cols()), 0);
}

// The running window over the region: column sums slide down the rows, a row sum slides along
// each row. `finish(y, x, sum, count)` writes one output pixel. When `excluded` is 0..255, source
// pixels of that value add neither to the sum nor to the count.
template <bool kMasked, class Src, class Finish>
void RunWindow(const ImageToolkit& tk, Src* const* src, int radius, int excluded, Finish finish) {
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  std::vector<std::int32_t> colSum = MakeColumnArray(tk);
  std::vector<std::int32_t> colCount = MakeColumnArray(tk);
  auto addRow = [&](int row, int sign) {
    const Src* line = src[row];
    if constexpr (kMasked) {
      for (int x = x0; x < x1; ++x) {
        const std::int32_t v = static_cast<std::int32_t>(line[x]);
        if (v == excluded) continue;
        colSum[x] += sign * v;
        colCount[x] += sign;
      }
    } else {
      for (int x = x0; x < x1; ++x) {
        colSum[x] += sign * static_cast<std::int32_t>(line[x]);
        colCount[x] += sign;
      }
    }
  };

  for (int row = y0; row < std::min(y1, y0 + radius); ++row) addRow(row, +1);
  for (int y = y0; y < y1; ++y) {
    if (y + radius < y1) addRow(y + radius, +1);
    if (y - radius - 1 >= y0) addRow(y - radius - 1, -1);
    std::int32_t sum = 0, count = 0;
    for (int x = x0; x < std::min(x1, x0 + radius); ++x) {
      sum += colSum[x];
      count += colCount[x];
    }
    // The column entering at x + radius exists below `enterEnd`, the one leaving at
    // x - radius - 1 from `leaveStart` on: three runs without per-pixel tests.
    auto slide = [&]<bool kEnter, bool kLeave>(int from, int to) {
      for (int x = from; x < to; ++x) {
        if constexpr (kEnter) {
          sum += colSum[x + radius];
          count += colCount[x + radius];
        }
        if constexpr (kLeave) {
          sum -= colSum[x - radius - 1];
          count -= colCount[x - radius - 1];
        }
        finish(y, x, sum, count);
      }
    };
    const int enterEnd = std::clamp(x1 - radius, x0, x1);
    const int leaveStart = std::clamp(x0 + radius + 1, x0, x1);
    const int first = std::min(enterEnd, leaveStart), second = std::max(enterEnd, leaveStart);
    slide.template operator()<true, false>(x0, first);
    if (enterEnd < leaveStart)
      slide.template operator()<false, false>(first, second);
    else
      slide.template operator()<true, true>(first, second);
    slide.template operator()<false, true>(second, x1);
  }
}

#if QOR_USE_SSE2
// Inclusive prefix sums of four 32-bit lanes, continuing from `carry` (the last sum so far in
// every lane); returns the sums and leaves their last one in every lane of `carry`.
inline __m128i PrefixSum4(__m128i v, __m128i& carry) {
  v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
  v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
  v = _mm_add_epi32(v, carry);
  carry = _mm_shuffle_epi32(v, 0xFF);
  return v;
}

// The box mean in three vector passes per row: the 16-bit column sums slide down one row, their
// prefix sums along the row give every window sum as one difference, and the division by the
// window count is done in single precision. Below 2^24 / 2^17 the float quotient truncates to the
// integer one: a remainder leaves n / d at least 1 / d > 2^-17 below the next integer, more than
// half the float spacing there (values stay below 256). Radius 127 keeps a column sum below
// 2^16 (255 x 255), a sum below 2^24 and a count below 2^16.
constexpr int kFastMeanMaxRadius = 127;

// The column sums of columns t..t+7 with the entering row added and the leaving one taken away.
template <bool kAdd, bool kSub>
inline __m128i SlidEight(const std::uint16_t* colSum, const unsigned char* add, const unsigned char* sub, int t) {
  const __m128i zero = _mm_setzero_si128();
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colSum + t));
  if constexpr (kAdd)
    c = _mm_add_epi16(c, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(add + t)), zero));
  if constexpr (kSub)
    c = _mm_sub_epi16(c, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sub + t)), zero));
  return c;
}

template <bool kAdd, bool kSub>
void SlideColumns(std::uint16_t* colSum, const unsigned char* add, const unsigned char* sub, int n, int& t) {
  for (; t + 8 <= n; t += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(colSum + t), SlidEight<kAdd, kSub>(colSum, add, sub, t));
}

// Radius 1..7: a window sum stays below 2^16 (225 x 255), so the row pass runs in 16-bit lanes
// too. The column sums carry 8 zero columns on each side, so a window that leaves the region
// simply adds zeros: radius 1..3 add their 2r + 1 columns directly, larger radii slide the sum
// along the row as a prefix sum of the entering minus the leaving column.
constexpr int kSmallMeanMaxRadius = 7;

// Truncating division by a window count d of at most 255 x 255 for sums n <= 255 d as
// (n x factor) >> (16 + shift) with factor = ceil(2^(16 + shift) / d) below 2^16: with
// e = factor x d - 2^(16 + shift), the quotient is exact while n e < 2^(16 + shift).
struct WholeWindowDivisor {
  __m128i factor = _mm_setzero_si128();
  __m128i shift = _mm_setzero_si128();
  bool valid = false;
  explicit WholeWindowDivisor(int d) {
    for (int s = 15; s >= 0 && !valid; --s) {
      const std::uint64_t power = std::uint64_t{1} << (16 + s);
      const std::uint64_t m = (power + static_cast<std::uint64_t>(d) - 1) / static_cast<std::uint64_t>(d);
      if (m >= 65536) continue;
      const std::uint64_t e = m * static_cast<std::uint64_t>(d) - power;
      if (255 * static_cast<std::uint64_t>(d) * e >= power) break;
      factor = _mm_set1_epi16(static_cast<short>(m));
      shift = _mm_cvtsi32_si128(s);
      valid = true;
    }
  }
};

// Sums of 2r + 1 neighbouring 16-bit column sums for the eight columns from i: added directly for
// a fixed radius, else as a running prefix, where carry holds the sum left of column i.
template <int kRadius>
inline __m128i WindowSums16(const std::uint16_t* c, int i, int r, __m128i& carry) {
  auto at = [c](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k)); };
  if constexpr (kRadius > 0) {
    (void)r;
    (void)carry;
    __m128i w = at(i - kRadius);
    for (int k = 1 - kRadius; k <= kRadius; ++k) w = _mm_add_epi16(w, at(i + k));
    return w;
  } else {
    __m128i w = _mm_sub_epi16(at(i + r), at(i - r - 1));
    w = _mm_add_epi16(w, _mm_slli_si128(w, 2));
    w = _mm_add_epi16(w, _mm_slli_si128(w, 4));
    w = _mm_add_epi16(w, _mm_slli_si128(w, 8));
    w = _mm_add_epi16(w, carry);
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(w, 0xFF), 0xFF);
    return w;
  }
}

template <int kRadius>  // 0: any radius up to kSmallMeanMaxRadius, by sliding
void BoxMeanSmallSse2(const ImageToolkit& tk, unsigned char* const* src, unsigned char* const* dst, int r) {
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  if (tk.Cols() <= 0) throw std::out_of_range("Array range error");
  const int n = x1 - x0;
  const int padded = (n + 15) / 16 * 16;
  // colSum: 8 + padded + 16 (16-bit), colCount: padded (float), out: 16 bytes.
  std::vector<std::uint32_t> buffer(static_cast<std::size_t>((padded + 24) / 2 + padded + 4));
  std::uint16_t* const colSum = reinterpret_cast<std::uint16_t*>(buffer.data()) + 8;
  float* const colCount = reinterpret_cast<float*>(buffer.data() + (padded + 24) / 2);
  unsigned char* const out = reinterpret_cast<unsigned char*>(colCount + padded);
  for (int i = 0; i < padded; ++i)
    colCount[i] = static_cast<float>(i < n ? std::min(n - 1, i + r) - std::max(0, i - r) + 1 : 1);
  for (int row = y0; row < std::min(y1, y0 + r); ++row) {
    int t = 0;
    SlideColumns<true, false>(colSum, src[row] + x0, nullptr, n, t);
    for (; t < n; ++t) colSum[t] = static_cast<std::uint16_t>(colSum[t] + src[row][x0 + t]);
  }
  const WholeWindowDivisor wholeWindow((2 * r + 1) * (2 * r + 1));
  const __m128i zero = _mm_setzero_si128();
  for (int y = y0; y < y1; ++y) {
    const unsigned char* add = y + r < y1 ? src[y + r] + x0 : nullptr;
    const unsigned char* sub = y - r - 1 >= y0 ? src[y - r - 1] + x0 : nullptr;
    int t = 0;
    if (add != nullptr && sub != nullptr)
      SlideColumns<true, true>(colSum, add, sub, n, t);
    else if (add != nullptr)
      SlideColumns<true, false>(colSum, add, sub, n, t);
    else if (sub != nullptr)
      SlideColumns<false, true>(colSum, add, sub, n, t);
    for (; t < n; ++t) {
      int c = colSum[t];
      if (add != nullptr) c += add[t];
      if (sub != nullptr) c -= sub[t];
      colSum[t] = static_cast<std::uint16_t>(c);
    }
    const int rowCount = std::min(y1 - 1, y + r) - std::max(y0, y - r) + 1;
    const __m128 rows = _mm_set1_ps(static_cast<float>(rowCount));
    const bool fullRow = wholeWindow.valid && rowCount == 2 * r + 1;
    std::uint16_t start = 0;  // the window sum left of column 0
    for (int k = 0; k < r; ++k) start = static_cast<std::uint16_t>(start + colSum[k]);
    __m128i carry = _mm_set1_epi16(static_cast<short>(start));
    auto windows = [&](int i) { return WindowSums16<kRadius>(colSum, i, r, carry); };
    auto quotient = [&](__m128i w, int i) {
      const __m128 count = _mm_mul_ps(_mm_loadu_ps(colCount + i), rows);
      return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(w), count));
    };
    unsigned char* const line = dst[y] + x0;
    for (int i = 0; i < padded; i += 16) {
      const __m128i w0 = windows(i), w1 = windows(i + 8);
      if (fullRow && i >= r && i + 16 <= n - r) {  // whole windows: one multiplication
        const __m128i q0 = _mm_srl_epi16(_mm_mulhi_epu16(w0, wholeWindow.factor), wholeWindow.shift);
        const __m128i q1 = _mm_srl_epi16(_mm_mulhi_epu16(w1, wholeWindow.factor), wholeWindow.shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i), _mm_packus_epi16(q0, q1));
        continue;
      }
      const __m128i lo =
          _mm_packs_epi32(quotient(_mm_unpacklo_epi16(w0, zero), i), quotient(_mm_unpackhi_epi16(w0, zero), i + 4));
      const __m128i hi = _mm_packs_epi32(quotient(_mm_unpacklo_epi16(w1, zero), i + 8),
                                         quotient(_mm_unpackhi_epi16(w1, zero), i + 12));
      const __m128i bytes = _mm_packus_epi16(lo, hi);
      if (i + 16 <= n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i), bytes);
      } else {  // the last, partial block
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        std::memcpy(line + i, out, static_cast<std::size_t>(n - i));
      }
    }
  }
}

// The masked mean for radius 1..7 in 16-bit lanes: column sums of the kept values and of their
// count slide down the rows, their window sums along the row as in BoxMeanSmallSse2, and the
// rounded quotient (sum + count / 2) / count in single precision (exact as there).
template <int kRadius>  // 0: any radius up to kSmallMeanMaxRadius, by sliding
void MaskedMeanSmallSse2(const ImageToolkit& tk, unsigned char* const* guide, unsigned char* const* src, int excluded,
                         int skip, unsigned char* const* dst, int r) {
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  if (tk.Cols() <= 0) throw std::out_of_range("Array range error");
  const int n = x1 - x0;
  const int padded = (n + 15) / 16 * 16;
  const int stride = padded + 24;  // 8 zero columns on the left, 16 on the right
  std::vector<std::uint16_t> buffer(static_cast<std::size_t>(2 * stride + 16));
  std::uint16_t* const colSum = buffer.data() + 8;
  std::uint16_t* const colCount = colSum + stride;
  unsigned char* const out = reinterpret_cast<unsigned char*>(colCount + stride - 8);
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i drop = _mm_set1_epi8(static_cast<char>(excluded));
  // Adds (sign 1) or removes (-1) one source row.
  auto slide = [&](const unsigned char* line, int sign) {
    int t = 0;
    for (; t + 8 <= n; t += 8) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + t));
      const __m128i keep = _mm_unpacklo_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, drop), _mm_set1_epi8(-1)), zero);
      const __m128i value = _mm_and_si128(_mm_unpacklo_epi8(v, zero), keep);
      const __m128i counted = _mm_and_si128(keep, one);
      __m128i* sumAt = reinterpret_cast<__m128i*>(colSum + t);
      __m128i* countAt = reinterpret_cast<__m128i*>(colCount + t);
      if (sign > 0) {
        _mm_storeu_si128(sumAt, _mm_add_epi16(_mm_loadu_si128(sumAt), value));
        _mm_storeu_si128(countAt, _mm_add_epi16(_mm_loadu_si128(countAt), counted));
      } else {
        _mm_storeu_si128(sumAt, _mm_sub_epi16(_mm_loadu_si128(sumAt), value));
        _mm_storeu_si128(countAt, _mm_sub_epi16(_mm_loadu_si128(countAt), counted));
      }
    }
    for (; t < n; ++t) {
      if (line[t] == excluded) continue;
      colSum[t] = static_cast<std::uint16_t>(colSum[t] + sign * line[t]);
      colCount[t] = static_cast<std::uint16_t>(colCount[t] + sign);
    }
  };
  for (int row = y0; row < std::min(y1, y0 + r); ++row) slide(src[row] + x0, +1);
  for (int y = y0; y < y1; ++y) {
    if (y + r < y1) slide(src[y + r] + x0, +1);
    if (y - r - 1 >= y0) slide(src[y - r - 1] + x0, -1);
    std::uint16_t startSum = 0, startCount = 0;  // the windows left of column 0
    for (int k = 0; k < r; ++k) {
      startSum = static_cast<std::uint16_t>(startSum + colSum[k]);
      startCount = static_cast<std::uint16_t>(startCount + colCount[k]);
    }
    __m128i carrySum = _mm_set1_epi16(static_cast<short>(startSum));
    __m128i carryCount = _mm_set1_epi16(static_cast<short>(startCount));
    auto windows = [&](const std::uint16_t* c, int i, __m128i& carry) { return WindowSums16<kRadius>(c, i, r, carry); };
    // (sum + count / 2) / count, 0 for a count of 0 (its sum is 0 too).
    auto rounded = [&](__m128i sum, __m128i count) {
      const __m128i num = _mm_add_epi16(sum, _mm_srli_epi16(count, 1));
      const __m128i den = _mm_max_epi16(count, one);
      auto half = [](__m128i a, __m128i b) {
        return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(a), _mm_cvtepi32_ps(b)));
      };
      return _mm_packs_epi32(half(_mm_unpacklo_epi16(num, zero), _mm_unpacklo_epi16(den, zero)),
                             half(_mm_unpackhi_epi16(num, zero), _mm_unpackhi_epi16(den, zero)));
    };
    const unsigned char* const guideLine = guide[y] + x0;
    unsigned char* const line = dst[y] + x0;
    const bool skipAny = skip >= 0 && skip <= 255;
    const __m128i skipped = _mm_set1_epi8(static_cast<char>(skip));
    for (int i = 0; i < padded; i += 16) {
      const __m128i s0 = windows(colSum, i, carrySum), c0 = windows(colCount, i, carryCount);
      const __m128i s1 = windows(colSum, i + 8, carrySum), c1 = windows(colCount, i + 8, carryCount);
      __m128i bytes = _mm_packus_epi16(rounded(s0, c0), rounded(s1, c1));
      if (i + 16 <= n) {
        __m128i* at = reinterpret_cast<__m128i*>(line + i);
        if (skipAny) {
          const __m128i keepOld =
              _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(guideLine + i)), skipped);
          bytes = _mm_or_si128(_mm_and_si128(keepOld, _mm_loadu_si128(at)), _mm_andnot_si128(keepOld, bytes));
        }
        _mm_storeu_si128(at, bytes);
      } else {  // the last, partial block
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        for (int x = i; x < n; ++x)
          if (guideLine[x] != skip) line[x] = out[x - i];
      }
    }
  }
}

// One row step of BoxMeanSse2 for columns t, t + 8, ...: the column sums take the entering row
// and lose the leaving one, and their prefix sums along the row go to `sums`.
template <bool kAdd, bool kSub>
void SlideAndSum(std::uint16_t* colSum, const unsigned char* add, const unsigned char* sub, std::int32_t* sums, int n,
                 __m128i& carry, int& t) {
  const __m128i zero = _mm_setzero_si128();
  for (; t + 8 <= n; t += 8) {
    const __m128i c = SlidEight<kAdd, kSub>(colSum, add, sub, t);
    if constexpr (kAdd || kSub) _mm_storeu_si128(reinterpret_cast<__m128i*>(colSum + t), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + t), PrefixSum4(_mm_unpacklo_epi16(c, zero), carry));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + t + 4), PrefixSum4(_mm_unpackhi_epi16(c, zero), carry));
  }
}

void BoxMeanSse2(const ImageToolkit& tk, unsigned char* const* src, unsigned char* const* dst, int r) {
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  if (tk.Cols() <= 0) throw std::out_of_range("Array range error");
  const int n = x1 - x0;
  const int blocks = (n + 15) / 16;  // outputs are written 16 at a time into `out`
  const int padded = blocks * 16;
  // colSum: n + 8 (16-bit), prefix: padded + 2r + 1 + 8 (32-bit), colCount: padded (float),
  // out: 16 bytes.
  std::vector<std::uint32_t> buffer(static_cast<std::size_t>((n + 9) / 2 + (padded + 2 * r + 9) + padded + 4));
  std::uint16_t* colSum = reinterpret_cast<std::uint16_t*>(buffer.data());
  std::int32_t* prefix = reinterpret_cast<std::int32_t*>(buffer.data() + (n + 9) / 2);
  float* colCount = reinterpret_cast<float*>(prefix + padded + 2 * r + 9);
  unsigned char* out = reinterpret_cast<unsigned char*>(colCount + padded);
  for (int i = 0; i < padded; ++i)
    colCount[i] = static_cast<float>(i < n ? std::min(n - 1, i + r) - std::max(0, i - r) + 1 : 1);

  // prefix[u] = sum of colSum[0 .. u - r - 1] clipped to 0 .. n - 1, so the window of column i
  // is prefix[i + 2r + 1] - prefix[i]. The first r + 1 entries stay 0.
  std::int32_t* const sums = prefix + r + 1;
  for (int row = y0; row < std::min(y1, y0 + r); ++row) {
    int t = 0;
    SlideColumns<true, false>(colSum, src[row] + x0, nullptr, n, t);
    for (; t < n; ++t) colSum[t] = static_cast<std::uint16_t>(colSum[t] + src[row][x0 + t]);
  }
  const __m128i zero = _mm_setzero_si128();
  for (int y = y0; y < y1; ++y) {
    const unsigned char* add = y + r < y1 ? src[y + r] + x0 : nullptr;
    const unsigned char* sub = y - r - 1 >= y0 ? src[y - r - 1] + x0 : nullptr;
    int t = 0;
    __m128i carry = zero;
    if (add != nullptr && sub != nullptr)
      SlideAndSum<true, true>(colSum, add, sub, sums, n, carry, t);
    else if (add != nullptr)
      SlideAndSum<true, false>(colSum, add, sub, sums, n, carry, t);
    else if (sub != nullptr)
      SlideAndSum<false, true>(colSum, add, sub, sums, n, carry, t);
    else
      SlideAndSum<false, false>(colSum, add, sub, sums, n, carry, t);
    std::int32_t running = _mm_cvtsi128_si32(carry);
    for (; t < n; ++t) {
      int c = colSum[t];
      if (add != nullptr) c += add[t];
      if (sub != nullptr) c -= sub[t];
      colSum[t] = static_cast<std::uint16_t>(c);
      sums[t] = running += colSum[t];
    }
    // The clipped windows on the right see the whole row's sum.
    const __m128i whole = _mm_set1_epi32(running);
    for (int u = n; u < padded + r; u += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + u), whole);

    const int rowCount = std::min(y1 - 1, y + r) - std::max(y0, y - r) + 1;
    const __m128 rows = _mm_set1_ps(static_cast<float>(rowCount));
    auto quotient = [&](int i) {
      const __m128i s = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i + 2 * r + 1)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i)));
      const __m128 count = _mm_mul_ps(_mm_loadu_ps(colCount + i), rows);
      return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(s), count));
    };
    unsigned char* const line = dst[y] + x0;
    for (int i = 0; i < padded; i += 16) {
      const __m128i lo = _mm_packs_epi32(quotient(i), quotient(i + 4));
      const __m128i hi = _mm_packs_epi32(quotient(i + 8), quotient(i + 12));
      const __m128i bytes = _mm_packus_epi16(lo, hi);
      if (i + 16 <= n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i), bytes);
      } else {  // the last, partial block
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        std::memcpy(line + i, out, static_cast<std::size_t>(n - i));
      }
    }
  }
}
#endif

}  // namespace

int BoxFilter(const ImageToolkit& tk, unsigned char* const* src, unsigned char* const* dst, int radius) {
  if (radius == 0) {
    tk.CopyImage(src, dst);
    return 0;
  }
  CheckArgs(tk, src, dst, radius);
#if QOR_USE_SSE2
  if (radius <= kFastMeanMaxRadius) {
    switch (radius) {
      case 1: BoxMeanSmallSse2<1>(tk, src, dst, radius); break;
      case 2: BoxMeanSmallSse2<2>(tk, src, dst, radius); break;
      case 3: BoxMeanSmallSse2<3>(tk, src, dst, radius); break;
      default:
        if (radius <= kSmallMeanMaxRadius)
          BoxMeanSmallSse2<0>(tk, src, dst, radius);
        else
          BoxMeanSse2(tk, src, dst, radius);
    }
    return 0;
  }
#endif
  // Truncating division by the window count as a multiplication: with m = ceil(2^40 / count)
  // the quotient is exact for every sum below 2^24 (255 x 65,025 at most) and count below 2^16.
  std::int32_t lastCount = -1;
  std::uint64_t factor = 0;
  RunWindow<false>(tk, src, radius, -1, [&](int y, int x, std::int32_t sum, std::int32_t count) {
    if (count <= 0 || count >= 65536) {  // larger windows: plain division
      dst[y][x] = static_cast<unsigned char>(count > 0 ? sum / count : 0);
      return;
    }
    if (count != lastCount) {
      lastCount = count;
      factor = ((std::uint64_t{1} << 40) + static_cast<std::uint64_t>(count) - 1) / static_cast<std::uint64_t>(count);
    }
    dst[y][x] = static_cast<unsigned char>((static_cast<std::uint64_t>(sum) * factor) >> 40);
  });
  return 0;
}

int MaskedBoxFilter(const ImageToolkit& tk, unsigned char* const* guide, unsigned char* const* src, int excluded,
                    int skip, unsigned char* const* dst, int radius) {
  if (guide == nullptr) RaiseLogicError(err::kToolkit);
  if (radius == 0) {
    tk.CopyImage(src, dst);
    return 0;
  }
  CheckArgs(tk, src, dst, radius);
#if QOR_USE_SSE2
  if (radius <= kSmallMeanMaxRadius) {
    const int e = excluded & 0xFF;
    switch (radius) {
      case 1: MaskedMeanSmallSse2<1>(tk, guide, src, e, skip, dst, radius); break;
      case 2: MaskedMeanSmallSse2<2>(tk, guide, src, e, skip, dst, radius); break;
      case 3: MaskedMeanSmallSse2<3>(tk, guide, src, e, skip, dst, radius); break;
      default: MaskedMeanSmallSse2<0>(tk, guide, src, e, skip, dst, radius);
    }
    return 0;
  }
#endif
  RunWindow<true>(tk, src, radius, excluded & 0xFF,
                  [guide, skip, dst](int y, int x, std::int32_t sum, std::int32_t count) {
                    if (guide[y][x] == skip) return;
                    dst[y][x] = static_cast<unsigned char>(count > 0 ? (sum + count / 2) / count : 0);
                  });
  return 0;
}

namespace {
#if QOR_USE_SSE2
// Window sums of an int32 image as in BoxMeanSse2 with 32-bit column sums; the sums wrap
// modulo 2^32 exactly as the running sums do.
void BoxSumIntSse2(const ImageToolkit& tk, const std::int32_t* const* src, std::int32_t* const* dst, int r) {
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  if (tk.Cols() <= 0) throw std::out_of_range("Array range error");
  const int n = x1 - x0;
  // colSum: n + 4, prefix: n + 2r + 1 + 4 with the first r + 1 entries 0.
  std::vector<std::uint32_t> buffer(static_cast<std::size_t>(2 * n + 2 * r + 9));
  std::uint32_t* const colSum = buffer.data();
  std::uint32_t* const prefix = colSum + n + 4;
  std::uint32_t* const sums = prefix + r + 1;
  auto slide = [&](const std::int32_t* add, const std::int32_t* sub) {
    int t = 0;
    for (; t + 4 <= n; t += 4) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colSum + t));
      if (add != nullptr) c = _mm_add_epi32(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + t)));
      if (sub != nullptr) c = _mm_sub_epi32(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + t)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(colSum + t), c);
    }
    for (; t < n; ++t) {
      if (add != nullptr) colSum[t] += static_cast<std::uint32_t>(add[t]);
      if (sub != nullptr) colSum[t] -= static_cast<std::uint32_t>(sub[t]);
    }
  };
  for (int row = y0; row < std::min(y1, y0 + r); ++row) slide(src[row] + x0, nullptr);
  for (int y = y0; y < y1; ++y) {
    const std::int32_t* add = y + r < y1 ? src[y + r] + x0 : nullptr;
    const std::int32_t* sub = y - r - 1 >= y0 ? src[y - r - 1] + x0 : nullptr;
    if (add != nullptr || sub != nullptr) slide(add, sub);
    __m128i carry = _mm_setzero_si128();
    int t = 0;
    for (; t + 4 <= n; t += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + t),
                       PrefixSum4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colSum + t)), carry));
    std::uint32_t running = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carry));
    for (; t < n; ++t) sums[t] = running += colSum[t];
    for (int u = n; u < n + r; ++u) sums[u] = running;
    std::int32_t* const line = dst[y] + x0;
    int i = 0;
    for (; i + 4 <= n; i += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i),
                       _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i + 2 * r + 1)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i))));
    for (; i < n; ++i) line[i] = static_cast<std::int32_t>(prefix[i + 2 * r + 1] - prefix[i]);
  }
}
#endif

template <class Src>
int BoxSumOf(const ImageToolkit& tk, Src* const* src, std::int32_t* const* dst, int radius) {
  CheckArgs(tk, src, dst, radius);
  if (radius == 0) {
    for (int y = 0; y < tk.Rows(); ++y)
      for (int x = 0; x < tk.Cols(); ++x) dst[y][x] = static_cast<std::int32_t>(src[y][x]);
    return 0;
  }
  RunWindow<false>(tk, src, radius, -1, [dst](int y, int x, std::int32_t sum, std::int32_t) { dst[y][x] = sum; });
  return 0;
}
}  // namespace

int BoxSum(const ImageToolkit& tk, unsigned char* const* src, std::int32_t* const* dst, int radius) {
  return BoxSumOf(tk, src, dst, radius);
}

int BoxSumInt(const ImageToolkit& tk, std::int32_t* const* src, std::int32_t* const* dst, int radius) {
#if QOR_USE_SSE2
  if (radius > 0) {
    CheckArgs(tk, src, dst, radius);
    BoxSumIntSse2(tk, src, dst, radius);
    return 0;
  }
#endif
  return BoxSumOf(tk, src, dst, radius);
}

int RankContrastFilter(const ImageToolkit& tk, unsigned char* const* src, unsigned char* const* dst,
                       unsigned char* const* mask, int lowFraction, int highFraction, int radius, int divisor,
                       int* range) {
  if (src == nullptr || dst == nullptr || radius < 0 || divisor <= 0) RaiseLogicError(err::kToolkit);
  const int rows = tk.Rows(), cols = tk.Cols();
  for (int y = 0; y < rows; ++y) std::memset(dst[y], 0, static_cast<std::size_t>(cols));
  std::int32_t counts[256] = {};
  if (mask != nullptr)
    MaskedHistogram(tk, src, mask, counts);
  else
    Histogram(tk, src, counts);
  int lo = 0, hi = 0;
  HistogramPercentiles(counts, lowFraction, highFraction, &lo, &hi, 0);
  if (hi == lo) {
    for (int y = 0; y < rows; ++y) std::memset(dst[y], 1, static_cast<std::size_t>(cols));
    RaiseLogicError(err::kToolkit);
  }
  if (lo > 160) lo = lo / 2 + 80;
  if (hi < 128) hi = 128;
  if (range != nullptr) *range = hi - lo;
  const int step = std::clamp((hi - lo) / divisor, 1, 12);
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  const int side = 2 * radius + 1, rank = side;
  // Window origin: centred, shifted inside the region at its edges.
  auto origin = [&](int c, int lowBound, int highBound) {
    return std::max(lowBound, std::min(c - radius, highBound - side));
  };
  for (int y = y0; y < y1; ++y) {
    const int wy0 = origin(y, y0, y1), wy1 = std::min(wy0 + side, y1);
    std::int32_t hist[256] = {};
    int wx0 = -1, wx1 = -1;
    for (int x = x0; x < x1; ++x) {
      const int nx0 = origin(x, x0, x1), nx1 = std::min(nx0 + side, x1);
      if (wx0 < 0) {
        for (int yy = wy0; yy < wy1; ++yy)
          for (int xx = nx0; xx < nx1; ++xx) ++hist[src[yy][xx]];
      } else {
        for (int xx = wx0; xx < nx0; ++xx)
          for (int yy = wy0; yy < wy1; ++yy) --hist[src[yy][xx]];
        for (int xx = wx1; xx < nx1; ++xx)
          for (int yy = wy0; yy < wy1; ++yy) ++hist[src[yy][xx]];
      }
      wx0 = nx0;
      wx1 = nx1;
      int lv = 0, hv = 255, sum = 0;
      for (int v = 0; v < 256; ++v)
        if ((sum += hist[v]) >= rank) {
          lv = v;
          break;
        }
      sum = 0;
      for (int v = 255; v >= 0; --v)
        if ((sum += hist[v]) >= rank) {
          hv = v;
          break;
        }
      const int d = hv - lv, v = src[y][x];
      const bool flat = d <= step || (d <= 2 * step && v > hi) || (d <= 3 * step && v > hv);
      dst[y][x] = flat ? 0 : 255;
    }
  }
  return 0;
}

}  // namespace imgStd
