// Single steps of the matcher on hand-made states.
#include "../CFtrMatch.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "cmake/tests/SyntheticPrints.h"

namespace ridIZA {
namespace {

using namespace synthetic;

class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override { m.SetMatchParams(EngineMatchParams()); }

  // Both records are `r`, with their local structures built.
  void LoadBoth(const FtrRecord& r) {
    m.recordA = m.recordB = r;
    m.countA = m.countB = r.minutiaCount;
    CFtrMatch::BuildRidgeCountTable(m.recordA, m.localTables.ridgeCountA);
    CFtrMatch::BuildRidgeCountTable(m.recordB, m.localTables.ridgeCountB);
    ASSERT_EQ(m.BuildLocalStructures(&m.recordA, m.localTables.ridgeCountA, m.localTables.neighboursA, 120), 0);
    ASSERT_EQ(m.BuildLocalStructures(&m.recordB, m.localTables.ridgeCountB, m.localTables.neighboursB, 120), 0);
  }

  void Pair(int i, int j) { m.assignState.assignB[i] = {j, 1}; }

  std::unique_ptr<CFtrMatch> owner = std::make_unique<CFtrMatch>();
  CFtrMatch& m = *owner;
};

TEST_F(StepsTest, FinalScore) {
  struct Case {
    int countA, countB, pairs;
    float each;
    float score;
    std::int32_t code;
  };
  const Case cases[] = {
      {40, 40, 10, 100.0f, 1024.38f, kMatchScored},  // sqrt(P) = 1.92499995
      {40, 40, 0, 0.0f, 0.0f, kMatchScored},
      {40, 40, 5, 599.1f, 9999.0f, kMatchContinue},  // 2995.5 + 5 = 3000.5
      {40, 40, 5, 599.0f, 5325.6f, kMatchScored},    // exactly 3000 takes the formula
      {8, 8, 8, 20.0f, 151.2f, kMatchScored},        // sqrt(P) = 7: (7 x 165 - 1020) x 1.12
      {40, 40, 4, 100.0f, 0.0f, kMatchScored},       // scaled by 4/5, then below 1020
      {200, 200, 20, 512.0f, 9999.0f, kMatchContinue},
      {11, 11, 6, 480.0f, 9999.0f, kMatchScored},  // formula above the cut
  };
  for (const Case& c : cases) {
    m.countA = c.countA;
    m.countB = c.countB;
    float values[kPairSide] = {};
    for (int i = 0; i < c.countB; ++i) {
      m.assignState.assignB[i] = {-1, -1};
      values[i] = 77.0f;  // unpaired values do not count
    }
    for (int i = 0; i < c.pairs; ++i) {
      Pair(i, i);
      values[i] = c.each;
    }
    m.result = MatchResult{};
    EXPECT_EQ(m.FinalScore(values), c.code) << c.countA << " " << c.pairs << " " << c.each;
    EXPECT_NEAR(m.result.score, c.score, 0.005f) << c.countA << " " << c.pairs << " " << c.each;
  }
  // The documented single-precision value.
  m.countA = m.countB = 40;
  float values[kPairSide] = {};
  for (int i = 0; i < 40; ++i) m.assignState.assignB[i] = {-1, -1};
  for (int i = 0; i < 10; ++i) {
    Pair(i, i);
    values[i] = 100.0f;
  }
  m.FinalScore(values);
  EXPECT_EQ(m.result.score, 1024.38f);
}

TEST_F(StepsTest, GreedyAssignTakesTheLargestFreeCellFirst) {
  AssignEntry out[kPairSide];
  std::int32_t count = -1;
  const std::int32_t none[4] = {0, -3, 0, 0};
  m.GreedyAssign(none, 2, 2, 2, out, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out[0].aIndex, -1);
  EXPECT_EQ(out[1].aIndex, -1);

  for (int side : {3, 40}) {  // both the small and the large path
    std::vector<std::int32_t> mat(static_cast<std::size_t>(side) * side, 0);
    mat[0 * side + 0] = 5;
    mat[0 * side + 1] = 5;
    mat[1 * side + 0] = 5;
    mat[1 * side + 1] = 1;
    mat[2 * side + 2] = 7;
    m.GreedyAssign(mat.data(), side, side, side, out, &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out[0].aIndex, 0);
    EXPECT_EQ(out[1].aIndex, 1);
    EXPECT_EQ(out[1].value, 1);
    EXPECT_EQ(out[2].aIndex, 2);
  }
}

TEST_F(StepsTest, KeepBestPerRowKeepsTheLargestAndEarlierOnTies) {
  m.countB = 1;
  m.countA = 20;
  const std::int32_t row[20] = {5, 9, 9, 1, 7, 9, 3, 9, 2, 8, 9, 4, 9, 6, 9, 9, 2, 9, 9, 9};
  for (int j = 0; j < 20; ++j) m.pairTables.pairSimilarity[0][j] = m.pairTables.pairTable[0][j].score = row[j];
  m.KeepBestPerRow(4);
  int kept = 0;
  for (int j = 0; j < 20; ++j) {
    EXPECT_EQ(m.pairTables.pairSimilarity[0][j], m.pairTables.pairTable[0][j].score);
    kept += m.pairTables.pairSimilarity[0][j] > 0;
  }
  EXPECT_EQ(kept, 4);
  for (int j : {1, 2, 5, 7}) EXPECT_EQ(m.pairTables.pairSimilarity[0][j], 9) << j;
}

TEST_F(StepsTest, LocalStructuresKeepSixteenNeighbours) {
  // Minutia 0 looks along increasing rows; every other minutia lies straight ahead of it.
  for (int candidates : {16, 17}) {
    FtrRecord r = EmptyTemplateRecord();
    AddMinutia(r, 128, 100, 0);
    for (int k = 1; k <= candidates; ++k) AddMinutia(r, 128, 100 + (k == 1 ? 26 : 8 + k), 0);
    LoadBoth(r);
    const LocalStructure& ls = m.localTables.neighboursA[0];
    ASSERT_EQ(ls.count, 16);
    std::vector<int> got;
    for (int k = 0; k < 16; ++k) got.push_back(ls.neighbours[k].index);
    if (candidates == 16) {
      EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    } else {
      // Two nearest of the sector, then the nearest others; the farthest (1) is left out.
      EXPECT_EQ(got, (std::vector<int>{3, 2, 17, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    }
    EXPECT_EQ(ls.neighbours[0].positionAngle, 0);
    EXPECT_EQ(ls.coreDistance, INT_MAX);
  }
  FtrRecord lonely = EmptyTemplateRecord();
  AddMinutia(lonely, 10, 10, 0);
  AddMinutia(lonely, 200, 300, 0);
  AddMinutia(lonely, 20, 20, 0);
  LoadBoth(lonely);
  EXPECT_EQ(m.localTables.neighboursA[1].count, 0);
  std::int32_t score = -1;
  EXPECT_EQ(m.PairSimilarity(1, 1, 0, &score), kMatchScored);
  EXPECT_EQ(score, 0);
}

TEST_F(StepsTest, MinutiaComparedWithItself) {
  std::mt19937 rng(5);
  FtrRecord r = RandomPrint(rng, 60, 12, 60);
  LoadBoth(r);
  int checked = 0;
  for (int j = 0; j < r.minutiaCount; ++j) {
    const LocalStructure& ls = m.localTables.neighboursA[j];
    if (ls.count < 2) continue;
    std::int32_t score = -1;
    ASSERT_EQ(m.PairSimilarity(j, j, 0, &score), kMatchSimilar);
    // Ridge counts are unknown: each neighbour pair is worth 4,096 instead of 5,120.
    for (int k = 0; k < ls.count; ++k) {
      EXPECT_EQ(m.pairTables.pairNeighbours[j][j][k].b, ls.neighbours[k].index);
      EXPECT_EQ(m.pairTables.pairNeighbours[j][j][k].a, ls.neighbours[k].index);
      EXPECT_EQ(m.pairTables.pairNeighbours[j][j][k].support, 4096);
    }
    const std::uint64_t q2 = 32 * 32;
    const std::uint64_t expected = (q2 * 5120 + ls.count * q2 * 4096) / ls.norm / ls.norm / 16;
    EXPECT_EQ(score, static_cast<std::int32_t>(expected));
    EXPECT_LT(score, 320);
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

// The reverse comparison takes over each pair's pairing transposed: PairSimilarity must give
// the same code, score and pairs when the two records exchange roles and the rotation turns the
// other way, also where many neighbour pairs tie (positions on a coarse grid, equal qualities,
// ridge counts from status-4 neighbourhoods). The last rounds use a radius of 400, beyond the
// fixed tables and the byte-wide vector test.
TEST_F(StepsTest, PairSimilarityIsSymmetric) {
  std::mt19937 rng(11);
  auto other = std::make_unique<CFtrMatch>();
  other->SetMatchParams(EngineMatchParams());
  int similar = 0;
  for (int round = 0; round < 8; ++round) {
    const int radius = round < 6 ? 120 : 400;
    // Sparse records for the wide radius, so that neighbours lie beyond 255 pixels.
    FtrRecord a = RandomPrint(rng, radius == 120 ? 50 : 14, 12, 20), b = Jitter(Rotate(a, round * 3 - 8), rng, 2, 2);
    for (FtrRecord* r : {&a, &b}) {
      r->status = round % 2 ? 4 : 2;
      for (int k = 0; k < r->minutiaCount; ++k) {
        FtrMinutia& mk = r->minutiae[k];
        mk.x = static_cast<std::int16_t>(mk.x / 8 * 8);
        mk.y = static_cast<std::int16_t>(mk.y / 8 * 8);
        mk.quality = static_cast<std::uint8_t>(round < 3 ? 32 : 20 + rng() % 80);
        for (int s = 0; s < kNeighbours; ++s) {
          r->neighbourhoods[k].index[s] = static_cast<std::uint8_t>(rng() % r->minutiaCount);
          r->neighbourhoods[k].ridgeCount[s] = static_cast<std::uint8_t>(rng() % 6);
        }
      }
    }
    auto load = [radius](CFtrMatch& x, const FtrRecord& ra, const FtrRecord& rb) {
      x.recordA = ra;
      x.recordB = rb;
      x.countA = ra.minutiaCount;
      x.countB = rb.minutiaCount;
      CFtrMatch::BuildRidgeCountTable(x.recordA, x.localTables.ridgeCountA);
      CFtrMatch::BuildRidgeCountTable(x.recordB, x.localTables.ridgeCountB);
      x.BuildLocalStructures(&x.recordA, x.localTables.ridgeCountA, x.localTables.neighboursA, radius);
      x.BuildLocalStructures(&x.recordB, x.localTables.ridgeCountB, x.localTables.neighboursB, radius);
      std::memset(x.pairTables.pairNeighboursBlank, 1,
                  sizeof x.pairTables.pairNeighboursBlank);  // as a comparison starts
    };
    load(m, a, b);
    load(*other, b, a);
    for (int i = 0; i < b.minutiaCount; ++i)
      for (int j = 0; j < a.minutiaCount; ++j) {
        const int rotation = (a.minutiae[j].direction - b.minutiae[i].direction + 240) % 240;
        std::int32_t s1 = -1, s2 = -1;
        const std::int32_t c1 = m.PairSimilarity(j, i, rotation, &s1);
        const std::int32_t c2 = other->PairSimilarity(i, j, (240 - rotation) % 240, &s2);
        ASSERT_EQ(c1, c2) << i << " " << j;
        ASSERT_EQ(s1, s2) << i << " " << j;
        if (c1 != kMatchSimilar) continue;
        ++similar;
        for (int kb = 0; kb < m.localTables.neighboursB[i].count; ++kb) {
          const PairNeighbour& e = m.pairTables.pairNeighbours[i][j][kb];
          if (e.b < 0) continue;
          // The same neighbour pair, found from the other side.
          bool found = false;
          for (int ka = 0; ka < other->localTables.neighboursB[j].count && !found; ++ka) {
            const PairNeighbour& f = other->pairTables.pairNeighbours[j][i][ka];
            found = f.b == e.a && f.a == e.b && f.support == e.support;
          }
          EXPECT_TRUE(found) << i << " " << j << " " << kb;
        }
      }
  }
  EXPECT_GT(similar, 500);
}

// The candidate-pair scan compares neighbour angles turned back by each minutia's own direction
// instead of turning recordB's by the rotation; the plain scan (a position window of 32,767)
// turns them. Both must give the same tables, also for directions beyond 239 and for records
// changed after their local structures were built.
TEST_F(StepsTest, CandidatePairScanMatchesPlainScan) {
  struct Case {
    int tolerance;
    int outsideDirections;  // every n-th minutia gets a direction of 240..255 (0: none)
    int changeA, changeB;   // turn recordA's / recordB's directions after the build
  };
  std::mt19937 rng(5);
  auto other = std::make_unique<CFtrMatch>();
  for (const Case& c : {Case{20, 0, 0, 0}, Case{64, 0, 0, 0}, Case{64, 3, 0, 0}, Case{120, 5, 0, 0}, Case{64, 0, 7, 0},
                        Case{64, 0, 0, 9}, Case{40, 4, 3, 5}}) {
    FtrRecord a = RandomPrint(rng, 45, 12, 20), b = Jitter(Rotate(a, 6), rng, 2, 2);
    for (FtrRecord* r : {&a, &b}) {
      r->status = 4;
      for (int k = 0; k < r->minutiaCount; ++k) {
        if (c.outsideDirections && k % c.outsideDirections == 0)
          r->minutiae[k].direction = static_cast<std::uint8_t>(240 + rng() % 16);
        for (int s = 0; s < kNeighbours; ++s) {
          r->neighbourhoods[k].index[s] = static_cast<std::uint8_t>(rng() % r->minutiaCount);
          r->neighbourhoods[k].ridgeCount[s] = static_cast<std::uint8_t>(rng() % 6);
        }
      }
    }
    auto scan = [&](CFtrMatch& x, int window) {
      x.SetMatchParams(EngineMatchParams());
      x.recordA = a;
      x.recordB = b;
      x.countA = a.minutiaCount;
      x.countB = b.minutiaCount;
      CFtrMatch::BuildRidgeCountTable(x.recordA, x.localTables.ridgeCountA);
      CFtrMatch::BuildRidgeCountTable(x.recordB, x.localTables.ridgeCountB);
      x.BuildLocalStructures(&x.recordA, x.localTables.ridgeCountA, x.localTables.neighboursA, 120);
      x.BuildLocalStructures(&x.recordB, x.localTables.ridgeCountB, x.localTables.neighboursB, 120);
      for (int k = 0; k < x.countA; ++k)
        x.recordA.minutiae[k].direction =
            static_cast<std::uint8_t>((x.recordA.minutiae[k].direction + c.changeA) % 240);
      for (int k = 0; k < x.countB; ++k)
        x.recordB.minutiae[k].direction =
            static_cast<std::uint8_t>((x.recordB.minutiae[k].direction + c.changeB) % 240);
      std::memset(x.pairTables.pairNeighboursBlank, 1, sizeof x.pairTables.pairNeighboursBlank);
      return x.ScorePairs(window, window, c.tolerance);
    };
    const std::int32_t code = scan(m, 32766);
    ASSERT_EQ(code, scan(*other, 32767)) << c.tolerance;
    int accepted = 0;
    for (int i = 0; i < b.minutiaCount; ++i)
      for (int j = 0; j < a.minutiaCount; ++j) {
        ASSERT_EQ(m.pairTables.pairSimilarity[i][j], other->pairTables.pairSimilarity[i][j]) << i << " " << j;
        ASSERT_EQ(m.pairTables.pairTable[i][j].score, other->pairTables.pairTable[i][j].score) << i << " " << j;
        ASSERT_EQ(m.pairTables.pairTable[i][j].rotation, other->pairTables.pairTable[i][j].rotation) << i << " " << j;
        if (m.pairTables.pairSimilarity[i][j] <= 0) continue;
        ++accepted;
        for (int k = 0; k < kLocalNeighbours; ++k) {
          EXPECT_EQ(m.pairTables.pairNeighbours[i][j][k].b, other->pairTables.pairNeighbours[i][j][k].b);
          EXPECT_EQ(m.pairTables.pairNeighbours[i][j][k].a, other->pairTables.pairNeighbours[i][j][k].a);
          EXPECT_EQ(m.pairTables.pairNeighbours[i][j][k].support, other->pairTables.pairNeighbours[i][j][k].support);
        }
      }
    EXPECT_GT(accepted, 100) << c.tolerance;
  }
}

TEST_F(StepsTest, BlockOrientationSimilarity) {
  auto cell = [](int flag, int orientation) {
    FtrBlockCell c{};
    c.field[0] = static_cast<std::uint8_t>(flag);
    c.field[1] = static_cast<std::uint8_t>(orientation);
    return c;
  };
  struct Case {
    int oa, ob, flag, similarity;
    std::int32_t code;
  };
  for (const Case& c :
       {Case{10, 115, 1, 42, 0}, Case{30, 30, 1, 255, 0}, Case{30, 35, 1, 255, 0}, Case{30, 46, 1, 21, 0},
        Case{30, 47, 1, 0, kMatchNothing}, Case{30, 30, 0, 0, kMatchNothing}, Case{30, 120, 1, 0, kMatchNothing}}) {
    std::int32_t s = -1;
    EXPECT_EQ(CFtrMatch::BlockOrientationSimilarity(cell(c.flag, c.oa), cell(1, c.ob), &s), c.code)
        << c.oa << " " << c.ob;
    EXPECT_EQ(s, c.similarity) << c.oa << " " << c.ob;
  }
}

TEST_F(StepsTest, FillBlockShiftSpreadsFromTwoCorners) {
  m.blockRowsB = 11;
  m.blockColsB = 8;
  std::memset(m.shiftField.blockShift, 0, sizeof m.shiftField.blockShift);
  m.shiftField.blockShift[0][0] = {2.0f, 1.0f, 4.0f, -2.0f};
  m.shiftField.blockShift[10][7] = {6.0f, 3.0f, 8.0f, 2.0f};
  m.FillBlockShift();
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 8; ++c) ASSERT_GT(m.shiftField.blockShift[r][c].weight, 0.01f) << r << "," << c;
  EXPECT_FLOAT_EQ(m.shiftField.blockShift[0][1].weight, 2.0f);
  EXPECT_FLOAT_EQ(m.shiftField.blockShift[1][1].dx, 4.0f);
  EXPECT_FLOAT_EQ(m.shiftField.blockShift[10][6].dy, 2.0f);
  // Outside the grid nothing is written.
  EXPECT_EQ(m.shiftField.blockShift[0][8].weight, 0.0f);
  EXPECT_EQ(m.shiftField.blockShift[11][0].weight, 0.0f);
}

TEST_F(StepsTest, BlockOfClampsAndSurvivesAnEmptyGrid) {
  int c = -1, r = -1;
  CFtrMatch::BlockOf(100, 200, &c, &r, 8, 11);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(r, 6);
  CFtrMatch::BlockOf(-40, 9999, &c, &r, 8, 11);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(r, 10);
  CFtrMatch::BlockOf(100, 200, &c, &r, 0, 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(r, 0);
}

TEST_F(StepsTest, MovingAPointUsesItsBlockShift) {
  FtrRecord r = EmptyTemplateRecord();
  AddMinutia(r, 100, 100, 30);
  r.coreCount = 2;
  r.cores[0] = {100, 100, 40, 50, 20, 0};  // kind 20 stays put
  r.cores[1] = {105, 110, 255, 50, 0, 0};  // no direction stays without one
  m.recordB = m.alignedRecord = r;
  m.countB = 1;
  m.blockRowsB = 11;
  m.blockColsB = 8;
  std::memset(m.shiftField.blockShift, 0, sizeof m.shiftField.blockShift);
  m.shiftField.blockShift[3][3] = {1.0f, 0.0f, 3.9f, -2.9f};
  m.alignState.globalRotation = 0;
  m.alignState.pivotX = 17;
  m.alignState.pivotY = 250;
  m.TransformAlignedRecord();
  EXPECT_EQ(m.alignedRecord.minutiae[0].x, 103);
  EXPECT_EQ(m.alignedRecord.minutiae[0].y, 98);
  EXPECT_EQ(m.alignedRecord.minutiae[0].direction, 30);
  EXPECT_EQ(m.alignedRecord.cores[0].x, 100);
  EXPECT_EQ(m.alignedRecord.cores[0].direction, 40);
  EXPECT_EQ(m.alignedRecord.cores[1].x, 108);
  EXPECT_EQ(m.alignedRecord.cores[1].direction, 255);
}

TEST_F(StepsTest, MarkOverlapFlagsByDepthInTheOtherPrint) {
  FtrRecord a = EmptyTemplateRecord();
  for (auto [x, y] : {std::pair{20, 20}, {220, 20}, {220, 320}, {20, 320}, {120, 170}}) AddMinutia(a, x, y, 0);
  FtrRecord b = EmptyTemplateRecord();
  AddMinutia(b, 120, 90, 0);   // 70 inside the top edge
  AddMinutia(b, 230, 170, 0);  // 10 outside
  AddMinutia(b, 240, 170, 0);  // 20 outside
  AddMinutia(b, 120, 340, 0);  // 20 outside, but paired
  m.recordA = a;
  m.alignedRecord = b;
  m.countA = a.minutiaCount;
  m.countB = b.minutiaCount;
  for (int i = 0; i < 4; ++i) m.assignState.assignB[i] = {-1, -1};
  m.assignState.assignB[3] = {4, 10};
  m.MarkOverlap(kOverlapDepth, kOverlapMargin);
  EXPECT_EQ(m.assignState.hullFlagsB[0], 2);
  EXPECT_EQ(m.assignState.hullFlagsB[1], 1);
  EXPECT_EQ(m.assignState.hullFlagsB[2], 0);
  EXPECT_EQ(m.assignState.hullFlagsB[3], 1);
  EXPECT_GE(m.assignState.hullFlagsA[4], 1);
}

TEST_F(StepsTest, BlockSmoothness) {
  m.blockRowsB = 11;
  m.blockColsB = 8;
  std::memset(m.shiftField.supportedBlockShift, 0, sizeof m.shiftField.supportedBlockShift);
  m.shiftField.supportedBlockShift[2][2] = {1.0f, 10.0f, 5.0f, 0.0f};
  m.shiftField.supportedBlockShift[2][3] = {1.0f, 10.0f, 25.0f, 0.0f};  // dx differs by exactly 20
  m.shiftField.supportedBlockShift[8][6] = {1.0f, 10.0f, 5.0f, 0.0f};   // alone
  m.shiftField.supportedBlockShift[5][5] = {1.0f, 230.0f, 5.0f, 0.0f};
  m.shiftField.supportedBlockShift[5][6] = {1.0f, 5.0f, 5.0f, 0.0f};  // 15 steps apart across 0
  FtrRecord b = EmptyTemplateRecord();
  for (auto [x, y] : {std::pair{70, 70}, {100, 70}, {200, 260}, {170, 170}, {10, 10}}) AddMinutia(b, x, y, 0);
  m.recordB = b;
  m.countB = 5;
  for (int i = 0; i < 4; ++i) Pair(i, i);
  m.assignState.assignB[4] = {-1, -1};
  float f[kPairSide];
  m.BlockSmoothness(f);
  EXPECT_FLOAT_EQ(f[0], 0.1f);
  EXPECT_FLOAT_EQ(f[1], 0.1f);
  EXPECT_FLOAT_EQ(f[2], 1.0f);
  // W16(15) = ceil(128 x 31 / 256) = 16: 128 x 128 x 16 / 128^3 x 0.9 + 0.1.
  EXPECT_FLOAT_EQ(f[3], 16.0f / 128.0f * 0.9f + 0.1f);
  EXPECT_FLOAT_EQ(f[4], 1.0f);
}

TEST_F(StepsTest, ChooseAlignmentWithoutPairsEndsTheComparison) {
  m.countA = m.countB = 10;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) m.pairTables.pairSimilarity[i][j] = 0;
  m.recordB = EmptyTemplateRecord();
  EXPECT_EQ(m.ChooseAlignment(), kMatchScored);
  std::int32_t count = -1;
  EXPECT_EQ(m.BuildProbeGrid(nullptr, 0, &count), kMatchScored);
  EXPECT_EQ(count, 0);
}

TEST_F(StepsTest, ConfirmAlignmentWithTwoPairsNeedsAModeOtherThanZero) {
  FtrRecord r = EmptyTemplateRecord();
  for (int k = 0; k < 3; ++k) AddMinutia(r, 40 + 60 * k, 100, 0);
  struct Case {
    int pairs, mode;
    std::int32_t code;
  };
  for (const Case& c : {Case{3, 0, 0}, Case{2, 0, kMatchScored}, Case{2, 2, 0}, Case{2, 3, 0}}) {
    m.recordA = m.recordB = r;
    m.countA = m.countB = 3;
    m.matchMode = c.mode;
    m.alignState.pivotX = m.alignState.pivotY = 0;
    m.alignState.globalRotation = 0;
    m.alignState.referenceB = 0;
    m.alignState.probeCount = 1;
    m.alignState.probePoints[0].x = m.alignState.probePoints[0].y = 100;
    m.alignState.probePoints[0].alignedX = m.alignState.probePoints[0].alignedY = 100;
    m.alignState.probePoints[0].support = 5;
    for (int i = 0; i < 3; ++i) {
      m.alignState.assignment[i] = {i < c.pairs ? i : -1, 10};
      m.pairTables.pairTable[i][i].shiftX = m.pairTables.pairTable[i][i].shiftY = 0;
    }
    m.pairTables.pairCount = c.pairs;
    m.result = MatchResult{};
    EXPECT_EQ(m.ConfirmAlignment(), c.code) << c.pairs << " pairs, mode " << c.mode;
    EXPECT_EQ(m.result.score, c.code ? 4.0f : 0.0f);
  }
  // A pair whose own shift puts the probe far from the consensus is dropped.
  m.matchMode = 2;
  m.pairTables.pairCount = 3;
  for (int i = 0; i < 3; ++i) m.alignState.assignment[i] = {i, 10};
  m.pairTables.pairTable[2][2].shiftX = 200;
  EXPECT_EQ(m.ConfirmAlignment(), 0);
  EXPECT_EQ(m.alignState.assignment[2].aIndex, -1);
  EXPECT_EQ(m.pairTables.pairCount, 2);
}

TEST_F(StepsTest, ClusterProbePointsWeighsNearHypotheses) {
  struct Case {
    std::vector<std::pair<std::int32_t, std::int32_t>> points;  // (y, x) per hypothesis
    std::int32_t alignedY, alignedX, support;
  };
  const Case cases[] = {
      // 128 for itself, Falloff(D / 2) for each other point within 63: 128 + 125 + 115 wins.
      {{{0, 0}, {10, 0}, {0, 20}, {500, 500}}, 0, 0, 368},
      // A point 63 away in one coordinate is not near: each stands alone.
      {{{0, 0}, {63, 0}, {0, -63}}, -1, -1, 0},
      // The second is far from the others, though its difference from them wraps to -20 in 32 bits.
      {{{2147483638, 7}, {-2147483638, 7}, {2147483638, 9}, {2147483638, 11}}, 2147483638, 7, 384},
      // All fifteen on a line 5 apart: the middle one has the most near neighbours.
      {{{0, 0},
        {0, 5},
        {0, 10},
        {0, 15},
        {0, 20},
        {0, 25},
        {0, 30},
        {0, 35},
        {0, 40},
        {0, 45},
        {0, 50},
        {0, 55},
        {0, 60},
        {0, 65},
        {0, 70}},
       0,
       35,
       1704},
      // At the int16 edges: the second is 65,535 away from the others, not near them.
      {{{32760, 0}, {-32768, 0}, {32767, 0}, {32765, 3}}, 32767, 0, 383},
  };
  m.matchMode = 0;
  for (const Case& c : cases) {
    const int k = static_cast<int>(c.points.size());
    // Alone, and on every third of many probe points whose other points all lie apart.
    for (int probes : {1, kProbePoints}) {
      m.alignState.probeCount = probes;
      for (int p = 0; p < probes; ++p)
        for (int t = 0; t < k; ++t) {
          m.alignState.probePoints[p].ys[t] = p % 3 == 0 ? c.points[t].first : 1000 * t - 7000;
          m.alignState.probePoints[p].xs[t] = p % 3 == 0 ? c.points[t].second : p;
        }
      m.ClusterProbePoints(k);
      for (int p = 0; p < probes; ++p) {
        const bool lone = p % 3 != 0;
        EXPECT_EQ(m.alignState.probePoints[p].alignedY, lone ? -1 : c.alignedY) << k << " " << p;
        EXPECT_EQ(m.alignState.probePoints[p].alignedX, lone ? -1 : c.alignedX) << k << " " << p;
        EXPECT_EQ(m.alignState.probePoints[p].support, lone ? 0 : c.support) << k << " " << p;
      }
    }
  }
}

TEST_F(StepsTest, RefinedRotationsDoNotDependOnHowFarApartTheMinutiaeLie) {
  // The same two impressions, once as they are and once with one more minutia on each side far
  // out (alone, so it pairs with nothing): the refined rotations of all other pairs agree, and
  // so do the supports, whichever arithmetic the spread of the coordinates calls for.
  std::mt19937 rng(7);
  const FtrRecord a = RandomPrint(rng, 40);
  const FtrRecord b = Jitter(Translate(Rotate(a, 9), 6, -4), rng, 2, 2);
  struct Run {
    std::vector<std::int32_t> rotations, supports;
  };
  auto run = [&](FtrRecord ra, FtrRecord rb, int outlierX) {
    if (outlierX) {
      AddMinutia(ra, outlierX, 100, 0);
      AddMinutia(rb, outlierX, 100, 120);
    }
    m.recordA = ra;
    m.recordB = rb;
    m.countA = ra.minutiaCount;
    m.countB = rb.minutiaCount;
    CFtrMatch::BuildRidgeCountTable(m.recordA, m.localTables.ridgeCountA);
    CFtrMatch::BuildRidgeCountTable(m.recordB, m.localTables.ridgeCountB);
    EXPECT_EQ(m.BuildLocalStructures(&m.recordA, m.localTables.ridgeCountA, m.localTables.neighboursA, 120), 0);
    EXPECT_EQ(m.BuildLocalStructures(&m.recordB, m.localTables.ridgeCountB, m.localTables.neighboursB, 120), 0);
    for (int i = 0; i < m.countB; ++i)
      std::memset(m.pairTables.pairNeighboursBlank[i], 1, static_cast<std::size_t>(m.countA));
    EXPECT_EQ(m.ScorePairs(192, 270, 20), kMatchContinue);
    m.KeepBestPerRow(16);
    m.RefineRotations(kRotationHalfWidth, kRotationVoteWindow, kRotationVoteWindow);
    m.CheckNeighbourSupport(kRelaxTolerance);
    Run out;
    for (int i = 0; i < a.minutiaCount; ++i)
      for (int j = 0; j < a.minutiaCount; ++j) {
        if (m.pairTables.pairTable[i][j].score <= 0) continue;
        out.rotations.push_back(m.pairTables.pairTable[i][j].rotation);
        for (int k = 0; k < m.localTables.neighboursB[i].count; ++k)
          out.supports.push_back(m.pairTables.pairNeighbours[i][j][k].support);
      }
    return out;
  };
  const Run compact = run(a, b, 0);
  ASSERT_GT(compact.rotations.size(), 20u);
  for (int outlierX : {9000, 20000, 32000}) {
    const Run spread = run(a, b, outlierX);
    EXPECT_EQ(spread.rotations, compact.rotations) << outlierX;
    EXPECT_EQ(spread.supports, compact.supports) << outlierX;
  }
}

TEST_F(StepsTest, NeighbourSupportWeighsRidgeCounts) {
  FtrRecord r = EmptyTemplateRecord();
  AddMinutia(r, 100, 100, 0);
  AddMinutia(r, 130, 140, 0);
  struct Case {
    int ridgeA, ridgeB;
    std::int32_t support;
  };
  // Perfect geometry: support = fourth root of 128 x 128 x 128 x ridge weight.
  for (const Case& c :
       {Case{6, 6, 128}, Case{5, 6, 119}, Case{4, 6, 100}, Case{3, 6, INT_MIN}, Case{15, 6, 119}, Case{6, 15, 119}}) {
    m.recordA = m.recordB = r;
    m.countA = m.countB = 2;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) m.pairTables.pairTable[i][j] = {i == j ? 100 : 0, 0, 0, 0};
    m.localTables.neighboursB[0].count = 1;
    m.localTables.neighboursB[1].count = 0;
    m.pairTables.pairNeighbours[0][0][0] = {1, 1, 0};
    m.localTables.ridgeCountA[0][1] = m.localTables.ridgeCountA[1][0] = static_cast<std::uint8_t>(c.ridgeA);
    m.localTables.ridgeCountB[0][1] = m.localTables.ridgeCountB[1][0] = static_cast<std::uint8_t>(c.ridgeB);
    m.CheckNeighbourSupport(kRelaxTolerance);
    EXPECT_EQ(m.pairTables.pairNeighbours[0][0][0].support, c.support) << c.ridgeA << " " << c.ridgeB;
  }
}

TEST_F(StepsTest, VoteProbeHypothesisWeighsTheAlignedPointsBySupport) {
  // Each hypothesis collects Falloff (D) x support from the supported probe points whose aligned
  // point lies within 63 of it; the first with the largest positive vote wins.
  struct Probe {
    std::int32_t alignedY, alignedX, support;
    std::vector<std::pair<std::int32_t, std::int32_t>> points;  // (y, x) per hypothesis
  };
  struct Case {
    std::vector<Probe> probes;
    std::int32_t best;
  };
  constexpr std::int32_t kFar = 1 << 30;
  const Case cases[] = {
      // 128 x 10 + 9 x 20, 75 x 10 + 128 x 20, 0 + 128 x 20 (D 40 gives 0).
      {{{0, 0, 10, {{0, 0}, {0, 20}, {40, 0}}}, {100, 100, 20, {{100, 130}, {100, 100}, {100, 100}}}}, 1},
      // A support beyond int16 still counts in full: 128 x 40,000 beats 128 x 10.
      {{{0, 0, 10, {{0, 0}, {500, 0}}}, {100, 100, 40000, {{900, 900}, {100, 100}}}}, 1},
      // Unsupported probe points do not vote.
      {{{0, 0, 0, {{0, 0}, {500, 0}}}, {100, 100, 5, {{900, 900}, {100, 100}}}}, 1},
      // Far out: a difference of 5 there, and one that would wrap in 32 bits.
      // (125 x 10 against 127 x 10).
      {{{kFar, 0, 10, {{kFar + 5, 0}, {INT_MIN, 0}}}, {kFar - 1, 7, 10, {{INT_MIN, 7}, {kFar + 2, 7}}}}, 1},
      {{{3, 3, 10, {{INT_MIN + 1, 3}, {3, 3}}}, {2147483600, 7, 10, {{-2147483600, 7}, {2147483600, 9}}}}, 1},
      // Nothing near: no vote.
      {{{0, 0, 10, {{0, 63}, {63, 0}}}}, -1},
  };
  for (const Case& c : cases) {
    const int k = static_cast<int>(c.probes[0].points.size());
    m.alignState.probeCount = static_cast<std::int32_t>(c.probes.size());
    for (std::size_t p = 0; p < c.probes.size(); ++p) {
      ProbePoint& pp = m.alignState.probePoints[p];
      pp.alignedY = c.probes[p].alignedY;
      pp.alignedX = c.probes[p].alignedX;
      pp.support = c.probes[p].support;
      for (int t = 0; t < kProbeHypotheses; ++t) {
        pp.ys[t] = t < k ? c.probes[p].points[t].first : INT_MIN;
        pp.xs[t] = t < k ? c.probes[p].points[t].second : INT_MIN;
      }
    }
    std::int32_t best = -2;
    EXPECT_EQ(m.VoteProbeHypothesis(k, &best), c.best < 0 ? kMatchNothing : 0) << c.best;
    EXPECT_EQ(best, c.best);
  }
}

TEST_F(StepsTest, ProbePointsMoveWithTheRecords) {
  // A probe point is mapped as recordA minutia + the rotated offset from the recordB minutia,
  // so moving both records moves every mapped point by the shift of recordA, however far out
  // (which changes the arithmetic that is exact). recordB moves by positive steps only, as the
  // grid centre is a mean truncated toward zero.
  std::mt19937 rng(11);
  const FtrRecord a = RandomPrint(rng, 30);
  const FtrRecord b = Jitter(Rotate(a, -7), rng, 2, 2);
  const std::int32_t keptB[] = {0, 3, 5, 8, 13, 21}, keptA[] = {0, 4, 5, 8, 12, 20}, values[] = {9, 8, 7, 6, 5, 4};
  const int k = static_cast<int>(std::size(keptB));
  auto run = [&](int moveA, int moveB) {
    m.recordA = Translate(a, moveA, -moveA / 2);
    m.recordB = Translate(b, moveB, moveB / 3);
    m.recordB.imageWidth = 300;
    m.recordB.imageHeight = 400;
    for (int t = 0; t < k; ++t) m.pairTables.pairTable[keptB[t]][keptA[t]].rotation = (233 + 3 * t) % 240;
    std::int32_t best = -1;
    EXPECT_EQ(m.SelectAlignment(keptB, keptA, values, k, &best), 0);
    std::vector<std::int32_t> mapped;
    for (int p = 0; p < m.alignState.probeCount; ++p)
      for (int t = 0; t < kProbeHypotheses; ++t) {
        const bool set = t < k;
        mapped.push_back(m.alignState.probePoints[p].ys[t] - (set ? -moveA / 2 : 0));
        mapped.push_back(m.alignState.probePoints[p].xs[t] - (set ? moveA : 0));
      }
    return mapped;
  };
  const std::vector<std::int32_t> near = run(0, 0);
  ASSERT_EQ(near.size(), 25u * kProbeHypotheses * 2);
  for (const auto& [moveA, moveB] :
       {std::pair{-20000, 20000}, std::pair{30000, 30000}, std::pair{0, 16000}, std::pair{-25000, 0}})
    EXPECT_EQ(run(moveA, moveB), near) << moveA << " " << moveB;
}

TEST_F(StepsTest, ConfirmAlignmentKeepsThePairsWhoseShiftMeetsTheProbes) {
  // Probe points turned by rotation 0 about (0, 0) stay where they are; their aligned points lie
  // (7, -3) away. Each pair stays when 6 x the sum of Falloff (D / 3) over the supported probe
  // points exceeds 128 x their number.
  struct Case {
    std::int32_t shiftX, shiftY;
    bool stays;
    bool fixed = false;  // shiftX is not moved with the aligned points
  };
  const Case cases[] = {
      {7, -3, true},             // every D 0
      {27, -3, true},            // D 20: Falloff (6) = 124
      {67, 57, true},            // D 85: Falloff (28) = 24, and 6 x 24 > 128
      {101, -3, false},          // D 94: Falloff (31) = 0
      {107, -3, false},          // 100 away
      {32767, -3, false, true},  // 32,760, or 65,520 with the aligned points 32,760 back
      {7 - 70000, -3, false},    // the shift itself lies beyond int16
  };
  // With the aligned points and the shifts where they are, 50,000 further on in x (beyond
  // int16 from the probe points) and 32,760 back.
  for (std::int32_t moved : {0, 50000, -32760}) {
    m.countB = 1 + static_cast<int>(std::size(cases));
    m.alignState.referenceB = 0;
    m.alignState.pivotX = m.alignState.pivotY = 0;
    m.alignState.globalRotation = 0;
    m.matchMode = 0;
    m.alignState.probeCount = kProbePoints;
    for (int p = 0; p < kProbePoints; ++p) {
      m.alignState.probePoints[p].x = 10 * p;
      m.alignState.probePoints[p].y = 5 * p;
      m.alignState.probePoints[p].alignedX = 10 * p + 7 + moved;
      m.alignState.probePoints[p].alignedY = 5 * p - 3;
      m.alignState.probePoints[p].support = p % 4 == 3 ? 0 : 10;
    }
    m.alignState.assignment[0] = {0, 100};
    for (int i = 1; i < m.countB; ++i) {
      m.alignState.assignment[i] = {i, 100};
      m.pairTables.pairTable[i][i].shiftX = cases[i - 1].shiftX + (cases[i - 1].fixed ? 0 : moved);
      m.pairTables.pairTable[i][i].shiftY = cases[i - 1].shiftY;
    }
    m.pairTables.pairCount = m.countB;
    EXPECT_EQ(m.ConfirmAlignment(), 0) << moved;
    int stayed = 1;
    for (int i = 1; i < m.countB; ++i) {
      EXPECT_EQ(m.alignState.assignment[i].aIndex, cases[i - 1].stays ? i : -1) << i << " " << moved;
      stayed += cases[i - 1].stays ? 1 : 0;
    }
    EXPECT_EQ(m.pairTables.pairCount, stayed) << moved;
  }
}

TEST_F(StepsTest, FinalPairingWithTwoPairsNeedsAModeOtherThanZero) {
  FtrRecord r = EmptyTemplateRecord();
  AddMinutia(r, 100, 100, 0);
  AddMinutia(r, 150, 180, 0);
  AddMinutia(r, 30, 300, 0);
  for (int mode : {0, 2, 3}) {
    m.recordA = m.recordB = r;
    m.countA = m.countB = 3;
    m.matchMode = mode;
    m.alignState.referenceB = 0;
    m.alignState.globalShiftX = 7;
    m.alignState.globalShiftY = -3;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        m.pairTables.pairSimilarity[i][j] = i == j ? 400 : 0;
        m.alignState.pairDeviation[i][j] = {i == j ? 400.0f : 0.0f, 0.0f, 0.0f, 0.0f};
      }
    m.alignState.assignment[0] = {0, 400};
    m.alignState.assignment[1] = {1, 400};
    m.alignState.assignment[2] = {-1, 0};
    m.pairTables.pairCount = 2;
    m.result = MatchResult{};
    const std::int32_t code = m.FinalPairing(kFinalPairing);
    EXPECT_EQ(code, mode == 0 ? kMatchScored : kMatchContinue) << mode;
    EXPECT_EQ(m.result.score, mode == 0 ? 5.0f : 0.0f) << mode;
    if (code == kMatchContinue) {
      // The filled field holds the absolute shift everywhere on recordB's 8 x 11 grid.
      for (int row = 0; row < 11; ++row)
        for (int col = 0; col < 8; ++col) {
          ASSERT_GT(m.shiftField.blockShift[row][col].weight, 0.01f);
          ASSERT_FLOAT_EQ(m.shiftField.blockShift[row][col].dx, 7.0f);
          ASSERT_FLOAT_EQ(m.shiftField.blockShift[row][col].dy, -3.0f);
        }
    }
  }
}

}  // namespace
}  // namespace ridIZA
