// FP_FeatureMatch over templates written by the format-3 writer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <random>

#include "cmake/tests/SyntheticPrints.h"
#include "orminth/Orminth.h"
#include "orminth/algorithm/CTemplateCodec.h"

namespace ridIZA {
namespace {

using namespace synthetic;
using Template = std::array<unsigned char, kTemplateSize>;

// EncodeTemplate returns 0 on success; status is forced to 4 so each test record is written as
// finished.
Template Write(const FtrRecord& r) {
  FtrRecord rec = r;
  rec.status = 4;  // a finished extraction
  Template t{};
  EXPECT_EQ(EncodeTemplate(&rec, 4, 3, t.data()), 0);
  return t;
}

// s starts at -1 so a score left unwritten shows. The call must return 1 even for unusable
// templates, which then score 0.
float Similarity(const Template& a, const Template& b) {
  float s = -1.0f;
  EXPECT_EQ(FP_FeatureMatch(a.data(), b.data(), &s), 1);
  return s;
}

// FP_End after each test and a fixed seed give every test the same engine state and the same
// prints.
class FeatureMatchTest : public ::testing::Test {
 protected:
  void TearDown() override { FP_End(); }
  std::mt19937 rng{4242};
};

// A template against itself gives the top score, 0.9999.
TEST_F(FeatureMatchTest, TemplateAgainstItself) {
  const Template t = Write(RandomPrint(rng, 45));
  EXPECT_FLOAT_EQ(Similarity(t, t), 0.9999f);
}

// The four trials turn by 12, 4, -4 and -12 steps (12 - 8 * trial) before the other distortions.
// Each copy must score above 0.6 and an unrelated print below 0.1.
TEST_F(FeatureMatchTest, MovedCopiesAreSimilarAndOthersAreNot) {
  for (int trial = 0; trial < 4; ++trial) {
    const FtrRecord a = RandomPrint(rng, 50);
    const FtrRecord b =
        Crop(Jitter(Drop(Add(Translate(Rotate(a, 12 - 8 * trial), 15, -10), rng, 5), rng, 8), rng, 2, 2));
    const FtrRecord c = RandomPrint(rng, 50);
    EXPECT_GT(Similarity(Write(a), Write(b)), 0.6f) << trial;
    EXPECT_LT(Similarity(Write(a), Write(c)), 0.1f) << trial;
  }
}

// Four unusable templates: an empty one from FP_GenFeatureFromEmpty1, all zeros, one with only two
// minutiae, and one with a flipped byte. Each must score exactly 0 in either argument position.
TEST_F(FeatureMatchTest, UnusableTemplatesGiveZero) {
  const Template good = Write(RandomPrint(rng, 30));
  Template empty{};
  ASSERT_EQ(FP_GenFeatureFromEmpty1(2, 11, empty.data()), 1);
  const Template zeros{};
  FtrRecord two = EmptyTemplateRecord();
  AddMinutia(two, 40, 40, 10);
  AddMinutia(two, 80, 90, 70);
  const Template few = Write(two);
  Template damaged = good;
  damaged[40] ^= 0x10;  // CRC no longer matches

  for (const Template* bad : std::initializer_list<const Template*>{&empty, &zeros, &few, &damaged}) {
    EXPECT_EQ(Similarity(good, *bad), 0.0f);
    EXPECT_EQ(Similarity(*bad, good), 0.0f);
    // The engine recovers for the next comparison.
    EXPECT_FLOAT_EQ(Similarity(good, good), 0.9999f);
  }
}

// The score must repeat exactly after an unrelated comparison and after FP_End, so neither earlier
// work nor a shutdown changes a result.
TEST_F(FeatureMatchTest, RepeatedComparisonsAgree) {
  const FtrRecord a = RandomPrint(rng, 40);
  const Template ta = Write(a), tb = Write(Crop(Jitter(Translate(Rotate(a, 6), 8, 8), rng, 3, 2)));
  const Template tc = Write(RandomPrint(rng, 70));
  const Template td = Write(Crop(Jitter(Rotate(RandomPrint(rng, 70), -9), rng, 3, 3)));
  const float first = Similarity(ta, tb);
  Similarity(tc, td);
  EXPECT_EQ(Similarity(ta, tb), first);
  FP_End();
  EXPECT_EQ(Similarity(ta, tb), first);
}

}  // namespace
}  // namespace ridIZA
