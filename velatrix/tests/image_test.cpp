/*
 * Checks three in-place image routines against fixed and generated byte images. SmoothImage
 * rewrites a width-by-height 8-bit image in which each pixel sees its already-updated left and
 * upper neighbours. AdjustBrightContrast maps each of the first width*height bytes through one
 * brightness and contrast rule. BuildBmp turns a buffer that holds raw pixels at its start into a
 * complete 8-bit grey BMP file in the same buffer, and its fields are read back with the
 * little-endian helper le32. The noise tests compare against referenceSmooth run on a copy of the
 * same input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Reference.h"
#include "velatrix/Image.h"

namespace {

using qor::velatrix::AdjustBrightContrast;
using qor::velatrix::BuildBmp;
using qor::velatrix::SmoothImage;
using velatrix_test::referenceSmooth;

TEST(SmoothImage, UniformImagesStay) {
  // Values 235 and 236 sit on each side of the brightness cut applied to neighbours, so a flat
  // image is shown to stay unchanged, with a return of 0, on both sides of it.
  for (int v : {0, 1, 100, 235, 236, 255}) {
    std::vector<std::uint8_t> img(256 * 360, static_cast<std::uint8_t>(v));
    EXPECT_EQ(SmoothImage(img.data(), 256, 360), 0);
    EXPECT_EQ(img, std::vector<std::uint8_t>(256 * 360, static_cast<std::uint8_t>(v))) << v;
  }
}

TEST(SmoothImage, BrightNeighboursCountAsCentre) {
  std::vector<std::uint8_t> img = {250, 250, 250, 250, 240, 250, 250, 250, 250};
  SmoothImage(img.data(), 3, 3);
  // All eight neighbours are 250, above 235, so each one counts as the centre and the result is
  // the centre itself, 240.
  EXPECT_EQ(img[4], 240);
}

TEST(SmoothImage, LeftAndUpperNeighboursAreAlreadyNew) {
  // 2 x 2: each pixel sees the new values left of and above it.
  std::vector<std::uint8_t> img = {10, 20, 30, 40};
  SmoothImage(img.data(), 2, 2);
  EXPECT_EQ(img, (std::vector<std::uint8_t>{12, 21, 29, 37}));
}

TEST(SmoothImage, SmallFixture) {
  // Worked by hand from the rule: left and upper neighbours already new, neighbours above 235
  // (236, 240, 245, 250, 255) count as the centre.
  std::vector<std::uint8_t> img = {10,  200, 240, 90,  30,   //
                                   236, 235, 50,  250, 120,  //
                                   70,  180, 100, 60,  255,  //
                                   0,   220, 130, 245, 40};
  // The 5 x 4 image mixes values around the cut: 235 is smoothed like any other neighbour, while
  // 236, 240, 245, 250 and 255 stand in for the centre of whichever pixel they border.
  EXPECT_EQ(SmoothImage(img.data(), 5, 4), 0);
  EXPECT_EQ(img, (std::vector<std::uint8_t>{25,  188, 207, 94,  42,   //
                                            204, 208, 80,  196, 119,  //
                                            84,  171, 103, 74,  210,  //
                                            25,  192, 132, 204, 67}));
}

TEST(SmoothImage, MatchesTheRuleOnNoise) {
  // The 1 x 5 and 7 x 1 shapes leave pixels with no left or no upper neighbour at all, so the edge
  // handling is compared too.
  for (auto [w, h] : {std::pair{256, 360}, std::pair{3, 3}, std::pair{1, 5}, std::pair{7, 1}}) {
    std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h);
    std::uint32_t seed = 12345;
    for (auto& p : img) {
      // A fixed linear congruential step gives the same noise on every run, and bits 16 to 23 of
      // the seed become each pixel.
      seed = seed * 1103515245u + 12345u;
      p = static_cast<std::uint8_t>(seed >> 16);
    }
    // The reference works on a copy, so both start from identical bytes.
    auto expected = img;
    referenceSmooth(expected, w, h);
    SmoothImage(img.data(), w, h);
    EXPECT_EQ(img, expected) << w << " x " << h;
  }
}

// Fields are in the order used by the instantiation below; the call passes contrast before
// brightness.
struct AdjustCase {
  int brightness, contrast, pixel, expected;
};

void PrintTo(const AdjustCase& c, std::ostream* os) {
  *os << "brightness " << c.brightness << " contrast " << c.contrast << " pixel " << c.pixel;
}

class AdjustBrightContrastTest : public ::testing::TestWithParam<AdjustCase> {};

TEST_P(AdjustBrightContrastTest, Pixel) {
  const auto c = GetParam();
  std::vector<std::uint8_t> img(6, static_cast<std::uint8_t>(c.pixel));
  // Arguments are (image, width, height, contrast, brightness), the reverse of the struct's field
  // order.
  AdjustBrightContrast(img.data(), 3, 2, c.contrast, c.brightness);
  EXPECT_EQ(img, std::vector<std::uint8_t>(6, static_cast<std::uint8_t>(c.expected)));
}

// Brightness 127 with contrast 100 leaves pixels unchanged, contrast 0 maps any pixel to 127, and
// results are clamped to 0..255, as 50 -> 0 and 200 -> 255 at contrast 255 show.
INSTANTIATE_TEST_SUITE_P(
    Values, AdjustBrightContrastTest,
    ::testing::Values(AdjustCase{127, 100, 0, 0}, AdjustCase{127, 100, 77, 77}, AdjustCase{127, 100, 255, 255},
                      AdjustCase{125, 95, 200, 192}, AdjustCase{125, 95, 127, 124}, AdjustCase{125, 95, 0, 3},
                      AdjustCase{125, 95, 255, 244}, AdjustCase{125, 255, 127, 61}, AdjustCase{125, 255, 128, 78},
                      AdjustCase{125, 255, 50, 0}, AdjustCase{125, 255, 200, 255}, AdjustCase{125, 254, 127, 117},
                      // t = -57.999999999999993 rounds to -58.0f before the cut.
                      AdjustCase{0, 29, 181, 69}, AdjustCase{255, 100, 200, 255}, AdjustCase{0, 0, 10, 127}));

TEST(AdjustBrightContrast, OnlyWidthTimesHeightPixels) {
  std::vector<std::uint8_t> img(8, 200);
  AdjustBrightContrast(img.data(), 3, 2, 95, 125);
  // Only the first 3 x 2 = 6 bytes become 192, the same result as the case brightness 125,
  // contrast 95, pixel 200; the two bytes after them keep 200.
  EXPECT_EQ(img, (std::vector<std::uint8_t>{192, 192, 192, 192, 192, 192, 200, 200}));
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Reads four bytes little-endian; the top byte is widened to 32 bits first, so shifting a byte
  // of 0x80 or more by 24 stays unsigned instead of overflowing int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(BuildBmp, FullImageLayout) {
  // The buffer holds the whole file: 14 + 40 header bytes + 256 * 4 palette bytes = 1078, plus 256
  // * 360 = 92160 pixel bytes, 93238 in all.
  std::vector<std::uint8_t> buf(93238, 0xEE);
  // The pattern i * 7 + i / 256 makes rows differ, so a row written to the wrong place shows up.
  for (std::size_t i = 0; i < 256 * 360; ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  // A copy of the raw pixels is kept because BuildBmp overwrites them in place.
  const std::vector<std::uint8_t> img(buf.begin(), buf.begin() + 256 * 360);
  EXPECT_EQ(qor::velatrix::BmpFileSize(256, 360), 93238u);
  EXPECT_EQ(BuildBmp(buf.data(), 256, 360), 0);
  EXPECT_EQ(buf[0], 'B');
  EXPECT_EQ(buf[1], 'M');
  // Offsets: 2 file size, 6 reserved, 10 pixel data offset, 14 info header size, 18 width, 22
  // height (positive, so rows run bottom-up), 26 one plane and 8 bits per pixel in one word, 30 no
  // compression, 34 pixel bytes, 38 and 42 resolution, 46 colours used, 50 important colours.
  const std::pair<std::size_t, std::uint32_t> fields[] = {
      {2, 93238}, {6, 0},      {10, 1078},  {14, 40},    {18, 256}, {22, 360}, {26, 1 | 8 << 16},
      {30, 0},    {34, 92160}, {38, 19686}, {42, 19686}, {46, 256}, {50, 0}};
  for (auto [at, v] : fields) EXPECT_EQ(le32(buf, at), v) << "offset " << at;
  // Palette entry i has blue, green and red all equal to i and a zero fourth byte, which reads as
  // i * 0x010101.
  for (int i : {0, 1, 128, 255}) EXPECT_EQ(le32(buf, 54 + 4 * i), static_cast<std::uint32_t>(i * 0x010101)) << i;
  EXPECT_EQ(buf[1078], img[359 * 256]);  // bottom-left pixel first
  EXPECT_EQ(buf[93237], img[255]);       // top-right pixel last
  // BMP row 10 counted from the bottom is image row 359 - 10 = 349.
  EXPECT_EQ(buf[1078 + 256 * 10 + 5], img[349 * 256 + 5]);
}

TEST(BuildBmp, WholeFileOfASmallImage) {
  // 3 x 2: stride 4, 1,086 bytes.
  std::vector<std::uint8_t> buf(1086, 0xEE);
  const std::uint8_t img[] = {11, 12, 13, 21, 22, 23};
  std::copy(std::begin(img), std::end(img), buf.begin());
  EXPECT_EQ(BuildBmp(buf.data(), 3, 2), 0);
  // The same fields as in the large case, as raw bytes: size 0x043E = 1086, data offset 0x0436 =
  // 1078, width 3, height 2, 8 bits, image size 8, resolution 0x4CE6 = 19686, 256 colours.
  const std::vector<std::uint8_t> header = {
      0x42, 0x4D, 0x3E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x04, 0x00, 0x00,  // file header
      0x28, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
      0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0xE6, 0x4C, 0x00, 0x00,
      0xE6, 0x4C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 54), header);
  for (int i = 0; i < 256; ++i) {
    const std::vector<std::uint8_t> entry(buf.begin() + 54 + 4 * i, buf.begin() + 58 + 4 * i);
    EXPECT_EQ(entry, (std::vector<std::uint8_t>{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0})) << i;
  }
  // The bottom row 21 22 23 comes first, and each 3-byte row gets one zero pad byte to reach the
  // stride of 4.
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 1078, buf.end()),
            (std::vector<std::uint8_t>{21, 22, 23, 0, 11, 12, 13, 0}));
}

TEST(BuildBmp, RowsArePaddedWithZeros) {
  // 5 x 2: stride 8.
  std::vector<std::uint8_t> buf(1078 + 16, 0xEE);
  const std::uint8_t img[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::copy(std::begin(img), std::end(img), buf.begin());
  BuildBmp(buf.data(), 5, 2);
  EXPECT_EQ(le32(buf, 2), 1094u);
  EXPECT_EQ(le32(buf, 34), 16u);
  const std::vector<std::uint8_t> rows(buf.begin() + 1078, buf.end());
  // Each 5-byte row is followed by three zero bytes, bottom row first.
  EXPECT_EQ(rows, (std::vector<std::uint8_t>{6, 7, 8, 9, 10, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
}

}  // namespace
