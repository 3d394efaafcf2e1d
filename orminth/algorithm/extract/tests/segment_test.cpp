// Segmentation of images larger than the work window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ExtractTestUtil.h"
#include "orminth/algorithm/extract/CFtrSegment.h"

namespace {
using ridIZA::CFtrSegment;
using ridIZA::PrintBox;

// Light, slightly noisy background with a ridge pattern in a disc.
std::vector<unsigned char> PrintAt(int H, int W, int cy, int cx, int radius) {
  std::vector<unsigned char> img(std::size_t(H) * W);
  unsigned noise = 12345;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      noise = noise * 1103515245u + 12345u;
      const double r = std::hypot(y - cy, x - cx);
      img[std::size_t(y) * W + x] = static_cast<unsigned char>(r < radius ? 110 + 90 * std::sin(r / 1.4)
                                                                          : 215 + static_cast<int>((noise >> 16) % 30));
    }
  return img;
}

bool WindowIs(const std::vector<unsigned char>& img, int W, const std::vector<unsigned char>& out, int row0, int col0,
              int h, int w) {
  for (int y = 0; y < h; ++y)
    if (std::memcmp(&out[std::size_t(y) * w], &img[std::size_t(row0 + y) * W + col0], std::size_t(w)) != 0)
      return false;
  return true;
}

// The density test compares 33 x 33 sums of a 0/1 image with 76,501, so it never selects a
// region: every unmasked segmentation ends with the top-left window and result 1.
TEST(Segment, DensityTestSelectsNoRegion) {
  const int H = 1400, W = 1200, h = 1024, w = 1024;
  const auto img = PrintAt(H, W, 900, 800, 260);
  std::vector<unsigned char> out(std::size_t(h) * w);
  CFtrSegment seg;
  EXPECT_EQ(seg.Segment(img.data(), H, W, out.data(), h, w), 1);
  EXPECT_EQ(seg.cropRow, 0);
  EXPECT_EQ(seg.cropCol, 0);
  EXPECT_TRUE(WindowIs(img, W, out, 0, 0, h, w));
  // a second call of the same sizes reuses the buffers
  EXPECT_EQ(seg.Segment(img.data(), H, W, out.data(), h, w), 1);
}

TEST(Segment, MaskCentroidWindows) {
  const int H = 1300, W = 1500, h = 1024, w = 1024;
  std::vector<unsigned char> img(std::size_t(H) * W);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 7 + i / W);
  struct Case {
    const char* what;
    int y0, y1, x0, x1;  // the mask's non-zero rectangle; empty for none
    int row0, col0;
  } cases[] = {
      {"all zero: the centre", 0, 0, 0, 0, (H - h + 1) / 2, (W - w + 1) / 2},
      {"near the top-left corner", 0, 20, 0, 30, 0, 0},
      {"near the bottom-right corner", H - 10, H, W - 40, W, H - h, W - w},
      {"inside", 600, 701, 700, 801, 650 - 512, 750 - 512},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> mask(img.size(), 0);
    for (int y = c.y0; y < c.y1; ++y)
      for (int x = c.x0; x < c.x1; ++x) mask[std::size_t(y) * W + x] = 255;
    std::vector<unsigned char> outMask(std::size_t(h) * w), outImg(std::size_t(h) * w);
    CFtrSegment seg;
    EXPECT_EQ(seg.CropByMaskCentroid(mask.data(), H, W, outMask.data(), h, w), 0);
    EXPECT_EQ(seg.cropRow, c.row0) << c.what;
    EXPECT_EQ(seg.cropCol, c.col0) << c.what;
    EXPECT_TRUE(WindowIs(mask, W, outMask, c.row0, c.col0, h, w)) << c.what;
    seg.CropAtCentre(img.data(), H, W, seg.cropRow + (h + 1) / 2, seg.cropCol + (w + 1) / 2, outImg.data(), h, w);
    EXPECT_EQ(seg.cropRow, c.row0) << c.what;
    EXPECT_EQ(seg.cropCol, c.col0) << c.what;
    EXPECT_TRUE(WindowIs(img, W, outImg, c.row0, c.col0, h, w)) << c.what;
  }
}

TEST(Segment, RowEdgesOfABand) {
  // 40 columns; rows 10..29 full, the rest empty.
  std::vector<unsigned char> data(64 * 40, 0);
  std::vector<unsigned char*> rows(64);
  for (int y = 0; y < 64; ++y) rows[y] = &data[std::size_t(y) * 40];
  for (int y = 10; y < 30; ++y) std::memset(rows[y], 1, 40);
  int first = -1, last = -1;
  ASSERT_EQ(CFtrSegment::FindRowEdges(rows.data(), PrintBox{0, 0, 40, 64}, first, last), 0);
  EXPECT_EQ(first, 10);  // the step from row 8 (empty) to row 10 (full)
  EXPECT_EQ(last, 28);   // the step from row 28 (full) to row 30 (empty)
  ASSERT_EQ(CFtrSegment::FindRowEdges(rows.data(), PrintBox{0, 4, 40, 64}, first, last), 0);
  EXPECT_EQ(first, 10);  // offset by the strip's first row
  // columns: every column holds 20 of 64 rows, below 3/4 of the strip
  EXPECT_EQ(CFtrSegment::FindColumnEdges(rows.data(), PrintBox{0, 0, 40, 64}, first, last), 21);
  std::memset(data.data(), 0, data.size());
  EXPECT_EQ(CFtrSegment::FindRowEdges(rows.data(), PrintBox{0, 0, 40, 64}, first, last), 21);
}

// A band of full rows from `top` down to row 29 of a 40 x 64 strip: the walk up
// ends at row 3, so a band that starts at row 2 has no step and takes the fallback
// of a full band, two rows above its fullest row.
TEST(Segment, RowEdgesNearTheTop) {
  struct Case {
    int top, first;
  };
  const Case cases[] = {{4, 4}, {3, 3}, {2, 0}, {1, 0}, {0, 0}};
  std::vector<unsigned char> data(64 * 40);
  std::vector<unsigned char*> rows(64);
  for (int y = 0; y < 64; ++y) rows[y] = &data[std::size_t(y) * 40];
  for (const Case& c : cases) {
    std::fill(data.begin(), data.end(), 0);
    for (int y = c.top; y < 30; ++y) std::memset(rows[y], 1, 40);
    int first = -1, last = -1;
    ASSERT_EQ(CFtrSegment::FindRowEdges(rows.data(), PrintBox{0, 0, 40, 64}, first, last), 0) << c.top;
    EXPECT_EQ(first, c.first) << c.top;
    EXPECT_EQ(last, 28) << c.top;
  }
}

TEST(Segment, SetImageOfALargeConfiguration) {
  ridIZA::CNidFtrExtract x;
  ridIZA::FtrParams p = extract_test::WorkParams();
  p.imageWidth = 1200;
  p.imageHeight = 1100;
  x.Configure(p);
  const auto img = PrintAt(1100, 1200, 700, 800, 250);
  x.SetImage(img.data(), 1);
  EXPECT_EQ(x.Record().cropX, 0);
  EXPECT_EQ(x.Record().cropY, 0);
  EXPECT_EQ(std::memcmp(x.WorkImage()[0], img.data(), 1024), 0);
  // with a caller mask the window follows the mask
  std::vector<unsigned char> mask(img.size(), 0);
  for (int y = 1000; y < 1100; ++y)
    for (int xx = 1100; xx < 1200; ++xx) mask[std::size_t(y) * 1200 + xx] = 1;
  x.SetImage(img.data(), 1, mask.data());
  EXPECT_EQ(x.Record().cropY, 1100 - 1024);
  EXPECT_EQ(x.Record().cropX, 1200 - 1024);
  EXPECT_EQ(x.Mask()[1023][1023], 128);
  EXPECT_EQ(x.Mask()[0][0], 0);
}

}  // namespace
