#include <gtest/gtest.h>

#include <random>

#include "orminth/algorithm/extract/ToolkitFilters.h"

#include "ExtractTestUtil.h"

namespace {
using namespace extract_test;
using ridIZA::CNidFtrExtract;

TEST(ResponseOrientation, TableCases) {
  struct Case {
    int m0, m1, m2, m3, code;
  } cases[] = {
      {0, 0, 0, 0, 0},        // k = 0, A = 0
      {1000, 1000, 0, 0, 9},  // k = 0, A = 2000, q = 36
      {0, 0, 1000, 0, 30},    // only the 30 response: k = 2 on a symmetric ring, A = 0 gives T1
      {-1000, 0, 0, 0, 60},   // the vertical response
  };
  for (const Case& c : cases)
    EXPECT_EQ(CNidFtrExtract::responseOrientation(c.m0, c.m1, c.m2, c.m3), c.code)
        << c.m0 << " " << c.m1 << " " << c.m2 << " " << c.m3;
}

class OrientationTest : public ::testing::Test {
 protected:
  void SetUp() override { x.Configure(WorkParams()); }
  CNidFtrExtract x;
};

// Gratings at every code: the first-pass map and the binary-image map agree with the grating
// within +-2 codes away from the border.
TEST_F(OrientationTest, GratingsAtEveryCode) {
  for (int o = 0; o < 120; ++o) {
    Image g = Grating(o, 9.0), E(360, 256), A(360, 256), B(360, 256), O(360, 256);
    x.image_enhance(g.rt(), E.rt(), A.rt(), B.rt(), 4, 127);
    std::int32_t raw = 0;
    x.orientationFieldWithQlt(E.rt(), O.rt(), &raw);
    int bad = 0;
    for (int i = 15; i < 104; ++i)
      for (int j = 12; j < 72; ++j) {
        const int v = x.SmallOrt()[i][j];
        if (v >= 128 || CodeDiff(v, o) > 2) ++bad;
      }
    EXPECT_EQ(bad, 0) << "code " << o << " centre cell " << int(x.SmallOrt()[59][42]);
    EXPECT_EQ(O.at(180, 128), x.SmallOrt()[59][42]);
    x.ReleaseWorkBuffers();
  }
}
// Test images of every kind the orientation field meets: grey noise, binary noise, a grating.
std::vector<Image> FieldImages() {
  std::mt19937 rng(11);
  Image grey(360, 256), binary(360, 256);
  for (auto& v : grey.data) v = static_cast<unsigned char>(rng());
  for (auto& v : binary.data) v = rng() % 2 ? 255 : 0;
  return {grey, binary, Grating(37, 8.5)};
}

// The responses of all cells at once agree with those of the cell-by-cell definition, which an
// image one column too narrow for the last map column falls back to.
TEST(CellResponses, AllCellsAgreeWithTheCellByCellDefinition) {
  for (Image& img : FieldImages()) {
    IntImage full[5] = {IntImage(119, 84), IntImage(119, 84), IntImage(119, 84), IntImage(119, 84), IntImage(119, 84)};
    IntImage cut[5] = {IntImage(119, 84), IntImage(119, 84), IntImage(119, 84), IntImage(119, 84), IntImage(119, 84)};
    CNidFtrExtract::cellResponses(img.rt(), 360, 256, full[0].rt(), full[1].rt(), full[2].rt(), full[3].rt(),
                                  full[4].rt(), 119, 84, 3);
    CNidFtrExtract::cellResponses(img.rt(), 360, 253, cut[0].rt(), cut[1].rt(), cut[2].rt(), cut[3].rt(), cut[4].rt(),
                                  119, 84, 3);
    int differ = 0, lastColumn = 0;
    for (int k = 0; k < 5; ++k)
      for (int i = 0; i < 119; ++i) {
        for (int j = 0; j < 83; ++j) differ += full[k].at(i, j) != cut[k].at(i, j);
        lastColumn += cut[k].at(i, 83) != 0;
      }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(lastColumn, 0);  // those cells leave the narrower image
  }
}

// The binary-image field equals responseOrientation of the radius-4 window sums of the cell
// responses, cell by cell.
TEST_F(OrientationTest, BinaryFieldFollowsTheSummedResponses) {
  imgStd::ImageToolkit tk;
  tk.Init(119, 84);
  for (Image& img : FieldImages()) {
    Image O(360, 256);
    x.ortFieldByBinImg(img.rt(), O.rt());
    IntImage m[4] = {IntImage(119, 84), IntImage(119, 84), IntImage(119, 84), IntImage(119, 84)};
    IntImage energy(119, 84), sum(119, 84);
    CNidFtrExtract::cellResponses(img.rt(), 360, 256, m[0].rt(), m[1].rt(), m[2].rt(), m[3].rt(), energy.rt(), 119, 84,
                                  3);
    for (IntImage& r : m) {
      imgStd::BoxSumInt(tk, r.rt(), sum.rt(), 4);
      r = sum;
    }
    int differ = 0;
    for (int i = 0; i < 119; ++i)
      for (int j = 0; j < 84; ++j)
        differ += x.SmallOrt()[i][j] !=
                  CNidFtrExtract::responseOrientation(m[0].at(i, j), m[1].at(i, j), m[2].at(i, j), m[3].at(i, j));
    EXPECT_EQ(differ, 0);
    x.ReleaseWorkBuffers();
  }
}
}  // namespace
