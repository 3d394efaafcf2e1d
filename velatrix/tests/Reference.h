// The image steps written out plainly, pixel by pixel, apart from the library's own code, so that
// the tests compare the library with the rules and not with itself.
#pragma once

#include <cstdint>
#include <vector>

namespace velatrix_test {

// Each pixel replaced at once, top row first, left to right: the left and upper neighbours are
// already new. A neighbour outside the image or brighter than 235 counts as the centre.
inline void referenceSmooth(std::vector<std::uint8_t>& img, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int c = img[y * w + x];
      auto at = [&](int xx, int yy) {
        if (xx < 0 || yy < 0 || xx >= w || yy >= h) return c;
        const int n = img[yy * w + xx];
        return n > 235 ? c : n;
      };
      img[y * w + x] =
          static_cast<std::uint8_t>((8 * c + at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1)) / 12);
    }
  }
}

// offset (brightness - 127) x 2, gain contrast / 100 (cubed at 255); each pixel's product taken to
// single precision, cut toward zero, moved back by 127 and clamped.
inline void referenceAdjust(std::vector<std::uint8_t>& img, int brightness, int contrast) {
  double gain = contrast * 0.01;
  if (contrast == 255) gain = gain * gain * gain;
  for (auto& p : img) {
    const double t = (p + (brightness - 127) * 2 - 127) * gain;
    int w = static_cast<int>(static_cast<float>(t)) + 127;
    if (w < 0) w = 0;
    if (w > 255) w = 255;
    p = static_cast<std::uint8_t>(w);
  }
}

// The 8-bit grey BMP file of a w x h image: headers, grey palette, rows bottom first, padded to
// four bytes.
inline std::vector<std::uint8_t> referenceBmp(const std::vector<std::uint8_t>& img, int w, int h) {
  std::vector<std::uint8_t> f;
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const int stride = (w + 3) / 4 * 4;
  f.push_back('B');
  f.push_back('M');
  le(1078 + stride * h, 4);
  le(0, 4);
  le(1078, 4);
  le(40, 4);
  le(w, 4);
  le(h, 4);
  le(1, 2);
  le(8, 2);
  le(0, 4);
  le(stride * h, 4);
  le(19686, 4);
  le(19686, 4);
  le(256, 4);
  le(0, 4);
  for (int i = 0; i < 256; ++i) le(static_cast<std::uint32_t>(i * 0x010101), 4);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < stride; ++x) f.push_back(x < w ? img[y * w + x] : 0);
  }
  return f;
}

}  // namespace velatrix_test
