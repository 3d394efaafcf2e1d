// The directional band filter chosen by orientation and ridge width, and the local-mean
// binarization whose window follows the width.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/extract/CNidFtrExtract.h"

namespace ridIZA {

namespace {

struct FTap {
  int dy, dx, w;
};
using FRow = std::array<FTap, 5>;

// Width classes 0..3 by orientation groups 0..10; the other groups follow by symmetry.
constexpr FRow kBase[4][11] = {
    {{{{0, 1, 176}, {-1, 0, 0}, {-2, 0, -137}, {-3, 0, -147}, {-4, 0, -20}}},
     {{{0, 1, 176}, {-1, 0, 0}, {-2, 0, -138}, {-3, 0, -147}, {-4, 0, -19}}},
     {{{0, 1, 176}, {-1, 0, 0}, {-2, 0, -143}, {-3, 0, -146}, {-4, 1, -15}}},
     {{{0, 1, 176}, {-1, 0, 0}, {-2, 0, -151}, {-3, 1, -144}, {-4, 1, -9}}},
     {{{0, 1, 176}, {-1, 0, 0}, {-2, 1, -163}, {-3, 1, -140}, {-4, 1, -1}}},
     {{{0, 1, 176}, {-1, 0, 0}, {-2, 1, -174}, {-3, 1, -130}, {-4, 2, 0}}},
     {{{1, 1, 176}, {-1, 1, 0}, {-2, 1, -187}, {-3, 2, -117}, {-4, 2, 0}}},
     {{{1, 1, 176}, {-1, 1, 0}, {-2, 1, -206}, {-3, 2, -98}, {-4, 2, 0}}},
     {{{1, 1, 176}, {-1, 1, 0}, {-2, 1, -230}, {-3, 2, -74}, {-4, 3, 0}}},
     {{{1, 1, 176}, {-1, 1, 0}, {-2, 2, -264}, {-3, 3, -40}, {-4, 3, 0}}},
     {{{1, 1, 176}, {-1, 1, -16}, {-2, 2, -288}, {-3, 3, 0}, {-4, 4, 0}}}},
    {{{{0, 1, 176}, {-2, 0, -37}, {-3, 0, -141}, {-4, 0, -103}, {-5, 0, -23}}},
     {{{0, 1, 176}, {-2, 0, -38}, {-3, 0, -141}, {-4, 0, -103}, {-5, 0, -22}}},
     {{{0, 1, 176}, {-2, 0, -42}, {-3, 0, -143}, {-4, 1, -100}, {-5, 1, -19}}},
     {{{0, 1, 175}, {-2, 0, -48}, {-3, 1, -145}, {-4, 1, -96}, {-5, 1, -14}}},
     {{{0, 1, 175}, {-2, 1, -57}, {-3, 1, -149}, {-4, 1, -90}, {-5, 2, -7}}},
     {{{0, 1, 176}, {-2, 1, -69}, {-3, 1, -153}, {-4, 2, -82}, {-5, 2, 0}}},
     {{{1, 1, 176}, {-2, 1, -84}, {-3, 2, -152}, {-4, 2, -68}, {-5, 3, 0}}},
     {{{1, 1, 176}, {-2, 1, -102}, {-3, 2, -151}, {-4, 2, -51}, {-5, 3, 0}}},
     {{{1, 1, 176}, {-2, 1, -125}, {-3, 2, -147}, {-4, 3, -32}, {-5, 4, 0}}},
     {{{1, 1, 176}, {-2, 2, -156}, {-3, 3, -139}, {-4, 3, -9}, {-5, 4, 0}}},
     {{{1, 1, 176}, {-2, 2, -187}, {-3, 3, -117}, {-4, 4, 0}, {-5, 5, 0}}}},
    {{{{0, 1, 176}, {-2, 0, 0}, {-3, 0, -123}, {-4, 0, -124}, {-5, 0, -57}}},
     {{{0, 1, 176}, {-2, 0, -1}, {-3, 0, -124}, {-4, 0, -124}, {-5, 0, -55}}},
     {{{0, 1, 176}, {-2, 0, -4}, {-3, 0, -126}, {-4, 1, -122}, {-5, 1, -52}}},
     {{{0, 1, 176}, {-2, 0, -10}, {-3, 1, -129}, {-4, 1, -118}, {-5, 1, -47}}},
     {{{0, 1, 176}, {-2, 1, -18}, {-3, 1, -133}, {-4, 1, -114}, {-5, 2, -39}}},
     {{{0, 1, 176}, {-2, 1, -29}, {-3, 1, -138}, {-4, 2, -108}, {-5, 2, -29}}},
     {{{1, 1, 176}, {-2, 1, -43}, {-3, 2, -144}, {-4, 2, -99}, {-5, 3, -18}}},
     {{{1, 1, 176}, {-2, 1, -61}, {-3, 2, -150}, {-4, 2, -87}, {-5, 3, -6}}},
     {{{1, 1, 176}, {-2, 1, -82}, {-3, 2, -153}, {-4, 3, -69}, {-5, 4, 0}}},
     {{{1, 1, 176}, {-2, 2, -109}, {-3, 3, -150}, {-4, 3, -45}, {-5, 4, 0}}},
     {{{1, 1, 176}, {-2, 2, -143}, {-3, 3, -142}, {-4, 4, -19}, {-5, 5, 0}}}},
    {{{{0, 1, 175}, {-2, 0, 0}, {-3, 0, -88}, {-4, 0, -126}, {-5, 0, -89}}},
     {{{0, 1, 176}, {-2, 0, 0}, {-3, 0, -89}, {-4, 0, -126}, {-5, 0, -89}}},
     {{{0, 1, 176}, {-2, 0, 0}, {-3, 0, -92}, {-4, 1, -126}, {-5, 1, -86}}},
     {{{0, 1, 176}, {-2, 0, 0}, {-3, 1, -96}, {-4, 1, -126}, {-5, 1, -82}}},
     {{{0, 1, 176}, {-2, 1, 0}, {-3, 1, -102}, {-4, 1, -126}, {-5, 2, -76}}},
     {{{0, 1, 176}, {-2, 1, 0}, {-3, 1, -111}, {-4, 2, -125}, {-5, 2, -68}}},
     {{{1, 1, 176}, {-2, 1, 0}, {-3, 2, -123}, {-4, 2, -124}, {-5, 3, -57}}},
     {{{1, 1, 176}, {-2, 1, -15}, {-3, 2, -131}, {-4, 2, -116}, {-5, 3, -42}}},
     {{{1, 1, 176}, {-2, 1, -34}, {-3, 2, -141}, {-4, 3, -104}, {-5, 4, -25}}},
     {{{1, 1, 176}, {-2, 2, -59}, {-3, 3, -150}, {-4, 3, -88}, {-5, 4, -7}}},
     {{{1, 1, 175}, {-2, 2, -89}, {-3, 3, -152}, {-4, 4, -62}, {-5, 5, 0}}}},
};

using FilterTable = std::array<std::array<FRow, 40>, 4>;

FilterTable BuildFilterTable() {
  FilterTable t{};
  for (int c = 0; c < 4; ++c) {
    for (int g = 0; g <= 10; ++g) t[c][g] = kBase[c][g];
    for (int g = 11; g <= 20; ++g) {
      t[c][g] = t[c][20 - g];
      for (FTap& tap : t[c][g]) std::swap(tap.dy, tap.dx);
    }
    for (int g = 21; g <= 39; ++g) {
      t[c][g] = t[c][40 - g];
      for (FTap& tap : t[c][g]) tap.dx = -tap.dx;
    }
  }
  return t;
}

const FilterTable& Filters() {
  static const FilterTable table = BuildFilterTable();
  return table;
}

}  // namespace

namespace {
// One filter row for a given image width: offsets in the copy, weights, the weight of the centre
// pixel once the two sides are summed first (minus twice the sum of the weights) and the reach.
struct FlatFilter {
  int off[5];
  int w[5];
  int dy[5];
  int centre;
  int reachY, reachX;
};

// Weight pairs for _mm_madd_epi16 over (side sum 0, 1), (2, 3) and (4, centre pixel).
struct alignas(16) PairWeights {
  std::int16_t w[3][8];
};

// How many of the eight bytes from q on (1..8) equal q[0] without a break.
inline int LeadingRun(const unsigned char* q) {
#if QOR_USE_SSE2
  const __m128i eq =
      _mm_cmpeq_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8(static_cast<char>(q[0])));
  return __builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(eq)) | 0x100u);
#else
  int n = 1;
  while (n < 8 && q[n] == q[0]) ++n;
  return n;
#endif
}

inline unsigned char FilterResult(int v) { return static_cast<unsigned char>(v < 1 ? 0 : v >= 65536 ? 255 : v / 256); }

// Eight filtered pixels from p[0..7] of the copy, all taps inside. Each side sum fits 16 bits
// and v is exact in 32 bits; v >> 8 saturated to 0..255 is the clamped quotient (v < 1 gives 0,
// v >= 65,536 gives 255).
inline void FilterEight(const unsigned char* p, const FlatFilter& f, const PairWeights& pw, unsigned char* out) {
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const unsigned char* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  };
  auto side = [&](int k) { return _mm_add_epi16(load(p + f.off[k]), load(p - f.off[k])); };
  auto weights = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(pw.w[k])); };
  const __m128i s0 = side(0), s1 = side(1), s2 = side(2), s3 = side(3), s4 = side(4);
  const __m128i c = load(p);
  const __m128i base = _mm_set1_epi32(127 * 256);
  __m128i lo = _mm_add_epi32(base, _mm_madd_epi16(_mm_unpacklo_epi16(s0, s1), weights(0)));
  __m128i hi = _mm_add_epi32(base, _mm_madd_epi16(_mm_unpackhi_epi16(s0, s1), weights(0)));
  lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(s2, s3), weights(1)));
  hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(s2, s3), weights(1)));
  lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(s4, c), weights(2)));
  hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(s4, c), weights(2)));
  const __m128i v16 = _mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v16, v16));
#else
  (void)pw;
  for (int i = 0; i < 8; ++i) {
    const unsigned char* q = p + i;
    int v = 127 * 256 + f.centre * q[0];
    for (int k = 0; k < 5; ++k) v += f.w[k] * (q[f.off[k]] + q[-f.off[k]]);
    out[i] = FilterResult(v);
  }
#endif
}

// Eight pixels from p[0..7] of row y where some tap rows lie outside the image but every tap
// column of the pixels kept is inside; the taps left out are the same for all eight.
inline void FilterEightClippedRows(const unsigned char* p, int y, int h, const FlatFilter& f, unsigned char* out) {
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const unsigned char* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  };
  const __m128i c = load(p);
  __m128i lo = _mm_set1_epi32(127 * 256), hi = lo;
  for (int k = 0; k < 5; ++k) {
    if (f.w[k] == 0) continue;
    // Weight pairs (w, -w) against lanes (tap pixel, centre pixel).
    const __m128i wk = _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(f.w[k]) & 0xFFFFu) |
                                                                (static_cast<std::uint32_t>(-f.w[k]) << 16)));
    for (int side : {1, -1}) {
      if (static_cast<unsigned>(y + side * f.dy[k]) >= static_cast<unsigned>(h)) continue;
      const __m128i t = load(p + side * f.off[k]);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(t, c), wk));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(t, c), wk));
    }
  }
  const __m128i v16 = _mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v16, v16));
#else
  for (int i = 0; i < 8; ++i) {
    const unsigned char* q = p + i;
    int v = 127 * 256;
    for (int k = 0; k < 5; ++k)
      for (int side : {1, -1})
        if (static_cast<unsigned>(y + side * f.dy[k]) < static_cast<unsigned>(h))
          v += f.w[k] * (q[side * f.off[k]] - q[0]);
    out[i] = FilterResult(v);
  }
#endif
}

constexpr unsigned char kNoFilter = 255;  // key of a pixel whose width-map value is 0

// Filter keys class x 40 + group of one row, kNoFilter where the width-map value is 0.
void FilterKeys(const unsigned char* width, const unsigned char* orient, int w, const unsigned char* classOf,
                const unsigned char* groupOf, unsigned char* key) {
  int x = 0;
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128();
  // Sixteen at a time: the class from byte compares, the group through 16-bit lanes.
  for (; x + 16 <= w; x += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(width + x));
    const __m128i o = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(orient + x)), _mm_set1_epi8(0x7F));
    // 3 less the number of the bounds 48, 80 and 112 that u does not exceed (all-ones lanes).
    auto notAbove = [&](int bound) {
      return _mm_cmpeq_epi8(_mm_subs_epu8(u, _mm_set1_epi8(static_cast<char>(bound))), zero);
    };
    const __m128i c =
        _mm_add_epi8(_mm_set1_epi8(3), _mm_add_epi8(_mm_add_epi8(notAbove(48), notAbove(80)), notAbove(112)));
    const __m128i one = _mm_set1_epi16(1), third = _mm_set1_epi16(21846);
    const __m128i gLo = _mm_mulhi_epu16(_mm_add_epi16(_mm_unpacklo_epi8(o, zero), one), third);
    const __m128i gHi = _mm_mulhi_epu16(_mm_add_epi16(_mm_unpackhi_epi8(o, zero), one), third);
    __m128i g = _mm_packus_epi16(gLo, gHi);
    g = _mm_sub_epi8(g, _mm_and_si128(_mm_cmpgt_epi8(g, _mm_set1_epi8(39)), _mm_set1_epi8(40)));
    // c x 40 as c x 32 + c x 8; c is at most 3, so the 16-bit shifts keep each byte apart.
    __m128i k = _mm_add_epi8(_mm_add_epi8(_mm_slli_epi16(c, 5), _mm_slli_epi16(c, 3)), g);
    k = _mm_or_si128(k, _mm_cmpeq_epi8(u, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key + x), k);
  }
  for (; x + 8 <= w; x += 8) {
    const __m128i u = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(width + x)), zero);
    const __m128i o = _mm_and_si128(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(orient + x)), zero), _mm_set1_epi16(0x7F));
    // (u - 17) / 32 clamped to 0..3 is the number of the bounds 48, 80 and 112 that u exceeds.
    const __m128i c = _mm_sub_epi16(
        _mm_setzero_si128(),
        _mm_add_epi16(_mm_add_epi16(_mm_cmpgt_epi16(u, _mm_set1_epi16(48)), _mm_cmpgt_epi16(u, _mm_set1_epi16(80))),
                      _mm_cmpgt_epi16(u, _mm_set1_epi16(112))));
    // (o + 1) / 3 for o + 1 <= 128 by a multiply-high, then modulo 40.
    __m128i g = _mm_mulhi_epu16(_mm_add_epi16(o, _mm_set1_epi16(1)), _mm_set1_epi16(21846));
    g = _mm_sub_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(g, _mm_set1_epi16(39)), _mm_set1_epi16(40)));
    __m128i k = _mm_add_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(40)), g);
    k = _mm_or_si128(k, _mm_and_si128(_mm_cmpeq_epi16(u, zero), _mm_set1_epi16(kNoFilter)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(key + x), _mm_packus_epi16(k, k));
  }
#endif
  for (; x < w; ++x)
    key[x] = width[x] == 0 ? kNoFilter : static_cast<unsigned char>(classOf[width[x]] * 40 + groupOf[orient[x] & 0x7F]);
}
}  // namespace

int CNidFtrExtract::ortEnhance(GreyImage I, OrientationImage O, WidthImage U) {
  const FilterTable& table = Filters();
  const int h = m_height, w = m_width;
  // The copy has a few spare bytes so that eight-pixel groups at the row ends stay inside it.
  std::vector<unsigned char> copy(static_cast<std::size_t>(m_pixelCount) + 16);
  for (int y = 0; y < h; ++y) std::memcpy(&copy[static_cast<std::size_t>(y) * w], I[y], w);
  FlatFilter rows[4][40];
  const FlatFilter* flatRows = &rows[0][0];
  static const std::array<PairWeights, 160> pairTable = [] {
    std::array<PairWeights, 160> t{};
    const FilterTable& f = Filters();
    for (int c = 0; c < 4; ++c)
      for (int g = 0; g < 40; ++g) {
        int total = 0;
        for (const FTap& tap : f[c][g]) total += tap.w;
        const int pairs[3][2] = {
            {f[c][g][0].w, f[c][g][1].w}, {f[c][g][2].w, f[c][g][3].w}, {f[c][g][4].w, -2 * total}};
        for (int k = 0; k < 3; ++k)
          for (int lane = 0; lane < 8; ++lane) t[c * 40 + g].w[k][lane] = static_cast<std::int16_t>(pairs[k][lane & 1]);
      }
    return t;
  }();
  for (int c = 0; c < 4; ++c)
    for (int g = 0; g < 40; ++g) {
      FlatFilter& f = rows[c][g];
      f.centre = 0;
      f.reachY = f.reachX = 0;
      for (int k = 0; k < 5; ++k) {
        const FTap& t = table[c][g][k];
        f.w[k] = t.w;
        f.off[k] = t.dy * w + t.dx;
        f.dy[k] = t.dy;
        f.centre -= 2 * t.w;
        f.reachY = std::max(f.reachY, std::abs(t.dy));
        f.reachX = std::max(f.reachX, std::abs(t.dx));
      }
    }
  unsigned char groupOf[128];
  for (int o = 0; o < 128; ++o) groupOf[o] = static_cast<unsigned char>((o + 1) / 3 % 40);
  // Width class of every width-map value, once instead of a division per pixel.
  unsigned char classOf[256];
  for (int u = 0; u < 256; ++u) classOf[u] = static_cast<unsigned char>(std::clamp((u - 17) / 32, 0, 3));
  auto T = [&](int y, int x) { return static_cast<int>(copy[static_cast<std::size_t>(y) * w + x]); };
  // One pixel with filter row (c, g); where a tap may leave the image only the taps inside are
  // used.
  auto value = [&](int y, int x, int c, int g) {
    const FlatFilter& f = rows[c][g];
    const unsigned char* q = copy.data() + static_cast<std::size_t>(y) * w + x;
    if (y >= f.reachY && y + f.reachY < h && x >= f.reachX && x + f.reachX < w) {
      int v = 127 * 256 + f.centre * q[0];
      for (int k = 0; k < 5; ++k) v += f.w[k] * (q[f.off[k]] + q[-f.off[k]]);
      return FilterResult(v);
    }
    const int centre = q[0];
    int v = 127 * 256;
    if (y >= 5 && y <= h - 6) {
      // Every tap row is inside: only columns can fall outside.
      for (int k = 0; k < 5; ++k) {
        const FTap& t = table[c][g][k];
        if (static_cast<unsigned>(x + t.dx) < static_cast<unsigned>(w)) v += t.w * (q[f.off[k]] - centre);
        if (static_cast<unsigned>(x - t.dx) < static_cast<unsigned>(w)) v += t.w * (q[-f.off[k]] - centre);
      }
      return FilterResult(v);
    }
    for (const FTap& t : table[c][g])
      for (int side : {-1, 1}) {
        const int yy = y + side * t.dy, xx = x + side * t.dx;
        if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
        v += t.w * (T(yy, xx) - centre);
      }
    return FilterResult(v);
  };
  // Pixels with width-map value 0 keep their value.
  auto single = [&](int y, int x) {
    const int u = U[y][x];
    if (u != 0) I[y][x] = value(y, x, classOf[u], groupOf[O[y][x] & 0x7F]);
  };
  // Columns 5 .. w - 6 of rows 5 .. h - 6 have every tap inside. There, groups of eight pixels
  // start at each run of one filter key and go to a row buffer; a group that reaches past its
  // run is overwritten by the next one.
  const int leftEnd = std::min(4, w - 1), rightStart = std::max(5, w - 5);
  unsigned char line[kMaxWorkSide + 16], key[kMaxWorkSide + 16];
  for (int y = 0; y < h; ++y) {
    const bool innerRow = y >= 5 && y <= h - 6;
    if (!innerRow && w <= kMaxWorkSide) {
      // Top and bottom bands: groups where every tap column is inside, leaving out the tap rows
      // outside the image (the copy's spare bytes take the reads of spilled lanes).
      const unsigned char* src = copy.data() + static_cast<std::size_t>(y) * w;
      FilterKeys(U[y], O[y], w, classOf, groupOf, key);
      std::memset(key + w, kNoFilter, 8);
      for (int x = 0; x < w;) {
        const int k = key[x];
        const FlatFilter& f = flatRows[k == kNoFilter ? 0 : k];
        const int inside = w - f.reachX - x;  // lanes from x whose taps stay left of the edge
        if (k == kNoFilter) {
          std::memcpy(line + x, src + x, 8);
          x += LeadingRun(key + x);
        } else if (x >= f.reachX && inside >= 1) {
          FilterEightClippedRows(src + x, y, h, f, line + x);
          x += std::min(LeadingRun(key + x), inside);
        } else {
          line[x] = value(y, x, k / 40, k % 40);
          ++x;
        }
      }
      std::memcpy(I[y], line, static_cast<std::size_t>(w));
      continue;
    }
    if (!innerRow) {
      for (int x = 0; x < w; ++x) single(y, x);
      continue;
    }
    for (int x = 0; x <= leftEnd; ++x) single(y, x);
    const unsigned char* src = copy.data() + static_cast<std::size_t>(y) * w;
    const unsigned char* width = U[y];
    const unsigned char* orient = O[y];
    int x = 5;
    if (w <= kMaxWorkSide) {
      FilterKeys(width, orient, w, classOf, groupOf, key);
      std::memset(key + w, kNoFilter, 8);
      for (; x <= w - 6;) {
        const int k = key[x];
        if (k == kNoFilter)
          std::memcpy(line + x, src + x, 8);  // background keeps its value
        else
          FilterEight(src + x, flatRows[k], pairTable[k], line + x);
        x += LeadingRun(key + x);
      }
      std::memcpy(I[y] + 5, line + 5, static_cast<std::size_t>(w - 10));
      x = w - 5;
    }
    for (; x <= w - 6; ++x) single(y, x);
    for (x = rightStart; x < w; ++x) single(y, x);
  }
  return 0;
}

namespace {
// Width-map value -> window radius of the binarization (0: not decided, stays valley).
inline int BinRadius(int u) { return u == 0 ? 0 : u <= 71 ? 3 : u <= 119 ? 5 : 7; }

constexpr int kBinRadii[3] = {3, 5, 7};
constexpr int kBinPad = 8;  // zero columns either side of a column-sum row
}  // namespace

int CNidFtrExtract::binarization(GreyImage I, WidthImage U, ScratchImage copy) {
  const int h = m_height, w = m_width;
  m_toolkit.CopyImage(I, copy);
  const GreyImage G = As<GreyImage>(copy);
  // Per radius: column sums over the clipped rows y - r .. y + r, kept up to date row by row,
  // padded with zero columns so that a row window is a plain sum of neighbours; and the number
  // of columns inside each clipped row window. A window sum is at most 15 x 15 x 255 and a
  // count times a grey value at most 225 x 255, so 16 unsigned bits hold both exactly.
  const int stride = w + 2 * kBinPad + 8;
  constexpr int kStackSide = 1024;
  std::uint16_t stackBuf[6 * (kStackSide + 2 * kBinPad + 8)];
  std::vector<std::uint16_t> heapBuf;
  std::uint16_t* buf = stackBuf;
  if (w > kStackSide) {
    heapBuf.resize(static_cast<std::size_t>(6) * stride);
    buf = heapBuf.data();
  }
  std::uint16_t* colSum[3];
  std::uint16_t* colCount[3];
  for (int k = 0; k < 3; ++k) {
    colSum[k] = buf + static_cast<std::ptrdiff_t>(k) * stride + kBinPad;
    colCount[k] = buf + static_cast<std::ptrdiff_t>(3 + k) * stride + kBinPad;
    std::fill(colSum[k] - kBinPad, colSum[k] - kBinPad + stride, std::uint16_t{0});
    const int r = kBinRadii[k];
    for (int x = 0; x < w; ++x)
      colCount[k][x] = static_cast<std::uint16_t>(std::min(w - 1, x + r) - std::max(0, x - r) + 1);
    for (int yy = 0; yy <= std::min(h - 1, r); ++yy)
      for (int x = 0; x < w; ++x) colSum[k][x] = static_cast<std::uint16_t>(colSum[k][x] + G[yy][x]);
  }
  for (int y = 0; y < h; ++y) {
    const unsigned char* grey = G[y];
    const unsigned char* width = U[y];
    unsigned char* out = I[y];
    int rowCount[3];
    for (int k = 0; k < 3; ++k) rowCount[k] = std::min(h - 1, y + kBinRadii[k]) - std::max(0, y - kBinRadii[k]) + 1;
    int x = 0;
#if QOR_USE_SSE2
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i rows3 = _mm_set1_epi16(static_cast<short>(rowCount[0]));
    const __m128i rows5 = _mm_set1_epi16(static_cast<short>(rowCount[1]));
    const __m128i rows7 = _mm_set1_epi16(static_cast<short>(rowCount[2]));
    auto loadSums = [](const std::uint16_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    auto windowSum = [&](const std::uint16_t* q, int r) {
      __m128i sum = loadSums(q - r);
      for (int d = -r + 1; d <= r; ++d) sum = _mm_add_epi16(sum, loadSums(q + d));
      return sum;
    };
    // Ridge where grey x count < window sum, compared as unsigned 16-bit values.
    auto darker = [&](__m128i g, const std::uint16_t* count, __m128i rows, __m128i sum) {
      const __m128i n = _mm_mullo_epi16(_mm_mullo_epi16(loadSums(count), rows), g);
      return _mm_cmplt_epi16(_mm_xor_si128(n, bias), _mm_xor_si128(sum, bias));
    };
    for (const int w8 = w & ~7; x < w8; x += 8) {
      const __m128i g = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(grey + x)), zero);
      const __m128i u = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(width + x)), zero);
      const __m128i use3 = _mm_andnot_si128(_mm_cmpeq_epi16(u, zero), _mm_cmplt_epi16(u, _mm_set1_epi16(72)));
      const __m128i use7 = _mm_cmpgt_epi16(u, _mm_set1_epi16(119));
      const __m128i use5 =
          _mm_andnot_si128(_mm_or_si128(use7, _mm_or_si128(use3, _mm_cmpeq_epi16(u, zero))), _mm_set1_epi16(-1));
      // Neighbouring width-map values mostly share one radius: only the radii in use are summed.
      __m128i ridge = zero;
      if (_mm_movemask_epi8(use3) != 0)
        ridge = _mm_and_si128(use3, darker(g, colCount[0] + x, rows3, windowSum(colSum[0] + x, 3)));
      if (_mm_movemask_epi8(use5) != 0)
        ridge =
            _mm_or_si128(ridge, _mm_and_si128(use5, darker(g, colCount[1] + x, rows5, windowSum(colSum[1] + x, 5))));
      if (_mm_movemask_epi8(use7) != 0)
        ridge =
            _mm_or_si128(ridge, _mm_and_si128(use7, darker(g, colCount[2] + x, rows7, windowSum(colSum[2] + x, 7))));
      // Ridge lanes are all ones: 0 after the inversion; valley lanes 255.
      const __m128i v = _mm_andnot_si128(ridge, _mm_set1_epi16(255));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
    }
#endif
    for (; x < w; ++x) {
      const int r = BinRadius(width[x]);
      unsigned char v = 255;
      if (r != 0) {
        const int k = r == 3 ? 0 : r == 5 ? 1 : 2;
        std::int32_t sum = 0;
        for (int d = -r; d <= r; ++d) sum += colSum[k][x + d];
        const std::int32_t count = rowCount[k] * colCount[k][x];
        if (int{grey[x]} * count < sum) v = 0;
      }
      out[x] = v;
    }
    // Column sums for the next row: its window gains row y + 1 + r and loses row y - r.
    if (y + 1 == h) break;
    for (int k = 0; k < 3; ++k) {
      const int r = kBinRadii[k];
      const unsigned char* in = y + 1 + r < h ? G[y + 1 + r] : nullptr;
      const unsigned char* gone = y - r >= 0 ? G[y - r] : nullptr;
      std::uint16_t* c = colSum[k];
      if (in && gone) {
        for (int xx = 0; xx < w; ++xx) c[xx] = static_cast<std::uint16_t>(c[xx] + in[xx] - gone[xx]);
      } else if (in) {
        for (int xx = 0; xx < w; ++xx) c[xx] = static_cast<std::uint16_t>(c[xx] + in[xx]);
      } else if (gone) {
        for (int xx = 0; xx < w; ++xx) c[xx] = static_cast<std::uint16_t>(c[xx] - gone[xx]);
      }
    }
  }
  return 0;
}

}  // namespace ridIZA
