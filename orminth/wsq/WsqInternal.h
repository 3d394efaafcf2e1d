// Pieces shared by the WSQ encoder and decoder: markers, the subband layout,
// the symmetric wavelet transform and the Huffman code tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wsq::detail {

enum Marker : std::uint16_t {
  kSOI = 0xFFA0,
  kEOI = 0xFFA1,
  kSOF = 0xFFA2,
  kSOB = 0xFFA3,
  kDTT = 0xFFA4,
  kDQT = 0xFFA5,
  kDHT = 0xFFA6,
  kDRI = 0xFFA7,
  kCOM = 0xFFA8,
  kRST0 = 0xFFB0,
  kRST7 = 0xFFB7,
};

constexpr int kSubbands = 64;
constexpr int kCodedSubbands = 60;  // encoder number two never transmits 60..63
constexpr int kMaxHuffTables = 8;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where each subband and each split sits in the transform buffer (width x
// height floats). A split of a region keeps the row-lowpass half on the left
// (ceil(w/2) columns) and the column-lowpass half on top (ceil(h/2) rows).
struct Layout {
  std::array<Rect, kSubbands> band{};
  std::array<int, kSubbands> decimation{};  // 4 ^ depth: image size over subband size
  std::vector<Rect> splits;                 // in analysis order; synthesis runs them backwards
};

// False when a region to split is narrower or lower than 2 samples.
bool BuildLayout(int width, int height, Layout& out);

// Analysis filters of a whole-sample symmetric bank: h0 symmetric about 0
// (h0[i] = h0(i)), h1 symmetric about -1 (h1[i] = h1(i - 1)); the right halves
// as the transform table holds them.
struct Filters {
  std::vector<float> lo;  // (L0 + 1) / 2 taps
  std::vector<float> hi;  // (L1 + 1) / 2 taps
};

const Filters& StandardFilters();
// The standard filters in double precision, as the transform table transmits
// them.
const std::array<double, 5>& StandardLowTaps();
const std::array<double, 4>& StandardHighTaps();

void Analyse(std::vector<float>& buf, int stride, const Layout& layout, const Filters& f);
void Synthesise(std::vector<float>& buf, int stride, const Layout& layout, const Filters& f);

// Huffman code table from the BITS / HUFFVAL lists.
struct HuffTable {
  bool defined = false;
  std::array<std::uint8_t, 16> bits{};
  std::vector<std::uint8_t> values;
  // decoder
  std::array<int, 18> maxCode{};
  std::array<int, 17> minCode{};
  std::array<int, 17> valPtr{};
  // encoder
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> size{};
};

// Builds the code tables; false when the lists do not form a prefix code of at
// most 16 bits or name more than 256 values.
bool BuildHuffTable(HuffTable& t);
// BITS and HUFFVAL of an optimal length-limited code for the symbol counts (the
// all-ones code of every length stays unused).
void MakeHuffLists(const std::array<long, 256>& counts, HuffTable& t);

// Decimal scaled numbers of the tables: value = mantissa / 10^exponent.
struct Scaled {
  std::uint8_t exponent = 0;
  std::uint32_t mantissa = 0;
  double value() const;
};
// The nearest representation of v >= 0 whose mantissa fits maxMantissa.
Scaled ToScaled(double v, std::uint32_t maxMantissa);

}  // namespace wsq::detail
