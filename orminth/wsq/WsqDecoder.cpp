// WSQ decoder. Every read is checked against the stream's end and every table
// against its segment, so a malformed stream ends with an error, never with an
// access out of bounds.
#include <cmath>
#include <cstring>
#include <new>

#include "orminth/wsq/Wsq.h"
#include "orminth/wsq/WsqInternal.h"

namespace wsq {

using namespace detail;

namespace {

// Dequantisation parameters of the DQT segment: c is the bin-centre offset, and q and z are the
// bin and zero-bin widths of each subband. A q of 0 marks a subband whose coefficients are not in
// the stream.
struct QuantTable {
  bool defined = false;
  double c = 0.0;
  std::array<double, kSubbands> q{};
  std::array<double, kSubbands> z{};
};

// Reads the parameters of one marker segment, never past its end.
class Segment {
 public:
  // The segment holds n bytes starting at p; pos_ never exceeds n_, so the checks of the form pos_
  // + k > n_ cannot wrap.
  Segment(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool U8(unsigned& v) {
    if (pos_ + 1 > n_) return false;
    v = p_[pos_++];
    return true;
  }
  bool U16(unsigned& v) {
    if (pos_ + 2 > n_) return false;
    v = (unsigned{p_[pos_]} << 8) | p_[pos_ + 1];
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (pos_ + 4 > n_) return false;
    v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) | (std::uint32_t{p_[pos_ + 2]} << 8) |
        p_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // A table number is one exponent byte and then a 16-bit big-endian mantissa, 3 bytes in all,
  // turned into a double by Scaled::value.
  bool Scaled16(double& v) {
    unsigned e, m;
    if (!U8(e) || !U16(m)) return false;
    v = Scaled{static_cast<std::uint8_t>(e), m}.value();
    return true;
  }
  std::size_t left() const { return n_ - pos_; }
  const std::uint8_t* here() const { return p_ + pos_; }
  // Unchecked: the caller must keep k within left(), as ReadHuffman does before it skips the
  // symbol values.
  void Skip(std::size_t k) { pos_ += k; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Bits of an entropy-coded segment, most significant first, with the stuffed
// zero after each 0xFF removed; stops in front of the next marker.
class BitReader {
 public:
  // pos is where the entropy-coded data begins, right after the SOB segment.
  BitReader(const std::uint8_t* d, std::size_t n, std::size_t pos) : d_(d), n_(n), pos_(pos) {}
  // -1 at a marker or the end of the stream.
  int Bit() {
    // A new byte is loaded only when all eight bits of the previous one are used, so a marker is
    // only noticed on a byte boundary.
    if (bits_ == 0) {
      if (pos_ >= n_) return -1;
      std::uint8_t b = d_[pos_];
      // 0xFF 0x00 yields the data byte 0xFF and skips the stuffed zero; 0xFF followed by any other
      // byte is left unread, so pos() stays in front of the marker.
      if (b == 0xFF) {
        if (pos_ + 1 >= n_) return -1;
        if (d_[pos_ + 1] != 0x00) return -1;  // a marker
        pos_ += 2;
      } else {
        ++pos_;
      }
      acc_ = b;
      bits_ = 8;
    }
    --bits_;
    return (acc_ >> bits_) & 1;
  }
  // n bits as a number; -1 when they run out.
  long Bits(int n) {
    long v = 0;
    for (int i = 0; i < n; ++i) {
      const int b = Bit();
      if (b < 0) return -1;
      v = (v << 1) | b;
    }
    return v;
  }
  // The restart marker in front, if any, is passed and the bit buffer emptied.
  bool SkipRestart() {
    // The bits still buffered are dropped, because the data after a restart marker begins on a
    // fresh byte.
    if (pos_ + 1 < n_ && d_[pos_] == 0xFF && d_[pos_ + 1] >= (kRST0 & 0xFF) && d_[pos_ + 1] <= (kRST7 & 0xFF)) {
      pos_ += 2;
      bits_ = 0;
      return true;
    }
    return false;
  }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_;
  unsigned acc_ = 0;
  int bits_ = 0;
};

// Symbol value, -1 when the segment ends before a code is complete (the 1-bit
// padding), -2 for a bit string that is no code of the table.
int DecodeSymbol(BitReader& br, const HuffTable& t) {
  // The code grows one bit at a time until it is no greater than the largest code of its length;
  // then valPtr and minCode turn it into an index into values. That index is checked, so lists
  // that disagree give -2 rather than a read past values.
  int b = br.Bit();
  if (b < 0) return -1;
  int code = b;
  int len = 1;
  while (code > t.maxCode[len]) {
    if (len == 16) return -2;
    b = br.Bit();
    if (b < 0) return -1;
    code = (code << 1) | b;
    ++len;
  }
  const int idx = t.valPtr[len] + code - t.minCode[len];
  if (idx < 0 || static_cast<std::size_t>(idx) >= t.values.size()) return -2;
  return t.values[idx];
}

class Decoder {
 public:
  Decoder(const std::uint8_t* d, std::size_t n, std::size_t maxPixels, int width = 0, int height = 0)
      : d_(d), n_(n), maxPixels_(maxPixels), wantWidth_(width), wantHeight_(height) {}

  int Run(Image& out) {
    // The stream must open with the SOI marker.
    if (n_ < 2 || d_[0] != 0xFF || d_[1] != (kSOI & 0xFF)) return kBadMarker;
    pos_ = 2;
    for (;;) {
      unsigned marker = 0;
      if (int rc = NextMarker(marker); rc != kOk) return rc;
      if (marker == kEOI) break;
      if (marker == kSOI || (marker >= kRST0 && marker <= kRST7)) return kBadMarker;
      // every other marker starts a segment with its length
      if (pos_ + 2 > n_) return kTruncated;
      // The length counts its own two bytes, so a segment of len bytes carries len - 2 parameter
      // bytes. pos_ moves past the segment before the handler runs, which leaves pos_ at the
      // entropy-coded data for ReadBlock.
      const std::size_t len = (std::size_t{d_[pos_]} << 8) | d_[pos_ + 1];
      if (len < 2) return kBadTable;
      if (pos_ + len > n_) return kTruncated;
      Segment seg(d_ + pos_ + 2, len - 2);
      pos_ += len;
      int rc = kOk;
      switch (marker) {
        case kDTT: rc = ReadTransform(seg); break;
        case kDQT: rc = ReadQuant(seg); break;
        case kDHT: rc = ReadHuffman(seg); break;
        // A restart interval needs only its two bytes; restart markers are recognised in the block
        // data whatever its value.
        case kDRI: rc = seg.left() >= 2 ? kOk : kBadTable; break;
        case kCOM: ReadComment(seg); break;
        case kSOF: rc = ReadFrame(seg); break;
        case kSOB: rc = ReadBlock(seg); break;
        default: rc = kBadMarker; break;
      }
      if (rc != kOk) return rc;
    }
    if (!frame_) return kBadMarker;
    if (!started_) {
      // no block at all: only valid when no subband is transmitted
      if (int rc = StartData(); rc != kOk) return rc;
    }
    // Every transmitted coefficient must be covered exactly by values and runs. For example, 1000
    // coefficients of which only 998 are covered fail with kBadData.
    if (cursor_ != coeffs_.size()) return kBadData;
    return Reconstruct(out);
  }

 private:
  // Expects 0xFF at pos_, skips further 0xFF fill bytes and joins the next byte with 0xFF00, so
  // 0xFF 0xFF 0xA2 gives kSOF. A 0x00 in that place is a stuffed zero outside entropy data and is
  // rejected.
  int NextMarker(unsigned& marker) {
    if (pos_ >= n_) return kTruncated;
    if (d_[pos_] != 0xFF) return kBadMarker;
    while (pos_ < n_ && d_[pos_] == 0xFF) ++pos_;  // fill bytes
    if (pos_ >= n_) return kTruncated;
    if (d_[pos_] == 0x00) return kBadMarker;
    marker = 0xFF00u | d_[pos_++];
    return kOk;
  }

  // Only the right half of each symmetric filter is sent: lengths 9 and 7 give 5 + 4 = 9 taps.
  // Each tap is a sign byte, an exponent byte and a 32-bit mantissa, valued mantissa /
  // 10^exponent, so 12345 with exponent 4 is 1.2345. A later table replaces an earlier one.
  int ReadTransform(Segment& s) {
    unsigned l0, l1;
    if (!s.U8(l0) || !s.U8(l1)) return kBadTable;
    // whole-sample symmetric banks only: odd lengths up to 31
    if (l0 % 2 == 0 || l1 % 2 == 0 || l0 > 31 || l1 > 31) return kBadTable;
    Filters f;
    for (unsigned i = 0; i < (l0 + 1) / 2 + (l1 + 1) / 2; ++i) {
      unsigned sign, exp;
      std::uint32_t m;
      if (!s.U8(sign) || !s.U8(exp) || !s.U32(m)) return kBadTable;
      double v = m;
      for (unsigned e = 0; e < exp; ++e) v /= 10.0;
      if (sign) v = -v;
      (i < (l0 + 1) / 2 ? f.lo : f.hi).push_back(static_cast<float>(v));
    }
    filters_ = std::move(f);
    haveFilters_ = true;
    return kOk;
  }

  // Reads C and then Q and Z for all 64 subbands, 129 scaled numbers of 3 bytes each; any bytes
  // after them are ignored.
  int ReadQuant(Segment& s) {
    if (started_) return kBadTable;  // the data already read was laid out with the old table
    QuantTable q;
    if (!s.Scaled16(q.c)) return kBadTable;
    for (int k = 0; k < kSubbands; ++k)
      if (!s.Scaled16(q.q[k]) || !s.Scaled16(q.z[k])) return kBadTable;
    q.defined = true;
    quant_ = q;
    return kOk;
  }

  // One segment may define several tables in a row. Each has an id below kMaxHuffTables, 16
  // code-length counts and that many symbol values, and a repeated id replaces the earlier table.
  int ReadHuffman(Segment& s) {
    do {
      unsigned th;
      if (!s.U8(th) || th >= kMaxHuffTables) return kBadTable;
      HuffTable t;
      std::size_t total = 0;
      for (int i = 0; i < 16; ++i) {
        unsigned b;
        if (!s.U8(b)) return kBadTable;
        t.bits[i] = static_cast<std::uint8_t>(b);
        total += b;
      }
      if (total > s.left() || total > 256) return kBadTable;
      t.values.assign(s.here(), s.here() + total);
      s.Skip(total);
      if (!BuildHuffTable(t)) return kBadTable;
      huff_[th] = std::move(t);
    } while (s.left() > 0);
    return kOk;
  }

  // Only a comment that starts with NIST_COM is read, and only for its "PPI n" line. n must be all
  // digits: "PPI 500" gives 500, while "PPI 50a" or a bare "PPI " leaves ppi_ as it was. The v >
  // 100000 test stops the sum before it can overflow an int, and a later valid line overrides an
  // earlier one.
  void ReadComment(Segment& s) {
    const char* text = reinterpret_cast<const char*>(s.here());
    const std::string c(text, s.left());
    if (c.rfind("NIST_COM", 0) != 0) return;
    std::size_t at = 0;
    while (at < c.size()) {
      std::size_t end = c.find('\n', at);
      if (end == std::string::npos) end = c.size();
      const std::string line = c.substr(at, end - at);
      if (line.rfind("PPI ", 0) == 0) {
        int v = 0;
        bool digits = line.size() > 4;
        for (std::size_t i = 4; i < line.size() && digits; ++i) {
          if (line[i] < '0' || line[i] > '9' || v > 100000)
            digits = false;
          else
            v = v * 10 + (line[i] - '0');
        }
        if (digits) ppi_ = v;
      }
      at = end + 1;
    }
  }

  // The fields are, in order: A, B, height, width, mean, scale, encoder number and software id;
  // only height, width, mean and scale are used. Both sizes are 16-bit, so their product fits
  // size_t before it is compared with maxPixels_.
  int ReadFrame(Segment& s) {
    if (frame_) return kBadMarker;
    unsigned a, b, y, x, em, m, er, r, ev, sf;
    if (!s.U8(a) || !s.U8(b) || !s.U16(y) || !s.U16(x) || !s.U8(em) || !s.U16(m) || !s.U8(er) || !s.U16(r) ||
        !s.U8(ev) || !s.U16(sf))
      return kBadTable;
    if (x == 0 || y == 0 || std::size_t{x} * y > maxPixels_) return kBadSize;
    if (wantWidth_ > 0 && (int(x) != wantWidth_ || int(y) != wantHeight_)) return kBadSize;
    if (!BuildLayout(static_cast<int>(x), static_cast<int>(y), layout_)) return kBadSize;
    width_ = static_cast<int>(x);
    height_ = static_cast<int>(y);
    mean_ = Scaled{static_cast<std::uint8_t>(em), m}.value();
    scale_ = Scaled{static_cast<std::uint8_t>(er), r}.value();
    frame_ = true;
    return kOk;
  }

  // Keeps one int per coefficient of each subband with a nonzero Q. All start at zero, so a run
  // only moves the cursor. ReadQuant refuses a new table once this has run, so the count stays
  // equal to what Reconstruct consumes.
  int StartData() {
    if (!quant_.defined || !haveFilters_) return kBadTable;
    std::size_t total = 0;
    for (int k = 0; k < kSubbands; ++k)
      if (quant_.q[k] != 0.0) total += std::size_t(layout_.band[k].w) * layout_.band[k].h;
    coeffs_.assign(total, 0);
    started_ = true;
    return kOk;
  }

  // The table id is the segment's only parameter. Decoding then reads on from pos_ until a marker
  // other than a restart marker, or the end of the stream. cursor_ carries over, so each block
  // continues where the previous block ended.
  int ReadBlock(Segment& s) {
    unsigned td;
    if (!frame_) return kBadMarker;
    if (!s.U8(td) || td >= kMaxHuffTables || !huff_[td].defined) return kBadTable;
    if (!started_)
      if (int rc = StartData(); rc != kOk) return rc;
    const HuffTable& t = huff_[td];
    BitReader br(d_, n_, pos_);
    for (;;) {
      const int sym = DecodeSymbol(br, t);
      if (sym == -2) return kBadCode;
      // A -1 means the bits before a marker have run out. At a restart marker, decoding resumes
      // after it with the same table; at any other marker the block ends.
      if (sym == -1) {
        if (br.SkipRestart()) continue;
        break;
      }
      long run = 0, value = 0;
      bool isRun = false;
      // Symbols 1-100 are a zero run of that length, and 105/106 are a run whose length follows in
      // 8/16 bits. 101-104 are a value whose magnitude follows in 8 or 16 bits, negated for 102
      // and 104, and 107-254 are the value sym - 180, that is -73 to 74. 0 and 255 are invalid.
      if (sym >= 1 && sym <= 100) {
        isRun = true;
        run = sym;
      } else if (sym == 105 || sym == 106) {
        isRun = true;
        run = br.Bits(sym == 105 ? 8 : 16);
        if (run < 0) return kBadCode;
      } else if (sym >= 101 && sym <= 104) {
        value = br.Bits(sym <= 102 ? 8 : 16);
        if (value < 0) return kBadCode;
        if (sym == 102 || sym == 104) value = -value;
      } else if (sym >= 107 && sym <= 254) {
        value = sym - 180;
      } else {
        return kBadCode;
      }
      if (isRun) {
        // Compared with the room left instead of cursor_ + run, which cannot overflow because
        // cursor_ never exceeds the size.
        if (static_cast<std::size_t>(run) > coeffs_.size() - cursor_) return kBadData;
        cursor_ += static_cast<std::size_t>(run);  // already zero
      } else {
        if (cursor_ >= coeffs_.size()) return kBadData;
        coeffs_[cursor_++] = static_cast<int>(value);
      }
    }
    // The reader stops in front of the marker, or past the last byte at the end of the stream; in
    // that case the next NextMarker call reports kTruncated.
    pos_ = br.pos();
    return kOk;
  }

  // Coefficients are consumed in the same subband order and row-major order that StartData
  // counted. With Q = 2, Z = 2.4 and C = 0.44, p = 3 gives (3 - 0.44)·2 + 1.2 = 6.32 and p = -3
  // gives -6.32; a zero coefficient stays 0.
  int Reconstruct(Image& out) {
    const std::size_t px = std::size_t(width_) * height_;
    std::vector<float> buf(px, 0.0f);
    std::size_t at = 0;
    for (int k = 0; k < kSubbands; ++k) {
      const double q = quant_.q[k];
      if (q == 0.0) continue;
      const float fq = static_cast<float>(q);
      const float halfZ = static_cast<float>(quant_.z[k] / 2.0);
      const float c = static_cast<float>(quant_.c);
      const Rect& r = layout_.band[k];
      for (int y = r.y; y < r.y + r.h; ++y) {
        float* row = &buf[std::size_t(y) * width_];
        for (int x = r.x; x < r.x + r.w; ++x) {
          const int p = coeffs_[at++];
          if (p > 0)
            row[x] = (static_cast<float>(p) - c) * fq + halfZ;
          else if (p < 0)
            row[x] = (static_cast<float>(p) + c) * fq - halfZ;
        }
      }
    }
    // The inverse transform runs in place on buf over the layout's splits.
    Synthesise(buf, width_, layout_, filters_);
    out.width = width_;
    out.height = height_;
    out.ppi = ppi_;
    out.pixels.resize(px);
    // Undoes the normalisation: pixel = coefficient × scale + mean, rounded and clamped to 0..255.
    // For example, 0.5 with scale 2 and mean 128 gives 129.
    const float m = static_cast<float>(mean_), r = static_cast<float>(scale_);
    for (std::size_t i = 0; i < px; ++i) {
      const float v = buf[i] * r + m;
      // NaN from a crafted table ends as 0 like any value below the range
      out.pixels[i] = !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<std::uint8_t>(v + 0.5f);
    }
    return kOk;
  }

  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t maxPixels_;
  int wantWidth_, wantHeight_;  // 0: any frame up to maxPixels_
  std::size_t pos_ = 0;
  Filters filters_;
  bool haveFilters_ = false;
  QuantTable quant_;
  std::array<HuffTable, kMaxHuffTables> huff_{};
  bool frame_ = false;
  // ppi_ stays -1 unless a NIST_COM comment carries a valid PPI line.
  int width_ = 0, height_ = 0, ppi_ = -1;
  double mean_ = 0.0, scale_ = 1.0;
  Layout layout_;
  bool started_ = false;
  std::vector<int> coeffs_;
  // Index of the next coefficient to fill; it never exceeds coeffs_.size().
  std::size_t cursor_ = 0;
};

// An allocation failure anywhere in decoding becomes kNoMemory. out is assigned only on kOk, so on
// every error the caller's image is left unchanged.
int DecodeWith(Decoder& d, Image& out) {
  try {
    Image img;
    const int rc = d.Run(img);
    if (rc == kOk) out = std::move(img);
    return rc;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

}  // namespace

int Decode(const std::uint8_t* data, std::size_t size, Image& out, std::size_t maxPixels) {
  if (!data) return kBadArgument;
  Decoder d(data, size, maxPixels);
  return DecodeWith(d, out);
}

// Accepts only a frame of exactly width × height, with kMaxPixels as the pixel limit.
int DecodeFrame(const std::uint8_t* data, std::size_t size, int width, int height, Image& out) {
  if (!data || width <= 0 || height <= 0) return kBadArgument;
  Decoder d(data, size, kMaxPixels, width, height);
  return DecodeWith(d, out);
}

}  // namespace wsq
