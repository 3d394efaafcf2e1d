/*
 * Tests the exported FP_ functions on 512-byte templates and 256 x 360 grey images: the version
 * text, empty templates checked byte for byte and with an independent CRC, -3 for null pointers,
 * the compressed-image record, FP_Begin and FP_End, and extraction, quality and matching through
 * the calling thread's engine. Return value 1 means success throughout; a template that cannot be
 * read is reported through a zero similarity, not an error code. Tests that use the engine end
 * with FP_End so the next one starts without an engine on that thread.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "orminth/Orminth.h"

namespace {

using Template = std::array<unsigned char, 512>;

// A CRC without final XOR over the data followed by its CRC is 0.
bool CrcSealed(const Template& t) {
  // Running the CRC over all 512 bytes, the stored CRC byte included, ends at 0 exactly when byte
  // 511 holds the CRC of bytes 0 to 510, so the test needs no copy of the library's CRC routine.
  unsigned crc = 0;
  for (unsigned char b : t) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? ((crc << 1) ^ 0xD5) & 0xFF : (crc << 1) & 0xFF;
  }
  return crc == 0;
}

// Builds the expected empty template: a 7-byte header, twelve 0xFF bytes, three 3-byte slots from
// byte 22 ending in 0xFE, and 120 four-byte slots from byte 31 ending in 0xFC; the last slot ends
// at byte 510 and byte 511 is left to the caller.
Template EmptyForm(unsigned char byte2, unsigned char status, unsigned char finger) {
  Template t{};
  const unsigned char head[7] = {0x43, 0x01, byte2, 0x07, status, finger, 0x00};
  std::memcpy(t.data(), head, 7);
  std::memset(t.data() + 7, 0xFF, 12);
  for (int i = 0; i < 3; ++i) t[22 + 3 * i + 2] = 0xFE;
  for (int i = 0; i < 120; ++i) t[31 + 4 * i + 3] = 0xFC;
  return t;
}

TEST(FpExports, VersionIsFourCharactersOnly) {
  unsigned char buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(FP_GetVersion(buf), 1);
  EXPECT_EQ(std::memcmp(buf, "0703", 4), 0);
  // Only four bytes are written and no terminator follows, so the 0xEE fill survives from byte 4
  // on.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(buf[i], 0xEE);
}

TEST(FpExports, EmptyTemplatesByteForByte) {
  struct Case {
    int which;
    unsigned char scanner, finger, byte2, status;
  };
  // FP_GenFeatureFromEmpty1 puts the scanner into byte 2 with status 2, FP_GenFeatureFromEmpty2
  // writes byte 2 as 0 with status 3, and the finger goes to byte 5 unchanged, even 99 or 255.
  for (const Case& c : {Case{1, 5, 17, 5, 2}, Case{1, '.', 1, '.', 2}, Case{1, 0, 99, 0, 2}, Case{2, 0, 17, 0, 3},
                        Case{2, 0, 255, 0, 3}}) {
    Template out;
    out.fill(0xAA);
    const int rc = c.which == 1 ? FP_GenFeatureFromEmpty1(c.scanner, c.finger, out.data())
                                : FP_GenFeatureFromEmpty2(c.finger, out.data());
    EXPECT_EQ(rc, 1);
    Template want = EmptyForm(c.byte2, c.status, c.finger);
    // The CRC byte is copied from the output because CrcSealed checks it separately.
    want[511] = out[511];
    EXPECT_EQ(out, want) << c.which << " " << int(c.finger);
    EXPECT_TRUE(CrcSealed(out)) << c.which << " " << int(c.finger);
  }
  // check values fixed here, so that a CRC routine changed together with CrcSealed still shows
  struct Check {
    int which;
    unsigned char scanner, finger, byte2, status, crc;
  };
  // Fixed CRC bytes catch a change made to both the library's CRC and CrcSealed at once, which
  // CrcSealed alone would miss.
  for (const Check& c : {Check{2, 0, 99, 0, 3, 0xCA}, Check{1, 5, 17, 5, 2, 0xBC}, Check{2, 0, 17, 0, 3, 0x42},
                         Check{1, 2, 11, 2, 2, 0xF8}}) {
    Template out;
    if (c.which == 1)
      FP_GenFeatureFromEmpty1(c.scanner, c.finger, out.data());
    else
      FP_GenFeatureFromEmpty2(c.finger, out.data());
    Template want = EmptyForm(c.byte2, c.status, c.finger);
    want[511] = c.crc;
    EXPECT_EQ(out, want) << c.which << " " << int(c.finger);
  }
}

// A null output pointer gives -3 from each of these exports.
TEST(FpExports, NullOutputsFailWithoutEffect) {
  EXPECT_EQ(FP_GetVersion(nullptr), -3);
  EXPECT_EQ(FP_GenFeatureFromEmpty1(2, 11, nullptr), -3);
  EXPECT_EQ(FP_GenFeatureFromEmpty2(11, nullptr), -3);
}

// The compressed-image record through the exports: a light image with a darker oval fits at
// level 2; failures leave the caller's buffers as they were.
TEST(FpExports, CompressAndDecompress) {
  // 256 x 360 = 92160 pixels; inside radius 70 around (128, 170) the value swings between 38 and
  // 218, outside it is 235.
  std::vector<unsigned char> img(92160);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 256; ++x) {
      const double r = std::hypot(x - 128.0, y - 170.0);
      img[y * 256 + x] = static_cast<unsigned char>(r < 70 ? 128 + 90 * std::sin(r / 1.5) : 235);
    }
  std::vector<unsigned char> rec(20480, 0xAA);
  // The record is checked only at bytes 0, 2 and 5; the first and third arguments show up as bytes
  // 2 and 5.
  ASSERT_EQ(FP_Compress(1, 2, 3, img.data(), 2, rec.data(), 0), 1);
  EXPECT_EQ(rec[0], 0x59);
  EXPECT_EQ(rec[2], 1);
  EXPECT_EQ(rec[5], 3);
  std::vector<unsigned char> back(92160, 0);
  ASSERT_EQ(FP_Decompress(rec.data(), back.data(), 0), 1);
  int close = 0;
  // The compression is lossy, so the test asks that more than 95 % of pixels, over 87552 of 92160,
  // come back within 8 grey levels.
  for (int i = 0; i < 92160; ++i) close += std::abs(int(back[i]) - int(img[i])) <= 8;
  EXPECT_GT(close, 92160 * 95 / 100);

  std::vector<unsigned char> untouched(92160, 0x5A), out = untouched;
  rec[22] = 0;  // no start-of-image marker
  // Decompression fails before writing, so the caller's buffer keeps its 0x5A fill.
  EXPECT_EQ(FP_Decompress(rec.data(), out.data(), 0), -3);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(FP_Decompress(nullptr, out.data(), 0), -3);
  EXPECT_EQ(FP_Decompress(rec.data(), nullptr, 0), -3);
  std::vector<unsigned char> rec2(20480, 0xAA);
  // A null image or record gives -3 even with level 5, and rec2 keeps its fill.
  EXPECT_EQ(FP_Compress(1, 2, 3, nullptr, 5, rec2.data(), 0), -3);
  EXPECT_EQ(FP_Compress(1, 2, 3, img.data(), 5, nullptr, 0), -3);
  EXPECT_EQ(rec2, std::vector<unsigned char>(20480, 0xAA));
}

// Begin and End are both repeatable: End with no engine, Begin twice and End twice all return 1.
TEST(FpExports, BeginAndEnd) {
  EXPECT_EQ(FP_End(), 1);  // no engine yet
  EXPECT_EQ(FP_Begin(), 1);
  EXPECT_EQ(FP_Begin(), 1);
  EXPECT_EQ(FP_End(), 1);
  EXPECT_EQ(FP_End(), 1);
  EXPECT_EQ(FP_Begin(), 1);
  EXPECT_EQ(FP_End(), 1);
}

TEST(FpExports, FirstCallsFromEightThreads) {
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (FP_Begin() == 1) ++ok;
      // Odd threads end their engine explicitly, even ones leave it to thread exit.
      if (i % 2) FP_End();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// ---- the engine-using exports ----

// A synthetic print: concentric ridges of period 9 around a point off the centre.
std::vector<unsigned char> RingImage() {
  std::vector<unsigned char> img(256 * 360);
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 256; ++x) {
      const int dx = x - 120;
      const int dy = y - 170;
      const int r = static_cast<int>(std::sqrt(double(dx * dx + dy * dy)));
      // Ridges are dark (40) for 4 of every 9 radius steps and light (210) for the other 5,
      // centred at (120, 170).
      img[y * 256 + x] = (r % 9) < 4 ? 40 : 210;
    }
  }
  return img;
}

TEST(FpExports, FeatureExtractNeutralAndNormalResults) {
  Template out;
  out.fill(0xAA);
  // A null image still succeeds and yields the empty form with byte 2 and finger 0 and status 2,
  // so neither the scanner 7 nor the finger 13 is copied.
  EXPECT_EQ(FP_FeatureExtract(7, 13, nullptr, out.data()), 1);
  Template want = EmptyForm(0, 2, 0);
  want[511] = out[511];
  EXPECT_EQ(out, want);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[4], 2);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[19], 0);
  EXPECT_TRUE(CrcSealed(out));

  // the next extraction on this thread works normally
  const std::vector<unsigned char> img = RingImage();
  // Byte 2 is 2 although the scanner argument is '.', status is 1, finger 13 is kept and quality
  // lies in 1 to 100.
  EXPECT_EQ(FP_FeatureExtract('.', 13, img.data(), out.data()), 1);
  EXPECT_EQ(out[0], 0x43);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(out[5], 13);
  EXPECT_GE(out[6], 1);
  EXPECT_LE(out[6], 100);
  EXPECT_LE(out[19], 120);
  // Bytes 20 and 21 hold a big-endian length of four bytes per minutia plus 9; 30 minutiae give
  // 129.
  EXPECT_EQ((out[20] << 8) | out[21], out[19] * 4 + 9);
  EXPECT_TRUE(CrcSealed(out));

  EXPECT_EQ(FP_FeatureExtract(2, 11, img.data(), nullptr), -3);
  FP_End();
}

TEST(FpExports, QualityScore) {
  unsigned char score = 0xEE;
  // A null image gives success with a score of 0, not an error.
  EXPECT_EQ(FP_GetQualityScore(nullptr, &score), 1);
  EXPECT_EQ(score, 0);
  const std::vector<unsigned char> img = RingImage();
  EXPECT_EQ(FP_GetQualityScore(img.data(), &score), 1);
  EXPECT_LE(score, 100);
  EXPECT_EQ(FP_GetQualityScore(img.data(), nullptr), -3);
  FP_End();
}

TEST(FpExports, UnreadableTemplatesGiveZeroAndTheThreadGoesOn) {
  Template zero{};
  Template empty;
  FP_GenFeatureFromEmpty1(2, 11, empty.data());
  float sim = 0.5f;
  // Zero or null templates report success with similarity 0, so an unreadable template reads as no
  // match; only a null result pointer gives -3.
  EXPECT_EQ(FP_FeatureMatch(zero.data(), empty.data(), &sim), 1);
  EXPECT_EQ(sim, 0.0f);
  sim = 0.5f;
  EXPECT_EQ(FP_FeatureMatch(empty.data(), zero.data(), &sim), 1);
  EXPECT_EQ(sim, 0.0f);
  sim = 0.5f;
  EXPECT_EQ(FP_FeatureMatch(nullptr, empty.data(), &sim), 1);
  EXPECT_EQ(sim, 0.0f);
  EXPECT_EQ(FP_FeatureMatch(empty.data(), empty.data(), nullptr), -3);
  // after End, a comparison makes a fresh engine
  EXPECT_EQ(FP_End(), 1);
  sim = 0.5f;
  // FP_End dropped the engine, so this comparison creates a new one; scores stay within 0 to
  // 0.9999.
  EXPECT_EQ(FP_FeatureMatch(empty.data(), empty.data(), &sim), 1);
  EXPECT_GE(sim, 0.0f);
  EXPECT_LE(sim, 0.9999f);
  FP_End();
}

TEST(FpExports, ImageMatchAgainstItsOwnTemplate) {
  const std::vector<unsigned char> img = RingImage();
  Template own;
  ASSERT_EQ(FP_FeatureExtract(2, 11, img.data(), own.data()), 1);
  float direct = -1.0f;
  ASSERT_EQ(FP_FeatureMatch(own.data(), own.data(), &direct), 1);
  float viaImage = -1.0f;
  EXPECT_EQ(FP_ImageMatch(img.data(), own.data(), &viaImage), 1);
  // FP_ImageMatch must equal matching the extracted template against itself, so extraction from
  // the same image gives the same template.
  EXPECT_EQ(viaImage, direct);
  EXPECT_GE(viaImage, 0.0f);
  EXPECT_LE(viaImage, 0.9999f);
  EXPECT_EQ(FP_ImageMatch(img.data(), own.data(), nullptr), -3);
  FP_End();
}

}  // namespace
