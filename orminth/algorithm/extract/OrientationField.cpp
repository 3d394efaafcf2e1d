// Ridge orientation per 3 x 3 cell from directional grey-level differences, the background marks
// and the raw image quality.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "orminth/algorithm/extract/ToolkitFilters.h"
#include "orminth/support/CLogicError.h"

namespace ridIZA {

namespace {

// Round half away from zero of w x v / 32.
inline int RoundW(int w, int v) {
  const int p = w * v;
  return p >= 0 ? (p + 16) / 32 : (p - 16) / 32;
}

// Six int maps of the small-map size for one call.
struct ResponseMaps {
  imgStd::CBlockMemBuff<int> pool;
  int** m[4] = {nullptr, nullptr, nullptr, nullptr};
  int** energy = nullptr;
  int** work = nullptr;
  ResponseMaps() {
    pool.Allocate(kMapRows, kMapCols, 6);
    for (auto& x : m) pool.Take(x);
    pool.Take(energy);
    pool.Take(work);
  }
  // Replaces each response map (and the energy when asked) by its window sums; the old map
  // becomes the work map.
  void SumWindows(const imgStd::ImageToolkit& tk, int radius, bool withEnergy) {
    for (int*** slot : {&m[0], &m[1], &m[2], &m[3], &energy}) {
      if (slot == &energy && !withEnergy) break;
      imgStd::BoxSumInt(tk, *slot, work, radius);
      std::swap(*slot, work);
    }
  }
};

// e = 0 where 2e < a + b, else 255. In bytes: 2e < a + b exactly when e < ceil((a + b) / 2).
void BinariseByMeans(unsigned char* e, const unsigned char* a, const unsigned char* b, int n) {
  int i = 0;
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    auto at = [i](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
    const __m128i below = _mm_subs_epu8(_mm_avg_epu8(at(a), at(b)), at(e));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e + i), _mm_cmpeq_epi8(below, zero));
  }
#endif
  for (; i < n; ++i) e[i] = (2 * int{e[i]} < int{a[i]} + int{b[i]}) ? 0 : 255;
}

// out = codes with bit 7 of marks added; out may be either input.
void MarkBackground(unsigned char* out, const unsigned char* codes, const unsigned char* marks, int n) {
  int i = 0;
#if QOR_USE_SSE2
  const __m128i bit7 = _mm_set1_epi8(static_cast<char>(kBackground));
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marks + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(c, _mm_and_si128(m, bit7)));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<unsigned char>(codes[i] | (marks[i] & kBackground));
}

// responseOrientation of n cells whose responses stand in four rows, four cells per vector: the
// same 32-bit arithmetic (wrapping alike), the argmax as a chain of compares and selects, the
// table values per lane from k, and the quotient through double precision, which is exact for
// 32-bit operands (a remainder keeps the quotient at least 1 / |A| from an integer, far more than
// half a double step there).
void RowOrientations(const std::int32_t* m0, const std::int32_t* m1, const std::int32_t* m2, const std::int32_t* m3,
                     std::int32_t* codes, int n) {
  int j = 0;
#if QOR_USE_SSE2
  auto load = [&j](const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)); };
  auto select = [](__m128i mask, __m128i a, __m128i b) {  // mask ? a : b
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
  };
  const __m128i zero = _mm_setzero_si128();
  auto neg = [zero](__m128i v) { return _mm_sub_epi32(zero, v); };
  for (; j + 4 <= n; j += 4) {
    const __m128i a0 = load(m0), a1 = load(m1), a2 = load(m2), a3 = load(m3);
    const __m128i s[4] = {_mm_add_epi32(a0, a1), _mm_add_epi32(a1, a2), _mm_add_epi32(a2, a3), _mm_sub_epi32(a3, a0)};
    __m128i best = s[0], k = zero;
    for (int i = 1; i < 8; ++i) {
      const __m128i v = i < 4 ? s[i] : neg(s[i - 4]);
      const __m128i gt = _mm_cmpgt_epi32(v, best);
      best = select(gt, v, best);
      k = select(gt, _mm_set1_epi32(i), k);
    }
    const __m128i low = _mm_and_si128(k, _mm_set1_epi32(3));
    const __m128i high = _mm_cmpgt_epi32(k, _mm_set1_epi32(3));
    const __m128i is[4] = {_mm_cmpeq_epi32(low, zero), _mm_cmpeq_epi32(low, _mm_set1_epi32(1)),
                           _mm_cmpeq_epi32(low, _mm_set1_epi32(2)), _mm_cmpeq_epi32(low, _mm_set1_epi32(3))};
    auto pick = [&](__m128i c0, __m128i c1, __m128i c2, __m128i c3) {
      return _mm_or_si128(_mm_or_si128(_mm_and_si128(is[0], c0), _mm_and_si128(is[1], c1)),
                          _mm_or_si128(_mm_and_si128(is[2], c2), _mm_and_si128(is[3], c3)));
    };
    // With the ring r = m0, m1, m2, m3, -m0, ...: x = r[k + 1] - r[k - 1] and
    // A = r[k] - r[k + 2] + x. Per k & 3 these are sums of two responses; k >= 4 negates both.
    const __m128i sum02 = _mm_add_epi32(a0, a2), sum13 = _mm_add_epi32(a1, a3);
    const __m128i diff02 = _mm_sub_epi32(a0, a2), diff13 = _mm_sub_epi32(a1, a3);
    auto negateHigh = [&high](__m128i v) { return _mm_sub_epi32(_mm_xor_si128(v, high), high); };
    const __m128i x = negateHigh(pick(sum13, neg(diff02), neg(diff13), neg(sum02)));
    const __m128i A = _mm_add_epi32(negateHigh(pick(diff02, diff13, sum02, sum13)), x);
    // x T2[k]: 71 = 64 + 8 - 1 for k & 3 of 0 or 3, else 49 = 64 - 16 + 1.
    const __m128i by71 = _mm_sub_epi32(_mm_add_epi32(_mm_slli_epi32(x, 6), _mm_slli_epi32(x, 3)), x);
    const __m128i by49 = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(x, 6), _mm_slli_epi32(x, 4)), x);
    const __m128i wide = _mm_or_si128(is[0], is[3]);
    const __m128i halfA = _mm_srai_epi32(_mm_sub_epi32(A, _mm_srai_epi32(A, 31)), 1);  // A / 2
    const __m128i num = _mm_add_epi32(select(wide, by71, by49), halfA);
    const __m128i none = _mm_cmpeq_epi32(A, zero);
    const __m128i den = select(none, _mm_set1_epi32(1), A);
    const __m128i qLo = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(num), _mm_cvtepi32_pd(den)));
    const __m128i qHi = _mm_cvttpd_epi32(
        _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(num, 0x0E)), _mm_cvtepi32_pd(_mm_shuffle_epi32(den, 0x0E))));
    const __m128i q = _mm_unpacklo_epi64(qLo, qHi);
    // T3[k] = {0, 71, 120, 169}[k & 3] + 240 [k >= 4]; T1 likewise with {0, 18, 30, 42} and 60.
    const __m128i t3 = _mm_add_epi32(pick(zero, _mm_set1_epi32(71), _mm_set1_epi32(120), _mm_set1_epi32(169)),
                                     _mm_and_si128(high, _mm_set1_epi32(240)));
    const __m128i t1 = _mm_add_epi32(pick(zero, _mm_set1_epi32(18), _mm_set1_epi32(30), _mm_set1_epi32(42)),
                                     _mm_and_si128(high, _mm_set1_epi32(60)));
    const __m128i y = _mm_add_epi32(_mm_add_epi32(q, t3), _mm_set1_epi32(2));
    const __m128i quarter =
        _mm_srai_epi32(_mm_add_epi32(y, _mm_and_si128(_mm_srai_epi32(y, 31), _mm_set1_epi32(3))), 2);
    const __m128i code = select(none, t1, quarter);
    const __m128i inRange =
        _mm_and_si128(_mm_cmpgt_epi32(code, _mm_set1_epi32(-1)), _mm_cmpgt_epi32(_mm_set1_epi32(120), code));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + j), _mm_and_si128(code, inRange));
  }
#endif
#if QOR_USE_SSE2
  // The at most three cells left over (a bound GCC's loop analysis needs on 32-bit targets).
  for (int left = 0; left < 3 && j < n; ++left, ++j)
#else
  for (; j < n; ++j)
#endif
    codes[j] = CNidFtrExtract::responseOrientation(m0[j], m1[j], m2[j], m3[j]);
}

#if QOR_USE_SSE2
// The responses of eight neighbouring cells at once in 16-bit lanes. Every pixel row the cells
// of a map row touch is first split by column phase: rows[row % 5][ph][j] = pixel (row, 3j + ph),
// so the pixel at offset dx of the centres of cells j..j+7 is one load.
constexpr int kFastMaxCols = 120;

struct PhaseRows {
  std::int16_t v[5][3][kFastMaxCols + 16];
};

// Bytes 3j, 3j + 1 and 3j + 2 of 48 bytes into part[0], part[1] and part[2] (j = 0..15): four
// rounds of byte interleaving undo a three-way interleave.
inline void SplitPhases(const unsigned char* p, __m128i part[3]) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  for (int round = 0; round < 4; ++round) {
    const __m128i x = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
    const __m128i y = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
    const __m128i z = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
    a = x, b = y, c = z;
  }
  part[0] = a, part[1] = b, part[2] = c;
}

void CellResponsesSse2(unsigned char* const* img, int imageCols, CNidFtrExtract::IntMap m0, CNidFtrExtract::IntMap m1,
                       CNidFtrExtract::IntMap m2, CNidFtrExtract::IntMap m3, CNidFtrExtract::IntMap energy, int rows,
                       int cols) {
  PhaseRows buf;
  std::memset(&buf, 0, sizeof buf);
  const int phaseLen = cols + 1;  // phases 0 and 1 are also read one cell further right
  int loaded = -1;                // the last pixel row split so far
  std::int32_t tail[5][8];
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < rows; ++i) {
    const int cy = 3 * i + 2;
    for (int row = std::max(loaded + 1, cy - 2); row <= cy + 2; ++row) {
      const unsigned char* line = img[row];
      std::int16_t(*ph)[kFastMaxCols + 16] = buf.v[row % 5];
      int j = 0;
      for (; j + 16 <= phaseLen && 3 * j + 48 <= imageCols; j += 16) {
        __m128i part[3];
        SplitPhases(line + 3 * j, part);
        for (int k = 0; k < 3; ++k) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(ph[k] + j), _mm_unpacklo_epi8(part[k], zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(ph[k] + j + 8), _mm_unpackhi_epi8(part[k], zero));
        }
      }
      for (; j < phaseLen; ++j) {
        ph[0][j] = line[3 * j];
        ph[1][j] = line[3 * j + 1];
        if (j < cols) ph[2][j] = line[3 * j + 2];
      }
      loaded = row;
    }
    for (int j = 0; j < cols; j += 8) {
      auto P = [&](int dy, int dx) {
        const std::int16_t* src = buf.v[(cy + dy) % 5][(dx + 5) % 3] + j + (dx > 0 ? 1 : 0);
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      };
      auto D = [](__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); };
      auto add = [](__m128i first, auto... v) {
        ((first = _mm_add_epi16(first, v)), ...);
        return first;
      };
      auto twice = [](__m128i v) { return _mm_add_epi16(v, v); };
      // R_w(v) = (w v + 16) / 32 rounded half away from zero = (w v + 16 - [w v < 0]) >> 5.
      auto store = [&](CNidFtrExtract::IntMap map, std::int32_t* spare, __m128i v, short w) {
        const __m128i wv = _mm_set1_epi16(w);
        const __m128i lo = _mm_mullo_epi16(v, wv), hi = _mm_mulhi_epi16(v, wv);
        const __m128i bias = _mm_set1_epi32(16);
        auto round = [&](__m128i p) {
          return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(p, bias), _mm_srai_epi32(p, 31)), 5);
        };
        std::int32_t* out = j + 8 <= cols ? map[i] + j : spare;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), round(_mm_unpacklo_epi16(lo, hi)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), round(_mm_unpackhi_epi16(lo, hi)));
      };
      // One response at a time, so that few vectors are live at once.
      const __m128i c = P(0, 0);
      const __m128i pN = P(-1, 0), pS = P(1, 0), pW = P(0, -1), pE = P(0, 1);
      __m128i e;  // 2 (A1 + B1) + C1 + D1 + 2 (A3 + B3) + C3 + D3
      {
        const __m128i A1 = add(D(c, P(-2, 1)), D(c, P(2, -1)));
        const __m128i B1 = add(D(c, P(1, 2)), D(c, P(-1, -2)));
        const __m128i D1 = add(D(pW, P(2, -2)), D(pE, P(-2, 2)), D(pE, P(2, 0)), D(pW, P(-2, 0)));
        const __m128i C1 = add(D(pS, P(2, 2)), D(pS, P(0, -2)), D(pN, P(0, 2)), D(pN, P(-2, -2)));
        store(m1, tail[1], _mm_sub_epi16(add(twice(A1), D1), add(twice(B1), C1)), 43);
        e = add(twice(add(A1, B1)), C1, D1);
      }
      {
        const __m128i A3 = add(D(c, P(1, -2)), D(c, P(-1, 2)));
        const __m128i B3 = add(D(c, P(-2, -1)), D(c, P(2, 1)));
        const __m128i D3 = add(D(pS, P(2, -2)), D(pS, P(0, 2)), D(pN, P(0, -2)), D(pN, P(-2, 2)));
        const __m128i C3 = add(D(pE, P(2, 2)), D(pW, P(-2, -2)), D(pE, P(-2, 0)), D(pW, P(2, 0)));
        store(m3, tail[3], _mm_sub_epi16(add(twice(A3), D3), add(twice(B3), C3)), 43);
        e = add(e, twice(add(A3, B3)), C3, D3);
      }
      e = _mm_srli_epi16(_mm_add_epi16(e, _mm_set1_epi16(2)), 2);
      std::int32_t* out = j + 8 <= cols ? energy[i] + j : tail[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(e, _mm_setzero_si128()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(e, _mm_setzero_si128()));
      {
        const __m128i V = add(twice(add(D(c, P(-2, 0)), D(c, P(2, 0)))), D(pE, P(2, 1)), D(pW, P(2, -1)),
                              D(pE, P(-2, 1)), D(pW, P(-2, -1)));
        const __m128i H = add(twice(add(D(c, P(0, 2)), D(c, P(0, -2)))), D(pS, P(1, -2)), D(pS, P(1, 2)),
                              D(pN, P(-1, -2)), D(pN, P(-1, 2)));
        store(m0, tail[0], _mm_sub_epi16(V, H), 48);
      }
      {
        const __m128i A2 = add(D(c, P(2, -2)), D(c, P(-2, 2)));
        const __m128i B2 = add(D(c, P(2, 2)), D(c, P(-2, -2)));
        const __m128i D2 = add(D(pN, P(1, -2)), D(pS, P(-1, 2)), D(pE, P(2, -1)), D(pW, P(-2, 1)));
        const __m128i C2 = add(D(pW, P(2, 1)), D(pN, P(1, 2)), D(pS, P(-1, -2)), D(pE, P(-2, -1)));
        store(m2, tail[2], _mm_sub_epi16(add(twice(A2), D2), add(twice(B2), C2)), 34);
      }
      if (j + 8 > cols) {
        CNidFtrExtract::IntMap maps[5] = {m0, m1, m2, m3, energy};
        for (int k = 0; k < 5; ++k)
          std::memcpy(maps[k][i] + j, tail[k], sizeof(std::int32_t) * static_cast<std::size_t>(cols - j));
      }
    }
  }
}
#endif

}  // namespace

void CNidFtrExtract::cellResponses(unsigned char* const* img, int imageRows, int imageCols, IntMap m0, IntMap m1,
                                   IntMap m2, IntMap m3, IntMap energy, int rows, int cols, int step) {
#if QOR_USE_SSE2
  // Every cell inside the image, three pixels apart: all of them in vector lanes.
  if (step == 3 && rows > 0 && cols > 0 && cols <= kFastMaxCols && 3 * rows + 2 <= imageRows &&
      3 * cols + 2 <= imageCols) {
    CellResponsesSse2(img, imageCols, m0, m1, m2, m3, energy, rows, cols);
    return;
  }
#endif
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const int cy = step * i + 2, cx = step * j + 2;
      // A cell whose 5 x 5 neighbourhood leaves the image has no response.
      if (cy - 2 < 0 || cy + 2 >= imageRows || cx - 2 < 0 || cx + 2 >= imageCols) {
        m0[i][j] = m1[i][j] = m2[i][j] = m3[i][j] = energy[i][j] = 0;
        continue;
      }
      auto P = [&](int dy, int dx) { return static_cast<int>(img[cy + dy][cx + dx]); };
      auto D = [](int a, int b) { return std::abs(a - b); };
      const int c = P(0, 0);
      const int V = 2 * (D(c, P(-2, 0)) + D(c, P(2, 0))) + D(P(0, 1), P(2, 1)) + D(P(0, -1), P(2, -1)) +
                    D(P(0, 1), P(-2, 1)) + D(P(0, -1), P(-2, -1));
      const int H = 2 * (D(c, P(0, 2)) + D(c, P(0, -2))) + D(P(1, 0), P(1, -2)) + D(P(1, 0), P(1, 2)) +
                    D(P(-1, 0), P(-1, -2)) + D(P(-1, 0), P(-1, 2));
      const int A1 = D(c, P(-2, 1)) + D(c, P(2, -1));
      const int D1 = D(P(0, -1), P(2, -2)) + D(P(0, 1), P(-2, 2)) + D(P(0, 1), P(2, 0)) + D(P(0, -1), P(-2, 0));
      const int B1 = D(c, P(1, 2)) + D(c, P(-1, -2));
      const int C1 = D(P(1, 0), P(2, 2)) + D(P(1, 0), P(0, -2)) + D(P(-1, 0), P(0, 2)) + D(P(-1, 0), P(-2, -2));
      const int A2 = D(c, P(2, -2)) + D(c, P(-2, 2));
      const int D2 = D(P(-1, 0), P(1, -2)) + D(P(1, 0), P(-1, 2)) + D(P(0, 1), P(2, -1)) + D(P(0, -1), P(-2, 1));
      const int B2 = D(c, P(2, 2)) + D(c, P(-2, -2));
      const int C2 = D(P(0, -1), P(2, 1)) + D(P(-1, 0), P(1, 2)) + D(P(1, 0), P(-1, -2)) + D(P(0, 1), P(-2, -1));
      const int A3 = D(c, P(1, -2)) + D(c, P(-1, 2));
      const int D3 = D(P(1, 0), P(2, -2)) + D(P(1, 0), P(0, 2)) + D(P(-1, 0), P(0, -2)) + D(P(-1, 0), P(-2, 2));
      const int B3 = D(c, P(-2, -1)) + D(c, P(2, 1));
      const int C3 = D(P(0, 1), P(2, 2)) + D(P(0, -1), P(-2, -2)) + D(P(0, 1), P(-2, 0)) + D(P(0, -1), P(2, 0));
      m0[i][j] = RoundW(48, V - H);
      m1[i][j] = RoundW(43, (2 * A1 + D1) - (2 * B1 + C1));
      m2[i][j] = RoundW(34, (2 * A2 + D2) - (2 * B2 + C2));
      m3[i][j] = RoundW(43, (2 * A3 + D3) - (2 * B3 + C3));
      energy[i][j] = (2 * (A1 + B1) + C1 + D1 + 2 * (A3 + B3) + C3 + D3 + 2) / 4;
    }
  }
}

int CNidFtrExtract::responseOrientation(int m0, int m1, int m2, int m3) {
  static constexpr int T1[8] = {0, 18, 30, 42, 60, 78, 90, 102};
  static constexpr int T2[8] = {71, 49, 49, 71, 71, 49, 49, 71};
  static constexpr int T3[8] = {0, 71, 120, 169, 240, 311, 360, 409};
  // Neighbour sums of the ring m0, m1, m2, m3, -m0, -m1, -m2, -m3; the second half negates the
  // first. Ties keep the smaller index.
  const int s0 = m0 + m1, s1 = m1 + m2, s2 = m2 + m3, s3 = m3 - m0;
  int k = 0, best = s0;
  if (s1 > best) best = s1, k = 1;
  if (s2 > best) best = s2, k = 2;
  if (s3 > best) best = s3, k = 3;
  if (-s0 > best) best = -s0, k = 4;
  if (-s1 > best) best = -s1, k = 5;
  if (-s2 > best) best = -s2, k = 6;
  if (-s3 > best) k = 7;
  // r[k], r[k + 1], r[k - 1] and r[k + 2] of the ring; the second half is the first negated.
  int rk, rk1, rkm, rk2;
  switch (k & 3) {
    case 0: rk = m0, rk1 = m1, rkm = -m3, rk2 = m2; break;
    case 1: rk = m1, rk1 = m2, rkm = m0, rk2 = m3; break;
    case 2: rk = m2, rk1 = m3, rkm = m1, rk2 = -m0; break;
    default: rk = m3, rk1 = -m0, rkm = m2, rk2 = -m1; break;
  }
  if (k >= 4) rk = -rk, rk1 = -rk1, rkm = -rkm, rk2 = -rk2;
  const int A = rk + rk1 - rkm - rk2;
  int code;
  if (A == 0) {
    code = T1[k];
  } else {
    const int q = ((rk1 - rkm) * T2[k] + A / 2) / A;
    code = (q + T3[k] + 2) / 4;
  }
  if (code < 0 || code > 119) code = 0;
  return code;
}

void CNidFtrExtract::expandSmallMap(unsigned char* const* map, unsigned char* const* image, int height, int width,
                                    unsigned char fill) {
  if (height >= 3 * kMapRows + 1 && width >= 3 * kMapCols + 2) {
    // Every cell fits: only the frame around the cells keeps the fill. Each cell writes its value
    // four times, the fourth byte being the next cell's first (or the frame's, refilled after).
    for (int y = 0; y < height; ++y)
      if (y == 0 || y > 3 * kMapRows) std::memset(image[y], fill, static_cast<std::size_t>(width));
    const std::size_t cellBytes = 3 * kMapCols;
    for (int i = 0; i < kMapRows; ++i) {
      unsigned char* row = image[3 * i + 1];
      row[0] = fill;
      const unsigned char* cells = map[i];
      for (int j = 0; j < kMapCols; ++j) {
        const std::uint32_t v = cells[j] * 0x01010101u;
        std::memcpy(row + 3 * j + 1, &v, sizeof v);
      }
      std::memset(row + cellBytes + 1, fill, static_cast<std::size_t>(width) - cellBytes - 1);
      std::memcpy(image[3 * i + 2], row, static_cast<std::size_t>(width));
      std::memcpy(image[3 * i + 3], row, static_cast<std::size_t>(width));
    }
    return;
  }
  for (int y = 0; y < height; ++y) std::memset(image[y], fill, static_cast<std::size_t>(width));
  // Each map row fills the first of its three image rows, which the other two copy.
  const int lastX = std::min(3 * kMapCols, width - 1);
  for (int i = 0; i < kMapRows; ++i) {
    const int y0 = 3 * i + 1;
    if (y0 >= height) break;
    unsigned char* row = image[y0];
    for (int j = 0; j < kMapCols; ++j) {
      const unsigned char v = map[i][j];
      for (int x = 3 * j + 1; x <= 3 * j + 3 && x < width; ++x) row[x] = v;
    }
    if (lastX < 1) continue;
    for (int y = y0 + 1; y <= y0 + 2 && y < height; ++y)
      std::memcpy(image[y] + 1, row + 1, static_cast<std::size_t>(lastX));
  }
}

int CNidFtrExtract::orientationFieldWithQlt(GreyImage enhanced, OrientationImage orientation, std::int32_t* raw) {
  TakeMap(m_smallOrt);
  ResponseMaps maps;
  cellResponses(enhanced, m_height, m_width, maps.m[0], maps.m[1], maps.m[2], maps.m[3], maps.energy, kMapRows,
                kMapCols, 3);
  imgStd::ImageToolkit tk;
  tk.Init(kMapRows, kMapCols);
  maps.SumWindows(tk, 5, true);
  // Cells per clipped window (the window sums of a map of ones). The work map holds the counts.
  int** counts = maps.work;
  for (int i = 0; i < kMapRows; ++i) {
    const int rowsIn = std::min(kMapRows - 1, i + 5) - std::max(0, i - 5) + 1;
    for (int j = 0; j < kMapCols; ++j) counts[i][j] = rowsIn * (std::min(kMapCols - 1, j + 5) - std::max(0, j - 5) + 1);
  }
  // The flags go into m0 once its cell is decided (each cell reads only its own entries).
  std::int64_t qualitySum = 0;
  std::int32_t passed = 0;
  std::int32_t codes[kMapCols];
  for (int i = 0; i < kMapRows; ++i) {
    RowOrientations(maps.m[0][i], maps.m[1][i], maps.m[2][i], maps.m[3][i], codes, kMapCols);
    for (int j = 0; j < kMapCols; ++j) {
      const int M0 = maps.m[0][i][j], M1 = maps.m[1][i][j], M2 = maps.m[2][i][j], M3 = maps.m[3][i][j];
      const int code = codes[j];
      const std::int64_t S = std::int64_t{std::abs(M0)} + std::abs(M1) + std::abs(M2) + std::abs(M3);
      const std::int64_t n = counts[i][j];
      if (maps.energy[i][j] < 240 * n || S < 432 * n) {
        m_smallOrt[i][j] = static_cast<unsigned char>(code | kBackground);
        maps.m[0][i][j] = 0;
      } else {
        m_smallOrt[i][j] = static_cast<unsigned char>(code);
        maps.m[0][i][j] = 1;
        qualitySum += S / 256;
        ++passed;
      }
    }
  }
  imgStd::BoxSumInt(tk, maps.m[0], maps.work, 5);
  std::int64_t sumX = 0, sumY = 0, foreground = 0;
  for (int i = 0; i < kMapRows; ++i) {
    for (int j = 0; j < kMapCols; ++j) {
      if (maps.work[i][j] > 60) {
        m_smallOrt[i][j] &= 0x7F;
        sumX += j;
        sumY += i;
        ++foreground;
      } else {
        m_smallOrt[i][j] |= kBackground;
      }
    }
  }
  expandSmallMap(m_smallOrt, orientation, m_height, m_width, kBackground);

  std::int32_t q;
  if (passed == 0) {
    q = 100;
  } else {
    std::int64_t mean = (passed / 2 + qualitySum) / passed;
    if (mean < 100) mean = 100;
    if (passed < 3998 || foreground == 0) {
      q = 12;
    } else {
      const float cx = static_cast<float>(sumX) / static_cast<float>(foreground);
      const float cy = static_cast<float>(sumY) / static_cast<float>(foreground);
      if (cx - 42.0f < -14.0f)
        q = 20;
      else if (cx - 42.0f > 14.0f)
        q = 30;
      else if (cy - 59.0f < -20.0f)
        q = 40;
      else if (cy - 59.0f > 20.0f)
        q = 50;
      else
        q = static_cast<std::int32_t>(std::min<std::int64_t>(mean, 0x7FFFFFFF));
    }
  }
  if (raw != nullptr) *raw = q;
  return 0;
}

int CNidFtrExtract::ortFieldByBinImg(BinaryImage binary, OrientationImage orientation) {
  TakeMap(m_smallOrt);
  std::memset(m_smallOrt[0], kBackground, kMapRows * kMapCols);
  ResponseMaps maps;
  cellResponses(binary, m_height, m_width, maps.m[0], maps.m[1], maps.m[2], maps.m[3], maps.energy, kMapRows, kMapCols,
                3);
  imgStd::ImageToolkit tk;
  tk.Init(kMapRows, kMapCols);
  maps.SumWindows(tk, 4, false);  // the energy is not read here
  std::int32_t codes[kMapCols];
  for (int i = 0; i < kMapRows; ++i) {
    RowOrientations(maps.m[0][i], maps.m[1][i], maps.m[2][i], maps.m[3][i], codes, kMapCols);
    for (int j = 0; j < kMapCols; ++j) m_smallOrt[i][j] = static_cast<unsigned char>(codes[j]);
  }
  expandSmallMap(m_smallOrt, orientation, m_height, m_width, kBackground);
  return 0;
}

int CNidFtrExtract::ortImageBy2Image(GreyImage W, GreyImage E, OrientationImage O, ScratchImage A, ScratchImage B) {
  std::int32_t raw = 0;
  orientationFieldWithQlt(E, O, &raw);
  m_record.quality = static_cast<std::uint8_t>(ScoreFromRaw(raw));
  TakeMap(m_smallOrtFirst);
  std::memcpy(m_smallOrtFirst[0], m_smallOrt[0], kMapRows * kMapCols);
  m_toolkit.CopyImage(W, E);
  ortSmooth(E, A, O);
  imgStd::ImageToolkit tk;
  tk.Init(m_height, m_width);
  imgStd::BoxFilter(tk, E, A, 3);
  imgStd::BoxFilter(tk, E, B, 7);
  BinariseByMeans(E[0], A[0], B[0], m_pixelCount);
  ortFieldByBinImg(As<BinaryImage>(E), As<OrientationImage>(A));
  for (int i = 0; i < kMapRows * kMapCols; ++i)
    if (m_smallOrtFirst[0][i] >= kBackground) m_smallOrt[0][i] |= kBackground;
  MarkBackground(O[0], A[0], O[0], m_pixelCount);
  return 0;
}

int CNidFtrExtract::ortEdit(unsigned char* const* F, unsigned char* const* G, int width, int height, int flag) {
  unsigned char* const* target = flag != 0 ? F : G;
  // F >= 128 is F's bit 7.
  for (int y = 0; y < height; ++y) MarkBackground(target[y], G[y], F[y], width);
  return 0;
}

}  // namespace ridIZA
