/*
 * Tests CFtrMatch on synthetic minutia records: defaults and engine settings, self-matches,
 * rotated and shifted copies, the rotation tolerance, error codes, role assignment by
 * templateParam, and bounds on damaged input. Most checks read the matcher's public working state
 * after Match, such as alignState, recordB and the local tables. Several tests set a reused
 * matcher against a fresh one, so state left by one comparison must never change the next result.
 * A fresh matcher needs SetMatchParams(EngineMatchParams()) first, because its defaults differ.
 */
#include "../CFtrMatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../MatchTables.h"
#include "cmake/tests/SyntheticPrints.h"
#include "orminth/support/CLogicError.h"

namespace ridIZA {
namespace {

using namespace synthetic;

// The matcher values of the engine's fixed configuration.
void UseEngineParams(CFtrMatch& m) { m.SetMatchParams(EngineMatchParams()); }

// Each test gets a heap-allocated matcher set to the engine parameters and a generator with a
// fixed seed, so the random prints repeat from run to run.
class FtrMatchTest : public ::testing::Test {
 protected:
  void SetUp() override { UseEngineParams(*matcher); }

  std::int32_t Compare(const FtrRecord& a, const FtrRecord& b, float* score = nullptr) {
    MatchResult r;
    // Preset to -1 so the tests can tell that Match wrote a score, including 0 on the error paths.
    r.score = -1.0f;
    const std::int32_t code = matcher->Match(&a, &b, &r);
    if (score) *score = r.score;
    return code;
  }

  std::unique_ptr<CFtrMatch> matcher = std::make_unique<CFtrMatch>();
  std::mt19937 rng{20261216};
};

TEST_F(FtrMatchTest, InitialState) {
  CFtrMatch& m = *matcher;
  // The fixture's matcher already has engine parameters, so the defaults are read from a separate
  // fresh one.
  auto fresh = std::make_unique<CFtrMatch>();
  EXPECT_EQ(fresh->matchMode, 0);
  EXPECT_EQ(fresh->matchFlags, 8);
  EXPECT_EQ(fresh->matchLevel, 3);
  EXPECT_EQ(fresh->angleTolerance, 64);
  EXPECT_EQ(fresh->matchRangeX, 512);
  EXPECT_EQ(fresh->matchRangeY, 512);
  EXPECT_EQ(fresh->matchMaxMinutiae, 200);
  EXPECT_EQ(fresh->matchMinutiaLimit, 3);
  // Pair and alignment slots start at -1 and neighbour indexes at 200, one past the last of the
  // 200 minutia slots.
  EXPECT_EQ(fresh->pairTables.pairNeighbours[199][199][15].b, -1);
  EXPECT_EQ(fresh->pairTables.pairNeighbours[0][0][0].support, -1);
  EXPECT_EQ(fresh->localTables.neighboursA[7].neighbours[3].index, 200);
  EXPECT_EQ(fresh->alignState.probePoints[99].support, -1);
  EXPECT_EQ(fresh->alignState.referenceB, -1);
  // The engine parameters narrow angleTolerance from the default 64 to 20.
  EXPECT_EQ(m.angleTolerance, 20);
}

TEST_F(FtrMatchTest, TemplateAgainstItselfScoresTheTop) {
  for (int n : {10, 40, 120, 200}) {
    const FtrRecord a = RandomPrint(rng, n);
    float score = 0;
    EXPECT_EQ(Compare(a, a, &score), kMatchContinue) << n;
    // A self-match gives the top score 9999 and the code kMatchContinue, not the kMatchScored of a
    // partial match.
    EXPECT_EQ(score, 9999.0f) << n;
  }
}

struct Move {
  int steps, dx, dy;
};

class FtrMatchMoveTest : public FtrMatchTest, public ::testing::WithParamInterface<Move> {};

TEST_P(FtrMatchMoveTest, RotatedAndShiftedCopyScoresHighAndRecoversTheRotation) {
  const Move mv = GetParam();
  for (int trial = 0; trial < 3; ++trial) {
    const FtrRecord a = RandomPrint(rng, 40);
    const FtrRecord exact = Crop(Translate(Rotate(a, mv.steps), mv.dx, mv.dy));
    // The noisy copy drops six minutiae, adds six and then jitters; both copies must still score
    // above 5000.
    const FtrRecord noisy = Crop(Jitter(Add(Drop(exact, rng, 6), rng, 6), rng, 2, 2));
    for (const FtrRecord* b : {&exact, &noisy}) {
      float score = 0;
      Compare(a, *b, &score);
      EXPECT_GT(score, 5000.0f) << "steps " << mv.steps << (b == &noisy ? " noisy" : "");
      // recordB is turned back onto recordA.
      const int expected = (240 - mv.steps % 240) % 240;
      const int diff = std::abs(matcher->alignState.globalRotation - expected) % 240;
      // Circular distance: a reported 236 against 235 gives diff 1 and passes, as does 0 against
      // 239.
      EXPECT_LE(std::min(diff, 240 - diff), 1) << "steps " << mv.steps;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, FtrMatchMoveTest,
                         ::testing::Values(Move{0, 0, 0}, Move{5, 10, -8}, Move{10, -15, 20}, Move{20, 8, 8},
                                           Move{-10, 0, 25}, Move{-20, -12, -6}),
                         [](const ::testing::TestParamInfo<Move>& info) {
                           const Move& m = info.param;
                           // Adding 100 keeps minus signs out of the names, since parameter names
                           // allow only letters, digits and underscores: Move{-10, 0, 25} becomes
                           // r90_x100_y125.
                           return "r" + std::to_string(m.steps + 100) + "_x" + std::to_string(m.dx + 100) + "_y" +
                                  std::to_string(m.dy + 100);
                         });

TEST_F(FtrMatchTest, RotationGateOpensAtTheToleranceAndClosesOneStepBeyond) {
  const FtrRecord a = RandomPrint(rng, 40);
  struct Case {
    int steps;
    bool matches;
  };
  // With angleTolerance 20, a rotation of ±20 steps still gives the full 9999 and ±21 gives 0.
  for (const Case& c : {Case{20, true}, Case{-20, true}, Case{21, false}, Case{-21, false}}) {
    float score = 0;
    Compare(a, Rotate(a, c.steps), &score);
    EXPECT_EQ(score, c.matches ? 9999.0f : 0.0f) << c.steps;
  }
}

TEST_F(FtrMatchTest, UnrelatedPrintsScoreLow) {
  for (int trial = 0; trial < 20; ++trial) {
    const FtrRecord a = RandomPrint(rng, 40), b = RandomPrint(rng, 40);
    float score = 0;
    Compare(a, b, &score);
    EXPECT_LT(score, 1000.0f) << trial;
  }
}

TEST_F(FtrMatchTest, EmptyAndSmallRecordsGiveTheirCodes) {
  const FtrRecord good = RandomPrint(rng, 30);
  FtrRecord empty = EmptyTemplateRecord();
  empty.status = 0;
  FtrRecord two = EmptyTemplateRecord();
  AddMinutia(two, 50, 50, 10);
  AddMinutia(two, 90, 70, 100);
  FtrRecord huge = good;
  huge.minutiaCount = 201;  // only 200 slots exist

  struct Case {
    const FtrRecord* first;
    const FtrRecord* second;
    std::int32_t code;
  };
  for (const Case& c :
       {Case{&empty, &good, kMatchNoRecord}, Case{&good, &empty, kMatchNoRecord}, Case{&two, &good, kMatchTooFew},
        Case{&good, &two, kMatchTooFew}, Case{&huge, &good, kMatchNoRecord}, Case{&good, &huge, kMatchNoRecord}}) {
    float score = -1;
    EXPECT_EQ(Compare(*c.first, *c.second, &score), c.code);
    EXPECT_EQ(score, 0.0f);
  }
  // A null first record throws CLogicError; a null second record, when it throws, must carry code
  // 20.
  EXPECT_THROW(matcher->Match(nullptr, &good, nullptr), imgStd::CLogicError);
  try {
    matcher->Match(&good, nullptr, nullptr);
  } catch (const imgStd::CLogicError& e) {
    EXPECT_EQ(e.Code(), 20);
  }
}

TEST_F(FtrMatchTest, RolesFollowTheTemplateParameter) {
  FtrRecord p = RandomPrint(rng, 20), q = RandomPrint(rng, 25);
  struct Case {
    int paramFirst, paramSecond, mode;
    bool exchanged;
  };
  // The record with templateParam 1 ends up as B: for (1, 2) the records swap, so countA holds q's
  // 25 minutiae. Mixed parameters give mode 2, and equal ones give mode 0 for 2 and mode 3 for 1.
  for (const Case& c : {Case{2, 2, 0, false}, Case{1, 2, 2, true}, Case{2, 1, 2, false}, Case{1, 1, 3, false}}) {
    p.templateParam = static_cast<std::uint8_t>(c.paramFirst);
    q.templateParam = static_cast<std::uint8_t>(c.paramSecond);
    // Set to 4, which no case expects, so a comparison that left matchMode untouched would fail.
    matcher->matchMode = 4;  // replaced by every comparison
    Compare(p, q);
    EXPECT_EQ(matcher->matchMode, c.mode);
    EXPECT_EQ(matcher->countA, c.exchanged ? 25 : 20);
    EXPECT_EQ(matcher->countB, c.exchanged ? 20 : 25);
  }
}

TEST_F(FtrMatchTest, CoresOfParameterOneRecordsGetQuality63OnTheCopyOnly) {
  FtrRecord a = RandomPrint(rng, 20);
  a.templateParam = 1;
  a.coreCount = 2;
  // The fourth value is the quality: only the first coreCount cores of the matcher's copy are
  // raised to 63, so cores[2] keeps 5.
  a.cores[0] = {100, 100, 30, 10, 3, 4};
  a.cores[1] = {120, 150, 30, 90, 3, 4};
  a.cores[2] = {10, 10, 30, 5, 3, 4};
  const FtrRecord before = a;
  Compare(a, a);
  EXPECT_EQ(matcher->recordB.cores[0].quality, 63);
  EXPECT_EQ(matcher->recordB.cores[1].quality, 63);
  EXPECT_EQ(matcher->recordB.cores[2].quality, 5);
  // The caller's record must stay unchanged byte for byte; the raising happens only in recordB.
  EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
}

TEST_F(FtrMatchTest, TemplateRecordsCarryNoRidgeCountsOrOrientationComparison) {
  const FtrRecord a = RandomPrint(rng, 30);
  Compare(a, a);
  // For these records both flags stay 0, and every ridge count entry between the 30 minutiae is
  // 15.
  EXPECT_EQ(matcher->orientCompare, 0);
  EXPECT_EQ(matcher->bothStatus4, 0);
  for (int p = 0; p < 30; ++p)
    for (int q = 0; q < 30; ++q) {
      ASSERT_EQ(matcher->localTables.ridgeCountA[p][q], 15);
      ASSERT_EQ(matcher->localTables.ridgeCountB[p][q], 15);
    }
}

TEST_F(FtrMatchTest, NoStateCarriesOverBetweenComparisons) {
  const FtrRecord a = RandomPrint(rng, 35);
  const FtrRecord b = Crop(Jitter(Drop(Translate(Rotate(a, 7), 9, 4), rng, 10), rng, 3, 2));
  const FtrRecord c = RandomPrint(rng, 60);
  const FtrRecord d = Crop(Jitter(Translate(Rotate(c, -12), -20, 15), rng, 3, 3));
  float first = 0, between = 0, again = 0;
  // The c–d comparison between the two a–b runs must leave no trace: the repeat and a fresh
  // matcher both give the first score exactly.
  Compare(a, b, &first);
  Compare(c, d, &between);
  Compare(a, b, &again);
  EXPECT_EQ(first, again);
  // A fresh matcher agrees as well.
  auto other = std::make_unique<CFtrMatch>();
  // Without the engine parameters the fresh matcher would keep angleTolerance 64 and could score
  // differently.
  UseEngineParams(*other);
  MatchResult r;
  other->Match(&a, &b, &r);
  EXPECT_EQ(r.score, first);
}

// A matcher takes over the local tables of a record it compared just before (by content, either
// side); every comparison of a sequence must still give what a fresh matcher gives.
TEST_F(FtrMatchTest, SequencesSharingRecordsScoreAsFreshMatchers) {
  const FtrRecord a = RandomPrint(rng, 40);
  // A third of a's minutiae among others, so that the scores lie inside the range.
  const FtrRecord b = Crop(Jitter(Add(Drop(Translate(Rotate(a, 6), 8, -5), rng, 28), rng, 20), rng, 5, 4));
  const FtrRecord c = RandomPrint(rng, 55);
  // a's, b's and c's minutiae with ridge counts (status 4), and b's in the second role with a core.
  auto withRidgeCounts = [](FtrRecord r, int phase) {
    // Each minutia's neighbour slots point to the following minutiae cyclically (with 40 minutiae,
    // p = 39 and s = 0 give 0). The counts alternate 3 and 4, shifted by phase, so d differs from
    // f and g.
    r.status = 4;
    for (int p = 0; p < r.minutiaCount; ++p)
      for (int s = 0; s < kNeighbours; ++s) {
        r.neighbourhoods[p].index[s] = static_cast<std::uint8_t>((p + s + 1) % r.minutiaCount);
        r.neighbourhoods[p].ridgeCount[s] = static_cast<std::uint8_t>(3 + (p + s + phase) % 2);
      }
    return r;
  };
  const FtrRecord d = withRidgeCounts(a, 0), f = withRidgeCounts(b, 1), g = withRidgeCounts(c, 1);
  FtrRecord e = b;
  e.templateParam = 1;
  e.coreCount = 1;
  e.cores[0] = {120, 170, 60, 40, 0, 0};
  const FtrRecord* records[] = {&a, &b, &c, &d, &e, &f, &g};
  // Each case a sequence of (first, second) indexes into records.
  const std::vector<std::vector<std::pair<int, int>>> cases = {
      {{0, 1}, {0, 1}, {1, 0}, {0, 2}, {1, 0}, {2, 0}, {0, 1}, {2, 2}, {1, 2}},
      {{0, 1}, {3, 1}, {1, 3}, {3, 3}, {0, 3}, {3, 0}},
      {{0, 4}, {4, 0}, {4, 4}, {1, 4}, {4, 1}, {0, 1}},
      {{3, 5}, {5, 3}, {0, 5}, {3, 0}, {5, 5}, {3, 5}},
      {{3, 5}, {6, 3}, {3, 5}, {5, 6}, {5, 3}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k)
    for (std::size_t step = 0; step < cases[k].size(); ++step) {
      const auto [f, g] = cases[k][step];
      MatchResult got, want;
      // Each step uses the shared matcher, then a new one on the same pair; codes must agree and
      // scores must match bit for bit.
      const std::int32_t code = matcher->Match(records[f], records[g], &got);
      auto fresh = std::make_unique<CFtrMatch>();
      UseEngineParams(*fresh);
      EXPECT_EQ(code, fresh->Match(records[f], records[g], &want)) << "case " << k << " step " << step;
      EXPECT_EQ(std::memcmp(&got.score, &want.score, sizeof got.score), 0)
          << "case " << k << " step " << step << ": " << got.score << " vs " << want.score;
    }
}

// A pair that shares only some minutiae scores in the middle of the range; the exact single-precision
// score must come out alike in every build (Linux and Windows, any optimisation).
TEST_F(FtrMatchTest, MidRangeScoreIsTheSameInEveryBuild) {
  static const int kA[][3] = {
      {221, 26, 154},  {95, 263, 9},   {47, 281, 20},  {215, 122, 180}, {137, 243, 57},  {125, 194, 208},
      {105, 155, 171}, {59, 290, 181}, {147, 318, 71}, {177, 108, 232}, {174, 36, 101},  {208, 164, 229},
      {55, 336, 11},   {118, 37, 145}, {184, 318, 15}, {32, 157, 80},   {97, 321, 36},   {217, 195, 160},
      {115, 129, 8},   {131, 105, 2},  {53, 80, 154},  {121, 51, 63},   {95, 178, 92},   {166, 162, 225},
      {234, 132, 175}, {45, 309, 80},  {191, 129, 62}, {139, 117, 23},  {110, 101, 225}, {205, 136, 123},
  };
  FtrRecord a = EmptyTemplateRecord();
  // Thirty minutiae given as x, y and direction.
  for (const auto& m : kA) AddMinutia(a, m[0], m[1], m[2]);
  // A third of them turned by -10 steps, shifted and disturbed, among twelve others.
  FtrRecord b = EmptyTemplateRecord();
  for (int k = 0; k < a.minutiaCount; ++k) {
    // Only indexes 0, 3, 6, … go into b, ten of the thirty.
    if (k % 3 != 0) continue;
    const FtrMinutia& m = a.minutiae[k];
    const int u = m.x - 128, v = m.y - 180;
    // Rotated about (128, 180) by 230 steps, shifted by (9, -7) and offset per minutia by (k * 13)
    // % 11 - 5, which lies in -5..5; for k = 3 that is 6 - 5 = 1.
    const int x = 128 + RotateX(u, v, 230) + 9 + (k * 13) % 11 - 5;
    const int y = 180 + RotateY(u, v, 230) - 7 + (k * 11) % 11 - 5;
    if (x >= 0 && x <= 255 && y >= 0 && y <= 359) AddMinutia(b, x, y, m.direction + 230 + (k * 5) % 5 - 2);
  }
  std::uint32_t lcg = 12345u;
  auto next = [&lcg] {
    // A hand-written LCG with unsigned wraparound gives the same twelve extra minutiae on every
    // compiler and library, which the pinned bits need. The shift by 8 leaves a non-negative value
    // below 2^24 for the modulo.
    lcg = lcg * 1103515245u + 12345u;
    return static_cast<int>(lcg >> 8);
  };
  for (int e = 0; e < 12; ++e) {
    const int x = 10 + next() % 236;
    const int y = 10 + next() % 340;
    AddMinutia(b, x, y, next() % 240);
  }
  float score = 0;
  // Only part of b matches a, so the code is kMatchScored rather than the self-match's
  // kMatchContinue.
  EXPECT_EQ(Compare(a, b, &score), kMatchScored);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &score, sizeof bits);
  EXPECT_EQ(bits, 0x45a12b27u) << score;  // 5157.394043
}

// Damaged or foreign records must never make the matcher read or write outside its tables.
TEST_F(FtrMatchTest, ArbitraryRecordsStayInBounds) {
  std::uniform_int_distribution<int> byte(0, 255), coord(-32768, 32767);
  for (int trial = 0; trial < 60; ++trial) {
    FtrRecord r[2];
    for (FtrRecord& rec : r) {
      rec = RandomPrint(rng, 10 + byte(rng) % 150);
      rec.status = 1 + byte(rng) % 4;
      rec.templateParam = static_cast<std::uint8_t>(byte(rng) % 3);
      // Every third trial draws image sizes over the whole int16 range, negatives included;
      // otherwise the sizes are 256 and 360 plus multiples of 8.
      rec.imageWidth = static_cast<std::int16_t>(trial % 3 == 0 ? coord(rng) : 256 + byte(rng) * 8);
      rec.imageHeight = static_cast<std::int16_t>(trial % 3 == 0 ? coord(rng) : 360 + byte(rng) * 8);
      rec.blockCols = static_cast<std::uint8_t>(byte(rng));
      rec.blockRows = static_cast<std::uint8_t>(byte(rng));
      // Core and delta counts take any byte up to 255, regardless of the array sizes.
      rec.coreCount = static_cast<std::uint8_t>(byte(rng));
      rec.deltaCount = static_cast<std::uint8_t>(byte(rng));
      for (FtrCore& c : rec.cores)
        c = {static_cast<std::int16_t>(coord(rng) / 64), static_cast<std::int16_t>(coord(rng) / 64),
             static_cast<std::uint8_t>(byte(rng)),       static_cast<std::uint8_t>(byte(rng)),
             static_cast<std::uint8_t>(byte(rng) % 3),   static_cast<std::uint8_t>(byte(rng) % 2)};
      for (FtrDelta& d : rec.deltas)
        d = {static_cast<std::int16_t>(coord(rng) / 64),
             static_cast<std::int16_t>(coord(rng) / 64),
             {static_cast<std::uint8_t>(byte(rng)), static_cast<std::uint8_t>(byte(rng)),
              static_cast<std::uint8_t>(byte(rng))},
             static_cast<std::uint8_t>(byte(rng)),
             static_cast<std::uint8_t>(byte(rng) % 3),
             static_cast<std::uint8_t>(byte(rng) % 2)};
      for (int k = 0; k < rec.minutiaCount; ++k) {
        FtrMinutia& m = rec.minutiae[k];
        m.quality = static_cast<std::uint8_t>(byte(rng));
        m.type = static_cast<std::uint8_t>(byte(rng));
        m.direction = static_cast<std::uint8_t>(byte(rng));
        if (trial % 4 == 1) {
          m.x = static_cast<std::int16_t>(coord(rng));
          m.y = static_cast<std::int16_t>(coord(rng));
        }
      }
      for (auto& row : rec.blockCells)
        for (FtrBlockCell& cell : row)
          for (std::uint8_t& f : cell.field) f = static_cast<std::uint8_t>(byte(rng));
      for (FtrNeighbourhood& nb : rec.neighbourhoods)
        for (int s = 0; s < kNeighbours; ++s) {
          // Neighbour indexes up to 255 may point past the record's minutiae; ridge counts stay in
          // 0..15.
          nb.index[s] = static_cast<std::uint8_t>(byte(rng));
          nb.ridgeCount[s] = static_cast<std::uint8_t>(byte(rng) % 16);
        }
    }
    // Some pairs that share minutiae, so the later stages run too.
    if (trial % 2 == 0) r[1] = Jitter(r[0], rng, 2, 2);
    float score = -1;
    Compare(r[0], r[1], &score);
    // Whatever the input, the score must stay within 0..9999.
    EXPECT_GE(score, 0.0f);
    EXPECT_LE(score, 9999.0f);
  }
}

}  // namespace
}  // namespace ridIZA
