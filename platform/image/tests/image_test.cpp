/*
 * Tests the BMP reader and writer, the JPEG encoder and header reader, and base64 through their
 * public functions. BMP files are built with writeBmp and then edited in place at fixed header
 * offsets to make top-down, colour-palette and malformed variants.
 */
#include "platform/image/image.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using qor::image::Image;

// Deterministic bytes x * 7 + y * 13 + c * 50, truncated to 8 bits, so neighbouring pixels and
// channels differ.
Image pattern(int w, int h, int channels) {
  Image img{w, h, channels, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) img.pixels.push_back(static_cast<std::uint8_t>(x * 7 + y * 13 + c * 50));
  return img;
}

// Writes v little-endian at byte offset at, the way BMP header fields are stored.
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(Bmp, RoundTripsGreyAndColourWithOddWidths) {
  for (int channels : {1, 3}) {
    // Every one of these widths needs row padding in both depths; for example, width 1 grey has 3
    // pad bytes and width 102 RGB has 2.
    for (int w : {1, 3, 5, 102}) {
      const Image src = pattern(w, 7, channels);
      std::string err;
      auto back = qor::image::readBmp(qor::image::writeBmp(src), &err);
      ASSERT_TRUE(back) << err;
      EXPECT_EQ(back->width, w);
      EXPECT_EQ(back->height, 7);
      EXPECT_EQ(back->channels, channels);
      EXPECT_EQ(back->pixels, src.pixels) << "channels " << channels << " width " << w;
    }
  }
}

TEST(Bmp, ReadsTopDownRowsInOrder) {
  const Image src = pattern(4, 3, 3);
  auto bytes = qor::image::writeBmp(src);
  // Make the file top-down: negative height and the rows reversed.
  set32(bytes, 22, static_cast<std::uint32_t>(-3));
  // A 4-pixel RGB row is 12 bytes with no padding, and the RGB file's pixels start at 54.
  const std::size_t off = 54, stride = 12;
  std::vector<std::uint8_t> rows(bytes.begin() + off, bytes.end());
  for (int r = 0; r < 3; ++r) std::copy_n(rows.begin() + (2 - r) * stride, stride, bytes.begin() + off + r * stride);
  auto back = qor::image::readBmp(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, src.pixels);
}

TEST(Bmp, ColourPaletteGivesRgb) {
  auto bytes = qor::image::writeBmp(pattern(2, 2, 1));
  // A grey file's palette starts at 54, and byte 0 of entry 5 is its blue; blue 255 against green
  // and red 5 makes the palette non-grey.
  bytes[54 + 5 * 4] = 0xFF;  // palette entry 5: blue 255, so the palette is no longer grey
  auto back = qor::image::readBmp(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 3);
}

TEST(Bmp, RefusesMalformedFiles) {
  const auto good = qor::image::writeBmp(pattern(10, 10, 3));
  const auto goodGrey = qor::image::writeBmp(pattern(10, 10, 1));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> base;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // Each case spoils a valid file so that readBmp must refuse it and set a reason. Byte 28 is the
  // low byte of the bit depth. 0x80000000 at 22 is INT32_MIN as a height. 16000 per side passes
  // kMaxSide, but 256,000,000 pixels exceed kMaxPixels. 54 + 100 bytes cut the grey file's
  // 1024-byte palette short.
  const Case cases[] = {
      {"empty", good, [](auto& b) { b.clear(); }},
      {"header only", good, [](auto& b) { b.resize(30); }},
      {"not BM", good, [](auto& b) { b[0] = 'X'; }},
      {"pixels cut short", good, [](auto& b) { b.resize(b.size() - 1); }},
      {"palette cut short", goodGrey, [](auto& b) { b.resize(54 + 100); }},
      {"huge width", good, [](auto& b) { set32(b, 18, 1u << 30); }},
      {"huge height", good, [](auto& b) { set32(b, 22, 1u << 30); }},
      {"huge top-down height", good, [](auto& b) { set32(b, 22, 0x80000000u); }},
      {"many pixels", good, [](auto& b) { set32(b, 18, 16000), set32(b, 22, 16000); }},
      {"zero width", good, [](auto& b) { set32(b, 18, 0); }},
      {"negative width", good, [](auto& b) { set32(b, 18, static_cast<std::uint32_t>(-10)); }},
      {"16-bit", good, [](auto& b) { b[28] = 16; }},
      {"32-bit", good, [](auto& b) { b[28] = 32; }},
      {"1-bit", good, [](auto& b) { b[28] = 1; }},
      {"RLE compressed", goodGrey, [](auto& b) { set32(b, 30, 1); }},
      {"pixel offset beyond the file", good, [](auto& b) { set32(b, 10, 0xFFFFFFF0u); }},
      {"info header beyond the file", good, [](auto& b) { set32(b, 14, 0xFFFFFF00u); }},
      {"palette of 300 entries", goodGrey, [](auto& b) { set32(b, 46, 300); }},
  };
  for (const auto& c : cases) {
    auto bytes = c.base;
    c.spoil(bytes);
    std::string err;
    EXPECT_FALSE(qor::image::readBmp(bytes, &err)) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

TEST(Jpeg, EncodesAtTheQualityAsked) {
  const Image img = pattern(102, 126, 3);
  const auto low = qor::image::encodeJpeg(img, 1);
  const auto high = qor::image::encodeJpeg(img, 100);
  ASSERT_FALSE(low.empty());
  ASSERT_FALSE(high.empty());
  // The same image at quality 1 must give a smaller file than at quality 100.
  EXPECT_LT(low.size(), high.size());
  auto info = qor::image::jpegInfo(high);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 102);
  EXPECT_EQ(info->height, 126);
  auto grey = qor::image::encodeJpeg(pattern(9, 5, 1), 80);
  ASSERT_TRUE(qor::image::jpegInfo(grey));
  // Four bytes without the FF D8 marker fail jpegInfo's magic check; below, an empty Image fails
  // encodeJpeg's validation and sets a reason.
  EXPECT_FALSE(qor::image::jpegInfo(std::vector<std::uint8_t>{1, 2, 3, 4}));
  std::string err;
  EXPECT_TRUE(qor::image::encodeJpeg(Image{}, 90, &err).empty());
  EXPECT_FALSE(err.empty());
}

TEST(Base64, KnownVectorsAndRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xff\xfe\xfd", "//79"}};
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(qor::image::base64Encode(std::string_view(plain)), coded);
    auto back = qor::image::base64Decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // Wrong length, excess padding, padding in the middle or at the start, and a character outside
  // the alphabet must all be refused.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zm9"})
    EXPECT_FALSE(qor::image::base64Decode(bad)) << bad;
}

}  // namespace
