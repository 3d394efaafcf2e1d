// FP_FeatureMatch on templates extracted from the shared test prints: every genuine pair of the
// eight impressions of each finger, and the impostor pairs of the first impressions. The exact
// scores are pinned by a hash, so a change that moves any of them shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orminth/Orminth.h"
#include "cmake/tests/GreyImageFile.h"

namespace {

using Template = std::array<unsigned char, 512>;

// The equal error rate is the mean of FRR and FAR at the chosen threshold.
struct Rates {
  double eer = 0, threshold = 0;
};

// Equal error rate over the thresholds the scores offer (accepted when strictly above).
Rates EqualErrorRate(const std::vector<float>& genuine, const std::vector<float>& impostor) {
  // Candidates are every score plus -1, at which every score from 0 up is accepted.
  std::vector<float> thresholds = genuine;
  thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
  thresholds.push_back(-1.0f);
  Rates best;
  // The gap starts above the largest possible gap of 1, so the first threshold is always taken.
  // Later ones replace it only when strictly closer, so ties keep the earliest.
  double gap = 2.0;
  for (float t : thresholds) {
    const double frr = std::count_if(genuine.begin(), genuine.end(), [t](float s) { return !(s > t); }) /
                       static_cast<double>(genuine.size());
    const double far = std::count_if(impostor.begin(), impostor.end(), [t](float s) { return s > t; }) /
                       static_cast<double>(impostor.size());
    // Genuine {0.5, 0.7} and impostor {0.1, 0.6} at t = 0.5 give FRR 1/2 (0.5 is not above) and
    // FAR 1/2, a gap of 0, so the EER is 0.5 at 0.5.
    if (std::abs(frr - far) < gap) {
      gap = std::abs(frr - far);
      best = {(frr + far) / 2, t};
    }
  }
  return best;
}

float Quantile(std::vector<float> v, double q) {
  std::sort(v.begin(), v.end());
  // The index floor(q × n) is clamped to n - 1, so q = 1.0 yields the maximum; the 280 genuine
  // scores have their median at index 140.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// FNV-1a 64 over the bits of every score, genuine then impostor.
std::uint64_t ScoreHash(const std::vector<float>& genuine, const std::vector<float>& impostor) {
  std::uint64_t h = 1469598103934665603ull;
  // Genuine scores come first, and each score's four bytes go in low to high, so the hash follows
  // both the exact bits and the order.
  for (const auto* list : {&genuine, &impostor})
    for (float s : *list) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &s, sizeof bits);
      for (int k = 0; k < 4; ++k) {
        h ^= (bits >> (8 * k)) & 0xFFu;
        h *= 1099511628211ull;
      }
    }
  return h;
}

class RealPrints : public ::testing::TestWithParam<const char*> {};

TEST_P(RealPrints, GenuinePairsScoreAboveImpostors) {
  const std::string dir = std::string(QOR_SOURCE_DIR) + "/../shared/data";
  // Ten fingers, files 101 to 110, with eight impressions each.
  std::vector<std::vector<Template>> prints(10);
  for (int f = 0; f < 10; ++f)
    for (int i = 1; i <= 8; ++i) {
      const auto image =
          orminth_tools::LoadWorkImage(dir, GetParam(), std::to_string(101 + f) + "_" + std::to_string(i) + ".tif");
      // A missing image skips the whole test rather than failing it.
      if (image.empty()) GTEST_SKIP() << "test prints not found in " << dir << "/" << GetParam();
      Template t{};
      ASSERT_EQ(FP_FeatureExtract(2, 11, image.data(), t.data()), 1);
      prints[f].push_back(t);
    }

  std::vector<float> genuine, impostor;
  // Every pair of impressions of one finger gives 10 × 28 = 280 genuine scores; the next loop
  // gives 45 impostor pairs of first impressions.
  for (int f = 0; f < 10; ++f)
    for (int i = 0; i < 8; ++i)
      for (int j = i + 1; j < 8; ++j) {
        float s = -1;
        ASSERT_EQ(FP_FeatureMatch(prints[f][i].data(), prints[f][j].data(), &s), 1);
        genuine.push_back(s);
      }
  for (int f = 0; f < 10; ++f)
    for (int g = f + 1; g < 10; ++g) {
      float s = -1;
      ASSERT_EQ(FP_FeatureMatch(prints[f][0].data(), prints[g][0].data(), &s), 1);
      impostor.push_back(s);
    }
  // Called once all matching is done.
  FP_End();

  const Rates r = EqualErrorRate(genuine, impostor);
  std::printf(
      "%s: genuine %zu pairs, quartiles %.4f %.4f %.4f; impostor %zu pairs, median %.4f, max %.4f; "
      "EER %.1f%% at %.4f\n",
      GetParam(), genuine.size(), Quantile(genuine, 0.25), Quantile(genuine, 0.5), Quantile(genuine, 0.75),
      impostor.size(), Quantile(impostor, 0.5), Quantile(impostor, 1.0), 100 * r.eer, r.threshold);
  const std::uint64_t expected =
      std::string(GetParam()) == "fvc2002-db2b" ? 0x5d9c6081bec2fdc3ull : 0xf14748834fdbf40full;
  EXPECT_EQ(ScoreHash(genuine, impostor), expected)
      << "scores moved; new hash 0x" << std::hex << ScoreHash(genuine, impostor);
  EXPECT_GT(Quantile(genuine, 0.5), Quantile(impostor, 1.0));
  EXPECT_LT(r.eer, 0.25);
  for (float s : genuine) {
    EXPECT_GE(s, 0.0f);
    EXPECT_LE(s, 0.9999f);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, RealPrints, ::testing::Values("fvc2002-db2b", "fvc-db4b"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           // Parameter names allow no '-', so fvc2002-db2b becomes fvc2002_db2b.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
