// The image object of the algorithm: its size, the largest window radius and the region of
// interest (columns x0..x1, rows y0..y1, upper bounds exclusive). The window filters and the
// morphology and region tools work on it.
#pragma once

#include <cstdint>

namespace imgStd {

class ImageToolkit {
 public:
  ImageToolkit() = default;

  // Sets the size and makes the whole image the region; code 3 when a side is outside 0..8192.
  void Init(int rows, int cols);
  // Code 3 unless 0 <= x0 <= x1 <= cols and 0 <= y0 <= y1 <= rows.
  void SetRoi(int x0, int y0, int x1, int y1);
  void SetRoiBounds(int y0, int y1, int x0, int x1);
  // Copies pixelCount bytes between the first rows of two row tables; code 3 when one is missing.
  void CopyImage(unsigned char* const* src, unsigned char* const* dst) const;

  std::int32_t Rows() const noexcept { return m_rows; }
  std::int32_t Cols() const noexcept { return m_cols; }
  std::int32_t PixelCount() const noexcept { return m_pixelCount; }
  std::int32_t MaxRadius() const noexcept { return m_maxRadius; }
  std::int32_t X0() const noexcept { return m_x0; }
  std::int32_t Y0() const noexcept { return m_y0; }
  std::int32_t X1() const noexcept { return m_x1; }
  std::int32_t Y1() const noexcept { return m_y1; }

 private:
  std::int32_t m_rows = 0;
  std::int32_t m_cols = 0;
  std::int32_t m_pixelCount = 0;
  std::int32_t m_maxRadius = 0;
  std::int32_t m_x0 = 0;
  std::int32_t m_y0 = 0;
  std::int32_t m_x1 = 0;
  std::int32_t m_y1 = 0;
};

}  // namespace imgStd
