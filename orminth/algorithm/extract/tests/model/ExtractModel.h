// A second, deliberately plain implementation of the order-dependent extraction stages (ridge
// width, hole removal, thinning, minutia candidates, filtering and selection), written apart from
// the production code and used only as a test oracle. Clarity over speed: brute-force windows,
// vectors, no pools, nothing shared with the production stages.
#pragma once

#include <cstdint>
#include <vector>

namespace extract_model {

// A byte image (or small map), row-major.
struct Img {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
  Img() = default;
  Img(int width, int height, std::uint8_t fill = 0)
      : w(width), h(height), px(static_cast<std::size_t>(width) * height, fill) {}
  std::uint8_t& at(int r, int c) { return px[static_cast<std::size_t>(r) * w + c]; }
  std::uint8_t at(int r, int c) const { return px[static_cast<std::size_t>(r) * w + c]; }
  // 0 outside the image.
  std::uint8_t get(int r, int c) const { return (r < 0 || c < 0 || r >= h || c >= w) ? 0 : at(r, c); }
  bool operator==(const Img& o) const { return w == o.w && h == o.h && px == o.px; }
};

struct Cand {
  int x = 0, y = 0;
  int type = 0;       // 1 ending, 2 bifurcation
  int direction = 0;  // 0..239, 255 deleted
  bool operator==(const Cand& o) const { return x == o.x && y == o.y && type == o.type && direction == o.direction; }
};

struct Minutia {
  int x = 0, y = 0, direction = 0, quality = 0, type = 0;
  bool operator==(const Minutia& o) const {
    return x == o.x && y == o.y && direction == o.direction && quality == o.quality && type == o.type;
  }
};

// Directions and roots, computed independently.
int Atan2Dir(int a, int b);
unsigned ISqrt(unsigned n);
int CircDiff(int a, int b);

// Ridge width: `src` is the work image, `smallOrt` the 84 x 119 orientation map. Fills the
// smoothed 84 x 119 width map and its full-size expansion.
void RidgeWidthMap(const Img& src, const Img& smallOrt, Img& smallWidth, Img& widthMap);
// The raw per-cell estimate (0, or period - 3 in 1..9); exposed for the fixtures.
int RawCellWidth(const Img& src, int cy, int cx, int o);
int InterpolatedMode(const int counts[9]);

// Hole removal and thinning on a 0 (ridge) / 255 image.
void DeleteSmallHole(Img& image);
void ThinRidges(Img& image);
// The sequential clean-up of a 0/1 skeleton that follows thinning (whole image as region).
void SkeletonCleanup(Img& skeleton);

// Candidate detection on the cleaned skeleton (0/1), the hole-free binary image and the mask.
// Both images are changed the way the stage changes them.
void FindMinutiaCandidates(Img& skeleton, Img& binary, const Img& mask, std::vector<Cand>& list);
void ConnectBrokenRidge(Img& skeleton, std::vector<Cand>& list);

// Filtering and final selection; the result in selection order.
std::vector<Minutia> FilterCandidates(const Img& skeleton, const Img& orientation, std::vector<Cand> list);

// The sub-steps of filtering, for inputs that real prints do not reach.
void RemoveCrowded(std::vector<Cand>& list);
void RemoveClosePairs(std::vector<Cand>& list);
void RemoveBorderRows(const Img& skeleton, const Img& orientation, std::vector<Cand>& list);
int CrossedRidges(const Img& skeleton, int r0, int c0, int r1, int c1);
std::vector<Minutia> SelectFinal(const std::vector<Cand>& list);

}  // namespace extract_model
