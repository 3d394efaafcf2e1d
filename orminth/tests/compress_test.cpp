/*
 * Tests the compressed-image record and the WSQ codec calls under it. CompressToRecord accepts a
 * codec function, and FakeCodec fills that place with streams of chosen lengths while noting each
 * level asked for, so the retry loop and the record's length limit can be driven exactly. The
 * record checked here holds a six-byte header, zeros up to byte 20, a big-endian stream length in
 * bytes 20 and 21, the stream from 22, a CRC-8 after it and zeros to the end. Every refusal by
 * DecompressRecord must leave the output image as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/algorithm/CompressedImage.h"
#include "orminth/wsq/Wsq.h"

using namespace ridIZA;

namespace {

// The record's image size: 256 x 360, 92,160 pixels; streams of another size are refused by the
// reader.
constexpr int kW = 256, kH = 360;
using Record = std::vector<unsigned char>;

// Concentric ridges in an oval on a light background, compressible like a
// print.
std::vector<unsigned char> RidgeImage(int w = kW, int h = kH, double oval = 1.0) {
  std::vector<unsigned char> p(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double r = std::hypot(x - w * 0.5, y - h * 0.45);
      // e is below 1 inside an ellipse centred at (w/2, 0.47h) with half-axes 0.39w and 0.42h
      // scaled by oval; inside, pixels follow sin(r/1.5), rings about 9.4 pixels apart, between 38
      // and 218, and outside they stay 235.
      const double e = std::hypot((x - w * 0.5) / (w * 0.39 * oval), (y - h * 0.47) / (h * 0.42 * oval));
      p[std::size_t(y) * w + x] = static_cast<unsigned char>(e < 1 ? 128 + 90 * std::sin(r / 1.5) : 235);
    }
  return p;
}

// A stand-in for the codec that hands out streams of chosen lengths and notes
// the levels asked.
struct FakeCodec {
  static inline std::vector<int> levels;
  static inline std::vector<int> lengths;         // one per attempt; the last repeats
  static inline std::vector<unsigned char> body;  // copied to the front of each stream
  static inline int result = 1;
  static int Compress(const unsigned char*, int, int, int, int level, unsigned char** stream, int* length, float*) {
    levels.push_back(level);
    if (result != 1) return result;
    // Attempt k takes lengths[k − 1], and once the list runs out the last length repeats: with
    // {30000, 25000, 20000} the third and any later attempt get 20,000. levels is pushed first, so
    // its size is at least 1.
    const int n = lengths[std::min(levels.size(), lengths.size()) - 1];
    *stream = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(n), 1));
    if (!body.empty())
      std::memcpy(*stream, body.data(), std::min<std::size_t>(body.size(), static_cast<std::size_t>(n)));
    *length = n;
    return 1;
  }
  static void Reset(std::vector<int> l, std::vector<unsigned char> b = {}) {
    levels.clear();
    lengths = std::move(l);
    body = std::move(b);
    result = 1;
  }
};

std::vector<unsigned char> RealStream(const std::vector<unsigned char>& img, int w, int h, int level) {
  unsigned char* s = nullptr;
  int n = 0;
  EXPECT_EQ(WsqCompressImage(img.data(), w, h, 500, level, &s, &n, nullptr), 1);
  std::vector<unsigned char> out(s, s + n);
  FreeAndClear(&s);
  return out;
}

TEST(CompressedRecord, BitRateFromLevel) {
  struct Case {
    int level;
    float rate;
  };
  // The cases fit 11.25 / level with the level held to 2..50: level 3 gives 3.75, level 20 gives
  // 0.5625, and 50 or more gives 0.225 as a float.
  for (const Case& c :
       {Case{-7, 5.625f}, Case{0, 5.625f}, Case{1, 5.625f}, Case{2, 5.625f}, Case{3, 3.75f}, Case{5, 2.25f},
        Case{10, 1.125f}, Case{20, 0.5625f}, Case{50, 0.22499999f}, Case{51, 0.22499999f}, Case{1000, 0.22499999f}})
    EXPECT_EQ(WsqBitRateFromLevel(c.level), c.rate) << c.level;
}

TEST(CompressedRecord, LayoutByteForByteAndRoundTrip) {
  const auto img = RidgeImage();
  Record rec(kRecordSize, 0xAA);
  ASSERT_EQ(CompressToRecord(0x11, 0x22, 0x33, img.data(), 5, rec.data()), 1);
  // The three arguments land in bytes 2, 4 and 5, between the fixed bytes 0, 1 and 3.
  const unsigned char head[6] = {0x59, 0x01, 0x11, 0x07, 0x22, 0x33};
  EXPECT_EQ(std::memcmp(rec.data(), head, 6), 0);
  for (int i = 6; i < 20; ++i) EXPECT_EQ(rec[i], 0) << i;
  const int len = rec[20] * 256 + rec[21];
  ASSERT_GT(len, 100);
  ASSERT_LE(len, kRecordMaxStream);
  // The CRC-8 covers everything before it, header and stream alike.
  EXPECT_EQ(rec[22 + len], Crc8(rec.data(), static_cast<std::size_t>(22 + len)));
  // Everything after the CRC must be zero, overwriting the 0xAA fill.
  for (int i = 23 + len; i < kRecordSize; ++i) ASSERT_EQ(rec[i], 0) << i;
  // the stream is the codec's stream at level 5
  EXPECT_EQ(std::vector<unsigned char>(rec.begin() + 22, rec.begin() + 22 + len), RealStream(img, kW, kH, 5));

  std::vector<unsigned char> back(kW * kH, 0);
  ASSERT_EQ(DecompressRecord(rec.data(), back.data()), 1);
  double se = 0;
  for (std::size_t i = 0; i < img.size(); ++i) se += std::pow(double(img[i]) - back[i], 2);
  EXPECT_GT(10 * std::log10(255.0 * 255.0 * img.size() / se), 30.0);
}

// A small print, so that the first attempt fits even at level 2.
TEST(CompressedRecord, LevelsBelowTwoAndAboveFiftyAreClamped) {
  const auto img = RidgeImage(kW, kH, 0.5);
  Record r0(kRecordSize), r1(kRecordSize), r2(kRecordSize), r50(kRecordSize), r70(kRecordSize);
  ASSERT_EQ(CompressToRecord(1, 2, 3, img.data(), 0, r0.data()), 1);
  ASSERT_EQ(CompressToRecord(1, 2, 3, img.data(), 1, r1.data()), 1);
  ASSERT_EQ(CompressToRecord(1, 2, 3, img.data(), 2, r2.data()), 1);
  // Levels 0 and 1 are raised to 2 and 70 is lowered to 50, so the records come out byte for byte
  // equal.
  EXPECT_EQ(r0, r2);
  EXPECT_EQ(r1, r2);
  ASSERT_EQ(CompressToRecord(1, 2, 3, img.data(), 50, r50.data()), 1);
  ASSERT_EQ(CompressToRecord(1, 2, 3, img.data(), 70, r70.data()), 1);
  EXPECT_EQ(r50, r70);
}

TEST(CompressedRecord, FourAttemptsThenFailureWithTheRecordUntouched) {
  const auto img = RidgeImage();
  FakeCodec::Reset({kRecordMaxStream + 1});
  Record rec(kRecordSize, 0xAA);
  // Each stream is one byte over the limit, so all four attempts fail: the level rises by one per
  // attempt from 48, and the result is -3 with nothing written.
  EXPECT_EQ(CompressToRecord(1, 2, 3, img.data(), 48, rec.data(), FakeCodec::Compress), -3);
  EXPECT_EQ(FakeCodec::levels, (std::vector<int>{48, 49, 50, 51}));
  EXPECT_EQ(WsqBitRateFromLevel(51), WsqBitRateFromLevel(50));  // "50 again"
  EXPECT_EQ(rec, Record(kRecordSize, 0xAA));

  // the third attempt fits
  FakeCodec::Reset({30000, 25000, 20000});
  // 30,000 and 25,000 exceed the limit, so levels 7 and 8 are retried and level 9 succeeds with
  // the 20,000-byte stream.
  ASSERT_EQ(CompressToRecord(1, 2, 3, img.data(), 7, rec.data(), FakeCodec::Compress), 1);
  EXPECT_EQ(FakeCodec::levels, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(rec[20] * 256 + rec[21], 20000);

  // a codec error ends at once
  FakeCodec::Reset({100});
  FakeCodec::result = -1006;
  rec.assign(kRecordSize, 0xAA);
  // A codec result other than 1 ends the call with -3 after a single attempt.
  EXPECT_EQ(CompressToRecord(1, 2, 3, img.data(), 7, rec.data(), FakeCodec::Compress), -3);
  EXPECT_EQ(FakeCodec::levels.size(), 1u);
  EXPECT_EQ(rec, Record(kRecordSize, 0xAA));
}

// A real stream followed by filler after its end marker, to reach the record's
// limits.
TEST(CompressedRecord, StreamOfTheLargestLengthFillsTheRecord) {
  const auto img = RidgeImage();
  const auto stream = RealStream(img, kW, kH, 10);
  // The fake stream is the level-10 stream padded with zeros to the largest length; the reader
  // must still decode it.
  FakeCodec::Reset({kRecordMaxStream}, stream);
  Record rec(kRecordSize, 0xAA);
  ASSERT_EQ(CompressToRecord(9, 8, 7, img.data(), 10, rec.data(), FakeCodec::Compress), 1);
  EXPECT_EQ(rec[20] * 256 + rec[21], kRecordMaxStream);
  // At the largest length the CRC lands on the record's last byte, so kRecordMaxStream is
  // kRecordSize − 23: 22 leading bytes plus the CRC byte.
  EXPECT_EQ(rec[kRecordSize - 1], Crc8(rec.data(), kRecordSize - 1));
  std::vector<unsigned char> back(kW * kH, 0);
  EXPECT_EQ(DecompressRecord(rec.data(), back.data()), 1);

  FakeCodec::Reset({kRecordMaxStream + 1}, stream);
  rec.assign(kRecordSize, 0xAA);
  EXPECT_EQ(CompressToRecord(9, 8, 7, img.data(), 10, rec.data(), FakeCodec::Compress), -3);
  EXPECT_EQ(rec, Record(kRecordSize, 0xAA));
}

TEST(CompressedRecord, ReaderChecksOnlyTheStream) {
  const auto img = RidgeImage();
  Record rec(kRecordSize);
  ASSERT_EQ(CompressToRecord(1, 2, 3, img.data(), 5, rec.data()), 1);
  const int len = rec[20] * 256 + rec[21];
  const std::vector<unsigned char> untouched(kW * kH, 0x5A);
  struct Case {
    const char* what;
    int want;
    void (*mutate)(Record&, int len);
  };
  // Only the stream decides: a wrong CRC or a foreign header still decodes, while a length of 0,
  // 20,458, 65,535 or half the real one, or a zeroed byte 23, is refused.
  const Case cases[] = {
      {"intact", 1, [](Record&, int) {}},
      {"wrong CRC-8", 1, [](Record& r, int l) { r[22 + l] ^= 0xFF; }},
      {"foreign header", 1, [](Record& r, int) { std::memset(r.data(), 0xEE, 20); }},
      {"length field 20,458", -3,
       [](Record& r, int) {
         r[20] = 20458 >> 8;
         r[21] = 20458 & 0xFF;
       }},
      {"length field 65,535", -3, [](Record& r, int) { r[20] = r[21] = 0xFF; }},
      {"length field 0", -3, [](Record& r, int) { r[20] = r[21] = 0; }},
      {"stream cut short", -3,
       [](Record& r, int l) {
         r[20] = (l / 2) >> 8;
         r[21] = (l / 2) & 0xFF;
       }},
      {"stream damaged", -3, [](Record& r, int) { r[23] = 0x00; }},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy of the record and on an output filled with 0x5A, which must
    // survive every refusal.
    Record r = rec;
    c.mutate(r, len);
    std::vector<unsigned char> out = untouched;
    EXPECT_EQ(DecompressRecord(r.data(), out.data()), c.want) << c.what;
    if (c.want != 1) {
      EXPECT_EQ(out, untouched) << c.what;
    }
  }
}

TEST(CompressedRecord, AnotherImageSizeIsRefusedAndTheImageUntouched) {
  const auto small = RidgeImage(200, 300);
  const auto stream = RealStream(small, 200, 300, 5);
  Record rec(kRecordSize, 0);
  rec[20] = static_cast<unsigned char>(stream.size() >> 8);
  rec[21] = static_cast<unsigned char>(stream.size() & 0xFF);
  std::memcpy(rec.data() + 22, stream.data(), stream.size());
  std::vector<unsigned char> out(kW * kH, 0x5A);
  // A valid 200 x 300 stream is refused with -3 because its size is not the record's.
  EXPECT_EQ(DecompressRecord(rec.data(), out.data()), -3);
  EXPECT_EQ(out, std::vector<unsigned char>(kW * kH, 0x5A));
}

// Offset in the record of the first marker with this second byte.
std::size_t RecordMarker(const Record& rec, unsigned char m) {
  // 0 means not found; a real marker cannot sit there because the search starts at byte 22.
  const int len = rec[20] * 256 + rec[21];
  for (int i = 22; i + 1 < 22 + len; ++i)
    if (rec[i] == 0xFF && rec[i + 1] == m) return static_cast<std::size_t>(i);
  return 0;
}

// A blank capture codes no subband at all; its record still holds the three
// blocks and gives the blank image back.
TEST(CompressedRecord, BlankCaptureKeepsItsBlocks) {
  const std::vector<unsigned char> blank(kW * kH, 255);
  Record rec(kRecordSize);
  ASSERT_EQ(CompressToRecord(1, 2, 3, blank.data(), 5, rec.data()), 1);
  const int len = rec[20] * 256 + rec[21];
  int blocks = 0;
  // Counts the 0xFF 0xA3 pairs inside the stream; the blank image must still give three of them.
  for (int i = 22; i + 1 < 22 + len; ++i) blocks += rec[i] == 0xFF && rec[i + 1] == 0xA3;
  EXPECT_EQ(blocks, 3);
  std::vector<unsigned char> back(kW * kH, 0);
  ASSERT_EQ(DecompressRecord(rec.data(), back.data()), 1);
  EXPECT_EQ(back, blank);
}

// A blank record whose frame header claims 4,096 x 4,096: the stream itself
// would decode to that size, as no coefficient is coded. The reader refuses
// it without decoding (16 megapixels would take some 100 MB).
TEST(CompressedRecord, LargeFrameIsRefusedBeforeDecoding) {
  const std::vector<unsigned char> blank(kW * kH, 255);
  Record rec(kRecordSize);
  ASSERT_EQ(CompressToRecord(1, 2, 3, blank.data(), 5, rec.data()), 1);
  const std::size_t sof = RecordMarker(rec, 0xA2);
  ASSERT_GT(sof, 0u);
  // Height sits at offsets 6 and 7 and width at 8 and 9 after the marker, big-endian, both set to
  // 0x1000.
  rec[sof + 6] = rec[sof + 8] = 0x10;  // height and width 4,096
  rec[sof + 7] = rec[sof + 9] = 0x00;
  std::vector<unsigned char> out(kW * kH, 0x5A);
#if defined(__unix__)
  // In a child of its own, so that the peak counts only this decode.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const int rc = DecompressRecord(rec.data(), out.data());
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is the peak resident size, in kilobytes on Linux, so the decode may raise the peak
    // by at most 8 * 1024 KB.
    const long grownKb = after.ru_maxrss - before.ru_maxrss;
    // _exit leaves the child without the test framework's teardown; the exit status tells the
    // parent which check failed.
    _exit(rc != -3 ? 1 : out != std::vector<unsigned char>(kW * kH, 0x5A) ? 2 : grownKb > 8 * 1024 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not -3, 2: image touched, 3: peak memory grew by more than 8 MB";
#else
  // Without fork only the result and the untouched image are checked, not the memory peak.
  EXPECT_EQ(DecompressRecord(rec.data(), out.data()), -3);
  EXPECT_EQ(out, std::vector<unsigned char>(kW * kH, 0x5A));
#endif
}

TEST(CompressedRecord, CodecLayerResults) {
  const auto img = RidgeImage();
  unsigned char* s = nullptr;
  int n = 0;
  float ratio = 0;
  EXPECT_EQ(WsqCompressImage(nullptr, kW, kH, 500, 5, &s, &n, nullptr), -1);
  EXPECT_EQ(WsqCompressImage(img.data(), kW, kH, 500, 5, nullptr, &n, nullptr), -1);
  EXPECT_EQ(WsqCompressImage(img.data(), kW, kH, 500, 5, &s, nullptr, nullptr), -1);
  // Null arguments give -1, while a codec error such as a zero width comes back as the codec's
  // code minus 1000 and leaves the stream null.
  EXPECT_EQ(WsqCompressImage(img.data(), 0, kH, 500, 5, &s, &n, nullptr), wsq::kBadArgument - 1000);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(WsqCompressImage(img.data(), kW, kH, 500, 5, &s, &n, &ratio), 1);
  EXPECT_FLOAT_EQ(ratio, float(kW) * kH / float(n));

  int w = 0, h = 0, ppi = 0, count = 0;
  unsigned char* px = nullptr;
  EXPECT_EQ(WsqDecompressImage(nullptr, n, &w, &h, &ppi, &px, &count), -1);
  EXPECT_EQ(WsqDecompressImage(s, n, nullptr, &h, &ppi, &px, &count), -1);
  EXPECT_EQ(WsqDecompressImage(s, n, &w, nullptr, &ppi, &px, &count), -1);
  EXPECT_EQ(WsqDecompressImage(s, n, &w, &h, &ppi, nullptr, &count), -1);
  // Ten bytes are too few: the codec's truncation code minus 1000, with no image handed out.
  EXPECT_EQ(WsqDecompressImage(s, 10, &w, &h, &ppi, &px, &count), wsq::kTruncated - 1000);
  EXPECT_EQ(px, nullptr);
  ASSERT_EQ(WsqDecompressImage(s, n, &w, &h, nullptr, &px, nullptr),
            1);  // optional stores left out
  FreeAndClear(&px);
  ASSERT_EQ(WsqDecompressImage(s, n, &w, &h, &ppi, &px, &count), 1);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  EXPECT_EQ(ppi, 500);
  EXPECT_EQ(count, kW * kH);
  FreeAndClear(&px);
  // FreeAndClear nulls the pointer, and calling it again or with a null argument is accepted.
  EXPECT_EQ(px, nullptr);
  FreeAndClear(&px);
  FreeAndClear(nullptr);
  FreeAndClear(&s);
}

}  // namespace
