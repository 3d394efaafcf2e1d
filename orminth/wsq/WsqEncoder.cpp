// WSQ encoder with the parameters of encoder number two: normalisation by the
// image mean and range, the 9/7 filter bank, bin widths from the subband
// variances and the target bit rate, three blocks (subbands 0-18 with one
// Huffman table, 19-51 and 52-59 with a second one). Every block is written,
// also one whose subbands are none of them transmitted (an empty block), so
// that every decoder finds the blocks it expects, also in a flat image.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "orminth/wsq/Wsq.h"
#include "orminth/wsq/WsqInternal.h"

namespace wsq {

using namespace detail;

namespace {

constexpr double kGamma = 2.5;         // loading factor of the quantiser model
constexpr double kMinVariance = 1.01;  // subbands below it are not transmitted
constexpr double kBinCentre = 0.44;    // C
constexpr int kSoftwareId = 0;         // Sf

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void U8(unsigned v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void U16(unsigned v) {
    U8(v >> 8);
    U8(v & 0xFF);
  }
  void U32(std::uint32_t v) {
    U16(v >> 16);
    U16(v & 0xFFFF);
  }
  void Scaled16(const Scaled& s) {
    U8(s.exponent);
    U16(s.mantissa);
  }
  // Marker and a length field to fill in by End().
  std::size_t Begin(unsigned marker) {
    U16(marker);
    const std::size_t at = out_.size();
    U16(0);
    return at;
  }
  void End(std::size_t at) {
    const std::size_t len = out_.size() - at;
    out_[at] = static_cast<std::uint8_t>(len >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(len & 0xFF);
  }
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

// Entropy-coded bits, most significant first, a zero stuffed after each 0xFF,
// 1-bits padding.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((value >> i) & 1);
      if (++n_ == 8) Emit();
    }
  }
  void Flush() {
    while (n_ != 0) {
      acc_ = (acc_ << 1) | 1;
      if (++n_ == 8) Emit();
    }
  }

 private:
  void Emit() {
    out_.push_back(static_cast<std::uint8_t>(acc_));
    if ((acc_ & 0xFF) == 0xFF) out_.push_back(0x00);
    acc_ = 0;
    n_ = 0;
  }
  std::vector<std::uint8_t>& out_;
  std::uint32_t acc_ = 0;
  int n_ = 0;
};

struct Symbol {
  std::uint8_t sym;
  std::uint8_t extraBits;  // 0, 8 or 16 bits following the code
  std::uint16_t extra;
};

void PushRun(std::vector<Symbol>& s, long run) {
  while (run > 0) {
    if (run <= 100) {
      s.push_back({static_cast<std::uint8_t>(run), 0, 0});
      return;
    }
    if (run <= 0xFF) {
      s.push_back({105, 8, static_cast<std::uint16_t>(run)});
      return;
    }
    const long part = std::min<long>(run, 0xFFFF);
    s.push_back({106, 16, static_cast<std::uint16_t>(part)});
    run -= part;
  }
}

void PushValue(std::vector<Symbol>& s, int v) {
  if (v >= -73 && v <= 74) {
    s.push_back({static_cast<std::uint8_t>(180 + v), 0, 0});
    return;
  }
  const unsigned mag = static_cast<unsigned>(std::min(std::abs(v), 0xFFFF));
  if (mag <= 0xFF)
    s.push_back({static_cast<std::uint8_t>(v > 0 ? 101 : 102), 8, static_cast<std::uint16_t>(mag)});
  else
    s.push_back({static_cast<std::uint8_t>(v > 0 ? 103 : 104), 16, static_cast<std::uint16_t>(mag)});
}

double Variance(const std::vector<float>& buf, int stride, int x0, int y0, int w, int h) {
  const double n = double(w) * h;
  if (n < 2) return 0.0;
  double sum = 0.0, sq = 0.0;
  for (int y = y0; y < y0 + h; ++y) {
    const float* row = &buf[std::size_t(y) * stride];
    for (int x = x0; x < x0 + w; ++x) {
      sum += row[x];
      sq += double(row[x]) * row[x];
    }
  }
  return std::max(0.0, (sq - sum * sum / n) / (n - 1.0));
}

// Subband variances: on the central subregions when those of subbands 0-3 add
// up to more than 20,000, otherwise on the whole subbands.
std::array<double, kSubbands> Variances(const std::vector<float>& buf, int stride, const Layout& layout) {
  std::array<double, kSubbands> var{};
  auto sub = [&](int k) {
    const Rect& r = layout.band[k];
    return Variance(buf, stride, r.x + r.w / 8, r.y + 9 * r.h / 32, 3 * r.w / 4, 7 * r.h / 16);
  };
  double lowSum = 0.0;
  for (int k = 0; k < 4; ++k) lowSum += sub(k);
  for (int k = 0; k < kCodedSubbands; ++k) {
    const Rect& r = layout.band[k];
    var[k] = lowSum > 20000.0 ? sub(k) : Variance(buf, stride, r.x, r.y, r.w, r.h);
  }
  return var;
}

// Bin widths Q (Z = 1.2 Q) for the target bit rate by the iterative bit
// allocation.
std::array<double, kSubbands> BinWidths(const std::array<double, kSubbands>& var, const Layout& layout,
                                        double bitRate) {
  std::array<double, kSubbands> relative{};
  std::array<bool, kSubbands> inK0{}, inK{};
  for (int k = 0; k < kCodedSubbands; ++k) {
    if (var[k] < kMinVariance) continue;
    double a = 1.0;
    if (k == 52 || k == 56)
      a = 1.32;
    else if (k == 53 || k == 58 || k == 55 || k == 59)
      a = 1.08;
    else if (k == 54 || k == 57)
      a = 1.42;
    relative[k] = k < 4 ? 1.0 : 10.0 / (a * std::log(var[k]));
    inK0[k] = inK[k] = true;
  }
  double q = 1.0;
  for (;;) {
    double s = 0.0, logP = 0.0;
    for (int k = 0; k < kCodedSubbands; ++k) {
      if (!inK[k]) continue;
      const double m = layout.decimation[k];
      s += 1.0 / m;
      logP += std::log(std::sqrt(var[k]) / relative[k]) / m;
    }
    if (s <= 0.0) break;
    q = std::pow(2.0, bitRate / s - 1.0) / kGamma * std::exp(-logP / s);
    bool excluded = false;
    for (int k = 0; k < kCodedSubbands; ++k) {
      if (inK[k] && relative[k] / q >= 2.0 * kGamma * std::sqrt(var[k])) {
        inK[k] = false;
        excluded = true;
      }
    }
    if (!excluded) break;
  }
  std::array<double, kSubbands> width{};
  for (int k = 0; k < kCodedSubbands; ++k)
    if (inK0[k]) width[k] = relative[k] / q;
  return width;
}

inline int Quantise(float a, float q, float halfZ) {
  double p;
  if (a > halfZ)
    p = std::floor((a - halfZ) / q) + 1.0;
  else if (a < -halfZ)
    p = std::ceil((a + halfZ) / q) - 1.0;
  else
    return 0;
  return static_cast<int>(std::max(-65535.0, std::min(65535.0, p)));
}

void WriteHuffTable(ByteWriter& w, int id, const HuffTable& t) {
  const std::size_t at = w.Begin(kDHT);
  w.U8(static_cast<unsigned>(id));
  for (std::uint8_t b : t.bits) w.U8(b);
  for (std::uint8_t v : t.values) w.U8(v);
  w.End(at);
}

int EncodeImpl(const std::uint8_t* pixels, int width, int height, const EncodeParams& params,
               std::vector<std::uint8_t>& out) {
  if (!pixels || width <= 0 || height <= 0 || !(params.bitRate > 0.0f) || !std::isfinite(params.bitRate))
    return kBadArgument;
  if (width > 0xFFFF || height > 0xFFFF || std::size_t(width) * height > kMaxPixels) return kBadSize;
  if (params.comment.size() > 0xFFFF - 2) return kBadArgument;
  Layout layout;
  if (!BuildLayout(width, height, layout)) return kBadSize;
  const std::size_t px = std::size_t(width) * height;

  // Normalise by the mean and the larger distance of the extremes from it, as
  // transmitted.
  double sum = 0.0;
  int lo = 255, hi = 0;
  for (std::size_t i = 0; i < px; ++i) {
    sum += pixels[i];
    lo = std::min<int>(lo, pixels[i]);
    hi = std::max<int>(hi, pixels[i]);
  }
  const double meanExact = sum / double(px);
  double scaleExact = std::max(hi - meanExact, meanExact - lo) / 128.0;
  if (scaleExact <= 0.0) scaleExact = 1.0;  // a flat image: every coefficient is 0 anyway
  const Scaled mean = ToScaled(meanExact, 0xFFFF), scale = ToScaled(scaleExact, 0xFFFF);
  const float m = static_cast<float>(mean.value()), r = static_cast<float>(scale.value());
  std::vector<float> buf(px);
  for (std::size_t i = 0; i < px; ++i) buf[i] = (static_cast<float>(pixels[i]) - m) / r;

  const Filters& filters = StandardFilters();
  Analyse(buf, width, layout, filters);

  const std::array<double, kSubbands> widths = BinWidths(Variances(buf, width, layout), layout, params.bitRate);
  std::array<Scaled, kSubbands> qs{}, zs{};
  for (int k = 0; k < kSubbands; ++k) {
    if (widths[k] <= 0.0) continue;
    // The escapes carry at most 16-bit indexes: at very high rates the widest
    // bin widths of the low subbands are raised so that no index is clipped.
    const Rect& rc = layout.band[k];
    float peak = 0.0f;
    for (int y = rc.y; y < rc.y + rc.h; ++y)
      for (int x = rc.x; x < rc.x + rc.w; ++x) peak = std::max(peak, std::fabs(buf[std::size_t(y) * width + x]));
    const double q = std::max(widths[k], double(peak) / 65000.0);
    qs[k] = ToScaled(q, 0xFFFF);
    zs[k] = ToScaled(1.2 * q, 0xFFFF);
  }

  // Symbols of the three blocks.
  constexpr int kBlockStart[4] = {0, 19, 52, kSubbands};
  std::array<std::vector<Symbol>, 3> blocks;
  for (int b = 0; b < 3; ++b) {
    long run = 0;
    for (int k = kBlockStart[b]; k < kBlockStart[b + 1]; ++k) {
      if (qs[k].mantissa == 0) continue;
      const float q = static_cast<float>(qs[k].value()), halfZ = static_cast<float>(zs[k].value() / 2.0);
      const Rect& rc = layout.band[k];
      for (int y = rc.y; y < rc.y + rc.h; ++y) {
        const float* row = &buf[std::size_t(y) * width];
        for (int x = rc.x; x < rc.x + rc.w; ++x) {
          const int p = Quantise(row[x], q, halfZ);
          if (p == 0) {
            ++run;
            continue;
          }
          PushRun(blocks[b], run);
          run = 0;
          PushValue(blocks[b], p);
        }
      }
    }
    PushRun(blocks[b], run);
  }
  std::array<HuffTable, 2> tables;
  for (int t = 0; t < 2; ++t) {
    std::array<long, 256> counts{};
    long used = 0;
    for (int b = t == 0 ? 0 : 1; b <= (t == 0 ? 0 : 2); ++b)
      for (const Symbol& s : blocks[b]) {
        ++counts[s.sym];
        ++used;
      }
    // Empty blocks still name a table, and a decoder wants it defined: one
    // code that no symbol uses.
    if (used == 0) counts[1] = 1;
    MakeHuffLists(counts, tables[t]);
    if (!BuildHuffTable(tables[t])) return kBadTable;
  }

  out.clear();
  out.reserve(px / 4 + 2048);
  ByteWriter w(out);
  w.U16(kSOI);
  char text[512];
  std::snprintf(text, sizeof text,
                "NIST_COM 9\nPIX_WIDTH %d\nPIX_HEIGHT %d\nPIX_DEPTH 8\nPPI "
                "%d\nLOSSY 1\nCOLORSPACE GRAY\n"
                "COMPRESSION WSQ\nWSQ_BITRATE %f",
                width, height, params.ppi, static_cast<double>(params.bitRate));
  for (const std::string& c : {std::string(text), params.comment}) {
    if (c.empty()) continue;
    const std::size_t at = w.Begin(kCOM);
    out.insert(out.end(), c.begin(), c.end());
    w.End(at);
  }

  std::size_t at = w.Begin(kDTT);
  w.U8(9);
  w.U8(7);
  auto tap = [&](double v) {
    const Scaled s = ToScaled(std::fabs(v), 0xFFFFFFFFu);
    w.U8(v < 0 ? 1 : 0);
    w.U8(s.exponent);
    w.U32(s.mantissa);
  };
  for (double v : StandardLowTaps()) tap(v);
  for (double v : StandardHighTaps()) tap(v);
  w.End(at);

  at = w.Begin(kDQT);
  w.Scaled16(ToScaled(kBinCentre, 0xFFFF));
  for (int k = 0; k < kSubbands; ++k) {
    w.Scaled16(qs[k]);
    w.Scaled16(zs[k]);
  }
  w.End(at);

  WriteHuffTable(w, 0, tables[0]);

  at = w.Begin(kSOF);
  w.U8(0);    // A: black calibration
  w.U8(255);  // B: white calibration
  w.U16(static_cast<unsigned>(height));
  w.U16(static_cast<unsigned>(width));
  w.Scaled16(mean);
  w.Scaled16(scale);
  w.U8(2);  // Ev: encoder number two
  w.U16(kSoftwareId);
  w.End(at);

  for (int b = 0; b < 3; ++b) {
    const int t = b == 0 ? 0 : 1;
    if (b == 1) WriteHuffTable(w, 1, tables[1]);
    at = w.Begin(kSOB);
    w.U8(static_cast<unsigned>(t));
    w.End(at);
    BitWriter bits(out);
    const HuffTable& table = tables[t];
    for (const Symbol& s : blocks[b]) {
      bits.Put(table.code[s.sym], table.size[s.sym]);
      if (s.extraBits) bits.Put(s.extra, s.extraBits);
    }
    bits.Flush();
  }
  w.U16(kEOI);
  return kOk;
}

}  // namespace

int Encode(const std::uint8_t* pixels, int width, int height, const EncodeParams& params,
           std::vector<std::uint8_t>& out) {
  try {
    return EncodeImpl(pixels, width, height, params, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return kNoMemory;
  }
}

}  // namespace wsq
