#include <gtest/gtest.h>

#include "ExtractTestUtil.h"

namespace {
using namespace extract_test;
using ridIZA::CNidFtrExtract;

TEST(ResponseOrientation, TableCases) {
  struct Case {
    int m0, m1, m2, m3, code;
  } cases[] = {
      {0, 0, 0, 0, 0},          // k = 0, A = 0
      {1000, 1000, 0, 0, 9},    // k = 0, A = 2000, q = 36
      {0, 0, 1000, 0, 30},      // only the 30 response: k = 2 on a symmetric ring, A = 0 gives T1
      {-1000, 0, 0, 0, 60},     // the vertical response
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
}  // namespace
