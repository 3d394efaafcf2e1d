// Minutia candidates on skeleton fixtures, the joining of broken ridges, the filters and the
// final selection.
#include <gtest/gtest.h>

#include <algorithm>

#include "ExtractTestUtil.h"

namespace {
using namespace extract_test;
using ridIZA::CandidateList;
using ridIZA::CNidFtrExtract;
using ridIZA::MinutiaCandidate;

// Gives every test a configured extractor whose mask and region cover the whole image, plus an
// empty candidate list, a blank skeleton S, a binary image B that is 255 (no ridge) everywhere,
// and an orientation image O of zeros; the tests write 128 into O to mark background.
class MinutiaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x.Configure(WorkParams());
    Image blank(360, 256, 100);
    x.SetImage(blank.data.data(), 1);  // mask all usable, region the whole image
    list = std::make_unique<CandidateList>();
    *list = {};
  }
  void TearDown() override { x.ReleaseWorkBuffers(); }
  // Draws with LinePoints into a 512-point buffer, which is enough for any line inside the 360 x
  // 256 image.
  static void Line(Image& s, int r0, int c0, int r1, int c1, unsigned char v = 1) {
    int rows[512], cols[512], n = 0;
    CNidFtrExtract::LinePoints(r0, c0, r1, c1, rows, cols, &n, 512);
    for (int i = 0; i < n; ++i) s.at(rows[i], cols[i]) = v;
  }
  // Entries whose direction is kDeleted do not count.
  bool HasCandidate(int row, int col, int type) const {
    for (int i = 0; i < list->count; ++i) {
      const MinutiaCandidate& c = list->items[i];
      if (c.y == row && c.x == col && c.type == type && c.direction != ridIZA::kDeleted) return true;
    }
    return false;
  }
  // Items store the column before the row, so the arguments are swapped into place.
  void Add(int row, int col, int type, int direction) {
    list->items[list->count++] = {static_cast<std::int16_t>(col), static_cast<std::int16_t>(row),
                                  static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(direction)};
  }
  CNidFtrExtract x;
  std::unique_ptr<CandidateList> list;
  Image S{360, 256}, B{360, 256, 255}, O{360, 256};
};

TEST_F(MinutiaTest, ClassifySkeleton) {
  Line(S, 100, 100, 100, 120);  // an ordinary ridge
  S.at(50, 50) = 1;             // isolated
  for (auto [dy, dx] : {std::pair{0, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 0}, {-1, 1}}) S.at(200 + dy, 100 + dx) = 1;
  std::int32_t count = 0;
  x.ClassifySkeleton(S.rt(), &count);
  // A pixel inside a ridge stays 1, the two ends become 2, and the isolated pixel is cleared to 0.
  EXPECT_EQ(S.at(100, 110), 1);
  EXPECT_EQ(S.at(100, 100), 2);
  EXPECT_EQ(S.at(100, 120), 2);
  EXPECT_EQ(S.at(50, 50), 0);
  EXPECT_EQ(S.at(200, 100), 0);  // five skeleton neighbours
  EXPECT_GE(count, 2);
}

TEST_F(MinutiaTest, EndingsNeedFourBranchPoints) {
  Line(S, 100, 60, 100, 140);   // a ridge ...
  Line(S, 101, 100, 102, 100);  // ... with a stub: ending, one ridge pixel, the fork
  Line(S, 150, 60, 150, 140);
  Line(S, 151, 100, 153, 100);  // two ridge pixels between ending and fork
  Line(S, 250, 50, 250, 52);    // a ridge piece of three pixels
  // An ending needs a branch of at least four points, counting itself. The stub at column 100
  // gives ending (102,100), ridge (101,100) and then the fork, only three points; the stub below
  // row 150 gives four. The three-pixel piece has just three points seen from either end.
  x.FindMinutiaCandidates(S.rt(), B.rt(), O.rt(), list.get());
  EXPECT_FALSE(HasCandidate(102, 100, 1));
  EXPECT_TRUE(HasCandidate(153, 100, 1));
  EXPECT_FALSE(HasCandidate(250, 50, 1));
  EXPECT_FALSE(HasCandidate(250, 52, 1));
  EXPECT_TRUE(HasCandidate(100, 60, 1));
  EXPECT_TRUE(HasCandidate(100, 100, 2));
}

TEST_F(MinutiaTest, SpursAndStarsVanish) {
  Line(S, 200, 60, 200, 100);  // a long ridge ending in a fork with two one-pixel arms
  S.at(199, 101) = S.at(201, 101) = 1;
  // A star of three two-pixel arms.
  Line(S, 248, 128, 250, 128);
  Line(S, 251, 127, 252, 126);
  Line(S, 251, 129, 252, 130);
  // A fork with two short arms and one long branch, or with three short arms, is erased along with
  // its arms. The star at (250,128) has three two-pixel arms, so none of it survives, and only the
  // far ending at (200,60) remains.
  x.FindMinutiaCandidates(S.rt(), B.rt(), O.rt(), list.get());
  EXPECT_EQ(S.at(199, 101), 0);
  EXPECT_EQ(S.at(200, 100), 0);
  EXPECT_EQ(S.at(201, 101), 0);
  for (int r = 246; r <= 254; ++r)
    for (int c = 124; c <= 132; ++c) EXPECT_EQ(S.at(r, c), 0) << r << "," << c;
  ASSERT_EQ(list->count, 1);
  EXPECT_TRUE(HasCandidate(200, 60, 1));
}

// Two ridges joined by a one-pixel bridge of the binary image: the fork above the bridge becomes
// an ending below the cut, the fork below it is deleted.
TEST_F(MinutiaTest, BridgeForksAreRefined) {
  // In B, rows 100..102 and 106..108 are ridge (0) from column 50 to 199, joined by 0s at column
  // 120, rows 103..105; the skeleton has ridges on rows 101 and 107 and bridge pixels on rows
  // 102..106 at column 120.
  for (int c = 50; c < 200; ++c)
    for (int r : {100, 101, 102, 106, 107, 108}) B.at(r, c) = 0;
  for (int r = 103; r <= 105; ++r) B.at(r, 120) = 0;
  Line(S, 101, 60, 101, 180);
  Line(S, 107, 60, 107, 180);
  Line(S, 102, 120, 106, 120);
  x.FindMinutiaCandidates(S.rt(), B.rt(), O.rt(), list.get());
  EXPECT_TRUE(HasCandidate(104, 120, 1));
  EXPECT_FALSE(HasCandidate(101, 120, 2));
  EXPECT_FALSE(HasCandidate(107, 120, 2));
  int moved = -1;
  for (int i = 0; i < list->count; ++i)
    if (list->items[i].y == 104 && list->items[i].x == 120) moved = list->items[i].direction;
  EXPECT_EQ(moved, 0);  // toward increasing rows, into the rest of the bridge
  // The binary image is opened at both rows 103 and 105 of the bridge.
  EXPECT_EQ(B.at(103, 120), 255);
  EXPECT_EQ(B.at(105, 120), 255);
  // The skeleton between the upper fork and the new ending at row 104 is erased.
  EXPECT_EQ(S.at(103, 120), 0);
  EXPECT_EQ(S.at(102, 120), 0);
}

TEST_F(MinutiaTest, ListHoldsAtMost250) {
  // Each of the 150 vertical lines is six pixels long, so both of its ends qualify, giving 300
  // endings against a cap of 250; the first four rows of lines supply 240 of them.
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 30; ++c) Line(S, 20 + 12 * r, 10 + 8 * c, 25 + 12 * r, 10 + 8 * c);
  x.FindMinutiaCandidates(S.rt(), B.rt(), O.rt(), list.get());
  EXPECT_EQ(list->count, 250);  // 300 endings found
  // The scan is row by row: the fifth row of lines is cut off after 10 of its 30 top ends.
  EXPECT_EQ(list->items[249].y, 20 + 12 * 4);
}

TEST_F(MinutiaTest, LinePoints) {
  // A line has max(|dr|, |dc|) + 1 points, so (10,10) to (0,4) gives 11 and (3,9) to (8,2) gives
  // 8; it starts and ends on its end points and moves at most one row and one column per step.
  struct Case {
    int r0, c0, r1, c1, count;
  } cases[] = {{5, 5, 5, 5, 1}, {0, 0, 0, 3, 4}, {0, 0, 1, 3, 4}, {10, 10, 0, 4, 11}, {3, 9, 8, 2, 8}};
  for (const Case& c : cases) {
    int rows[32], cols[32], n = 0;
    CNidFtrExtract::LinePoints(c.r0, c.c0, c.r1, c.c1, rows, cols, &n, 32);
    ASSERT_EQ(n, c.count);
    EXPECT_EQ(rows[0], c.r0);
    EXPECT_EQ(cols[n - 1], c.c1);
    EXPECT_EQ(rows[n - 1], c.r1);
    for (int i = 1; i < n; ++i) {
      EXPECT_LE(std::abs(rows[i] - rows[i - 1]), 1);
      EXPECT_LE(std::abs(cols[i] - cols[i - 1]), 1);
    }
  }
  int rows[4], cols[4], n = 0;
  CNidFtrExtract::LinePoints(0, 0, 0, 100, rows, cols, &n, 4);  // never beyond the buffer
  EXPECT_EQ(n, 4);
}

TEST_F(MinutiaTest, ConnectBrokenRidge) {
  // Two endings on row 100. A gap of 15 gives a squared distance of 225, the largest that is
  // joined, while 16 gives 256; directions 180 and 60 are 120 codes apart, but 180 and 90 only 90.
  // A join draws the gap + 1 pixels as ridge and deletes both endings.
  struct Case {
    const char* name;
    int gap, dirI, dirJ;
    bool joined;
  } cases[] = {
      {"15 pixels apart, pointing away", 15, 180, 60, true},
      {"16 pixels apart", 16, 180, 60, false},
      {"10 pixels apart, directions 90 apart", 10, 180, 90, false},
  };
  for (const Case& c : cases) {
    S.fill(0);
    *list = {};
    Add(100, 100, 1, c.dirI);
    Add(100, 100 + c.gap, 1, c.dirJ);
    x.connectBrokenRidge(S.rt(), list.get());
    EXPECT_EQ(list->items[0].direction == ridIZA::kDeleted, c.joined) << c.name;
    EXPECT_EQ(list->items[1].direction == ridIZA::kDeleted, c.joined) << c.name;
    int drawn = 0;
    for (int col = 100; col <= 100 + c.gap; ++col) drawn += S.at(100, col);
    EXPECT_EQ(drawn, c.joined ? c.gap + 1 : 0) << c.name;
  }
}

TEST(BisectClosestBranches, Cases) {
  // The expected values bisect the two closest of three directions (codes 0..239): 0 and 10 give
  // 5; 10 and 200 are 50 apart across 0, giving 200 + 25 = 225; 230 and 5 give 230 + 7 = 237. For
  // 0, 40, 80 both neighbouring gaps are 40, under 60, so the result is 255. For 0, 80, 160 every
  // pair is 80 apart and 80, 160 is kept, giving 120.
  struct Case {
    int a, b, c, expect;
  } cases[] = {{0, 10, 130, 5}, {0, 40, 80, 255}, {10, 200, 100, 225}, {230, 5, 120, 237}, {0, 80, 160, 120}};
  for (const Case& c : cases)
    EXPECT_EQ(CNidFtrExtract::BisectClosestBranches(c.a, c.b, c.c), c.expect) << c.a << " " << c.b << " " << c.c;
}

TEST_F(MinutiaTest, EndingDirectionNeedsSixteenPoints) {
  // Endings with a straight ridge running south: 14 ridge pixels are too few, 15 give 0.
  struct Case {
    int ridge;
    int expect;
  } cases[] = {{14, 255}, {15, 0}, {30, 0}};
  // Counting the ending itself, 14 ridge pixels make 15 points and 15 ridge pixels make 16.
  for (const Case& c : cases) {
    S.fill(0);
    S.at(100, 100) = 2;
    Line(S, 101, 100, 100 + c.ridge, 100);
    EXPECT_EQ(x.MeasureEndingDirection(S.rt(), 100, 100), c.expect) << c.ridge;
  }
  S.fill(0);
  S.at(100, 100) = 2;
  Line(S, 101, 101, 120, 120);  // south-east
  // Every point on the diagonal lies at 45 degrees, which is code 30 at 1.5 degrees per code.
  EXPECT_EQ(x.MeasureEndingDirection(S.rt(), 100, 100), 30);
}

TEST_F(MinutiaTest, BorderAndBackgroundFilters) {
  // Rows 8..351 and columns 8..247 are kept, and one pixel further out is deleted; each ending
  // gets a 25-pixel ridge running inward so that its direction can be measured.
  struct Case {
    int row, col;
    int dRow, dCol;  // the ridge runs this way from the ending
    bool keeps;
  } cases[] = {{7, 100, 1, 0, false}, {8, 100, 1, 0, true}, {352, 100, -1, 0, false}, {351, 100, -1, 0, true},
               {100, 7, 0, 1, false}, {100, 8, 0, 1, true}, {100, 248, 0, -1, false}, {100, 247, 0, -1, true}};
  for (const Case& c : cases) {
    S.fill(0);
    *list = {};
    S.at(c.row, c.col) = 2;
    Line(S, c.row + c.dRow, c.col + c.dCol, c.row + 25 * c.dRow, c.col + 25 * c.dCol);
    Add(c.row, c.col, 1, 0);
    x.FilterCandidates(S.rt(), O.rt(), list.get());
    EXPECT_EQ(x.Record().minutiaCount, c.keeps ? 1 : 0) << c.row << "," << c.col;
  }
  // A background pixel inside the window (8 before, 6 after) deletes the candidate.
  for (auto [dy, dx, keeps] : {std::tuple{6, 6, false}, {-8, -8, false}, {7, 0, true}, {0, -9, true}}) {
    S.fill(0);
    O.fill(0);
    *list = {};
    S.at(100, 100) = 2;
    Line(S, 101, 100, 125, 100);
    // (6,6) and (-8,-8) fall inside the window, (7,0) is one row below it, and (0,-9) is one
    // column to its left.
    O.at(100 + dy, 100 + dx) = 128;
    Add(100, 100, 1, 0);
    x.FilterCandidates(S.rt(), O.rt(), list.get());
    EXPECT_EQ(x.Record().minutiaCount, keeps ? 1 : 0) << dy << "," << dx;
    EXPECT_EQ(x.Record().status, 4);
  }
}

TEST_F(MinutiaTest, CrowdsAndClosePairs) {
  // The five neighbours at column 110, rows 94..106, lie at squared distances 100..136, all under
  // 400; more than four such neighbours delete the candidate, but four do not.
  Add(100, 100, 1, 0);
  for (int k = 0; k < 5; ++k) Add(100 + (k - 2) * 3, 110, 1, 7 * k);
  x.RemoveCrowdedCandidates(list.get());
  EXPECT_EQ(list->items[0].direction, ridIZA::kDeleted);
  *list = {};
  Add(100, 100, 1, 0);
  for (int k = 0; k < 4; ++k) Add(100 + (k - 2) * 3, 110, 1, 7 * k);
  x.RemoveCrowdedCandidates(list.get());
  EXPECT_EQ(list->items[0].direction, 0);

  // Two directions are opposite when their difference modulo 240 lies within 18 of 120: 30 and 168
  // give 102 (18 off, deleted), while 30 and 169 give 101 (kept). Bifurcations also go when within
  // squared distance 7; endings 5 apart (25) stay even when opposite.
  struct Pair {
    const char* name;
    int type, d2row, d2col, dirA, dirB;
    bool deleted;
  } pairs[] = {
      {"bifurcations 2 apart", 2, 2, 0, 10, 50, true},
      {"bifurcations 5 apart, opposite", 2, 5, 0, 10, 130, true},
      {"bifurcations 5 apart, parallel", 2, 5, 0, 10, 10, false},
      {"endings 4 apart, opposite", 1, 4, 0, 30, 150, true},
      {"endings 4 apart, 18 off opposite", 1, 0, 4, 30, 168, true},
      {"endings 4 apart, 19 off opposite", 1, 0, 4, 30, 169, false},
      {"endings 5 apart, opposite", 1, 5, 0, 30, 150, false},
  };
  for (const Pair& p : pairs) {
    *list = {};
    Add(200, 100, p.type, p.dirA);
    Add(200 + p.d2row, 100 + p.d2col, p.type, p.dirB);
    x.RemoveClosePairs(list.get());
    EXPECT_EQ(list->items[0].direction == ridIZA::kDeleted, p.deleted) << p.name;
    EXPECT_EQ(list->items[1].direction == ridIZA::kDeleted, p.deleted) << p.name;
  }
}

// Endings in a row along the edge of the print, one ridge apart, with parallel directions.
TEST_F(MinutiaTest, BorderRowsOfEndings) {
  // Endings at columns 90, 100 and 110 have ridges running south. Only the middle one has two
  // others within squared distance 300, with parallel directions and bearings 120 codes apart. It
  // also needs a ridge crossed on each connecting line (columns 95 and 105) and background nearby
  // (row 85); then all three go.
  struct Case {
    const char* name;
    bool background, ridgeLeft, ridgeRight;
    bool deleted;
  } cases[] = {{"a row at the edge", true, true, true, true},
               {"no background near", false, true, true, false},
               {"no ridge between r and t", true, true, false, false}};
  for (const Case& c : cases) {
    S.fill(0);
    O.fill(0);
    *list = {};
    for (int col : {90, 100, 110}) {
      S.at(100, col) = 2;
      Line(S, 101, col, 130, col);
    }
    if (c.ridgeRight) Line(S, 95, 105, 105, 105);
    if (c.ridgeLeft) Line(S, 95, 95, 105, 95);
    if (c.background)
      for (int col = 0; col < 256; ++col) O.at(85, col) = 128;
    Add(100, 100, 1, 0);
    Add(100, 110, 1, 0);
    Add(100, 90, 1, 0);
    x.RemoveBorderRows(S.rt(), O.rt(), list.get());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(list->items[i].direction == ridIZA::kDeleted, c.deleted) << c.name << " " << i;
  }
}

TEST_F(MinutiaTest, FinalSelection) {
  // With no more than 100 candidates, all are kept in list order with quality 32.
  for (int k = 0; k < 100; ++k) Add(20 + 3 * k, 30 + k, 1 + k % 2, k);
  x.SelectFinalMinutiae(list.get());
  ASSERT_EQ(x.Record().minutiaCount, 100);
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(x.Record().minutiae[k].direction, k);
    EXPECT_EQ(x.Record().minutiae[k].quality, 32);
    EXPECT_EQ(x.Record().minutiae[k].type, 1 + k % 2);
  }
  Add(8, 8, 1, 200);  // the 101st, farthest from the centre
  x.SelectFinalMinutiae(list.get());
  ASSERT_EQ(x.Record().minutiaCount, 100);
  int previous = 1 << 30;
  for (int k = 0; k < 100; ++k) {
    const auto& m = x.Record().minutiae[k];
    EXPECT_NE(m.direction, 200);
    // The weight falls with distance from column 128 and row 180; the added candidate at (8,8)
    // gets 8 * 8 = 64, the smallest, so it is dropped and the rest come out in non-increasing
    // weight.
    const int w = (128 - std::abs(m.x - 128)) * (180 - std::abs(m.y - 180));
    EXPECT_LE(w, previous);
    previous = w;
  }
  EXPECT_EQ(x.Record().status, 4);
}

}  // namespace
