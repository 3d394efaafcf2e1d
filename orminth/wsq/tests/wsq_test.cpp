/*
 * Tests the wsq codec with GoogleTest in four groups. Decoded NIST streams are checked against
 * their reference PGM decodes. Encode/Decode round trips on a real print and on synthetic images
 * are measured by stream size and PSNR. The decoder must refuse truncated or byte-mutated copies
 * of a small encoded stream. Encoder arguments and block output are checked too. Every test that
 * needs files under kNistDir skips when they are missing rather than failing.
 */
#include "orminth/wsq/Wsq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmake/tests/ReadFile.h"

namespace {

// QOR_SOURCE_DIR comes from the build; each stream here is paired with a same-named .pgm holding
// its reference decode.
const std::string kNistDir = std::string(QOR_SOURCE_DIR) + "/../shared/data/wsq-nist/";

// The file's bytes as the codec takes them; empty when it cannot be read.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
  const std::string bytes = qor::testsupport::readFile(path);
  return {bytes.begin(), bytes.end()};
}

// Binary PGM ("P5", maxval 255).
bool ReadPgm(const std::string& path, wsq::Image& img) {
  const std::vector<std::uint8_t> d = FileBytes(path);
  std::size_t at = 0;
  // Returns the next whitespace-delimited token and skips '#' comments to the end of their line;
  // returns empty once the data runs out.
  auto token = [&]() {
    std::string t;
    while (at < d.size()) {
      if (d[at] == '#') {
        while (at < d.size() && d[at] != '\n') ++at;
      } else if (std::isspace(d[at])) {
        if (!t.empty()) break;
        ++at;
      } else {
        t += static_cast<char>(d[at++]);
      }
    }
    return t;
  };
  // Header order is magic, width, height, maxval; only maxval 255 (one byte per pixel) is
  // accepted.
  if (token() != "P5") return false;
  img.width = std::stoi(token());
  img.height = std::stoi(token());
  if (token() != "255") return false;
  // The token that read maxval stopped on the single whitespace byte after it without consuming
  // it; skipping exactly that byte lands on the first pixel.
  ++at;
  const std::size_t n = std::size_t(img.width) * img.height;
  // The raster needs width*height bytes after the header; trailing bytes beyond that are ignored.
  if (d.size() < at + n) return false;
  img.pixels.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
  return true;
}

class NistConformance : public ::testing::TestWithParam<std::string> {};

// Decoder compliance: at least 99.9 % of the pixels equal to the reference
// decode, none off by more than 1.
TEST_P(NistConformance, MatchesReferenceDecode) {
  const std::string base = kNistDir + GetParam();
  const std::vector<std::uint8_t> stream = FileBytes(base + ".wsq");
  wsq::Image ref;
  // Either file missing skips this stream rather than failing it.
  if (stream.empty() || !ReadPgm(base + ".pgm", ref)) GTEST_SKIP() << "no " << base << ".wsq/.pgm";
  wsq::Image img;
  ASSERT_EQ(wsq::Decode(stream.data(), stream.size(), img), wsq::kOk);
  ASSERT_EQ(img.width, ref.width);
  ASSERT_EQ(img.height, ref.height);
  std::size_t equal = 0;
  int maxDiff = 0;
  for (std::size_t i = 0; i < ref.pixels.size(); ++i) {
    // Indexing img by ref's size is sound only because the width and height asserts above have
    // passed.
    const int d = std::abs(int(img.pixels[i]) - int(ref.pixels[i]));
    if (d == 0) ++equal;
    maxDiff = std::max(maxDiff, d);
  }
  // A share of 99.9 allows one differing pixel in a thousand, e.g. at most 500 of 500000.
  const double share = 100.0 * double(equal) / double(ref.pixels.size());
  std::printf("[ conformance ] %-7s %4d x %4d  ppi %d  equal %.4f %%  max diff %d\n", GetParam().c_str(), img.width,
              img.height, img.ppi, share, maxDiff);
  EXPECT_GE(share, 99.9);
  EXPECT_LE(maxDiff, 1);
}

// GoogleTest parameter names must contain only letters, digits and underscores, so "fp-1" is
// reported as "fp_1".
INSTANTIATE_TEST_SUITE_P(Streams, NistConformance,
                         ::testing::Values("sample", "fp-1", "fp-2", "fp-3", "fp-4", "fp-5", "fp-6", "fp-7", "fp-8",
                                           "fp-9", "fp-10", "fp-11", "fp-12", "fp-13", "fp-14"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace

namespace {

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = se / double(a.size());
  // Identical images have zero error, so 99 dB stands in for infinity. Otherwise, e.g. mse 1 gives
  // 10*log10(65025) ≈ 48.13 dB.
  return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A smooth, ridge-like synthetic print of any size.
std::vector<std::uint8_t> Ridges(int w, int h) {
  std::vector<std::uint8_t> p(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double r = std::hypot(x - w * 0.45, y - h * 0.55);
      // The damping factor exp(-r/(w+h)) is at most 1, so values stay within 128±90 (38 to 218)
      // and never wrap the byte; the centre pixel (r = 0) is 128.
      p[std::size_t(y) * w + x] = static_cast<std::uint8_t>(128 + 90 * std::sin(r / 2.2) * std::exp(-r / (w + h)));
    }
  return p;
}

// The bit allocation models the subband rates, not the Huffman output: real
// prints come out below the asked rate, as with the encoder that made the NIST
// streams. Re-encoding a NIST image at the stream's own rate (0.75) gives a
// stream of nearly the reference's size.
TEST(WsqRoundTrip, ReencodedNistStreamsKeepTheReferenceSize) {
  // A missing file calls GTEST_SKIP, which ends the whole test, so the names after it go
  // unchecked.
  for (const char* name : {"sample", "fp-1", "fp-11", "fp-13"}) {
    const std::vector<std::uint8_t> ref = FileBytes(kNistDir + name + ".wsq");
    if (ref.empty()) GTEST_SKIP() << "no " << name << ".wsq";
    wsq::Image img;
    ASSERT_EQ(wsq::Decode(ref.data(), ref.size(), img), wsq::kOk);
    std::vector<std::uint8_t> stream;
    ASSERT_EQ(wsq::Encode(img.pixels.data(), img.width, img.height, {}, stream), wsq::kOk);
    // E.g. rel 1.02 prints +2.00 % and passes; the stream must stay within 3 % of the reference
    // size either way.
    const double rel = double(stream.size()) / double(ref.size());
    std::printf("[ re-encode ] %-7s reference %zu bytes, ours %zu bytes (%.2f %%)\n", name, ref.size(), stream.size(),
                100.0 * (rel - 1.0));
    EXPECT_NEAR(rel, 1.0, 0.03) << name;
  }
}

TEST(WsqRoundTrip, RealPrintAtFallingRates) {
  wsq::Image ref;
  if (!ReadPgm(kNistDir + "sample.pgm", ref)) GTEST_SKIP() << "no sample.pgm";
  // The 1e9 start values let the first rate pass the strictly-falling checks below.
  double lastBpp = 1e9, lastPsnr = 1e9;
  for (float rate : {2.25f, 0.75f, 0.225f}) {
    wsq::EncodeParams p;
    p.bitRate = rate;
    std::vector<std::uint8_t> stream;
    ASSERT_EQ(wsq::Encode(ref.pixels.data(), ref.width, ref.height, p, stream), wsq::kOk);
    wsq::Image back;
    ASSERT_EQ(wsq::Decode(stream.data(), stream.size(), back), wsq::kOk);
    ASSERT_EQ(back.width, ref.width);
    ASSERT_EQ(back.height, ref.height);
    // p sets only bitRate, so the 500 ppi read back comes from the parameters' defaults.
    EXPECT_EQ(back.ppi, 500);
    // Bits per input pixel, e.g. 30000 bytes for 320000 pixels gives 0.75 bpp.
    const double bpp = 8.0 * double(stream.size()) / double(ref.pixels.size());
    const double psnr = Psnr(ref.pixels, back.pixels);
    std::printf(
        "[ round trip ] sample asked %.3f bpp: %zu bytes, %.3f bpp, "
        "PSNR %.2f dB\n",
        rate, stream.size(), bpp, psnr);
    // The actual rate may exceed the one asked by at most 10 %, e.g. 2.475 bpp for 2.25.
    EXPECT_LE(bpp, rate * 1.1);
    EXPECT_LT(bpp, lastBpp);
    EXPECT_LT(psnr, lastPsnr);
    EXPECT_GT(psnr, 25.0);
    lastBpp = bpp;
    lastPsnr = psnr;
  }
}

TEST(WsqRoundTrip, AnySizeDecodesToItsOwnSize) {
  struct Case {
    int w, h;
  };
  for (const Case& c : {Case{256, 360}, Case{17, 17}, Case{33, 301}, Case{601, 47}, Case{1025, 513}}) {
    const std::vector<std::uint8_t> px = Ridges(c.w, c.h);
    std::vector<std::uint8_t> stream;
    ASSERT_EQ(wsq::Encode(px.data(), c.w, c.h, {}, stream), wsq::kOk) << c.w << "x" << c.h;
    wsq::Image back;
    ASSERT_EQ(wsq::Decode(stream.data(), stream.size(), back), wsq::kOk) << c.w << "x" << c.h;
    EXPECT_EQ(back.width, c.w);
    EXPECT_EQ(back.height, c.h);
    // Only the 17x17 case skips the quality check; every size must still decode to its own
    // dimensions.
    if (c.w > 32 && c.h > 32) {
      EXPECT_GT(Psnr(px, back.pixels), 28.0) << c.w << "x" << c.h;
    }
  }
}

}  // namespace

namespace {

// Offset of the first segment with this marker's second byte.
std::size_t FindMarker(const std::vector<std::uint8_t>& s, std::uint8_t m) {
  // The i + 1 bound keeps s[i + 1] in range; returns npos when the marker is absent.
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == m) return i;
  return std::string::npos;
}

std::vector<std::uint8_t> SmallStream() {
  const std::vector<std::uint8_t> px = Ridges(64, 48);
  std::vector<std::uint8_t> s;
  // EXPECT rather than ASSERT: ASSERT_* can only be used in functions returning void.
  EXPECT_EQ(wsq::Encode(px.data(), 64, 48, {}, s), wsq::kOk);
  return s;
}

TEST(WsqDecoder, EveryTruncationIsAnError) {
  const std::vector<std::uint8_t> s = SmallStream();
  // n runs from the empty input up to the prefix that lacks only the last two bytes.
  for (std::size_t n = 0; n + 1 < s.size(); ++n) {
    wsq::Image img;
    // The sentinel 7 shows whether Decode wrote to its output before failing.
    img.width = 7;
    EXPECT_NE(wsq::Decode(s.data(), n, img), wsq::kOk) << n;
    EXPECT_EQ(img.width, 7) << "output touched at " << n;
  }
}

TEST(WsqDecoder, MalformedStreamsAreRejected) {
  const std::vector<std::uint8_t> good = SmallStream();
  // The offsets are taken once from the good stream; each case below mutates bytes at fixed
  // distances from them.
  const std::size_t sof = FindMarker(good, 0xA2), dht = FindMarker(good, 0xA6), sob = FindMarker(good, 0xA3),
                    dqt = FindMarker(good, 0xA5), dtt = FindMarker(good, 0xA4);
  struct Case {
    const char* what;
    int want;
    std::function<void(std::vector<std::uint8_t>&)> mutate;
  };
  // The offsets used below treat bytes +2 and +3 after a marker as a big-endian segment length,
  // and +6/+7 and +8/+9 after the frame marker as height and width.
  const std::vector<Case> cases = {
      {"no SOI", wsq::kBadMarker, [](auto& s) { s[1] = 0xA1; }},
      {"unknown marker", wsq::kBadMarker, [&](auto& s) { s[dtt + 1] = 0xC4; }},
      {"segment length past the end", wsq::kTruncated, [&](auto& s) { s[dtt + 2] = 0xFF; }},
      {"segment length below 2", wsq::kBadTable,
       [&](auto& s) {
         // Sets the declared length to 1.
         s[dtt + 2] = 0;
         s[dtt + 3] = 1;
       }},
      {"transform table shorter than its taps", wsq::kBadTable, [&](auto& s) { s[dtt + 3] = 10; }},
      {"even filter length", wsq::kBadTable, [&](auto& s) { s[dtt + 4] = 8; }},
      {"quantisation table cut short", wsq::kBadTable,
       [&](auto& s) {
         s[dqt + 2] = 0;
         // A declared length of 100 is shorter than the quantisation table the segment holds.
         s[dqt + 3] = 100;
       }},
      {"width 0", wsq::kBadSize,
       [&](auto& s) {
         s[sof + 8] = 0;
         s[sof + 9] = 0;
       }},
      {"height 0", wsq::kBadSize,
       [&](auto& s) {
         s[sof + 6] = 0;
         s[sof + 7] = 0;
       }},
      {"too small to decompose", wsq::kBadSize,
       [&](auto& s) {
         s[sof + 8] = 0;
         // Width 8 keeps height 48 but is too narrow to decompose.
         s[sof + 9] = 8;
       }},
      {"above the pixel cap", wsq::kBadSize,
       [&](auto& s) { s[sof + 6] = s[sof + 7] = s[sof + 8] = s[sof + 9] = 0xFF; }},
      {"Huffman values past the segment", wsq::kBadTable, [&](auto& s) { s[dht + 5 + 15] = 200; }},
      {"Huffman table selector above 7", wsq::kBadTable, [&](auto& s) { s[dht + 4] = 8; }},
      {"block with an undefined table", wsq::kBadTable, [&](auto& s) { s[sob + 4] = 5; }},
      {"more codes than a length holds", wsq::kBadTable, [&](auto& s) { s[dht + 5] = 3; }},
      {"second frame header", wsq::kBadMarker,
       [&](auto& s) {
         // Inserts a copy of the 19 bytes starting at the frame marker just before the first
         // block, so a second frame header appears.
         s.insert(s.begin() + static_cast<long>(sob), s.begin() + static_cast<long>(sof),
                  s.begin() + static_cast<long>(sof + 19));
       }},
      {"data runs past the image", wsq::kBadData,
       [&](auto& s) {
         s[sof + 8] = 0;
         // A 40-pixel width leaves the coded data of a 64-wide image with more coefficients than
         // the frame holds; 80 in the next case leaves it with fewer.
         s[sof + 9] = 40;
       }},
      {"data stops short of the image", wsq::kBadData,
       [&](auto& s) {
         s[sof + 8] = 0;
         s[sof + 9] = 80;
       }},
      {"a restart marker as the first marker", wsq::kBadMarker, [](auto& s) { s[3] = 0xB0; }},
  };
  for (const Case& c : cases) {
    // Each case mutates a fresh copy of the good stream, so the offsets stay valid for every case.
    std::vector<std::uint8_t> s = good;
    c.mutate(s);
    wsq::Image img;
    EXPECT_EQ(wsq::Decode(s.data(), s.size(), img), c.want) << c.what;
  }
}

// A decode for one frame size refuses every other one at its frame header.
TEST(WsqDecoder, DecodeFrameTakesOnlyItsSize) {
  const std::vector<std::uint8_t> s = SmallStream();  // 64 x 48
  struct Case {
    int w, h, want;
  };
  // Swapped dimensions, a height one short and an oversized frame are size errors; a zero width is
  // an argument error.
  for (const Case& c : {Case{64, 48, wsq::kOk}, Case{48, 64, wsq::kBadSize}, Case{64, 47, wsq::kBadSize},
                        Case{4096, 4096, wsq::kBadSize}, Case{0, 48, wsq::kBadArgument}}) {
    wsq::Image img;
    img.width = 7;
    EXPECT_EQ(wsq::DecodeFrame(s.data(), s.size(), c.w, c.h, img), c.want) << c.w << "x" << c.h;
    // The output is written only on kOk; otherwise the sentinel width 7 must survive.
    EXPECT_EQ(img.width, c.want == wsq::kOk ? 64 : 7) << c.w << "x" << c.h;
  }
}

// A block coded with a table whose every code has 16 bits: data that is no code
// is refused.
TEST(WsqDecoder, BitsThatAreNoCodeAreRejected) {
  std::vector<std::uint8_t> s = SmallStream();
  const std::size_t sob = FindMarker(s, 0xA3);
  // Overwrites 20 bytes starting five past the block marker.
  for (std::size_t i = sob + 5; i < sob + 25; ++i) s[i] = 0xFE;  // 1111111 0...: beyond the codes
  wsq::Image img;
  const int rc = wsq::Decode(s.data(), s.size(), img);
  // Either the code lookup or the data check may be the first to reject the stream, so both codes
  // are accepted.
  EXPECT_TRUE(rc == wsq::kBadCode || rc == wsq::kBadData) << rc;
}

TEST(WsqEncoder, BadArgumentsAndFlatImages) {
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> px(64 * 64, 77);
  EXPECT_EQ(wsq::Encode(nullptr, 64, 64, {}, out), wsq::kBadArgument);
  EXPECT_EQ(wsq::Encode(px.data(), 0, 64, {}, out), wsq::kBadArgument);
  wsq::EncodeParams zero;
  zero.bitRate = 0.0f;
  EXPECT_EQ(wsq::Encode(px.data(), 64, 64, zero, out), wsq::kBadArgument);
  // Valid arguments, but 8x8 is too small to encode.
  EXPECT_EQ(wsq::Encode(px.data(), 8, 8, {}, out), wsq::kBadSize);
  // A flat image transmits no subband at all and still decodes to its grey.
  ASSERT_EQ(wsq::Encode(px.data(), 64, 64, {}, out), wsq::kOk);
  wsq::Image back;
  ASSERT_EQ(wsq::Decode(out.data(), out.size(), back), wsq::kOk);
  // Exact equality: a flat grey must survive without any loss.
  EXPECT_EQ(back.pixels, px);
}

// Block headers in stream order, each as the table it names. Entropy-coded
// data never holds 0xFF followed by anything but the stuffed 0x00.
std::vector<int> BlockTables(const std::vector<std::uint8_t>& s) {
  std::vector<int> tables;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == 0xA3) tables.push_back(s[i + 4]);
  return tables;
}

// The three blocks are written whatever the image, also when none of a block's
// subbands is transmitted.
TEST(WsqEncoder, EveryBlockIsWritten) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> px;
    int w, h;
    float rate;
  };
  // Smooth rings leave the finest subbands, or all but the lowest ones, untransmitted.
  auto rings = [](double scale) {
    // The image is always 256x360; a larger scale widens the rings and makes them smoother.
    std::vector<std::uint8_t> p(256 * 360);
    for (int y = 0; y < 360; ++y)
      for (int x = 0; x < 256; ++x)
        p[std::size_t(y) * 256 + x] =
            static_cast<std::uint8_t>(128 + 60 * std::sin(std::hypot(x - 128, y - 180) / scale));
    return p;
  };
  const std::vector<Case> cases = {
      {"flat", std::vector<std::uint8_t>(64 * 64, 77), 64, 64, 0.75f},
      {"flat white capture", std::vector<std::uint8_t>(256 * 360, 255), 256, 360, 0.225f},
      {"no subband of the last block", rings(5.0), 256, 360, 2.25f},
      {"no subband of the last two blocks", rings(20.0), 256, 360, 0.75f},
      {"ridges", Ridges(256, 360), 256, 360, 2.25f},
  };
  for (const Case& c : cases) {
    wsq::EncodeParams p;
    p.bitRate = c.rate;
    std::vector<std::uint8_t> s;
    ASSERT_EQ(wsq::Encode(c.px.data(), c.w, c.h, p, s), wsq::kOk) << c.what;
    // Exactly three blocks: the first names table 0, the other two table 1.
    EXPECT_EQ(BlockTables(s), (std::vector<int>{0, 1, 1})) << c.what;
    wsq::Image back;
    ASSERT_EQ(wsq::Decode(s.data(), s.size(), back), wsq::kOk) << c.what;
    EXPECT_EQ(back.width, c.w) << c.what;
    EXPECT_EQ(back.height, c.h) << c.what;
    // An image is treated as flat when it equals a vector filled with its first pixel; only then
    // is exact recovery required.
    if (c.px == std::vector<std::uint8_t>(c.px.size(), c.px[0])) {
      EXPECT_EQ(back.pixels, c.px) << c.what;
    } else {
      EXPECT_GT(Psnr(c.px, back.pixels), 25.0) << c.what;
    }
  }
}

}  // namespace

namespace {

// At high rates the lowpass indexes of a high-contrast image pass the 16-bit
// escape range unless the bin widths make room for them.
TEST(WsqEncoder, HighRateKeepsLargeIndexes) {
  const int w = 256, h = 360;
  std::vector<std::uint8_t> px(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[std::size_t(y) * w + x] = (x < 128) == (y < 180) ? 250 : 5;
  wsq::EncodeParams p;
  p.bitRate = 5.625f;
  std::vector<std::uint8_t> stream;
  ASSERT_EQ(wsq::Encode(px.data(), w, h, p, stream), wsq::kOk);
  wsq::Image back;
  ASSERT_EQ(wsq::Decode(stream.data(), stream.size(), back), wsq::kOk);
  // 40 dB is well above the 25–28 dB asked of the other tests.
  EXPECT_GT(Psnr(px, back.pixels), 40.0);
}

}  // namespace
