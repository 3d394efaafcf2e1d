// Foreground segmentation of images larger than the 1,024 x 1,024 work window: where to cut the
// window, around the centre of a caller's mask or around the largest textured region of a
// half-size copy of the image.
#pragma once

#include <cstdint>

#include "orminth/support/CBlockMemBuff.h"
#include "orminth/support/ImageToolkit.h"

namespace ridIZA {

struct PrintBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class CFtrSegment {
 public:
  CFtrSegment() = default;
  CFtrSegment(const CFtrSegment&) = delete;
  CFtrSegment& operator=(const CFtrSegment&) = delete;

  // The h x w window of the mask (H x W) around its weighted centroid; 0.
  int CropByMaskCentroid(const unsigned char* mask, int H, int W, unsigned char* out, int h, int w);
  // The h x w window of the image around (centreRow, centreCol), kept inside the image; 0.
  int CropAtCentre(const unsigned char* image, int H, int W, int centreRow, int centreCol, unsigned char* out, int h,
                   int w);
  // 0 with the window around the largest textured region, 1 with the top-left window when no
  // region is found.
  int Segment(const unsigned char* image, int H, int W, unsigned char* out, int h, int w);
  int ConfigureSegment(int halfRows, int halfCols, int halfWinRows, int halfWinCols);
  int FindPrintBox(unsigned char* const* image, int rows, int cols, PrintBox& box);
  // Over the strip's rows (columns) from x0..x1, y0..y1 (upper bounds exclusive): 0 with the
  // edges, 21 when none is found.
  static int FindRowEdges(unsigned char* const* image, const PrintBox& strip, int& first, int& last);
  static int FindColumnEdges(unsigned char* const* image, const PrintBox& strip, int& first, int& last);

  std::int32_t cropRow = 0;
  std::int32_t cropCol = 0;

 private:
  void CopyWindow(const unsigned char* image, int W, int row0, int col0, unsigned char* out, int h, int w);

  imgStd::ImageToolkit toolkit;
  imgStd::CBlockMemBuff<unsigned char> pool;
  unsigned char** rowTables[4] = {};
  unsigned char* data[4] = {};
  int halfRows = 0, halfCols = 0, halfPixels = 0;
  int halfWinRows = 0, halfWinCols = 0, halfWinPixels = 0;
};

}  // namespace ridIZA
