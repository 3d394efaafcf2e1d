// Smoothing, ridge width, directional filter, binarization, hole removal and thinning, each alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ExtractTestUtil.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"

namespace {
using namespace extract_test;
using ridIZA::CNidFtrExtract;

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override { x.Configure(WorkParams()); }
  CNidFtrExtract x;
  Image Blank(unsigned char v = 0) { return Image(360, 256, v); }
};

// ---- directional smoothing ----

TEST_F(StageTest, OrtSmoothKeepsConstantsAndFrame) {
  std::mt19937 rng(5);
  Image I = Blank(), S = Blank(), O = Blank();
  for (auto& v : I.data) v = static_cast<unsigned char>(rng());
  for (auto& v : O.data) v = static_cast<unsigned char>(rng() % 120 + (rng() % 2) * 128);
  Image before = I;
  x.ortSmooth(I.rt(), S.rt(), O.rt());
  for (int y = 0; y < 360; ++y)
    for (int c : {0, 253, 254, 255}) ASSERT_EQ(I.at(y, c), before.at(y, c)) << y << " " << c;
  for (int r : {0, 358, 359})
    for (int c = 0; c < 256; ++c) ASSERT_EQ(I.at(r, c), before.at(r, c));
  // A constant image stays constant for every code, in the border band too.
  Image K = Blank(200);
  x.ortSmooth(K.rt(), S.rt(), O.rt());
  EXPECT_TRUE(std::all_of(K.data.begin(), K.data.end(), [](unsigned char v) { return v == 200; }));
}

TEST_F(StageTest, OrtSmoothFollowsTheCode) {
  // One bright pixel: code 0 spreads it along the row with weight 21 (and 46 at its place);
  // code 60 along the column; background marks do not change the code.
  struct Case {
    unsigned char code;
    int dy, dx, value;
  } cases[] = {{0, 0, 0, 45},   {0, 0, 3, 20},  {0, 0, 5, 20}, {0, 0, 6, 0},  {0, 1, 0, 0},
               {128, 0, 4, 20}, {60, 4, 0, 20}, {60, 0, 1, 0}, {30, 3, 3, 18}};
  for (const Case& c : cases) {
    Image I = Blank(), S = Blank(), O = Blank(c.code);
    I.at(180, 128) = 255;
    x.ortSmooth(I.rt(), S.rt(), O.rt());
    EXPECT_EQ(I.at(180 + c.dy, 128 + c.dx), c.value) << int(c.code) << " " << c.dy << "," << c.dx;
  }
}

TEST_F(StageTest, MergeImage) {
  Image S = Blank(), D = Blank();
  S.at(100, 100) = 255;
  x.mergeImage(D.rt(), S.rt());
  EXPECT_EQ(D.at(100, 100), 127);
  for (auto [dy, dx] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) EXPECT_EQ(D.at(100 + dy, 100 + dx), 31);
  EXPECT_EQ(D.at(101, 101), 0);
  Image K = Blank(90);
  x.mergeImage(D.rt(), K.rt());
  EXPECT_EQ(D.data, K.data);
}

// ---- ridge width ----

TEST(InterpolatedMode, Cases) {
  struct Case {
    int s[9];
    int expect;
  } cases[] = {
      {{0, 0, 5, 0, 0, 0, 0, 0, 0}, 12}, {{0, 2, 5, 2, 0, 0, 0, 0, 0}, 12},
      {{0, 0, 5, 5, 0, 0, 0, 0, 0}, 14},  // value 4 wins the tie, a = 5, b = 0
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 36},  // empty: value 9
      {{0, 0, 5, 3, 0, 0, 0, 0, 0}, 14},  // shift floor(4 x 3 / 8 + 1/2) = 2
      {{4, 1, 0, 0, 0, 0, 0, 0, 0}, 5},   // k = 1: only b counts, n = 5, g = 1 -> shift 1
  };
  for (const Case& c : cases) {
    unsigned char out = 0;
    CNidFtrExtract::interpolatedMode(c.s, &out);
    EXPECT_EQ(out, c.expect);
  }
}

TEST_F(StageTest, RidgeWidthOfGratings) {
  for (int period = 5; period <= 12; ++period)
    for (int o : {0, 17, 30, 55, 60, 90, 101}) {
      Image g = Grating(o, period), E = Blank(), A = Blank(), B = Blank(), O = Blank(), U = Blank();
      x.image_enhance(g.rt(), E.rt(), A.rt(), B.rt(), 4, 127);
      std::int32_t raw = 0;
      x.orientationFieldWithQlt(E.rt(), O.rt(), &raw);
      x.ridgeWidthMap(g.rt(), O.rt(), U.rt());
      // Centre cells: 16 x (period - 3) within half a raw step.
      int bad = 0;
      for (int i = 20; i < 100; i += 3)
        for (int j = 15; j < 70; j += 3)
          if (std::abs(x.SmallWidth()[i][j] - 16 * (period - 3)) > 8) ++bad;
      EXPECT_EQ(bad, 0) << "period " << period << " code " << o << " centre " << int(x.SmallWidth()[59][42]);
      EXPECT_EQ(U.at(3 * 59 + 2, 3 * 42 + 2), x.SmallWidth()[59][42]);
      x.ReleaseWorkBuffers();
    }
}

TEST(CellRidgeWidth, ClampsAndNoEstimate) {
  // A vertical profile (code 0 samples rows) of a horizontal grating with period P.
  struct Case {
    double period;
    int raw;
  } cases[] = {{8, 5}, {2.5, 1}, {14, 9}};
  for (const Case& c : cases) {
    Image g = Grating(0, c.period);
    EXPECT_EQ(CNidFtrExtract::CellRidgeWidth(g.rt(), 360, 256, 180, 128, 0), c.raw) << c.period;
  }
  Image flat(360, 256, 100);
  EXPECT_EQ(CNidFtrExtract::CellRidgeWidth(flat.rt(), 360, 256, 180, 128, 0), 0);
  // A profile that would leave the image gives no estimate instead of reading outside it.
  EXPECT_EQ(CNidFtrExtract::CellRidgeWidth(flat.rt(), 360, 256, 5, 128, 0), 0);
}

// The width map does not depend on how the image rows lie in memory: packed, evenly spaced
// with a gap, or scattered. Measured on noise (every sample counts) with a grating's field.
TEST_F(StageTest, RidgeWidthMapIgnoresTheRowLayout) {
  Image g = Grating(23, 7.5), E = Blank(), A = Blank(), B = Blank(), O = Blank();
  x.image_enhance(g.rt(), E.rt(), A.rt(), B.rt(), 4, 127);
  std::int32_t raw = 0;
  x.orientationFieldWithQlt(E.rt(), O.rt(), &raw);
  std::mt19937 rng(3);
  for (auto& v : E.data) v = static_cast<unsigned char>(rng());
  std::vector<unsigned char> spaced(360 * 300), scattered(360 * 256);
  std::vector<unsigned char*> spacedRows(360), scatteredRows(360);
  for (int y = 0; y < 360; ++y) {
    spacedRows[y] = spaced.data() + 300 * y;
    scatteredRows[y] = scattered.data() + 256 * ((y * 7) % 360);  // 7 and 360 are coprime
    std::copy_n(E.table[y], 256, spacedRows[y]);
    std::copy_n(E.table[y], 256, scatteredRows[y]);
  }
  std::vector<unsigned char> expect;
  for (unsigned char** rows : {E.rt(), spacedRows.data(), scatteredRows.data()}) {
    Image U = Blank();
    x.ridgeWidthMap(rows, O.rt(), U.rt());
    std::vector<unsigned char> got(x.SmallWidth()[0], x.SmallWidth()[0] + 119 * 84);
    got.insert(got.end(), U.data.begin(), U.data.end());
    if (expect.empty()) expect = got;
    EXPECT_TRUE(got == expect);
  }
  EXPECT_GT(std::count_if(expect.begin(), expect.begin() + 119 * 84, [](unsigned char v) { return v > 0; }), 3000);
}

// ---- directional filter and binarization ----

TEST_F(StageTest, OrtEnhanceFlatAreaAndUntouchedPixels) {
  Image I = Blank(90), O = Blank(17), U = Blank(64);
  for (int y = 0; y < 360; ++y) U.at(y, 7) = 0;
  I.at(100, 7) = 3;
  x.ortEnhance(I.rt(), O.rt(), U.rt());
  EXPECT_EQ(I.at(50, 50), 127);
  EXPECT_EQ(I.at(0, 0), 127);  // border band: only inside taps, still flat
  EXPECT_EQ(I.at(100, 7), 3);
  EXPECT_EQ(I.at(101, 7), 90);
}

TEST_F(StageTest, BinarizationAgreesWithWindowMeans) {
  std::mt19937 rng(9);
  Image I = Blank(), U = Blank();
  const unsigned char widths[] = {0, 16, 71, 72, 119, 120, 152};
  for (auto& v : I.data) v = static_cast<unsigned char>(rng());
  for (auto& v : U.data) v = widths[rng() % 7];
  Image grey = I, copy = Blank();
  x.binarization(I.rt(), U.rt(), copy.rt());
  int bad = 0;
  for (int y = 0; y < 360; y += 7)
    for (int c = 0; c < 256; c += 3) {
      const int u = U.at(y, c);
      int expect = 255;
      if (u != 0) {
        const int r = u <= 71 ? 3 : u <= 119 ? 5 : 7;
        long sum = 0, n = 0;
        for (int yy = std::max(0, y - r); yy <= std::min(359, y + r); ++yy)
          for (int xx = std::max(0, c - r); xx <= std::min(255, c + r); ++xx) sum += grey.at(yy, xx), ++n;
        expect = grey.at(y, c) * n < sum ? 0 : 255;
      }
      bad += I.at(y, c) != expect;
    }
  EXPECT_EQ(bad, 0);
  // A pixel exactly at its window mean is valley.
  Image K = Blank(77), W = Blank(100);
  x.binarization(K.rt(), W.rt(), copy.rt());
  EXPECT_TRUE(std::all_of(K.data.begin(), K.data.end(), [](unsigned char v) { return v == 255; }));
  x.ReleaseWorkBuffers();
}

// The smoothing, the filter and the binarization work on groups of neighbouring pixels that
// share a code. A pixel's result depends only on its own code (orientation, width) and its
// neighbourhood, so a map of mixed 3 x 3 blocks must give at every pixel what a map of that
// pixel's code everywhere gives; work sizes whose width is not a multiple of eight included.
TEST(DirectionalStages, EachPixelFollowsItsOwnCodes) {
  const unsigned char codes[] = {0, 7, 29, 30, 31, 60, 61, 89, 119, 128 + 15, 128 + 100};
  const unsigned char widths[] = {0, 40, 64, 90, 130};
  struct Case {
    int rows, cols;
  } cases[] = {{360, 256}, {301, 251}, {75, 83}};
  for (const Case& c : cases) {
    ridIZA::FtrParams p = WorkParams();
    p.imageHeight = c.rows;
    p.imageWidth = c.cols;
    CNidFtrExtract x;
    x.Configure(p);
    std::mt19937 rng(c.rows);
    Image grey(c.rows, c.cols), O(c.rows, c.cols), U(c.rows, c.cols);
    for (auto& v : grey.data) v = static_cast<unsigned char>(rng());
    const int blockCols = c.cols / 3 + 1;
    std::vector<int> pick(static_cast<std::size_t>(c.rows / 3 + 1) * blockCols);
    for (auto& v : pick) v = static_cast<int>(rng() % 55);
    for (int y = 0; y < c.rows; ++y)
      for (int col = 0; col < c.cols; ++col) {
        const int k = pick[static_cast<std::size_t>(y / 3) * blockCols + col / 3];
        O.at(y, col) = codes[k % 11];
        U.at(y, col) = widths[k / 11];
      }
    auto smooth = [&](Image I, Image o) {
      Image S(c.rows, c.cols);
      x.ortSmooth(I.rt(), S.rt(), o.rt());
      return I;
    };
    auto enhance = [&](Image I, Image o, Image u) {
      x.ortEnhance(I.rt(), o.rt(), u.rt());
      return I;
    };
    auto binarize = [&](Image I, Image u) {
      Image copy(c.rows, c.cols);
      x.binarization(I.rt(), u.rt(), copy.rt());
      return I;
    };
    const Image mixedSmooth = smooth(grey, O), mixedEnhance = enhance(grey, O, U);
    const Image mixedBinary = binarize(grey, U);
    int bad[3] = {0, 0, 0};
    for (unsigned char code : codes) {
      const Image one = smooth(grey, Image(c.rows, c.cols, code));
      for (std::size_t i = 0; i < grey.data.size(); ++i)
        bad[0] += O.data[i] == code && mixedSmooth.data[i] != one.data[i];
      for (unsigned char width : widths) {
        const Image both = enhance(grey, Image(c.rows, c.cols, code), Image(c.rows, c.cols, width));
        for (std::size_t i = 0; i < grey.data.size(); ++i)
          bad[1] += O.data[i] == code && U.data[i] == width && mixedEnhance.data[i] != both.data[i];
      }
    }
    for (unsigned char width : widths) {
      const Image one = binarize(grey, Image(c.rows, c.cols, width));
      for (std::size_t i = 0; i < grey.data.size(); ++i)
        bad[2] += U.data[i] == width && mixedBinary.data[i] != one.data[i];
    }
    // The binarization against the window mean itself, at every column near the right edge.
    for (int y = 0; y < c.rows; y += 3)
      for (int col = c.cols - 12; col < c.cols; ++col) {
        const int u = U.at(y, col);
        int expect = 255;
        if (u != 0) {
          const int r = u <= 71 ? 3 : u <= 119 ? 5 : 7;
          long sum = 0, n = 0;
          for (int yy = std::max(0, y - r); yy <= std::min(c.rows - 1, y + r); ++yy)
            for (int xx = std::max(0, col - r); xx <= std::min(c.cols - 1, col + r); ++xx) sum += grey.at(yy, xx), ++n;
          expect = grey.at(y, col) * n < sum ? 0 : 255;
        }
        bad[2] += mixedBinary.data[static_cast<std::size_t>(y) * c.cols + col] != expect;
      }
    EXPECT_EQ(bad[0], 0) << "ortSmooth " << c.rows << "x" << c.cols;
    EXPECT_EQ(bad[1], 0) << "ortEnhance " << c.rows << "x" << c.cols;
    EXPECT_EQ(bad[2], 0) << "binarization " << c.rows << "x" << c.cols;
  }
}

// ---- hole removal ----

TEST_F(StageTest, DeleteSmallHole) {
  struct Hole {
    int y, x, h, w;
  };
  struct Case {
    const char* name;
    std::vector<Hole> holes;
    bool filled;
  } cases[] = {
      {"29 pixels", {{50, 50, 1, 29}}, true},
      {"30 pixels", {{50, 50, 3, 10}}, false},
      {"two 20-pixel islands touching at a corner", {{50, 50, 4, 5}, {54, 55, 4, 5}}, true},
      {"the same joined by an edge", {{50, 50, 4, 5}, {54, 54, 4, 5}}, false},
      {"at the image border", {{0, 0, 2, 10}}, true},
  };
  for (const Case& c : cases) {
    Image I = Blank(0);  // all ridge
    // A large background area elsewhere, which stays.
    for (int y = 200; y < 300; ++y)
      for (int xx = 100; xx < 200; ++xx) I.at(y, xx) = 255;
    for (const Hole& h : c.holes)
      for (int y = h.y; y < h.y + h.h; ++y)
        for (int xx = h.x; xx < h.x + h.w; ++xx) I.at(y, xx) = 255;
    x.deleteSmallHole(I.rt());
    const Hole& h = c.holes.front();
    EXPECT_EQ(I.at(h.y, h.x), c.filled ? 0 : 255) << c.name;
    EXPECT_EQ(I.at(250, 150), 255) << c.name;
    EXPECT_TRUE(std::all_of(I.data.begin(), I.data.end(), [](unsigned char v) { return v == 0 || v == 255; }));
  }
}

// ---- thinning ----

TEST(NeighbourCode, BitsAndRotation) {
  struct Case {
    int dy, dx;
    unsigned char plain, rotated;
  } cases[] = {{-1, 0, 0x01, 0x10}, {-1, 1, 0x02, 0x20}, {0, 1, 0x04, 0x40},  {1, 1, 0x08, 0x80},
               {1, 0, 0x10, 0x01},  {1, -1, 0x20, 0x02}, {0, -1, 0x40, 0x04}, {-1, -1, 0x80, 0x08}};
  for (const Case& c : cases) {
    Image img(5, 5, 0);
    img.at(2 + c.dy, 2 + c.dx) = 255;
    unsigned char plain = 0, rotated = 0;
    CNidFtrExtract::NeighbourCode(2, 2, img.rt(), &plain);
    CNidFtrExtract::NeighbourCodeRotated(2, 2, img.rt(), &rotated);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(rotated, c.rotated);
  }
  CNidFtrExtract::NeighbourCode(2, 2, Image(5, 5).rt(), nullptr);  // a null code does nothing
}

// After thinning, inversion and clean-up every bar is a connected one-pixel line without a
// 2 x 2 block.
TEST_F(StageTest, ThinnedBarsAreOnePixelLines) {
  struct Bar {
    double angle;  // degrees
    int width;
  };
  const Bar bars[] = {{0, 2}, {0, 5}, {90, 4}, {30, 3}, {45, 6}, {100, 5}, {135, 7}, {160, 4}};
  for (const Bar& b : bars) {
    Image I = Blank(255), T = Blank();
    const double t = b.angle * 3.14159265358979323846 / 180;
    for (int y = 0; y < 360; ++y)
      for (int c = 0; c < 256; ++c) {
        const double along = (c - 128) * std::cos(t) + (y - 180) * std::sin(t);
        const double across = -(c - 128) * std::sin(t) + (y - 180) * std::cos(t);
        if (std::abs(along) <= 60 && std::abs(across) < b.width / 2.0) I.at(y, c) = 0;
      }
    x.ThinRidges(I.rt(), T.rt());
    EXPECT_EQ(I.data, T.data);
    for (auto& v : I.data) v = v == 0 ? 1 : 0;
    imgStd::SkeletonCleanup(x.Toolkit(), I.rt(), T.rt());
    int pixels = 0, blocks = 0, ends = 0;
    for (int y = 1; y < 359; ++y)
      for (int c = 1; c < 255; ++c) {
        if (I.at(y, c) == 0) continue;
        ++pixels;
        if (I.at(y + 1, c) && I.at(y, c + 1) && I.at(y + 1, c + 1)) ++blocks;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) n += (dy || dx) && I.at(y + dy, c + dx);
        if (n == 1) ++ends;
        EXPECT_NE(n, 0) << "isolated pixel, angle " << b.angle;
      }
    EXPECT_EQ(blocks, 0) << b.angle << " width " << b.width;
    EXPECT_EQ(ends, 2) << b.angle << " width " << b.width;
    EXPECT_GT(pixels, 75) << b.angle;
    // One 8-connected piece.
    Image L = I;
    imgStd::ImageToolkit tk;
    tk.Init(360, 256);
    auto it = std::find(L.data.begin(), L.data.end(), 1);
    ASSERT_NE(it, L.data.end());
    const int idx = static_cast<int>(it - L.data.begin());
    std::int32_t n = 0;
    imgStd::FloodFill8(tk, L.rt(), idx / 256, idx % 256, 1, 9, &n);
    EXPECT_EQ(n, pixels) << b.angle;
  }
}

TEST_F(StageTest, ThinningEdgeCases) {
  // Outer frame and a ridge-free image.
  Image I = Blank(255), T = Blank();
  for (int c = 0; c < 256; ++c) I.at(0, c) = I.at(359, c) = 0;
  Image before = I;
  x.ThinRidges(I.rt(), T.rt());
  EXPECT_EQ(I.data, before.data);
  // An isolated ridge pixel (code 0xFF) stays.
  Image P = Blank(255);
  P.at(100, 100) = 0;
  x.ThinRidges(P.rt(), T.rt());
  EXPECT_EQ(P.at(100, 100), 0);
  // Six iterations at most: a 40-pixel-wide band is still wide afterwards.
  Image W = Blank(255);
  for (int y = 100; y < 140; ++y)
    for (int c = 20; c < 236; ++c) W.at(y, c) = 0;
  x.ThinRidges(W.rt(), T.rt());
  int column = 0;
  for (int y = 100; y < 140; ++y) column += W.at(y, 128) == 0;
  EXPECT_GT(column, 20);
}

}  // namespace
