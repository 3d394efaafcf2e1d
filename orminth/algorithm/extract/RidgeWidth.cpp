// The local ridge period per small-map cell, its gap filling and smoothing, and the full-size
// width map.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "orminth/algorithm/extract/ToolkitFilters.h"

namespace ridIZA {

namespace {

constexpr int kProfileHalf = 12;

// Step length x 128 of the profile step whose larger component is 1, per orientation code.
int StepLength(int o) {
  static constexpr int kL[31] = {128, 128, 128, 128, 128, 130, 130, 130, 132, 132, 132,
                                 135, 135, 135, 139, 139, 139, 143, 143, 148, 148, 148,
                                 154, 154, 160, 160, 167, 167, 174, 174, 181};
  if (o > 60) o -= 60;
  if (o > 30) o = 60 - o;
  return kL[o];
}

struct ProfileOffsets {
  int dr[kProfileHalf + 1];
  int dc[kProfileHalf + 1];
};

// Sample k across the ridge lies at (round(k py / m), round(k px / m)) from the centre, with
// (px, py) = (sin t, -cos t), m the larger of |px|, |py|; halves round upward.
std::array<ProfileOffsets, 120> BuildOffsets() {
  std::array<ProfileOffsets, 120> t{};
  for (int o = 0; o < 120; ++o) {
    const double a = o * 1.5 * 3.14159265358979323846 / 180.0;
    double px = std::sin(a), py = -std::cos(a);
    // Exact at the axes and the diagonals, where the ratio of the components is 0 or 1.
    if (std::fabs(px) < 1e-12) px = 0.0;
    if (std::fabs(py) < 1e-12) py = 0.0;
    if (std::fabs(std::fabs(px) - std::fabs(py)) < 1e-12) py = py < 0 ? -std::fabs(px) : std::fabs(px);
    const double m = std::max(std::fabs(px), std::fabs(py));
    for (int k = 0; k <= kProfileHalf; ++k) {
      t[o].dr[k] = static_cast<int>(std::floor(k * py / m + 0.5));
      t[o].dc[k] = static_cast<int>(std::floor(k * px / m + 0.5));
    }
  }
  return t;
}

const std::array<ProfileOffsets, 120>& Offsets() {
  static const std::array<ProfileOffsets, 120> table = BuildOffsets();
  return table;
}

}  // namespace

int CNidFtrExtract::CellRidgeWidth(unsigned char* const* I, int height, int width, int cy, int cx,
                                   int o) {
  const ProfileOffsets& off = Offsets()[o % 120];
  // The offsets grow with k, so the two end samples bound the profile.
  for (int s : {-1, 1}) {
    const int y = cy + s * off.dr[kProfileHalf], x = cx + s * off.dc[kProfileHalf];
    if (y < 0 || y >= height || x < 0 || x >= width) return 0;  // profile leaves the image
  }
  int p[2 * kProfileHalf + 1];
  p[kProfileHalf] = I[cy][cx];
  for (int k = 1; k <= kProfileHalf; ++k) {
    p[kProfileHalf + k] = I[cy + off.dr[k]][cx + off.dc[k]];
    p[kProfileHalf - k] = I[cy - off.dr[k]][cx - off.dc[k]];
  }
  int d[21];
  for (int n = 0; n <= 20; ++n) d[n] = 5 * (p[n + 3] - p[n + 1]) + 3 * (p[n + 4] - p[n]);
  auto negCase = [&](int n) { return d[n] < 0 && (d[n + 1] > 0 || (d[n + 1] == 0 && d[n + 2] > 0)); };
  auto posCase = [&](int n) { return d[n] > 0 && (d[n + 1] < 0 || (d[n + 1] == 0 && d[n + 2] < 0)); };
  int s = 0, e = 0, first = 0, last = 0;
  for (int n = 0; n <= 18; ++n) {
    if (s == 0) {
      if (negCase(n)) s = -1;
      else if (posCase(n)) s = 1;
      else continue;
      ++e;
      first = last = n;
    } else if (s == 1) {
      if (negCase(n)) {
        s = -1;
        ++e;
        last = n;
      }
    } else if (posCase(n)) {
      s = 1;
      ++e;
      last = n;
    }
  }
  if (s == 1 && d[19] < 0 && d[20] > 0) {
    ++e;
    last = 19;
  } else if (s == -1 && d[19] > 0 && d[20] < 0) {
    ++e;
    last = 19;
  }
  if (e < 3) return 0;
  const int period = ((e - 1) * 64 + 2 * StepLength(o % 120) * (last - first)) / ((e - 1) * 128);
  return std::clamp(period, 4, 12) - 3;
}

int CNidFtrExtract::ridgeWidthMap(Image I, Image /*orientation*/, Image U) {
  TakeMap(m_smallWidth);
  std::memset(m_smallWidth[0], 0, kMapRows * kMapCols);
  for (int i = 4; i <= 114; ++i)
    for (int j = 4; j <= 79; ++j) {
      const int v = m_smallOrt[i][j];
      if (v >= kBackground) continue;
      m_smallWidth[i][j] =
          static_cast<unsigned char>(CellRidgeWidth(I, m_height, m_width, 3 * i + 2, 3 * j + 2, v));
    }
  smoothWidthMap(m_smallWidth, m_smallOrt, kMapRows, kMapCols, 3);
  expandSmallMap(m_smallWidth, U, m_height, m_width, 0);
  return 0;
}

int CNidFtrExtract::interpolatedMode(const int s[9], unsigned char* out) {
  int k = 1;
  for (int v = 2; v <= 9; ++v)
    if (s[v - 1] >= s[k - 1]) k = v;
  const int a = k > 1 ? s[k - 2] : 0;
  const int b = k < 9 ? s[k] : 0;
  const int n = a + s[k - 1] + b;
  const int g = std::abs(b - a);
  const int shift = n == 0 ? 0 : std::min(2, (8 * g + n) / (2 * n));
  *out = static_cast<unsigned char>(b >= a ? 4 * k + shift : 4 * k - shift);
  return 0;
}

int CNidFtrExtract::smoothWidthMap(unsigned char* const* W, unsigned char* const* O, int rows,
                                   int cols, int r) {
  imgStd::CBlockMemBuff<unsigned char> local;
  local.Allocate(rows, cols, 2);
  unsigned char** M = nullptr;
  unsigned char** Q = nullptr;
  local.Take(M);
  local.Take(Q);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      M[y][x] = O[y][x] < kBackground ? 1 : 0;
      Q[y][x] = 0;
    }
  // Per column a histogram of the raw values 0..9 of rows y - r .. y + r.
  imgStd::CBlockMemBuff<unsigned char> histPool;
  histPool.Allocate(cols, 10, 1);
  unsigned char** hist = nullptr;
  histPool.Take(hist);
  std::memset(hist[0], 0, static_cast<std::size_t>(cols) * 10);
  auto add = [&](int row, int sign) {
    for (int x = 0; x < cols; ++x) {
      const int v = std::min<int>(W[row][x], 9);
      hist[x][v] = static_cast<unsigned char>(hist[x][v] + sign);
    }
  };
  for (int y = 0; y < std::min(r, rows); ++y) add(y, +1);
  for (int y = 0; y < rows; ++y) {
    if (y + r < rows) add(y + r, +1);
    if (y - r - 1 >= 0) add(y - r - 1, -1);
    if (y < r || y > rows - r - 1) continue;
    // widthModeRow: running sums of the column histograms over columns c - r .. c + r.
    int counts[9] = {};
    for (int x = 0; x < std::min(2 * r, cols); ++x)
      for (int v = 1; v <= 9; ++v) counts[v - 1] += hist[x][v];
    for (int c = r; c <= cols - r - 1; ++c) {
      for (int v = 1; v <= 9; ++v) {
        counts[v - 1] += hist[c + r][v];
        if (c - r - 1 >= 0) counts[v - 1] -= hist[c - r - 1][v];
      }
      if (O[y][c] < kBackground) interpolatedMode(counts, &Q[y][c]);
    }
  }
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) Q[y][x] = static_cast<unsigned char>(Q[y][x] * 4);
  imgStd::ImageToolkit tk;
  tk.Init(rows, cols);
  imgStd::MaskedBoxFilter(tk, M, Q, 0, 0, W, r);
  return 0;
}

}  // namespace ridIZA
