#include "velatrix/Image.h"

#include <cstring>
#include <vector>

namespace qor::velatrix {
namespace {

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kPixelsPerMetre = 19686;  // 500 dots per inch
constexpr std::uint32_t kPaletteEntries = 256;

std::size_t strideOf(int width) { return (static_cast<std::size_t>(width) + 3) / 4 * 4; }

}  // namespace

std::size_t BmpFileSize(int width, int height) {
  return kBmpHeaderBytes + strideOf(width) * static_cast<std::size_t>(height);
}

int SmoothImage(std::uint8_t* image, int width, int height) {
  // Neighbours that lie outside or are brighter than 235 count as the centre.
  auto nb = [](int n, int c) { return n > 235 ? c : n; };
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image + static_cast<std::size_t>(y) * width;
    const std::uint8_t* up = y > 0 ? row - width : nullptr;
    const std::uint8_t* down = y + 1 < height ? row + width : nullptr;
    auto smoothAt = [&](int x) {
      const int c = row[x];
      const int left = x > 0 ? nb(row[x - 1], c) : c;
      const int right = x + 1 < width ? nb(row[x + 1], c) : c;
      const int above = up ? nb(up[x], c) : c;
      const int below = down ? nb(down[x], c) : c;
      row[x] = static_cast<std::uint8_t>((8 * c + left + right + above + below) / 12);
    };
    if (!up || !down || width < 3) {
      for (int x = 0; x < width; ++x) smoothAt(x);
      continue;
    }
    // Inner pixels: only the left neighbour depends on the pixel just written, so everything
    // else is summed off that chain.
    smoothAt(0);
    int left = row[0];
    for (int x = 1; x + 1 < width; ++x) {
      const int c = row[x];
      const int rest = 8 * c + nb(row[x + 1], c) + nb(up[x], c) + nb(down[x], c);
      left = (rest + nb(left, c)) / 12;
      row[x] = static_cast<std::uint8_t>(left);
    }
    smoothAt(width - 1);
  }
  return 0;
}

void AdjustBrightContrast(std::uint8_t* image, int width, int height, double contrast, double brightness) {
  const int offset = static_cast<int>(brightness - 127) * 2;
  double gain = contrast * 0.01;
  if (contrast > 254) gain = gain * gain * gain;
  // The result depends only on the pixel value: one table for the whole image.
  std::uint8_t table[256];
  for (int p = 0; p < 256; ++p) {
    const int v = p + offset;
    const double t = (v - 127) * gain;
    const int u = static_cast<int>(static_cast<float>(t));  // single precision, then toward zero
    const int w = u + 127;
    table[p] = static_cast<std::uint8_t>(w < 0 ? 0 : w > 255 ? 255 : w);
  }
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (std::size_t i = 0; i < n; ++i) image[i] = table[image[i]];
}

int BuildBmp(std::uint8_t* buffer, int width, int height) {
  const std::size_t stride = strideOf(width);
  const std::size_t size = BmpFileSize(width, height);
  std::vector<std::uint8_t> file(size, 0);
  std::uint8_t* f = file.data();
  // File header, then the 40-byte info header; rows bottom-up, no compression.
  f[0] = 'B';
  f[1] = 'M';
  put32(f + 2, static_cast<std::uint32_t>(size));
  put32(f + 10, kBmpHeaderBytes);  // where the pixels start
  put32(f + 14, kInfoHeaderBytes);
  put32(f + 18, static_cast<std::uint32_t>(width));
  put32(f + 22, static_cast<std::uint32_t>(height));
  put16(f + 26, 1);  // planes
  put16(f + 28, 8);  // bits a pixel
  put32(f + 34, static_cast<std::uint32_t>(stride * height));
  put32(f + 38, kPixelsPerMetre);
  put32(f + 42, kPixelsPerMetre);
  put32(f + 46, kPaletteEntries);
  // The palette: grey i at entry i.
  for (int i = 0; i < 256; ++i) {
    std::uint8_t* e = f + 54 + 4 * i;
    e[0] = e[1] = e[2] = static_cast<std::uint8_t>(i);
  }
  const std::size_t copy = std::min(static_cast<std::size_t>(width), stride);
  for (int r = 0; r < height; ++r) {
    std::memcpy(f + kBmpHeaderBytes + r * stride, buffer + static_cast<std::size_t>(height - 1 - r) * width, copy);
  }
  std::memcpy(buffer, f, size);
  return 0;
}

}  // namespace qor::velatrix
