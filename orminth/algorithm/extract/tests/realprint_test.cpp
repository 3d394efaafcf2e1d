// End to end on the real and synthetic prints of the shared data folder, through the FP_ exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ExtractTestUtil.h"
#include "cmake/tests/GreyImageFile.h"
#include "orminth/Orminth.h"
#include "orminth/algorithm/CTemplateCodec.h"

namespace {
using extract_test::DataDir;

struct Print {
  std::string set, name;
  std::vector<std::uint8_t> image;
};

const std::vector<Print>& AllPrints() {
  static const std::vector<Print> prints = [] {
    std::vector<Print> out;
    for (const char* set : {"fvc2002-db2b", "fvc-db4b"})
      for (int f = 101; f <= 110; ++f)
        for (int i = 1; i <= 8; ++i) {
          const std::string name = std::to_string(f) + "_" + std::to_string(i) + ".tif";
          auto img = orminth_tools::LoadWorkImage(DataDir(), set, name);
          if (!img.empty()) out.push_back({set, name, std::move(img)});
        }
    return out;
  }();
  return prints;
}

#define REQUIRE_PRINTS() \
  if (AllPrints().empty()) GTEST_SKIP() << "no test images in " << DataDir() << " (fvc sets)"

struct Result {
  std::array<std::uint8_t, 512> tmpl{};
  unsigned char quality = 0;
};

Result ExtractBoth(const std::vector<std::uint8_t>& image) {
  Result r;
  EXPECT_EQ(FP_GetQualityScore(image.data(), &r.quality), 1);
  EXPECT_EQ(FP_FeatureExtract(0x2E, 1, image.data(), r.tmpl.data()), 1);
  return r;
}

TEST(RealPrints, EveryImageGivesAValidTemplate) {
  REQUIRE_PRINTS();
  std::map<std::string, std::vector<int>> counts;
  for (const Print& p : AllPrints()) {
    const Result r = ExtractBoth(p.image);
    const std::string what = p.set + "/" + p.name;
    EXPECT_EQ(r.tmpl[0], 0x43) << what;
    EXPECT_EQ(r.tmpl[4], 1) << what;  // the pipeline ran to its end
    EXPECT_EQ(r.tmpl[5], 1) << what;
    // The template's quality is scored after extraction's one-row move, so it may differ a little.
    EXPECT_LE(std::abs(r.tmpl[6] - r.quality), 3) << what;
    EXPECT_GE(r.quality, 1);
    const int n = r.tmpl[19];
    EXPECT_LE(n, 100) << what;
    EXPECT_EQ(r.tmpl[20] * 256 + r.tmpl[21], n * 4 + 9) << what;
    EXPECT_EQ(ridIZA::Crc8(r.tmpl.data(), 511), r.tmpl[511]) << what;
    ridIZA::FtrRecord rec = ridIZA::MakeEmptyFtrRecord();
    EXPECT_EQ(ridIZA::DecodeTemplate(r.tmpl.data(), &rec), 0) << what;
    EXPECT_EQ(rec.minutiaCount, n);
    for (int i = 0; i < n; ++i) {
      const auto& m = rec.minutiae[i];
      EXPECT_TRUE(m.x >= 8 && m.x <= 247 && m.y >= 8 && m.y <= 351) << what << " minutia " << i;
    }
    counts[p.set].push_back(n);
  }
  // Good prints give tens of minutiae: the median of each set lies well above ten.
  for (auto& [set, v] : counts) {
    std::sort(v.begin(), v.end());
    EXPECT_GE(v[v.size() / 2], 25) << set;
    EXPECT_LE(v[v.size() / 2], 90) << set;
  }
}

// Minutiae lie inside the foreground: the orientation image that filtering reads is not
// background anywhere in their 15 x 15 window.
TEST(RealPrints, MinutiaeLieInTheForeground) {
  REQUIRE_PRINTS();
  ridIZA::CNidFtrExtract x;
  x.Configure(extract_test::WorkParams());
  std::vector<unsigned char> orientation(92160);
  x.SetDiagnosticHook(
      [&](const char* name, const unsigned char* const* img, int w, int h, const unsigned char* const*) {
        if (std::string(name) == "ortImageBy2Image.bmp")
          for (int y = 0; y < h; ++y) std::memcpy(&orientation[static_cast<std::size_t>(y) * w], img[y], w);
      });
  for (std::size_t k = 0; k < AllPrints().size(); k += 7) {
    const Print& p = AllPrints()[k];
    ridIZA::FtrRecord r = ridIZA::MakeEmptyFtrRecord();
    x.SetImage(p.image.data(), 1);
    x.ExtractMinutiae(r);
    for (int i = 0; i < r.minutiaCount; ++i) {
      const auto& m = r.minutiae[i];
      // The window is clamped to the rows and columns the orientation field fills.
      for (int y = std::max(1, m.y - 8); y <= std::min(357, m.y + 6); ++y)
        for (int c = std::max(1, m.x - 8); c <= std::min(252, m.x + 6); ++c)
          ASSERT_LT(orientation[static_cast<std::size_t>(y) * 256 + c], 128)
              << p.set << "/" << p.name << " minutia " << i;
    }
  }
}

// Clear prints score higher than partial or smudged ones: within each finger the impressions'
// quality follows how much usable print the image holds.
TEST(RealPrints, QualityOrdersSensibly) {
  REQUIRE_PRINTS();
  std::vector<std::uint8_t> blank(92160, 244);
  unsigned char qBlank = 0;
  FP_GetQualityScore(blank.data(), &qBlank);
  EXPECT_EQ(qBlank, 10);
  int real = 0, total = 0;
  for (const Print& p : AllPrints()) {
    if (p.set != "fvc2002-db2b") continue;
    unsigned char q = 0;
    FP_GetQualityScore(p.image.data(), &q);
    total += q;
    ++real;
    // A print cut down to its top quarter is partial: it scores no more than the whole print.
    std::vector<std::uint8_t> partial = p.image;
    std::fill(partial.begin() + 256 * 90, partial.end(), 244);
    unsigned char qp = 0;
    FP_GetQualityScore(partial.data(), &qp);
    EXPECT_LE(qp, q) << p.name;
    EXPECT_LE(qp, 5) << p.name;
  }
  ASSERT_GT(real, 0);
  EXPECT_GT(total / real, 30);
}

TEST(RealPrints, SameResultAcrossThreadsAndRuns) {
  REQUIRE_PRINTS();
  std::vector<const Print*> some;
  for (std::size_t k = 0; k < AllPrints().size(); k += 11) some.push_back(&AllPrints()[k]);
  std::vector<Result> first;
  for (const Print* p : some) first.push_back(ExtractBoth(p->image));
  for (std::size_t k = 0; k < some.size(); ++k)
    EXPECT_EQ(ExtractBoth(some[k]->image).tmpl, first[k].tmpl) << some[k]->name;
  std::vector<std::vector<Result>> perThread(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (const Print* p : some) perThread[t].push_back(ExtractBoth(p->image));
      FP_End();
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 3; ++t)
    for (std::size_t k = 0; k < some.size(); ++k) {
      EXPECT_EQ(perThread[t][k].tmpl, first[k].tmpl) << "thread " << t << " " << some[k]->name;
      EXPECT_EQ(perThread[t][k].quality, first[k].quality);
    }
}

}  // namespace
