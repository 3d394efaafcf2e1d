// Pins the exact output of extraction and quality scoring on a dozen real prints: any change
// to the arithmetic, the stage order or a tie-break shows up here, so speed work cannot change
// results unnoticed. The recorded values come from the pipeline as checked against the
// independent model; update them only for a deliberate change of behaviour.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ExtractTestUtil.h"
#include "cmake/tests/GreyImageFile.h"
#include "orminth/Orminth.h"

namespace {
using extract_test::DataDir;

std::uint64_t Fnv1a(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct Golden {
  const char* set;
  const char* name;
  int quality;         // FP_GetQualityScore
  int minutiae;        // template byte 19
  std::uint64_t hash;  // FNV-1a of the whole 512-byte template
};

const Golden kGolden[] = {
    {"fvc2002-db2b", "101_1.tif", 81, 49, 0x775fc23668742d3dull},
    {"fvc2002-db2b", "102_3.tif", 73, 34, 0x0af4273d27b8b22aull},
    {"fvc2002-db2b", "103_5.tif", 53, 21, 0xade7fa56a81130d9ull},
    {"fvc2002-db2b", "104_7.tif", 87, 23, 0x0a7fcf63a9315c83ull},
    {"fvc2002-db2b", "107_2.tif", 62, 41, 0xe8a50b9846cd551bull},
    {"fvc2002-db2b", "110_8.tif", 46, 51, 0xfb2bcc8e47739278ull},
    {"fvc-db4b", "101_1.tif", 1, 17, 0xc26224b56ac37200ull},
    {"fvc-db4b", "102_4.tif", 85, 54, 0xf2d5dac44a5b8428ull},
    {"fvc-db4b", "104_6.tif", 69, 29, 0xaf65af80f753ead4ull},
    {"fvc-db4b", "106_3.tif", 50, 29, 0x597f5836166d04aeull},
    {"fvc-db4b", "108_8.tif", 77, 39, 0x306d2c38b0ade7d8ull},
    {"fvc-db4b", "110_1.tif", 51, 34, 0xd1a861a815f055bbull},
};

TEST(ExtractGolden, TemplatesAndQualityAreUnchanged) {
  std::vector<std::vector<std::uint8_t>> images;
  for (const Golden& g : kGolden) {
    images.push_back(orminth_tools::LoadWorkImage(DataDir(), g.set, g.name));
    if (images.back().empty()) GTEST_SKIP() << "test image " << g.set << "/" << g.name << " not in " << DataDir();
  }
  ASSERT_EQ(FP_Begin(), 1);
  for (std::size_t k = 0; k < images.size(); ++k) {
    const Golden& g = kGolden[k];
    unsigned char q = 0;
    unsigned char tmpl[512] = {};
    ASSERT_EQ(FP_GetQualityScore(images[k].data(), &q), 1);
    ASSERT_EQ(FP_FeatureExtract(0x2E, 1, images[k].data(), tmpl), 1);
    const std::uint64_t h = Fnv1a(tmpl, sizeof tmpl);
    EXPECT_EQ(q, g.quality) << g.set << "/" << g.name;
    EXPECT_EQ(tmpl[19], g.minutiae) << g.set << "/" << g.name;
    EXPECT_EQ(h, g.hash) << g.set << "/" << g.name;
    if (q != g.quality || tmpl[19] != g.minutiae || h != g.hash)
      std::printf("    {\"%s\", \"%s\", %d, %d, 0x%016llxull},\n", g.set, g.name, q, tmpl[19],
                  static_cast<unsigned long long>(h));
  }
  FP_End();
}

}  // namespace
