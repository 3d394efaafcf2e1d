// WSQ round trips of the shared prints at the record's levels: the stream
// decodes, the rate is near the asked one, and the minutiae of a level-5 round
// trip still match the original's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "orminth/Orminth.h"
#include "orminth/algorithm/CompressedImage.h"
#include "cmake/tests/GreyImageFile.h"

using namespace ridIZA;

namespace {

// Prints are read from the shared data directory relative to QOR_SOURCE_DIR.
const std::string kData = std::string(QOR_SOURCE_DIR) + "/../shared/data";

struct Print {
  std::string set, name;
};
const Print kPrints[] = {{"fvc2002-db2b", "101_1.tif"}, {"fvc2002-db2b", "103_4.tif"}, {"fvc2002-db2b", "107_2.tif"},
                         {"fvc-db4b", "101_1.tif"},     {"fvc-db4b", "104_5.tif"},     {"fvc-db4b", "109_8.tif"}};

std::vector<unsigned char> RoundTrip(const std::vector<unsigned char>& img, int level, int& length) {
  unsigned char* stream = nullptr;
  // Every print is compressed as 256 x 360 at 500 ppi, and the decoder must report that size back.
  EXPECT_EQ(WsqCompressImage(img.data(), 256, 360, 500, level, &stream, &length, nullptr), 1);
  int w = 0, h = 0, ppi = 0;
  unsigned char* px = nullptr;
  EXPECT_EQ(WsqDecompressImage(stream, length, &w, &h, &ppi, &px, nullptr), 1);
  FreeAndClear(&stream);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 360);
  std::vector<unsigned char> out;
  // When decompression fails px stays null, and the empty result makes the size assertion in the
  // caller fail.
  if (px) out.assign(px, px + 92160);
  FreeAndClear(&px);
  return out;
}

TEST(CompressRealPrints, RatesPsnrAndMinutiae) {
  int tested = 0;
  for (const Print& p : kPrints) {
    const std::vector<unsigned char> img = orminth_tools::LoadWorkImage(kData, p.set, p.name);
    if (img.empty()) continue;
    ++tested;
    for (int level : {2, 5, 10, 20, 50}) {
      int length = 0;
      const std::vector<unsigned char> back = RoundTrip(img, level, length);
      ASSERT_EQ(back.size(), img.size());
      double se = 0.0;
      for (std::size_t i = 0; i < img.size(); ++i) se += (double(img[i]) - back[i]) * (double(img[i]) - back[i]);
      const double psnr = 10.0 * std::log10(255.0 * 255.0 * double(img.size()) / se);
      const double asked = WsqBitRateFromLevel(level);
      // Achieved bits per pixel over the 92,160 pixels of 256 x 360; for example a 5,760-byte
      // stream gives 8 × 5760 / 92160 = 0.5 bpp.
      const double got = 8.0 * length / 92160.0;
      std::printf(
          "[ rate ] %s/%s level %2d: asked %.4f bpp, got %.4f bpp "
          "(%+.1f %%), %5d bytes, PSNR %.2f dB\n",
          p.set.c_str(), p.name.c_str(), level, asked, got, 100.0 * (got / asked - 1.0), length, psnr);
      // The bit allocation models the subband rates, not the coder's output:
      // within 20 %.
      EXPECT_NEAR(got / asked, 1.0, 0.2) << p.set << "/" << p.name << " level " << level;
      // Lower levels ask for higher rates, so they must keep more quality: above 32 dB up to level
      // 10, above 22 dB beyond.
      EXPECT_GT(psnr, level <= 10 ? 32.0 : 22.0);
    }
    int length = 0;
    const std::vector<unsigned char> back = RoundTrip(img, 5, length);
    unsigned char a[512], b[512];
    // Both images go through the same extraction call into 512-byte templates, so only the
    // compression differs; byte 19 is printed as the minutiae count.
    ASSERT_EQ(FP_FeatureExtract(0x2E, 1, img.data(), a), 1);
    ASSERT_EQ(FP_FeatureExtract(0x2E, 1, back.data(), b), 1);
    float sim = 0.0f;
    ASSERT_EQ(FP_FeatureMatch(a, b, &sim), 1);
    std::printf(
        "[ minutiae ] %s/%s: %d minutiae, level-5 round trip %d, "
        "similarity %.4f\n",
        p.set.c_str(), p.name.c_str(), a[19], b[19], sim);
    // The level-5 copy must still match its original with a similarity above 0.6.
    EXPECT_GT(sim, 0.6f) << p.set << "/" << p.name;
  }
  FP_End();
  // An empty load counts as a missing print; the test is skipped only when all six are missing.
  if (tested == 0) GTEST_SKIP() << "no prints in " << kData;
}

}  // namespace
