// Small helpers shared by the extraction tests: owned row-table images and synthetic prints.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "orminth/algorithm/FtrParams.h"
#include "orminth/algorithm/extract/CNidFtrExtract.h"

namespace extract_test {

// Owns its pixels in one row-major vector and keeps a table of row pointers into it, so rt()
// yields the T** form the toolkit filters take and at(y, x) indexes through that same table.
template <class T>
struct Plane {
  int rows = 0, cols = 0;
  std::vector<T> data;
  std::vector<T*> table;
  Plane(int r, int c, T fill = T{}) : rows(r), cols(c), data(static_cast<std::size_t>(r) * c, fill) { Link(); }
  Plane(const Plane& o) : rows(o.rows), cols(o.cols), data(o.data) { Link(); }
  // Copying must re-run Link, because a member-wise copy of table would leave the new plane's rows
  // pointing into the source's vector.
  Plane& operator=(const Plane& o) {
    rows = o.rows;
    cols = o.cols;
    data = o.data;
    Link();
    return *this;
  }
  // Rebuilds every row pointer, which is needed after any change that may reallocate data.
  void Link() {
    table.resize(rows);
    for (int y = 0; y < rows; ++y) table[y] = data.data() + static_cast<std::size_t>(y) * cols;
  }
  T** rt() { return table.data(); }
  T& at(int y, int x) { return table[y][x]; }
  void fill(T v) { std::fill(data.begin(), data.end(), v); }
};
using Image = Plane<unsigned char>;
using IntImage = Plane<std::int32_t>;

inline ridIZA::FtrParams WorkParams() {
  ridIZA::FtrParams p;
  p.imageWidth = 256;
  p.imageHeight = 360;
  p.templateFormat = 3;
  p.maxMinutiae = 120;
  return p;
}

// A sinusoidal grating whose ridges run along orientation code `o` with the given period (pixels).
inline Image Grating(int o, double period, int rows = 360, int cols = 256) {
  Image img(rows, cols);
  // Codes are 1.5 degrees apart, so 0..119 cover 180 degrees; code 60 gives t = 90 degrees.
  const double t = o * 1.5 * 3.14159265358979323846 / 180.0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // At o = 0, n equals y, so brightness changes only down the rows; values stay within
      // 28..228.
      const double n = -x * std::sin(t) + y * std::cos(t);
      img.at(y, x) =
          static_cast<unsigned char>(std::lround(128 + 100 * std::cos(2 * 3.14159265358979323846 * n / period)));
    }
  return img;
}

// For example, codes 5 and 115 are 110 apart, which wraps to 10.
inline int CodeDiff(int a, int b) {  // circular difference of orientation codes 0..119
  int d = std::abs(a - b) % 120;
  return d > 60 ? 120 - d : d;
}

inline std::string DataDir() { return std::string(QOR_SOURCE_DIR) + "/../shared/data"; }

}  // namespace extract_test
