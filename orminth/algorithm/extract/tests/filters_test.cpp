/*
 * Checks the imgStd toolkit routines against brute-force definitions and small hand-made fixtures:
 * box mean, sum and masked filters, radius limits, morphology, skeleton clean-up, flood and
 * scanline fills, and histogram percentiles. Each test initialises an ImageToolkit with the image
 * size, may narrow its region of interest, and passes Plane row tables to the routine. Pixels
 * outside the region are pre-filled with sentinel values, so a test can tell whether a routine
 * left them alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ExtractTestUtil.h"
#include "orminth/algorithm/extract/ToolkitFilters.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"
#include "orminth/support/CLogicError.h"

namespace {
using namespace extract_test;
using imgStd::ImageToolkit;

// Seeded mt19937, so each case is reproducible; levels bounds the values, so levels 3 gives only
// 0, 1 and 2.
Image RandomImage(int rows, int cols, unsigned seed, int levels = 256) {
  Image img(rows, cols);
  std::mt19937 rng(seed);
  for (auto& v : img.data) v = static_cast<unsigned char>(rng() % levels);
  return img;
}

struct Window {
  std::int64_t sum = 0, count = 0;
};
// The clipped window of (y, x) straight from the definition.
Window BruteWindow(const ImageToolkit& tk, Image& src, int y, int x, int r, int excluded = -1) {
  Window w;
  for (int yy = std::max(tk.Y0(), y - r); yy <= std::min(tk.Y1() - 1, y + r); ++yy)
    for (int xx = std::max(tk.X0(), x - r); xx <= std::min(tk.X1() - 1, x + r); ++xx) {
      if (src.at(yy, xx) == excluded) continue;
      w.sum += src.at(yy, xx);
      ++w.count;
    }
  return w;
}

struct RoiCase {
  int rows, cols, x0, y0, x1, y1, radius;
};
// Each case gives the image size, the half-open region x0, y0, x1, y1 and the radius; radius 127
// on 256 columns makes a 255-wide window that is clipped on both sides for most pixels.
const RoiCase kRoiCases[] = {
    {40, 30, 0, 0, 30, 40, 1},     {40, 30, 0, 0, 30, 40, 3},     {40, 30, 0, 0, 30, 40, 14},
    {41, 37, 5, 3, 30, 38, 2},     {41, 37, 5, 3, 30, 38, 7},     {360, 256, 0, 0, 256, 360, 127},
    {360, 256, 0, 0, 256, 360, 1}, {360, 256, 0, 0, 256, 360, 4}, {50, 61, 3, 2, 58, 47, 7},
    {50, 61, 3, 2, 58, 47, 3},     {50, 61, 3, 2, 58, 47, 8},
};

TEST(BoxFilters, AgreeWithBruteForceWindows) {
  for (const RoiCase& c : kRoiCases) {
    ImageToolkit tk;
    tk.Init(c.rows, c.cols);
    tk.SetRoi(c.x0, c.y0, c.x1, c.y1);
    Image src = RandomImage(c.rows, c.cols, 7u + c.radius), guide = RandomImage(c.rows, c.cols, 3, 3);
    Image mean(c.rows, c.cols, 9), masked(c.rows, c.cols, 9);
    IntImage sums(c.rows, c.cols, -1), intSums(c.rows, c.cols, -1);
    IntImage intSrc(c.rows, c.cols);
    // Scaled and shifted so that some values are negative; the expected window sum is then 10 *
    // sum - 77 * count.
    for (std::size_t i = 0; i < src.data.size(); ++i) intSrc.data[i] = src.data[i] * 10 - 77;
    imgStd::BoxFilter(tk, src.rt(), mean.rt(), c.radius);
    // Going by the expectations below: where the guide is 1, the output keeps its pre-filled 9;
    // elsewhere it is the rounded mean of the window pixels not equal to 200, or 0 when none
    // remain.
    imgStd::MaskedBoxFilter(tk, guide.rt(), src.rt(), 200, 1, masked.rt(), c.radius);
    imgStd::BoxSum(tk, src.rt(), sums.rt(), c.radius);
    imgStd::BoxSumInt(tk, intSrc.rt(), intSums.rt(), c.radius);
    int errors = 0;
    // Small images are checked everywhere. Larger ones are checked only where the row is a
    // multiple of 29 or within two of the border and the column is a multiple of 23 or within two
    // of the border, so row 29, column 23 is checked but row 30 is not.
    const bool wholeCheck = c.rows * c.cols < 5000;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) {
        const bool inside = y >= c.y0 && y < c.y1 && x >= c.x0 && x < c.x1;
        if (!inside) {
          // Outside the region every output must keep its sentinel; intSums is not checked there.
          errors += mean.at(y, x) != 9 || masked.at(y, x) != 9 || sums.at(y, x) != -1;
          continue;
        }
        if (!wholeCheck && ((y % 29 != 0 && y > 1 && y < c.rows - 2) || (x % 23 != 0 && x > 1 && x < c.cols - 2)))
          continue;
        const Window w = BruteWindow(tk, src, y, x, c.radius);
        // The plain mean truncates: sum 7 over 2 pixels gives 3, while the masked expectation
        // below rounds (7 + 1) / 2 = 4.
        errors += mean.at(y, x) != w.sum / w.count;
        errors += sums.at(y, x) != w.sum;
        errors += intSums.at(y, x) != w.sum * 10 - 77 * w.count;
        const Window m = BruteWindow(tk, src, y, x, c.radius, 200);
        const int expect = guide.at(y, x) == 1 ? 9 : m.count ? int((m.sum + m.count / 2) / m.count) : 0;
        errors += masked.at(y, x) != expect;
      }
    EXPECT_EQ(errors, 0) << c.rows << "x" << c.cols << " r " << c.radius;
  }
}

// Radii 0..127 are accepted; 128 and -1 raise CLogicError with code 3, and a null source also
// throws.
TEST(BoxFilters, RadiusLimitsAndCopy) {
  ImageToolkit tk;
  tk.Init(360, 256);
  Image src = RandomImage(360, 256, 1), dst(360, 256);
  EXPECT_NO_THROW(imgStd::BoxFilter(tk, src.rt(), dst.rt(), 127));
  for (int r : {128, -1}) {
    try {
      imgStd::BoxFilter(tk, src.rt(), dst.rt(), r);
      ADD_FAILURE() << "radius " << r << " accepted";
    } catch (const imgStd::CLogicError& e) {
      EXPECT_EQ(e.Code(), 3);
    }
  }
  EXPECT_THROW(imgStd::BoxFilter(tk, nullptr, dst.rt(), 2), imgStd::CLogicError);
  // Radius 0 copies the whole image, also outside the region of interest.
  tk.SetRoi(10, 10, 20, 20);
  imgStd::BoxFilter(tk, src.rt(), dst.rt(), 0);
  EXPECT_EQ(dst.data, src.data);
}

TEST(BoxFilters, ConstantImageAndCornerWindow) {
  ImageToolkit tk;
  tk.Init(360, 256);
  Image src(360, 256, 77), dst(360, 256);
  IntImage sums(360, 256);
  for (int r : {1, 4, 127}) {
    imgStd::BoxFilter(tk, src.rt(), dst.rt(), r);
    EXPECT_TRUE(std::all_of(dst.data.begin(), dst.data.end(), [](unsigned char v) { return v == 77; }));
    imgStd::BoxSum(tk, src.rt(), sums.rt(), r);
    // At the corner only (r + 1)^2 pixels of the window lie inside the image, so r = 4 gives 25 *
    // 77 = 1925.
    EXPECT_EQ(sums.at(0, 0), 77 * (r + 1) * (r + 1));
  }
}

TEST(ImageEnhance, ConstantImageGivesZero) {
  ridIZA::CNidFtrExtract x;
  x.Configure(WorkParams());
  Image I(360, 256, 244), E(360, 256), A(360, 256), B(360, 256);
  x.image_enhance(I.rt(), E.rt(), A.rt(), B.rt(), 4, 127);
  EXPECT_TRUE(std::all_of(E.data.begin(), E.data.end(), [](unsigned char v) { return v == 0; }));
}

// ---- skeleton clean-up ----

struct CleanupCase {
  const char* name;
  std::vector<std::pair<int, int>> in;   // (row, col) skeleton pixels
  std::vector<std::pair<int, int>> out;  // exactly these remain
};

TEST(SkeletonCleanup, Fixtures) {
  std::vector<std::pair<int, int>> line6;
  std::vector<std::pair<int, int>> thick8;
  // thick8 covers rows 10 and 11 at columns 10..17; clean-up must leave only row 11 at columns
  // 11..16, which is what line6 records.
  for (int c = 10; c < 18; ++c) thick8.insert(thick8.end(), {{10, c}, {11, c}});
  for (int c = 11; c < 17; ++c) line6.push_back({11, c});
  // The last case puts pixels on row 1, column 1, row 18 and column 28, which make up the second
  // ring of the 20 x 30 image, and expects all of them to be cleared.
  const CleanupCase cases[] = {
      {"two-pixel-wide line of 8 columns", thick8, line6},
      {"lone 2x2 block", {{5, 5}, {5, 6}, {6, 5}, {6, 6}}, {}},
      {"isolated pixel", {{7, 7}}, {{7, 7}}},
      {"one-pixel line keeps its ends", {{8, 3}, {8, 4}, {8, 5}, {8, 6}}, {{8, 3}, {8, 4}, {8, 5}, {8, 6}}},
      {"second ring is cleared", {{1, 5}, {5, 1}, {18, 5}, {5, 28}}, {}},
  };
  for (const CleanupCase& c : cases) {
    ImageToolkit tk;
    tk.Init(20, 30);
    Image S(20, 30), B(20, 30);
    for (auto [r, col] : c.in) S.at(r, col) = 1;
    imgStd::SkeletonCleanup(tk, S.rt(), B.rt());
    Image expect(20, 30);
    for (auto [r, col] : c.out) expect.at(r, col) = 1;
    EXPECT_EQ(S.data, expect.data) << c.name;
  }
}

// ---- region tools ----

TEST(FloodFill, SeedMismatchAndLargeRegions) {
  ImageToolkit tk;
  tk.Init(360, 256);
  Image img(360, 256, 255);
  std::int32_t count = -5;
  img.at(3, 3) = 0;
  // The seed holds 0 rather than the old value 255, so the call returns 3 and leaves count
  // untouched.
  EXPECT_EQ(imgStd::FloodFillRegion(tk, img.rt(), 3, 3, 255, 2, &count), 3);
  EXPECT_EQ(count, -5);
  // A region far larger than 4,096 queued positions is filled completely.
  EXPECT_EQ(imgStd::FloodFillRegion(tk, img.rt(), 0, 0, 255, 2, &count), 0);
  // Every pixel except the 0 at (3, 3) is filled: 92160 - 1.
  EXPECT_EQ(count, 360 * 256 - 1);
  EXPECT_EQ(std::count(img.data.begin(), img.data.end(), 2), 360 * 256 - 1);
}

TEST(FloodFill, FourAndEightConnectivity) {
  ImageToolkit tk;
  tk.Init(6, 6);
  Image img(6, 6, 0);
  img.at(1, 1) = img.at(2, 2) = img.at(3, 3) = 1;  // a diagonal chain
  Image copy = img;
  std::int32_t n = 0;
  // The copy gets the 4-connected fill, which cannot step diagonally and stops at the seed; img
  // keeps its 1s for the 8-connected fill, which reaches all three pixels.
  imgStd::FloodFillRegion(tk, copy.rt(), 1, 1, 1, 5, &n);
  EXPECT_EQ(n, 1);
  imgStd::FloodFill8(tk, img.rt(), 1, 1, 1, 5, &n);
  EXPECT_EQ(n, 3);
  n = -1;
  imgStd::FloodFill8(tk, img.rt(), 0, 0, 1, 5, &n);  // seed does not hold the old value
  EXPECT_EQ(n, -1);
  // The fills stay inside the region of interest.
  Image all(6, 6, 1);
  // The region spans columns and rows 1..3, so only 9 of the 36 ones are filled.
  tk.SetRoi(1, 1, 4, 4);
  imgStd::FloodFill8(tk, all.rt(), 2, 2, 1, 7, &n);
  EXPECT_EQ(n, 9);
}

TEST(HistogramPercentiles, Cases) {
  std::int32_t counts[256] = {};
  counts[100] = 50;
  int lo = -1, hi = -1;
  imgStd::HistogramPercentiles(counts, 10, 10, &lo, &hi, 0);  // targets 3 and 3
  EXPECT_EQ(lo, 100);
  EXPECT_EQ(hi, 100);
  // A low percentile of 0 gives level 0, and a high percentile of 0 gives 255, whatever the counts
  // are.
  imgStd::HistogramPercentiles(counts, 0, 10, &lo, &hi, 0);
  EXPECT_EQ(lo, 0);
  imgStd::HistogramPercentiles(counts, 10, 0, &lo, &hi, 0);
  EXPECT_EQ(hi, 255);
  // With 50 counts each at 10, 100 and 200, the next percentiles put the low level above the high
  // one, which must raise code 5.
  counts[10] = 50;
  counts[200] = 50;
  try {
    imgStd::HistogramPercentiles(counts, 120, 120, &lo, &hi, 0);  // low 200, high 10
    ADD_FAILURE() << "crossed levels accepted";
  } catch (const imgStd::CLogicError& e) {
    EXPECT_EQ(e.Code(), 5);
  }
}

TEST(Morphology, DilateErodeAgreeWithBruteForce) {
  ImageToolkit tk;
  tk.Init(30, 25);
  tk.SetRoi(2, 3, 22, 28);
  for (int r : {0, 1, 3}) {
    // Dilate and Erode work in place on copies of src with T as scratch, so radius 0 must leave
    // the copy unchanged.
    Image src = RandomImage(30, 25, 11u + r), dil = src, ero = src, T(30, 25);
    imgStd::Dilate(tk, dil.rt(), T.rt(), r);
    imgStd::Erode(tk, ero.rt(), T.rt(), r);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 25; ++x) {
        // Outside the region (columns 2..21, rows 3..27) the dilated image must equal the source.
        if (y < 3 || y >= 28 || x < 2 || x >= 22) {
          EXPECT_EQ(dil.at(y, x), src.at(y, x));
          continue;
        }
        int mx = 0, mn = 255;
        // Reference maximum and minimum over the window clipped to the region.
        for (int yy = std::max(3, y - r); yy <= std::min(27, y + r); ++yy)
          for (int xx = std::max(2, x - r); xx <= std::min(21, x + r); ++xx) {
            mx = std::max<int>(mx, src.at(yy, xx));
            mn = std::min<int>(mn, src.at(yy, xx));
          }
        ASSERT_EQ(dil.at(y, x), mx) << r << " " << y << " " << x;
        ASSERT_EQ(ero.at(y, x), mn) << r << " " << y << " " << x;
      }
  }
}

TEST(ScanlineFill, MeasuresAreaAndEdges) {
  ImageToolkit tk;
  tk.Init(10, 10);
  Image img(10, 10, 0);
  for (int y = 3; y < 6; ++y)
    for (int x = 2; x < 6; ++x) img.at(y, x) = 9;  // a 3 x 4 block inside a frame of 0
  std::int32_t edges = 0, area = 0;
  // The seed lies inside the 3 x 4 block of 9s; all 12 pixels become 1, area reports 12, and the
  // surrounding 0s stop the fill.
  imgStd::ScanlineFill(tk, img.rt(), 4, 3, 9, 1, &edges, &area, 0);
  EXPECT_EQ(area, 12);
  EXPECT_EQ(std::count(img.data.begin(), img.data.end(), 1), 12);
  EXPECT_GT(edges, 0);
}

}  // namespace
