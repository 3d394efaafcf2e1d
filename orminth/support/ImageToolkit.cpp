/*
 * Holds an image's size, its largest centred window radius and a region of interest kept inside
 * the image; every failed check raises code 3.
 */
#include "orminth/support/ImageToolkit.h"

#include <algorithm>
#include <cstring>

#include "orminth/support/CLogicError.h"

namespace imgStd {

namespace {
constexpr int kMaxSide = 8192;
}

void ImageToolkit::Init(int rows, int cols) {
  if (rows < 0 || rows > kMaxSide || cols < 0 || cols > kMaxSide) RaiseLogicError(err::kToolkit);
  m_rows = rows;
  m_cols = cols;
  // Sides of at most 8192 keep the product at or below 67,108,864, well inside int32.
  m_pixelCount = rows * cols;
  // With 256 x 360 the radius is (256 − 1) >> 1 = 127; a zero side gives −1 >> 1 = −1.
  m_maxRadius = (std::min(rows, cols) - 1) >> 1;
  m_x0 = 0;
  m_y0 = 0;
  m_x1 = cols;
  m_y1 = rows;
}

void ImageToolkit::SetRoi(int x0, int y0, int x1, int y1) {
  if (x0 < 0 || x0 > x1 || x1 > m_cols || y0 < 0 || y0 > y1 || y1 > m_rows) RaiseLogicError(err::kToolkit);
  m_x0 = x0;
  m_y0 = y0;
  m_x1 = x1;
  m_y1 = y1;
}

void ImageToolkit::SetRoiBounds(int y0, int y1, int x0, int x1) { SetRoi(x0, y0, x1, y1); }

void ImageToolkit::CopyImage(unsigned char* const* src, unsigned char* const* dst) const {
  if (!src || !dst || !src[0] || !dst[0]) RaiseLogicError(err::kToolkit);
  if (m_pixelCount > 0) std::memmove(dst[0], src[0], static_cast<std::size_t>(m_pixelCount));
}

}  // namespace imgStd
