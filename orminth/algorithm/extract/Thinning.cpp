// Small background islands are filled, then ridges are peeled to one-pixel lines.
#include <array>
#include <cstring>

#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"

namespace ridIZA {

namespace {

constexpr int kSmallHole = 30;
constexpr int kThinIterations = 6;

std::array<unsigned char, 256> BuildThinningTable() {
  std::array<unsigned char, 256> t{};
  for (int code : {0x01, 0x03, 0x07, 0x0F, 0x1C, 0x1E, 0x1F, 0x27, 0x2F, 0x3C, 0x3E, 0x40,
                   0x60, 0x70, 0x78, 0x7C, 0x81, 0x83, 0x87, 0x8F, 0x9C, 0x9E, 0xA7, 0xBC,
                   0xC0, 0xC1, 0xC3, 0xC7, 0xE0, 0xE1, 0xE3, 0xF0, 0xF1, 0xF8})
    t[code] = 1;
  return t;
}

const std::array<unsigned char, 256> kThinningTable = BuildThinningTable();

}  // namespace

void CNidFtrExtract::NeighbourCode(int x, int y, unsigned char* const* image, unsigned char* code) {
  if (code == nullptr) return;
  const unsigned char* up = image[y - 1];
  const unsigned char* mid = image[y];
  const unsigned char* down = image[y + 1];
  *code = static_cast<unsigned char>((up[x] & 0x01) | (up[x + 1] & 0x02) | (mid[x + 1] & 0x04) |
                                     (down[x + 1] & 0x08) | (down[x] & 0x10) |
                                     (down[x - 1] & 0x20) | (mid[x - 1] & 0x40) |
                                     (up[x - 1] & 0x80));
}

void CNidFtrExtract::NeighbourCodeRotated(int x, int y, unsigned char* const* image,
                                          unsigned char* code) {
  if (code == nullptr) return;
  const unsigned char* up = image[y - 1];
  const unsigned char* mid = image[y];
  const unsigned char* down = image[y + 1];
  *code = static_cast<unsigned char>((down[x] & 0x01) | (down[x - 1] & 0x02) |
                                     (mid[x - 1] & 0x04) | (up[x - 1] & 0x08) | (up[x] & 0x10) |
                                     (up[x + 1] & 0x20) | (mid[x + 1] & 0x40) |
                                     (down[x + 1] & 0x80));
}

int CNidFtrExtract::deleteSmallHole(Image image) {
  imgStd::ImageToolkit tk;
  tk.Init(m_height, m_width);
  for (int y = 0; y < m_height; ++y) {
    for (int x = 0; x < m_width; ++x) {
      if (image[y][x] != 255) continue;
      std::int32_t count = 0;
      imgStd::FloodFillRegion(tk, image, y, x, 255, 2, &count);
      if (count < kSmallHole) imgStd::FloodFillRegion(tk, image, y, x, 2, 0, nullptr);
    }
  }
  for (int i = 0; i < m_pixelCount; ++i)
    if (image[0][i] != 0) image[0][i] = 255;
  return 0;
}

int CNidFtrExtract::ThinRidges(Image image, Image scratch) {
  const int h = m_height, w = m_width;
  m_toolkit.CopyImage(image, scratch);
  unsigned char flags1[1024] = {};
  unsigned char flags2[1024] = {};
  int changed = 1;
  int iterationsLeft = kThinIterations;
  while (changed != 0) {
    --iterationsLeft;
    changed = 0;
    for (int pass = 0; pass < 2; ++pass) {
      unsigned char* flags = pass == 0 ? flags1 : flags2;
      for (int y = 1; y <= h - 2; ++y) {
        if (flags[y] != 0) continue;
        flags[y] = 1;
        for (int x = 1; x <= w - 2; ++x) {
          if (scratch[y][x] != 0) continue;
          unsigned char code = 0;
          if (pass == 0) NeighbourCode(x, y, image, &code);
          else NeighbourCodeRotated(x, y, image, &code);
          if (kThinningTable[code] != 0) {
            scratch[y][x] = 255;
            ++changed;
            flags[y] = 0;
          }
        }
      }
      m_toolkit.CopyImage(scratch, image);
    }
    if (iterationsLeft == 0) break;
  }
  return 0;
}

}  // namespace ridIZA
