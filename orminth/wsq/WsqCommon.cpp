/*
 * Holds the shared machinery of the WSQ encoder and decoder: result texts, the subband layout
 * derived from filter paths, the 9/7 analysis and synthesis passes, Huffman tables built from code
 * counts or from symbol frequencies, and the decimal mantissa/exponent form. BuildLayout must run
 * first with the image size; Analyse then walks its split rectangles in order, rows before
 * columns, and Synthesise walks them in reverse, columns before rows, so each split is undone only
 * after every split nested inside it. Both passes work in place on a float buffer with a given row
 * stride.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orminth/wsq/Wsq.h"
#include "orminth/wsq/WsqInternal.h"

namespace wsq {

// Any value other than the listed Result codes, positive ones included, yields "unknown error".
const char* ResultText(int result) {
  switch (result) {
    case kOk: return "ok";
    case kBadArgument: return "bad argument";
    case kTruncated: return "stream truncated";
    case kBadMarker: return "unexpected marker";
    case kBadTable: return "malformed or missing table";
    case kBadCode: return "invalid Huffman code or symbol";
    case kBadSize: return "unsupported image size";
    case kBadData: return "coefficient data does not fit the image";
    case kNoMemory: return "out of memory";
    default: return "unknown error";
  }
}

namespace detail {

namespace {

// Filter path of each subband from the full image down: one pair per level, the
// first digit the row filter (0 lowpass, 1 highpass), the second the column
// filter.
constexpr const char* kPaths[kSubbands] = {
    "0000000000", "0000000010", "0000000001", "0000000011", "00000010", "00000001", "00000011", "00001010",
    "00001000",   "00001011",   "00001001",   "00000101",   "00000111", "00000100", "00000110", "00001111",
    "00001101",   "00001110",   "00001100",   "00101000",   "00101010", "00101001", "00101011", "00100010",
    "00100000",   "00100011",   "00100001",   "00101101",   "00101111", "00101100", "00101110", "00100111",
    "00100101",   "00100110",   "00100100",   "00010100",   "00010110", "00010101", "00010111", "00011110",
    "00011100",   "00011111",   "00011101",   "00010001",   "00010011", "00010000", "00010010", "00011011",
    "00011001",   "00011010",   "00011000",   "0011",       "1010",     "1000",     "1011",     "1001",
    "0101",       "0111",       "0100",       "0110",       "1111",     "1101",     "1110",     "1100"};

// Halves r along each axis, and the lowpass half takes the extra sample when a side is odd. For
// example, with w = 5 the lowpass child is 3 wide at r.x and the highpass child is 2 wide at r.x +
// 3.
Rect Child(const Rect& r, char rowFilter, char colFilter) {
  Rect c = r;
  const int lw = (r.w + 1) / 2, lh = (r.h + 1) / 2;
  if (rowFilter == '0') {
    c.w = lw;
  } else {
    c.x += lw;
    c.w = r.w - lw;
  }
  if (colFilter == '0') {
    c.h = lh;
  } else {
    c.y += lh;
    c.h = r.h - lh;
  }
  return c;
}

}  // namespace

// Pass `depth` collects the distinct 2*depth-digit prefixes of paths that are longer than that, in
// first-seen order of kPaths, so every level-d split precedes every level-(d+1) split. The deepest
// prefix has 8 digits, because the longest path has 10. The function returns false as soon as a
// split region is too small, leaving `out` only partly filled.
bool BuildLayout(int width, int height, Layout& out) {
  out = Layout{};
  const Rect whole{0, 0, width, height};
  // Every proper prefix of a path is a split; shorter prefixes are split first.
  for (std::size_t depth = 0; depth < 5; ++depth) {
    std::vector<std::string> seen;
    for (const char* p : kPaths) {
      const std::string path(p);
      if (path.size() <= 2 * depth) continue;
      const std::string prefix = path.substr(0, 2 * depth);
      if (std::find(seen.begin(), seen.end(), prefix) != seen.end()) continue;
      seen.push_back(prefix);
      Rect r = whole;
      for (std::size_t i = 0; i < prefix.size(); i += 2) r = Child(r, prefix[i], prefix[i + 1]);
      // A side of 1 cannot be split: the synthesis extensions use period n - 1, which would be
      // zero.
      if (r.w < 2 || r.h < 2) return false;
      out.splits.push_back(r);
    }
  }
  for (int k = 0; k < kSubbands; ++k) {
    const std::string path(kPaths[k]);
    Rect r = whole;
    for (std::size_t i = 0; i < path.size(); i += 2) r = Child(r, path[i], path[i + 1]);
    out.band[k] = r;
    // For example, "0011" gives 16 and a 10-digit path gives 1024.
    out.decimation[k] = 1 << path.size();  // 4 ^ (pairs)
  }
  return true;
}

// These are half filters listed from the centre outward: index 0 is the centre tap and index m is
// the tap at both +m and -m, which gives 9 lowpass and 7 highpass taps.
const std::array<double, 5>& StandardLowTaps() {
  static const std::array<double, 5> taps = {0.85269867900940, 0.37740285561265, -0.11062440441842, -0.02384946501938,
                                             0.037828455506995};
  return taps;
}

const std::array<double, 4>& StandardHighTaps() {
  static const std::array<double, 4> taps = {0.78848561640566, -0.41809227322221, -0.040689417609558,
                                             0.064538882628938};
  return taps;
}

// Built once on first use as a function-local static, with the taps narrowed to float.
const Filters& StandardFilters() {
  static const Filters f = [] {
    Filters s;
    for (double t : StandardLowTaps()) s.lo.push_back(static_cast<float>(t));
    for (double t : StandardHighTaps()) s.hi.push_back(static_cast<float>(t));
    return s;
  }();
  return f;
}

namespace {

// acc[0..w) += c * row[0..w)
inline void AddRow(float* acc, const float* row, float c, int w) {
  for (int x = 0; x < w; ++x) acc[x] += c * row[x];
}

// Index of the whole-sample symmetric, (2n - 2)-periodic extension of a signal
// of length n.
inline int ReflectWhole(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * n - 2;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

// One level of the symmetric wavelet transform of x[0..n) (stride apart):
// lowpass samples centred on the even positions, highpass on the odd ones.
void Analyse1D(float* x, int n, int stride, const Filters& f, std::vector<float>& ext, std::vector<float>& tmp) {
  const int r0 = static_cast<int>(f.lo.size()) - 1;
  const int r1 = static_cast<int>(f.hi.size()) - 1;
  const int pad = std::max(r0, r1) + 2;
  ext.resize(static_cast<std::size_t>(n + 2 * pad));
  for (int i = -pad; i < n + pad; ++i) ext[i + pad] = x[ReflectWhole(i, n) * stride];
  const float* e = ext.data() + pad;
  const int nLow = (n + 1) / 2, nHigh = n / 2;
  tmp.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < nLow; ++k) {
    const float* c = e + 2 * k;
    float s = f.lo[0] * c[0];
    for (int m = 1; m <= r0; ++m) s += f.lo[m] * (c[m] + c[-m]);
    tmp[k] = s;
  }
  // h1 is symmetric about -1: taps at 2k+1 +- m.
  for (int k = 0; k < nHigh; ++k) {
    const float* c = e + 2 * k + 1;
    float s = f.hi[0] * c[0];
    for (int m = 1; m <= r1; ++m) s += f.hi[m] * (c[m] + c[-m]);
    tmp[nLow + k] = s;
  }
  for (int i = 0; i < n; ++i) x[i * stride] = tmp[i];
}

// The inverse of Analyse1D. Subband extensions: the lowpass band is
// whole-sample symmetric about 0, the highpass band half-sample symmetric about
// -1/2, both (n - 1)-periodic.
void Synthesise1D(float* x, int n, int stride, const Filters& f, std::vector<float>& ext, std::vector<float>& tmp) {
  const int r0 = static_cast<int>(f.lo.size()) - 1;
  const int r1 = static_cast<int>(f.hi.size()) - 1;
  const int nLow = (n + 1) / 2, nHigh = n / 2;
  const int period = n - 1;
  const int pad = (std::max(r0, r1) + 3) / 2 + 1;
  const int lowLen = nLow + 2 * pad, highLen = nHigh + 2 * pad;
  ext.resize(static_cast<std::size_t>(lowLen + highLen));
  float* lo = ext.data() + pad;
  float* hi = ext.data() + lowLen + pad;
  for (int k = -pad; k < nLow + pad; ++k) {
    int i = k % period;
    if (i < 0) i += period;
    if (2 * i > period) i = period - i;
    lo[k] = x[i * stride];
  }
  for (int k = -pad; k < nHigh + pad; ++k) {
    int i = k % period;
    if (i < 0) i += period;
    if (i >= nHigh) i = period - 1 - i;
    hi[k] = x[(nLow + i) * stride];
  }
  // x(j) = sum_t f0(t) lo((j - t) / 2) + sum_t f1(t) hi((j - t) / 2) over even j - t, with
  // f0(t) = (-1)^t h1(t - 1) and f1(t) = (-1)^(t - 1) h0(t - 1); h1(m) = f.hi[|m + 1|].
  struct Tap {
    int offset;
    float coef;
  };
  Tap evenLo[32], evenHi[32], oddLo[32], oddHi[32];
  int nEvenLo = 0, nEvenHi = 0, nOddLo = 0, nOddHi = 0;
  // Each tap becomes a band shifted by -floor(t/2). For even outputs 2h and even t the lowpass
  // index (2h - t) / 2 is h - u, and for odd outputs 2h + 1 and odd t it is also h - u, so each
  // parity class is a plain shifted row.
  for (int t = -r1; t <= r1; ++t) {
    const int u = t >= 0 ? t / 2 : -((-t + 1) / 2);  // floor(t / 2)
    if ((t & 1) == 0)
      evenLo[nEvenLo++] = {-u, f.hi[std::abs(t)]};
    else
      oddLo[nOddLo++] = {-u, -f.hi[std::abs(t)]};
  }
  for (int t = 1 - r0; t <= 1 + r0; ++t) {
    const int u = t >= 0 ? t / 2 : -((-t + 1) / 2);
    if ((t & 1) == 0)
      evenHi[nEvenHi++] = {-u, -f.lo[std::abs(t - 1)]};
    else
      oddHi[nOddHi++] = {-u, f.lo[std::abs(t - 1)]};
  }
  // Even outputs j = 2h and odd outputs j = 2h + 1 each as a sum of shifted bands, tap by tap.
  tmp.assign(static_cast<std::size_t>(n + 1), 0.0f);
  float* even = tmp.data();
  float* odd = tmp.data() + nLow;
  for (int i = 0; i < nEvenLo; ++i) AddRow(even, lo + evenLo[i].offset, evenLo[i].coef, nLow);
  for (int i = 0; i < nEvenHi; ++i) AddRow(even, hi + evenHi[i].offset, evenHi[i].coef, nLow);
  for (int i = 0; i < nOddLo; ++i) AddRow(odd, lo + oddLo[i].offset, oddLo[i].coef, nHigh);
  for (int i = 0; i < nOddHi; ++i) AddRow(odd, hi + oddHi[i].offset, oddHi[i].coef, nHigh);
  for (int h = 0; h < nLow; ++h) x[2 * h * stride] = even[h];
  for (int h = 0; h < nHigh; ++h) x[(2 * h + 1) * stride] = odd[h];
}

// The column transforms run on whole rows of the region at a time, so that the inner loops
// walk memory in order.
void AnalyseColumns(std::vector<float>& buf, int stride, const Rect& r, const Filters& f, std::vector<float>& tmp) {
  const int n = r.h, w = r.w;
  const int r0 = static_cast<int>(f.lo.size()) - 1, r1 = static_cast<int>(f.hi.size()) - 1;
  const int nLow = (n + 1) / 2, nHigh = n / 2;
  auto row = [&](int i) { return &buf[std::size_t(r.y + ReflectWhole(i, n)) * stride + r.x]; };
  tmp.assign(std::size_t(n) * w, 0.0f);
  for (int k = 0; k < nLow; ++k) {
    float* acc = &tmp[std::size_t(k) * w];
    AddRow(acc, row(2 * k), f.lo[0], w);
    for (int m = 1; m <= r0; ++m) {
      AddRow(acc, row(2 * k + m), f.lo[m], w);
      AddRow(acc, row(2 * k - m), f.lo[m], w);
    }
  }
  for (int k = 0; k < nHigh; ++k) {
    float* acc = &tmp[std::size_t(nLow + k) * w];
    AddRow(acc, row(2 * k + 1), f.hi[0], w);
    for (int m = 1; m <= r1; ++m) {
      AddRow(acc, row(2 * k + 1 + m), f.hi[m], w);
      AddRow(acc, row(2 * k + 1 - m), f.hi[m], w);
    }
  }
  for (int y = 0; y < n; ++y)
    std::memcpy(&buf[std::size_t(r.y + y) * stride + r.x], &tmp[std::size_t(y) * w], sizeof(float) * w);
}

// For each output row j, only taps with even j - t contribute, so (j - t) / 2 is exact. It may be
// negative or past the band, and loRow and hiRow fold it back with the same mappings as
// Synthesise1D.
void SynthesiseColumns(std::vector<float>& buf, int stride, const Rect& r, const Filters& f, std::vector<float>& tmp) {
  const int n = r.h, w = r.w;
  const int r0 = static_cast<int>(f.lo.size()) - 1, r1 = static_cast<int>(f.hi.size()) - 1;
  const int nLow = (n + 1) / 2, nHigh = n / 2, period = n - 1;
  auto loRow = [&](int k) {
    int i = k % period;
    if (i < 0) i += period;
    if (2 * i > period) i = period - i;
    return &buf[std::size_t(r.y + i) * stride + r.x];
  };
  auto hiRow = [&](int k) {
    int i = k % period;
    if (i < 0) i += period;
    if (i >= nHigh) i = period - 1 - i;
    return &buf[std::size_t(r.y + nLow + i) * stride + r.x];
  };
  tmp.assign(std::size_t(n) * w, 0.0f);
  for (int j = 0; j < n; ++j) {
    float* acc = &tmp[std::size_t(j) * w];
    // f0(t) = (-1)^t h1(t - 1) on the lowpass band, f1(t) = (-1)^(t - 1) h0(t - 1) on the highpass
    for (int t = -r1; t <= r1; ++t) {
      if (((j - t) & 1) != 0) continue;
      const float c = (t & 1) ? -f.hi[std::abs(t)] : f.hi[std::abs(t)];
      AddRow(acc, loRow((j - t) / 2), c, w);
    }
    for (int t = 1 - r0; t <= 1 + r0; ++t) {
      if (((j - t) & 1) != 0) continue;
      const float c = (t & 1) ? f.lo[std::abs(t - 1)] : -f.lo[std::abs(t - 1)];
      AddRow(acc, hiRow((j - t) / 2), c, w);
    }
  }
  for (int y = 0; y < n; ++y)
    std::memcpy(&buf[std::size_t(r.y + y) * stride + r.x], &tmp[std::size_t(y) * w], sizeof(float) * w);
}

}  // namespace

// buf must hold the image at this stride, and layout must come from BuildLayout for the same size.
// Each nested region is transformed after its parent, so it reads the parent's lowpass or highpass
// output.
void Analyse(std::vector<float>& buf, int stride, const Layout& layout, const Filters& f) {
  std::vector<float> ext, tmp;
  for (const Rect& r : layout.splits) {
    for (int y = r.y; y < r.y + r.h; ++y) Analyse1D(&buf[y * stride + r.x], r.w, 1, f, ext, tmp);
    AnalyseColumns(buf, stride, r, f, tmp);
  }
}

void Synthesise(std::vector<float>& buf, int stride, const Layout& layout, const Filters& f) {
  std::vector<float> ext, tmp;
  // Reverse order, with columns before rows in each region, exactly undoes Analyse.
  for (auto it = layout.splits.rbegin(); it != layout.splits.rend(); ++it) {
    const Rect& r = *it;
    SynthesiseColumns(buf, stride, r, f, tmp);
    for (int y = r.y; y < r.y + r.h; ++y) Synthesise1D(&buf[y * stride + r.x], r.w, 1, f, ext, tmp);
  }
}

// Fails, with defined left false, when there are no codes, more than 256, a values count that
// differs from the bits total, or more codes at some length than that length can hold. For
// example, bits {0, 2, 1} gives 00 and 01 at length 2, then code 4, i.e. 100, at length 3. A
// duplicate value keeps the later code and size.
bool BuildHuffTable(HuffTable& t) {
  t.defined = false;
  int total = 0;
  for (int n : t.bits) total += n;
  if (total == 0 || total > 256 || static_cast<std::size_t>(total) != t.values.size()) return false;
  // Codes in order of length (Annex C): consecutive values, doubled at each
  // longer length.
  int code = 0, k = 0;
  t.size.fill(0);
  t.code.fill(0);
  for (int len = 1; len <= 16; ++len) {
    const int count = t.bits[len - 1];
    if (count == 0) {
      t.maxCode[len] = -1;
    } else {
      t.valPtr[len] = k;
      t.minCode[len] = code;
      for (int i = 0; i < count; ++i, ++k, ++code) {
        if (code >= (1 << len)) return false;  // more codes than the length holds
        const std::uint8_t v = t.values[k];
        t.code[v] = static_cast<std::uint16_t>(code);
        t.size[v] = static_cast<std::uint8_t>(len);
      }
      t.maxCode[len] = code - 1;
    }
    code <<= 1;
  }
  // Sentinel that stops a decoder's length search at 17 bits.
  t.maxCode[17] = 0x7FFFFFFF;
  t.defined = true;
  return true;
}

// Each loop merges the two smallest positive frequencies; on ties the later index wins, through
// <=. The chain `others` links every symbol merged into v1, and each merge lengthens every code in
// both chains by one. Symbols with a count of zero keep size 0 and get no code.
void MakeHuffLists(const std::array<long, 256>& counts, HuffTable& t) {
  // Code sizes by repeated merging of the two rarest entries; entry 256 is a
  // reserved symbol of count 1 that takes the all-ones code.
  std::array<long, 257> freq{};
  for (int i = 0; i < 256; ++i) freq[i] = counts[i];
  // This also guarantees two entries. With a single real symbol, both it and the reserved entry
  // get size 1, and after the drop bits[1] is 1.
  freq[256] = 1;
  std::array<int, 257> codeSize{};
  std::array<int, 257> others;
  others.fill(-1);
  for (;;) {
    int v1 = -1, v2 = -1;
    for (int i = 0; i < 257; ++i) {
      if (freq[i] <= 0) continue;
      if (v1 < 0 || freq[i] <= freq[v1]) {
        v2 = v1;
        v1 = i;
      } else if (v2 < 0 || freq[i] <= freq[v2]) {
        v2 = i;
      }
    }
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    for (int v = v1;; v = others[v]) {
      ++codeSize[v];
      if (others[v] < 0) {
        others[v] = v2;
        break;
      }
    }
    for (int v = v2; v >= 0; v = others[v]) ++codeSize[v];
  }
  std::array<int, 64> bits{};
  for (int i = 0; i < 257; ++i)
    if (codeSize[i] > 0) ++bits[std::min(codeSize[i], 63)];
  // Limit code lengths to 16 bits.
  for (int i = 63; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int i = 16;
  while (i > 0 && bits[i] == 0) --i;
  // The reserved symbol was among the longest codes, so one code of the longest remaining length
  // is removed.
  if (i > 0) bits[i] -= 1;  // drop the reserved symbol's code
  for (int l = 1; l <= 16; ++l) t.bits[l - 1] = static_cast<std::uint8_t>(bits[l]);
  t.values.clear();
  // Values are ordered by pre-limit size, ties by symbol value, so the rarest symbols still take
  // the longest codes after limiting. The reserved entry 256 is never listed.
  for (int len = 1; len < 64; ++len)
    for (int s = 0; s < 256; ++s)
      if (codeSize[s] == len) t.values.push_back(static_cast<std::uint8_t>(s));
}

// For example, mantissa 75 with exponent 2 gives 0.75.
double Scaled::value() const {
  double v = mantissa;
  for (int i = 0; i < exponent; ++i) v /= 10.0;
  return v;
}

// Non-positive or NaN input returns a default-constructed Scaled. Otherwise v is multiplied by 10
// while the next product stays below maxMantissa, at most 20 times, then rounded and clamped. For
// example, 0.75 with a maximum of 65535 gives mantissa 7500 and exponent 4; a value above the
// maximum is clamped to it with exponent 0.
Scaled ToScaled(double v, std::uint32_t maxMantissa) {
  Scaled s;
  if (!(v > 0.0)) return s;
  double m = v;
  int e = 0;
  while (e < 20 && m * 10.0 < static_cast<double>(maxMantissa)) {
    m *= 10.0;
    ++e;
  }
  double r = std::floor(m + 0.5);
  if (r > maxMantissa) r = maxMantissa;
  s.exponent = static_cast<std::uint8_t>(e);
  s.mantissa = static_cast<std::uint32_t>(r);
  return s;
}

}  // namespace detail
}  // namespace wsq
