/*
 * Chooses where to cut an h x w window out of a larger image. CropByMaskCentroid finds a mask's
 * weighted centroid and hands it to CropAtCentre, which keeps the window inside the image. Segment
 * halves the image, turns it into a texture map in the pooled buffers that ConfigureSegment sizes,
 * and bounds the print with FindPrintBox, whose strip edges come from EdgesFromCounts. It then
 * labels the regions and cuts the window around the largest one. Each cropping path finishes by
 * storing the window origin in cropRow and cropCol.
 */
#include "orminth/algorithm/extract/CFtrSegment.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "orminth/algorithm/extract/ToolkitFilters.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"
#include "orminth/support/CLogicError.h"

namespace ridIZA {

namespace {

// Return code of EdgesFromCounts when no edge is found; FindRowEdges and FindColumnEdges pass it
// on unchanged.
constexpr int kNoEdge = 21;

// Window origin of size `size` around `centre` inside [0, limit).
int ClampOrigin(int centre, int size, int limit) {
  // Example: centre 1400, size 1024, limit 1500 gives 888, which overruns, so the origin becomes
  // 476. When size exceeds limit, the result is 0.
  int o = centre - (size + 1) / 2;
  if (o < 0) o = 0;
  if (o + size > limit) o = limit - size;
  return std::max(o, 0);
}

// Edges of a strip from the counts of non-zero pixels of its lines (rows or columns).
int EdgesFromCounts(const std::vector<int>& n, int width, int offset, int& first, int& last) {
  const int rows = static_cast<int>(n.size());
  if (rows == 0) return kNoEdge;
  int m = 0;
  for (int k = 1; k < rows; ++k)
    if (n[k] > n[m]) m = k;
  // The fullest line must have at least 3/4 of the width set; with width 64 that is 48 pixels.
  // `full` then needs 61 or more.
  if (n[m] == 0 || 4 * n[m] < 3 * width) return kNoEdge;
  const bool full = 100 * n[m] > 95 * width;
  // Walk from m in direction dir: the largest step between lines two apart gives the edge; the
  // walk stops at a step whose two lines together fall below the width. Upward it ends at line 3,
  // so the step from line 0 to line 2 is never a candidate.
  auto walk = [&](int dir, int fallback, int& edge) {
    int best = -1, k = m;
    for (; dir < 0 ? k >= 3 : k + 2 < rows; k += dir) {
      const int step = std::abs(n[k] - n[k + 2 * dir]);
      // Only steps of at least half the width count; with width 64 that is 32.
      if (2 * step < width) continue;
      if (step > best) {
        best = step;
        edge = k;
      }
      if (n[k] + n[k + 2 * dir] < width) return true;
    }
    // When no step qualifies, the edge falls back to two lines beyond the peak, but only for a
    // nearly full peak line.
    if (best >= 0) return true;
    if (!full) return false;
    edge = fallback;
    return true;
  };
  const bool haveFirst = walk(-1, std::max(m - 2, 0), first);
  const bool haveLast = walk(+1, std::min(m + 2, rows), last);
  if (!haveFirst && !haveLast) return kNoEdge;
  // When only one side is found, the other is placed 4 lines away from it.
  if (!haveFirst) first = last - 4;
  if (!haveLast) last = first + 4;
  // Converts the strip-relative line index into image coordinates.
  first += offset;
  last += offset;
  return 0;
}

}  // namespace

// The window must lie inside the image. The output is packed with a stride of w.
void CFtrSegment::CopyWindow(const unsigned char* image, int W, int row0, int col0, unsigned char* out, int h, int w) {
  for (int y = 0; y < h; ++y)
    std::memcpy(out + static_cast<std::size_t>(y) * w, image + static_cast<std::size_t>(row0 + y) * W + col0,
                static_cast<std::size_t>(w));
}

int CFtrSegment::CropAtCentre(const unsigned char* image, int H, int W, int centreRow, int centreCol,
                              unsigned char* out, int h, int w) {
  const int row0 = ClampOrigin(centreRow, h, H), col0 = ClampOrigin(centreCol, w, W);
  CopyWindow(image, W, row0, col0, out, h, w);
  cropRow = row0;
  cropCol = col0;
  return 0;
}

// Pixel values act as weights, so any non-zero mask value pulls the centroid.
int CFtrSegment::CropByMaskCentroid(const unsigned char* mask, int H, int W, unsigned char* out, int h, int w) {
  float sumRow = 0.0f, sumCol = 0.0f, sum = 0.0f;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float v = mask[static_cast<std::size_t>(y) * W + x];
      if (v == 0.0f) continue;
      sumRow += static_cast<float>(y) * v;
      sumCol += static_cast<float>(x) * v;
      sum += v;
    }
  // An empty mask gives the centred window; H 1500 and h 1024 give row0 (476 + 1) / 2 = 238.
  if (sum == 0.0f || H <= 0) {
    const int row0 = std::max((H - h + 1) / 2, 0), col0 = std::max((W - w + 1) / 2, 0);
    CopyWindow(mask, W, row0, col0, out, h, w);
    cropRow = row0;
    cropCol = col0;
    return 0;
  }
  // Adding 0.5 before truncating rounds the non-negative centroid to the nearest pixel.
  const int cy = static_cast<int>(sumRow / sum + 0.5f), cx = static_cast<int>(sumCol / sum + 0.5f);
  return CropAtCentre(mask, H, W, cy, cx, out, h, w);
}

int CFtrSegment::ConfigureSegment(int rows, int cols, int winRows, int winCols) {
  cropRow = cropCol = 0;
  // The pool is rebuilt only when a size changes; otherwise only the region of interest is reset
  // to the whole half image.
  if (rows != halfRows || cols != halfCols || winRows != halfWinRows || winCols != halfWinCols) {
    toolkit.Init(rows, cols);
    pool.Release();
    pool.Allocate(rows, cols, 4);
    for (int i = 0; i < 4; ++i) pool.TakeWithData(rowTables[i], data[i]);
    halfRows = rows;
    halfCols = cols;
    halfPixels = rows * cols;
    halfWinRows = winRows;
    halfWinCols = winCols;
    halfWinPixels = winRows * winCols;
  } else {
    toolkit.SetRoiBounds(0, rows, 0, cols);
  }
  return 0;
}

int CFtrSegment::FindRowEdges(unsigned char* const* image, const PrintBox& s, int& first, int& last) {
  // One count per strip row of its non-zero pixels. An empty strip gives an empty vector and so
  // kNoEdge.
  std::vector<int> n(static_cast<std::size_t>(std::max(s.y1 - s.y0, 0)), 0);
  for (int y = s.y0; y < s.y1; ++y)
    for (int x = s.x0; x < s.x1; ++x) n[y - s.y0] += image[y][x] != 0;
  return EdgesFromCounts(n, s.x1 - s.x0, s.y0, first, last);
}

int CFtrSegment::FindColumnEdges(unsigned char* const* image, const PrintBox& s, int& first, int& last) {
  std::vector<int> n(static_cast<std::size_t>(std::max(s.x1 - s.x0, 0)), 0);
  for (int y = s.y0; y < s.y1; ++y)
    for (int x = s.x0; x < s.x1; ++x) n[x - s.x0] += image[y][x] != 0;
  return EdgesFromCounts(n, s.y1 - s.y0, s.x0, first, last);
}

int CFtrSegment::FindPrintBox(unsigned char* const* image, int R, int K, PrintBox& box) {
  // Edges are sought in bands of at most 64 lines at each border. The box starts 2 lines inside
  // the edge found, or 2 lines from the border without one.
  const int band = std::min(64, R), cband = std::min(64, K);
  int first = 0, last = 0;
  box.y0 = FindRowEdges(image, {0, 0, K, band}, first, last) == 0 ? last + 2 : 2;
  box.y1 = FindRowEdges(image, {0, R - band, K, R}, first, last) == 0 ? first - 2 : R - 2;
  // A box that would turn inside out keeps the strips' defaults instead.
  if (box.y1 <= box.y0) {
    box.y0 = std::min(2, R);
    box.y1 = std::max(R - 2, box.y0);
  }
  // The column strips span the row range just found, so the rows must be settled first.
  box.x0 = FindColumnEdges(image, {0, box.y0, cband, box.y1}, first, last) == 0 ? last + 2 : 2;
  box.x1 = FindColumnEdges(image, {K - cband, box.y0, K, box.y1}, first, last) == 0 ? first - 2 : K - 2;
  if (box.x1 <= box.x0) {
    box.x0 = std::min(2, K);
    box.x1 = std::max(K - 2, box.x0);
  }
  // The final clamps keep 0 <= x0 <= x1 <= K and 0 <= y0 <= y1 <= R.
  box.x0 = std::clamp(box.x0, 0, K);
  box.x1 = std::clamp(box.x1, box.x0, K);
  box.y0 = std::clamp(box.y0, 0, R);
  box.y1 = std::clamp(box.y1, box.y0, R);
  return 0;
}

int CFtrSegment::Segment(const unsigned char* image, int H, int W, unsigned char* out, int h, int w) {
  // An odd last row or column of the image is dropped from the half-size copy.
  const int hr = H / 2, hc = W / 2;
  ConfigureSegment(hr, hc, h / 2, w / 2);
  unsigned char* const* half = rowTables[0];
  for (int y = 0; y < hr; ++y)
    for (int x = 0; x < hc; ++x) {
      const unsigned char* p = image + static_cast<std::size_t>(2 * y) * W + 2 * x;
      // Averages each 2 x 2 block; 10, 20, 30 and 41 sum to 101, and 101 >> 2 gives 25.
      half[y][x] = static_cast<unsigned char>((p[0] + p[1] + p[W] + p[W + 1]) >> 2);
    }
  unsigned char* const* tex = rowTables[2];
  imgStd::RankContrastFilter(toolkit, half, tex, nullptr, 24, 30, 4, 10, nullptr);
  // Negates each byte modulo 256: 0 stays 0 and any other v becomes 256 - v.
  for (int i = 0; i < halfPixels; ++i) data[2][i] = static_cast<unsigned char>(0u - data[2][i]);

  PrintBox box;
  FindPrintBox(tex, hr, hc, box);
  // Later toolkit operations work inside the print box only.
  toolkit.SetRoi(box.x0, box.y0, box.x1, box.y1);

  // Density test: the texture image holds 0 and 1 here, so no 33 x 33 sum reaches the threshold.
  {
    std::vector<std::int32_t> sums(static_cast<std::size_t>(halfPixels), 0);
    std::vector<std::int32_t*> sumRows(static_cast<std::size_t>(hr));
    for (int y = 0; y < hr; ++y) sumRows[y] = sums.data() + static_cast<std::size_t>(y) * hc;
    // When the region of interest is too small for radius 16, the sums stay 0 and every pixel
    // becomes 0.
    if (toolkit.MaxRadius() >= 16) imgStd::BoxSum(toolkit, tex, sumRows.data(), 16);
    for (int i = 0; i < halfPixels; ++i) data[2][i] = sums[i] >= 76501 ? 255 : 0;
  }
  // The dilation joins nearby dense spots. Eroding and then dilating by 10 removes parts too thin
  // to survive the erosion.
  imgStd::Dilate(toolkit, tex, rowTables[3], 4);
  imgStd::Erode(toolkit, tex, rowTables[3], 10);
  imgStd::Dilate(toolkit, tex, rowTables[3], 10);

  // Labels start at 8 and stop at 254, so they never equal 255 and a filled region is not visited
  // again.
  int label = 8, bestLabel = -1;
  std::int32_t bestArea = 0;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x) {
      if (tex[y][x] != 255) continue;
      std::int32_t edges = 0, area = 0;
      imgStd::ScanlineFill(toolkit, tex, y, x, 255, label, &edges, &area, 0);
      if (area > bestArea) {
        bestArea = area;
        bestLabel = label;
      }
      if (label < 254) ++label;
    }
  // With no region found, the top-left window is copied and 1 is returned.
  if (bestLabel < 0) {
    CopyWindow(image, W, 0, 0, out, h, w);
    cropRow = cropCol = 0;
    return 1;
  }
  long long sx = 0, sy = 0, count = 0;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x)
      if (tex[y][x] == bestLabel) {
        sx += x;
        sy += y;
        ++count;
      }
  const int cx = static_cast<int>(sx / count), cy = static_cast<int>(sy / count);
  const int hw = w / 2, hh = h / 2;
  // A half-size window of width hw centred on cx, clipped to the box, then widened towards the
  // free side. With hw 512, x0 0 and cx 100, left is 0, right 356, and right then grows to 512 or
  // x1.
  int left = std::max(box.x0, cx - (hw + 1) / 2), right = std::min(box.x1, cx + (hw + 1) / 2);
  if (left > box.x0 && right - left < hw)
    left = std::max(right - hw, box.x0);
  else if (right < box.x1 && right - left < hw)
    right = std::min(left + hw, box.x1);
  int top = box.y0;
  // Scans upward from the centroid row. The first row with fewer than 97 label pixels sets top 6
  // rows above it, or at box.y0 if that row is the centroid row itself.
  for (int y = cy; y >= box.y0; --y) {
    int n = 0;
    for (int x = left; x < right; ++x) n += tex[y][x] == bestLabel;
    if (n < 97) {
      top = y == cy ? box.y0 : std::max(box.y0, y - 6);
      break;
    }
  }
  const int bottom = std::min(top + hh, box.y1);
  // When the box cuts the bottom short, top moves up to keep hh rows where the box allows.
  if (top > box.y0 && bottom - top < hh) top = std::max(bottom - hh, box.y0);
  // Doubling maps half-size coordinates back to the image; the clamps then keep the window inside
  // it.
  int row0 = 2 * top, col0 = 2 * left;
  if (row0 + h > H) row0 = H - h;
  if (col0 + w > W) col0 = W - w;
  row0 = std::max(row0, 0);
  col0 = std::max(col0, 0);
  CopyWindow(image, W, row0, col0, out, h, w);
  cropRow = row0;
  cropCol = col0;
  return 0;
}

}  // namespace ridIZA
