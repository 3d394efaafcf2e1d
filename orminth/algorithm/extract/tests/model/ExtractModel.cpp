/*
 * Models the minutia extraction stages on plain Img buffers: direction and root helpers, a
 * ridge-width map over 3 x 3 cells, hole removal and thinning of a 0/255 binary image, skeleton
 * clean-up, candidate detection with bridge-fork refinement, ridge joining, filtering and final
 * selection. Atan2Dir directions run 0..239 in 1.5-degree steps; orientation values of 128 or more
 * mark background. Skeleton pixels are 1 for ridge, and after Classify 2 for endings and 3 or 4
 * for forks; a direction of 255 deletes a candidate. The candidate stages edit the skeleton and
 * binary image in place, so later stages see earlier edits.
 */
#include "ExtractModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <utility>

namespace extract_model {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds halves upward, also for negatives, so -2.5 gives -2.
int RoundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// ---------------------------------------------------------------- angles and roots

struct AtanTab {
  // v[a][b] is atan2(a, b) in 1.5-degree codes, so this quadrant spans 0..60; (0,0) is set to 0
  // explicitly.
  std::uint8_t v[128][128];
  AtanTab() {
    for (int a = 0; a < 128; ++a)
      for (int b = 0; b < 128; ++b)
        v[a][b] = (a == 0 && b == 0) ? 0 : static_cast<std::uint8_t>(RoundHalfUp(std::atan2(a, b) * 120.0 / kPi));
  }
};

}  // namespace

// Returns a code 0..239 for the step (a, b) = (column change, row change): 0 points toward
// increasing rows, 60 toward increasing columns, 120 toward decreasing rows and 180 toward
// decreasing columns.
int Atan2Dir(int a, int b) {
  static const AtanTab tab;
  int A = std::abs(a), B = std::abs(b);
  // Halves both values until they fit the table, which roughly keeps their ratio: (300, 100)
  // becomes (75, 25).
  while (std::max(A, B) >= 128) {
    A >>= 1;
    B >>= 1;
  }
  const int v = tab.v[A][B];
  // Quadrant mapping examples: (1, -1) gives 120 - 30 = 90, and (-1, -1) gives 120 + 30 = 150.
  if (a >= 0 && b >= 0) return v;
  if (a >= 0) return 120 - v;
  if (b < 0) return 120 + v;
  // A negative a whose v rounds to 0, such as (-1, 127), maps to 0 rather than 240, which keeps
  // the range 0..239.
  return v == 0 ? 0 : 240 - v;
}

// Floor square root; the two loops correct any rounding of the double root, so 224 gives 14 and
// 225 gives 15.
unsigned ISqrt(unsigned n) {
  unsigned r = static_cast<unsigned>(std::sqrt(static_cast<double>(n)));
  while (static_cast<unsigned long long>(r) * r > n) --r;
  while (static_cast<unsigned long long>(r + 1) * (r + 1) <= n) ++r;
  return r;
}

// Circular difference of direction codes 0..239, at most 120; 10 and 230 give 20.
int CircDiff(int a, int b) {
  const int d = std::abs(a - b);
  return d > 120 ? 240 - d : d;
}

namespace {

// Steps south, south-east, east, north-east, north, north-west, west, south-west.
constexpr int kDr[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDc[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// Opposite step, with & 7 wrapping negatives: 1 (south-east) gives 5 (north-west).
int Reverse(int d) { return (d - 4) & 7; }

// ---------------------------------------------------------------- ridge width

int StepLength128(int o) {
  // Folds the code to 0..30, its distance in codes from the nearest axis, and returns the pixel
  // step length in 1/128 units: code 90 folds to 30 and gives 181, about 128 * sqrt(2).
  o %= 120;
  if (o > 60) o -= 60;
  if (o > 30) o = 60 - o;
  static const int tab[31] = {128, 128, 128, 128, 128, 130, 130, 130, 132, 132, 132, 135, 135, 135, 139, 139,
                              139, 143, 143, 148, 148, 148, 154, 154, 160, 160, 167, 167, 174, 174, 181};
  return tab[o];
}

}  // namespace

// Estimates the ridge period at (cy, cx) from 25 samples taken along the angle 1.5 * o degrees,
// one pixel per step along the dominant axis. Returns the period minus 3, or 0 when fewer than
// three sign changes are found.
int RawCellWidth(const Img& src, int cy, int cx, int o) {
  const double t = 1.5 * o * kPi / 180.0;
  const double px = std::sin(t), py = -std::cos(t);
  const double m = std::max(std::fabs(px), std::fabs(py));
  int p[25];
  p[12] = src.at(cy, cx);
  for (int k = 1; k <= 12; ++k) {
    const int dr = RoundHalfUp(k * py / m), dc = RoundHalfUp(k * px / m);
    p[12 + k] = src.at(cy + dr, cx + dc);
    p[12 - k] = src.at(cy - dr, cx - dc);
  }
  int d[21];
  // d[n] is a smoothed derivative centred on sample n + 2.
  for (int n = 0; n <= 20; ++n) d[n] = 5 * (p[n + 3] - p[n + 1]) + 3 * (p[n + 4] - p[n]);
  int s = 0, e = 0, first = 0, last = 0;
  // Counts alternating sign changes of d and records the first and the last; a zero between them
  // still counts when the value after it has the opposite sign.
  for (int n = 0; n <= 18; ++n) {
    const bool neg = d[n] < 0 && (d[n + 1] > 0 || (d[n + 1] == 0 && d[n + 2] > 0));
    const bool pos = d[n] > 0 && (d[n + 1] < 0 || (d[n + 1] == 0 && d[n + 2] < 0));
    if (s == 0) {
      if (neg || pos) {
        s = neg ? -1 : 1;
        ++e;
        first = n;
      }
    } else if (s == 1) {
      if (neg) {
        s = -1;
        ++e;
        last = n;
      }
    } else if (pos) {
      s = 1;
      ++e;
      last = n;
    }
  }
  // The loop looks two samples ahead, so the final pair is checked here without the zero
  // allowance.
  if ((s == 1 && d[19] < 0 && d[20] > 0) || (s == -1 && d[19] > 0 && d[20] < 0)) {
    ++e;
    last = 19;
  }
  if (e < 3) return 0;
  // e sign changes span e - 1 half periods, so period = 2 * step * (last - first) / (e - 1),
  // rounded; e = 3, first = 2, last = 10 and o = 0 give (128 + 2048) / 256 = 8.
  int period = ((e - 1) * 64 + 2 * StepLength128(o) * (last - first)) / ((e - 1) * 128);
  period = std::clamp(period, 4, 12);
  // Clamping to 4..12 keeps the stored width in 1..9.
  return period - 3;
}

// Takes the last bin with the largest count, so ties favour larger widths, and shifts up to 2
// quarter steps toward the heavier neighbour. Counts of 4 at widths 4 and 5 give k = 5, a = 4, b =
// 0, shift 2, result 18; all-zero counts give 36.
int InterpolatedMode(const int s[9]) {
  int k = 1;
  for (int v = 1; v <= 9; ++v)
    if (s[v - 1] >= s[k - 1]) k = v;
  const int a = k > 1 ? s[k - 2] : 0;
  const int b = k < 9 ? s[k] : 0;
  const int n = a + s[k - 1] + b;
  const int g = std::abs(b - a);
  const int shift = n == 0 ? 0 : std::min(2, (8 * g + n) / (2 * n));
  return b >= a ? 4 * k + shift : 4 * k - shift;
}

// Works on a grid of 119 x 84 cells of 3 x 3 pixels: raw widths at cell centres, then the
// interpolated mode over a 7 x 7 cell window (scaled by 4 again), then a rounded mean of the
// non-zero modes, and finally a spread back to pixels.
void RidgeWidthMap(const Img& src, const Img& smallOrt, Img& W, Img& widthMap) {
  const int rows = 119, cols = 84, r = 3;
  W = Img(cols, rows, 0);
  // Only cells 4..114 and 4..79 are measured, which keeps the sampling line of up to 12 pixels
  // each way inside the image.
  for (int i = 4; i <= 114; ++i)
    for (int j = 4; j <= 79; ++j) {
      const int o = smallOrt.at(i, j);
      // Background cells keep width 0.
      if (o >= 128) continue;
      W.at(i, j) = static_cast<std::uint8_t>(RawCellWidth(src, 3 * i + 2, 3 * j + 2, o));
    }
  // Interpolated mode of the raw values around each cell.
  Img Q(cols, rows, 0);
  for (int y = r; y <= rows - r - 1; ++y)
    for (int c = r; c <= cols - r - 1; ++c) {
      if (smallOrt.at(y, c) >= 128) continue;
      int counts[9] = {};
      for (int yy = y - r; yy <= y + r; ++yy)
        for (int cc = c - r; cc <= c + r; ++cc) {
          const int v = W.at(yy, cc);
          // Width 0 means no measurement and is not counted.
          if (v >= 1 && v <= 9) ++counts[v - 1];
        }
      Q.at(y, c) = static_cast<std::uint8_t>(InterpolatedMode(counts) * 4);
    }
  // Rounded mean of the non-zero values in the 7 x 7 window, on foreground cells only.
  for (int y = 0; y < rows; ++y)
    for (int c = 0; c < cols; ++c) {
      if (smallOrt.at(y, c) >= 128) continue;
      int sum = 0, cnt = 0;
      for (int yy = std::max(0, y - r); yy <= std::min(rows - 1, y + r); ++yy)
        for (int cc = std::max(0, c - r); cc <= std::min(cols - 1, c + r); ++cc)
          if (Q.at(yy, cc) != 0) {
            sum += Q.at(yy, cc);
            ++cnt;
          }
      // A cell with no non-zero mode in reach gets 0.
      W.at(y, c) = static_cast<std::uint8_t>(cnt ? (sum + cnt / 2) / cnt : 0);
    }
  widthMap = Img(src.w, src.h, 0);
  // Each cell fills pixels 3i+1..3i+3 by 3j+1..3j+3; the rest of widthMap stays 0.
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      for (int dy = 1; dy <= 3; ++dy)
        for (int dx = 1; dx <= 3; ++dx) widthMap.at(3 * i + dy, 3 * j + dx) = W.at(i, j);
}

// ---------------------------------------------------------------- hole removal and thinning

void DeleteSmallHole(Img& im) {
  // Each 4-connected background region below 30 pixels becomes ridge.
  std::vector<char> seen(im.px.size(), 0);
  // Breadth-first search over 4-connected pixels that are exactly 255; seen keeps any region from
  // being visited twice.
  for (int y = 0; y < im.h; ++y)
    for (int x = 0; x < im.w; ++x) {
      if (im.at(y, x) != 255 || seen[static_cast<std::size_t>(y) * im.w + x]) continue;
      std::vector<std::pair<int, int>> region;
      std::deque<std::pair<int, int>> q;
      q.push_back({y, x});
      seen[static_cast<std::size_t>(y) * im.w + x] = 1;
      while (!q.empty()) {
        auto [cy, cx] = q.front();
        q.pop_front();
        region.push_back({cy, cx});
        const int ny[4] = {cy + 1, cy, cy - 1, cy}, nx[4] = {cx, cx + 1, cx, cx - 1};
        for (int k = 0; k < 4; ++k) {
          if (ny[k] < 0 || nx[k] < 0 || ny[k] >= im.h || nx[k] >= im.w) continue;
          const std::size_t idx = static_cast<std::size_t>(ny[k]) * im.w + nx[k];
          if (im.px[idx] == 255 && !seen[idx]) {
            seen[idx] = 1;
            q.push_back({ny[k], nx[k]});
          }
        }
      }
      // A region of 29 pixels or fewer becomes ridge (0).
      if (region.size() < 30)
        for (auto [ry, rx] : region) im.at(ry, rx) = 0;
    }
  // Only now are all non-zero values forced to 255, so values other than 0 and 255 were never
  // treated as background during the search.
  for (auto& v : im.px)
    if (v != 0) v = 255;
}

namespace {

// Packs the 8 neighbours into a byte, with bit b taken from neighbour b's value; on a 0/255 image,
// bit b is set exactly when neighbour b is 255.
int Code(const Img& im, int x, int y, bool rotated) {
  // Plain order: N, NE, E, SE, S, SW, W, NW; the rotated code turns the neighbourhood by 180.
  static const int dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
  static const int dx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  int code = 0;
  for (int b = 0; b < 8; ++b) {
    const int yy = rotated ? y - dy[b] : y + dy[b];
    const int xx = rotated ? x - dx[b] : x + dx[b];
    code |= im.at(yy, xx) & (1 << b);
  }
  return code;
}

bool Deletable(int code) {
  static const int codes[] = {0x01, 0x03, 0x07, 0x0F, 0x1C, 0x1E, 0x1F, 0x27, 0x2F, 0x3C, 0x3E, 0x40,
                              0x60, 0x70, 0x78, 0x7C, 0x81, 0x83, 0x87, 0x8F, 0x9C, 0x9E, 0xA7, 0xBC,
                              0xC0, 0xC1, 0xC3, 0xC7, 0xE0, 0xE1, 0xE3, 0xF0, 0xF1, 0xF8};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Refine also tests binary neighbourhoods with this table.
bool Bridge(int code) {
  static const int codes[] = {0x17, 0x1B, 0x1D, 0x33, 0x37, 0x39, 0x3B, 0x3D, 0x47, 0x4E, 0x4F, 0x5C, 0x5E,
                              0x5F, 0x63, 0x66, 0x67, 0x6C, 0x6E, 0x6F, 0x71, 0x73, 0x74, 0x76, 0x77, 0x79,
                              0x7B, 0x7D, 0x8D, 0x93, 0x97, 0x99, 0x9B, 0x9D, 0xB1, 0xB3, 0xB7, 0xB9, 0xBB,
                              0xBD, 0xC5, 0xC6, 0xCC, 0xCD, 0xCE, 0xD1, 0xD3, 0xD7, 0xD8, 0xD9, 0xDB, 0xDC,
                              0xDD, 0xDE, 0xE4, 0xE5, 0xE6, 0xEC, 0xED, 0xEE, 0xF4, 0xF5, 0xF6};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

// Thins the 0-valued ridges of a 0/255 image by turning deletable ridge pixels to 255, alternating
// a plain and a rotated pass. It stops after a round that changes nothing, or after six rounds.
void ThinRidges(Img& image) {
  Img scratch = image;
  std::vector<int> flag1(image.h, 0), flag2(image.h, 0);
  int changed = 1, left = 6;
  while (changed != 0) {
    --left;
    changed = 0;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<int>& flags = pass == 0 ? flag1 : flag2;
      for (int y = 1; y <= image.h - 2; ++y) {
        if (flags[y] != 0) continue;
        // A row with no deletion in a pass is marked and skipped by that pass in later rounds; any
        // deletion clears the mark.
        flags[y] = 1;
        for (int x = 1; x <= image.w - 2; ++x) {
          if (scratch.at(y, x) != 0) continue;
          // Codes are read from image, which holds the state at the start of the pass, while
          // deletions go to scratch, so a pass does not see its own deletions.
          if (Deletable(Code(image, x, y, pass == 1))) {
            scratch.at(y, x) = 255;
            ++changed;
            flags[y] = 0;
          }
        }
      }
      image = scratch;
    }
    // left starts at 6 and drops each round, which caps the rounds at six.
    if (left == 0) break;
  }
}

// Thins a skeleton of 1s further by peeling off removable pixels in repeated sweeps; within a
// sweep, 2 marks a pixel kept and 3 a pixel removed.
void SkeletonCleanup(Img& S) {
  const int w = S.w, h = S.h;
  // Clears the second ring of rows and columns; the sweeps then cover rows 2..h-3 and columns
  // 2..w-3.
  for (int x = 1; x <= w - 2; ++x) S.at(1, x) = S.at(h - 2, x) = 0;
  for (int y = 1; y <= h - 2; ++y) S.at(y, 1) = S.at(y, w - 2) = 0;
  // Ring east, north-east, north, north-west, west, south-west, south, south-east.
  static const int dy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
  static const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  bool removed = true;
  while (removed) {
    removed = false;
    for (int y = 2; y <= h - 3; ++y)
      for (int x = 2; x <= w - 3; ++x) {
        // Removals from the previous sweep become 0, and keep marks go back to 1, so each sweep
        // decides afresh.
        if (S.at(y, x) == 3) S.at(y, x) = 0;
        if (S.at(y, x) == 2) S.at(y, x) = 1;
      }
    // B is a snapshot of the sweep's start, used for the neighbour tests; the ring p reads S,
    // updated in place, where a 3 still counts as set.
    const Img B = S;
    for (int y = 2; y <= h - 3; ++y)
      for (int x = 2; x <= w - 3; ++x) {
        if (S.at(y, x) != 1) continue;
        // Pixels whose four direct neighbours are all set are interior and are left alone.
        if (B.at(y - 1, x) != 0 && B.at(y, x - 1) != 0 && B.at(y, x + 1) != 0 && B.at(y + 1, x) != 0) continue;
        int n = 0;
        for (int k = 0; k < 8; ++k) n += B.at(y + dy[k], x + dx[k]) != 0;
        // Fewer than two neighbours means an end or an isolated pixel, which is kept.
        if (n < 2) {
          S.at(y, x) = 2;
          continue;
        }
        bool p[9];
        // p[8] repeats p[0] (east), so the run count can wrap around.
        for (int k = 0; k < 9; ++k) p[k] = S.at(y + dy[k & 7], x + dx[k & 7]) != 0;
        int k4 = 0;
        // Counts gaps at the four direct neighbours that are followed by a set pixel; only a count
        // of exactly 1 lets the pixel be removed.
        for (int q = 0; q < 8; q += 2) k4 += !p[q] && (p[q + 1] || p[(q + 2) % 9]);
        if (k4 != 1) {
          S.at(y, x) = 2;
          continue;
        }
        const bool E = p[0], NE = p[1], N = p[2], NW = p[3], W = p[4], SW = p[5], So = p[6];
        // A north or west neighbour removed earlier in this sweep still reads as set in p, so
        // these extra ring checks decide whether this pixel may also go.
        if (S.at(y - 1, x) == 3 && (NW || W) != (!E && !NE)) continue;
        if (S.at(y, x - 1) == 3 && (SW || So) != (!N && !NW)) continue;
        S.at(y, x) = 3;
        removed = true;
      }
  }
  // Final values: ridge and kept pixels become 1, and everything else becomes 0.
  for (int y = 2; y <= h - 3; ++y)
    for (int x = 2; x <= w - 3; ++x) S.at(y, x) = (S.at(y, x) == 1 || S.at(y, x) == 2) ? 1 : 0;
}

// ---------------------------------------------------------------- candidates

namespace {

// The points of a traced path in order, plus the skeleton value where tracing stopped (0 at a dead
// end).
struct Trace {
  std::vector<int> r, c;
  int lastCode = 0;
  int len() const { return static_cast<int>(r.size()); }
};

// Follows value-1 pixels from (row, col), entered moving in direction arrival, until it reaches
// another value or maxLength points. Each step takes the highest-valued neighbour except the way
// back, with ties going to the lowest step index, so coded pixels (2..4) win over ridge pixels and
// end the trace. The first step also excludes the two steps beside the way back.
Trace TraceRidge(const Img& sk, int row, int col, int arrival, int maxLength) {
  Trace t;
  t.r.push_back(row);
  t.c.push_back(col);
  int current = sk.get(row, col);
  // A maxLength below 2 returns only the start.
  if (maxLength < 2) {
    t.lastCode = current;
    return t;
  }
  while (current == 1 && t.len() < maxLength) {
    const int back = Reverse(arrival);
    int best = -1, bestVal = 0;
    for (int s = 0; s < 8; ++s) {
      if (s == back) continue;
      if (t.len() == 1 && (s == ((back + 1) & 7) || s == ((back - 1) & 7))) continue;
      const int v = sk.get(row + kDr[s], col + kDc[s]);
      if (v > bestVal) {
        bestVal = v;
        best = s;
      }
    }
    if (best < 0) {
      t.lastCode = 0;
      return t;
    }
    row += kDr[best];
    col += kDc[best];
    t.r.push_back(row);
    t.c.push_back(col);
    arrival = best;
    current = bestVal;
  }
  t.lastCode = current;
  return t;
}

// Up to `maxBranches` branches around (row, col), each the centre followed by its trace of at
// most maxLength - 1 points.
std::vector<Trace> Branches(const Img& sk, int row, int col, int maxLength, int maxBranches) {
  std::vector<Trace> out;
  // Neighbours are scanned from south in kDr order; each non-zero neighbour starts a branch, so
  // two touching neighbours give two branches.
  for (int s = 0; s < 8 && static_cast<int>(out.size()) < maxBranches; ++s) {
    const int rr = row + kDr[s], cc = col + kDc[s];
    const int v = sk.get(rr, cc);
    if (v == 0) continue;
    Trace t;
    if (v == 1) {
      // maxLength - 1 leaves room for the centre inserted below.
      t = TraceRidge(sk, rr, cc, s, maxLength - 1);
    } else {
      t.r = {rr};
      t.c = {cc};
      t.lastCode = v;
    }
    t.r.insert(t.r.begin(), row);
    t.c.insert(t.c.begin(), col);
    out.push_back(std::move(t));
  }
  return out;
}

// Labels ridge pixels inside the mask by t, the number of 0/1 changes around the ring. t = 4 stays
// 1 whatever the count; otherwise t = 0 or more than four neighbours clears the pixel, t = 2 makes
// an ending (2), t = 6 a fork (3, or 4 with four neighbours), and t = 8 gives 4.
void Classify(Img& sk, const Img& mask) {
  // Ring east, north-east, north, north-west, west, south-west, south, south-east.
  static const int dy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
  static const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  for (int y = 0; y < sk.h; ++y)
    for (int x = 0; x < sk.w; ++x) {
      if (sk.at(y, x) != 1 || mask.at(y, x) == 0) continue;
      int ring[8], n = 0;
      for (int k = 0; k < 8; ++k) {
        // Labels already written in this scan count as set, while pixels cleared earlier count as
        // empty.
        ring[k] = sk.get(y + dy[k], x + dx[k]) != 0 ? 1 : 0;
        n += ring[k];
      }
      int t = 0;
      for (int k = 0; k < 8; ++k) t += ring[k] != ring[(k + 1) & 7];
      if (t == 4) continue;
      if (t == 0 || n > 4) {
        sk.at(y, x) = 0;
      } else if (t == 2) {
        sk.at(y, x) = 2;
      } else if (t == 6) {
        sk.at(y, x) = n < 4 ? 3 : 4;
      } else if (t == 8) {
        sk.at(y, x) = 4;
      }
    }
}

// Looks near a fork for a bridge in the binary image: on each of up to three branches, the first
// of its first four points whose binary code is a bridge code. Only when exactly one branch has
// such a point is the bridge cut. Returns 255 when nothing changes, 254 when no usable ending
// remains, and otherwise the new ending's direction, with row and col moved to it.
int Refine(Img& sk, int& row, int& col, Img& bin) {
  std::vector<Trace> br = Branches(sk, row, col, 10, 3);
  int hits = 0, hb = -1, hp = -1;
  for (int b = 0; b < static_cast<int>(br.size()); ++b)
    for (int p = 0; p < std::min(4, br[b].len()); ++p) {
      const int r = br[b].r[p], c = br[b].c[p];
      // Code reads one pixel around each point, so points within two of the border are skipped.
      if (r < 2 || r > sk.h - 2 || c < 2 || c > sk.w - 2) continue;
      if (Bridge(Code(bin, c, r, false))) {
        ++hits;
        hb = b;
        hp = p;
        break;
      }
    }
  if (hits != 1) return 255;
  const Trace& t = br[hb];
  sk.at(t.r[hp], t.c[hp]) = 0;
  bin.at(t.r[hp], t.c[hp]) = 255;
  // Erases points hp..1; the fork itself (point 0) is erased only when it is the hit.
  for (int k = hp; k >= 1; --k) sk.at(t.r[k], t.c[k]) = 0;
  if (hp == t.len() - 1) return 254;
  const int pr = t.r[hp + 1], pc = t.c[hp + 1];
  int step = 8;
  // The first set neighbour of the new ending supplies the arrival direction for the trace.
  for (int s = 0; s < 8; ++s)
    if (sk.get(pr + kDr[s], pc + kDc[s]) != 0) {
      step = s;
      break;
    }
  Trace tr = TraceRidge(sk, pr, pc, step, 9);
  if (tr.len() < 3) return 254;
  row = pr;
  col = pc;
  // Points toward the second-to-last traced point.
  return Atan2Dir(tr.c[tr.len() - 2] - pc, tr.r[tr.len() - 2] - pr);
}

}  // namespace

// Classifies the skeleton, then scans it row by row. An ending (2) needs a branch of at least four
// points and points toward the branch's far end. A fork (3) with two short arms and one full
// 10-point branch, or with three short arms, is erased with its short arms; otherwise it becomes a
// bifurcation pointing along its last long branch. Forks labelled 4 are not used. Afterwards each
// bifurcation is refined.
void FindMinutiaCandidates(Img& sk, Img& bin, const Img& mask, std::vector<Cand>& list) {
  list.clear();
  Classify(sk, mask);
  for (int y = 0; y < sk.h; ++y)
    for (int x = 0; x < sk.w; ++x) {
      const int code = sk.at(y, x);
      if (code != 2 && code != 3) continue;
      Cand cand;
      bool have = false;
      if (code == 2) {
        std::vector<Trace> br = Branches(sk, y, x, 10, 1);
        if (!br.empty() && br[0].len() >= 4) {
          const Trace& t = br[0];
          cand = {x, y, 1, Atan2Dir(t.c.back() - x, t.r.back() - y)};
          have = true;
        }
      } else {
        std::vector<Trace> br = Branches(sk, y, x, 10, 3);
        int len[3] = {0, 0, 0};
        for (std::size_t b = 0; b < br.size(); ++b) len[b] = br[b].len();
        // Missing branches keep length 0 and so count as short.
        int shortCount = 0, longLen = 0;
        for (int b = 0; b < 3; ++b) {
          if (len[b] < 4)
            ++shortCount;
          else
            longLen = len[b];
        }
        if ((shortCount == 2 && longLen == 10) || shortCount == 3) {
          // The fork pixel goes too, also when a branch is missing altogether.
          sk.at(y, x) = 0;
          for (std::size_t b = 0; b < br.size(); ++b)
            if (len[b] < 4)
              for (int p = 0; p < br[b].len(); ++p) sk.at(br[b].r[p], br[b].c[p]) = 0;
        } else {
          int last = -1;
          for (int b = 0; b < 3; ++b)
            if (len[b] >= 4) last = b;
          const Trace& t = br[last];
          cand = {x, y, 2, Atan2Dir(t.c.back() - x, t.r.back() - y)};
          have = true;
        }
      }
      if (!have) continue;
      if (list.size() >= 250) break;  // the rest of this row is skipped
      list.push_back(cand);
    }
  // Refinement runs only after the whole scan, in list order, and may edit sk and bin.
  for (Cand& c : list) {
    if (c.type != 2) continue;
    int row = c.y, col = c.x;
    const int res = Refine(sk, row, col, bin);
    if (res == 254) {
      // 254 deletes the candidate; 255 leaves it unchanged.
      c.direction = 255;
    } else if (res != 255) {
      c.y = row;
      c.x = col;
      c.type = 1;
      c.direction = res;
    }
  }
}

namespace {

// Draws a Bresenham-style line of max(|dr|, |dc|) + 1 points with exact ends; the minor coordinate
// steps when the error reaches half the major length. (0,0) to (1,3): n = 3 and half = 2 give
// (0,0), (0,1), (1,2), (1,3).
std::vector<std::pair<int, int>> Line(int r0, int c0, int r1, int c1) {
  const int dr = r1 - r0, dc = c1 - c0;
  const int n = std::max(std::abs(dr), std::abs(dc));
  std::vector<std::pair<int, int>> pts{{r0, c0}};
  if (n == 0) return pts;
  const bool colsMajor = std::abs(dr) <= std::abs(dc);
  const int majorD = colsMajor ? dc : dr, minorD = colsMajor ? dr : dc;
  int major = colsMajor ? c0 : r0, minor = colsMajor ? r0 : c0;
  const int half = (n + 1) / 2;
  int err = 0;
  for (int k = 1; k <= n - 1; ++k) {
    major += majorD > 0 ? 1 : -1;
    err += minorD;
    if (err >= half || err <= -half) {
      if (err <= 0) {
        minor -= 1;
        err += n;
      } else {
        minor += 1;
        err -= n;
      }
    }
    pts.push_back(colsMajor ? std::make_pair(minor, major) : std::make_pair(major, minor));
  }
  pts.push_back({r1, c1});
  return pts;
}

}  // namespace

// Joins pairs of live endings that face away from each other across a gap: within 15 pixels,
// directions at least 98 codes apart, and each direction at least joinAngle[distance] from the
// bearing toward the other ending. The gap is drawn as ridge and both endings are deleted. Endings
// 15 columns apart with directions 180 and 60 give bearing 60 and differences of 120 and 120,
// against a limit of 105.
void ConnectBrokenRidge(Img& sk, std::vector<Cand>& list) {
  static const int joinAngle[16] = {0, 92, 92, 93, 93, 93, 94, 95, 96, 98, 100, 102, 103, 104, 105, 105};
  const int n = static_cast<int>(list.size());
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      Cand& a = list[i];
      Cand& b = list[j];
      // Once a is no longer a live ending, including after being joined, its remaining pairs are
      // skipped.
      if (a.type != 1 || a.direction == 255) break;
      if (b.type != 1 || b.direction == 255) continue;
      const int dc = b.x - a.x, dr = b.y - a.y, d2 = dc * dc + dr * dr;
      if (d2 > 225) continue;
      if (CircDiff(a.direction, b.direction) < 98) continue;
      const int g = Atan2Dir(dc, dr);
      // The distance, rounded down and clamped to 1..15, indexes the table, so entry 0 is never
      // used.
      const int k = std::clamp(static_cast<int>(ISqrt(static_cast<unsigned>(d2))), 1, 15);
      const int limit = joinAngle[k];
      if (CircDiff(g, a.direction) >= limit && CircDiff((g + 120) % 240, b.direction) >= limit) {
        for (auto [r, c] : Line(a.y, a.x, b.y, b.x)) sk.at(r, c) = 1;
        a.direction = 255;
        b.direction = 255;
      }
    }
  }
}

// ---------------------------------------------------------------- filtering and selection

namespace {

// Traces up to 20 points; the ending needs at least 16 points and a far end at squared distance 90
// or more, otherwise the result is 255.
int EndingDirection(const Img& sk, int row, int col) {
  std::vector<Trace> br = Branches(sk, row, col, 20, 1);
  if (br.empty()) return 255;
  const Trace& t = br[0];
  const int dc = t.c.back() - col, dr = t.r.back() - row;
  if (t.len() < 16 || dc * dc + dr * dr < 90) return 255;
  return Atan2Dir(dc, dr);
}

// Needs three branches of at least 11 points each. Bisects the closest pair of their directions,
// taking the shorter way round, and returns 255 when the larger of the a-b and b-c differences is
// under 60.
int BifurcationDirection(const Img& sk, int row, int col) {
  std::vector<Trace> br = Branches(sk, row, col, 20, 3);
  int dir[3];
  for (std::size_t b = 0; b < br.size(); ++b) {
    if (br[b].len() < 11) return 255;
    dir[b] = Atan2Dir(br[b].c.back() - col, br[b].r.back() - row);
  }
  if (br.size() < 3) return 255;
  const int a = dir[0], b = dir[1], c = dir[2];
  int p = a, q = b, best = CircDiff(a, b);
  // Tie-break: the a-b pair gives way to b-c on equal differences, and a-c wins only when it is
  // strictly closer.
  if (!(CircDiff(a, b) < CircDiff(b, c))) {
    p = b;
    q = c;
    best = CircDiff(b, c);
  }
  if (CircDiff(a, c) < best) {
    p = a;
    q = c;
  }
  const int gap = std::max(CircDiff(a, b), CircDiff(b, c));
  if (gap < 60) return 255;
  // Without wrap-around this is the plain mean; otherwise half the wrapped gap is added, so 10 and
  // 200 give h = 25 and 225.
  if (std::abs(p - q) <= 120) return (p + q) / 2;
  const int h = (240 - std::abs(p - q)) / 2;
  int res = q > 120 ? q + h : p + h;
  if (res >= 240) res -= 240;
  return res;
}

// Clamps the window to rows 1..357 and columns 1..252 and reports whether any orientation value
// there is 128 or more.
bool AnyBackground(const Img& ort, int y0, int y1, int x0, int x1) {
  y0 = std::max(y0, 1);
  y1 = std::min(y1, 357);
  x0 = std::max(x0, 1);
  x1 = std::min(x1, 252);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (ort.at(y, x) >= 128) return true;
  return false;
}

// Drops deleted entries and keeps the order of the rest.
void Compact(std::vector<Cand>& list) {
  std::vector<Cand> out;
  for (const Cand& c : list)
    if (c.direction != 255) out.push_back(c);
  list = out;
}

int D2(const Cand& a, const Cand& b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }

}  // namespace

// Separate ridges (pixels of value 1, 8-connected inside the box) met by the line.
int CrossedRidges(const Img& sk, int r0, int c0, int r1, int c1) {
  // Box around the two points with a one-pixel margin; bottom and right are exclusive.
  const int top = std::max(0, std::min(r0, r1) - 1), bottom = std::min(sk.h, std::max(r0, r1) + 2);
  const int left = std::max(0, std::min(c0, c1) - 1), right = std::min(sk.w, std::max(c0, c1) + 2);
  // s copies sk only inside the box, so the fills below cannot leave it.
  Img s(sk.w, sk.h, 0);
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) s.at(y, x) = sk.at(y, x);
  auto inBox = [&](int y, int x) { return y >= top && y < bottom && x >= left && x < right; };
  auto fill = [&](int y, int x, int label) {
    if (!inBox(y, x) || s.at(y, x) != 1) return;
    std::deque<std::pair<int, int>> q{{y, x}};
    s.at(y, x) = static_cast<std::uint8_t>(label);
    while (!q.empty()) {
      auto [cy, cx] = q.front();
      q.pop_front();
      for (int k = 0; k < 8; ++k) {
        const int ny = cy + kDr[k], nx = cx + kDc[k];
        if (inBox(ny, nx) && s.at(ny, nx) == 1) {
          s.at(ny, nx) = static_cast<std::uint8_t>(label);
          q.push_back({ny, nx});
        }
      }
    }
  };
  const int dc = c1 - c0, dr = r1 - r0;
  int o[4] = {0, 0, 0, 0};
  bool sides = true;
  // Side offsets across the line: the columns beside a steep line, the rows beside a flat one, and
  // for an exact diagonal the two pixels that a diagonal step passes between.
  if (std::abs(dc) < std::abs(dr)) {
    o[0] = 0, o[1] = -1, o[2] = 0, o[3] = 1;
  } else if (std::abs(dr) < std::abs(dc)) {
    o[0] = -1, o[1] = 0, o[2] = 1, o[3] = 0;
  } else if (dr != 0) {
    o[0] = dr > 0 ? 1 : -1, o[1] = 0, o[2] = 0, o[3] = dc > 0 ? 1 : -1;
  } else {
    sides = false;
  }
  int label = 2;
  for (auto [r, c] : Line(r0, c0, r1, c1)) {
    // A ridge met on the line is relabelled in full, so meeting it again adds nothing.
    if (s.at(r, c) == 1) {
      fill(r, c, label);
      ++label;
    }
    // A ridge that crosses diagonally between line pixels is caught by its pixels on both sides.
    if (sides && s.at(r, c) == 0 && s.get(r + o[0], c + o[1]) == 1 && s.get(r + o[2], c + o[3]) == 1) {
      fill(r + o[0], c + o[1], label);
      fill(r + o[2], c + o[3], label);
      ++label;
    }
  }
  // Labels start at 2, so this is the number of ridges found.
  return label - 2;
}

// Deletes rows of endings along the print's edge. An ending with background in the window
// y-17..y+15, x-17..x+15 is grouped with its two nearest such endings within squared distance 300.
// All three go when their directions agree within 10 codes, the two bearings from it are opposite
// within 10, and each connecting line crosses at least one ridge.
void RemoveBorderRows(const Img& sk, const Img& ort, std::vector<Cand>& list) {
  struct Listed {
    int idx;
    Cand c;
  };
  std::vector<Listed> L;
  for (int i = 0; i < static_cast<int>(list.size()); ++i) {
    const Cand& c = list[i];
    if (c.type == 1 && c.direction != 255 && AnyBackground(ort, c.y - 17, c.y + 15, c.x - 17, c.x + 15))
      L.push_back({i, c});
  }
  // Deletions mark only list, so later iterations still compare against L's copies.
  for (std::size_t ri = 0; ri < L.size(); ++ri) {
    const Cand& r = L[ri].c;
    int s = -1, t = -1, ds = 0, dt = 0;
    for (std::size_t k = 0; k < L.size(); ++k) {
      if (k == ri) continue;
      const int d = D2(r, L[k].c);
      if (d >= 300) continue;
      // Keeps the nearest in s and the second nearest in t; on equal distances the earlier one
      // stays in s.
      if (s < 0 || d < ds) {
        t = s;
        dt = ds;
        s = static_cast<int>(k);
        ds = d;
      } else if (t < 0 || d < dt) {
        t = static_cast<int>(k);
        dt = d;
      }
    }
    if (s < 0 || t < 0) continue;
    const Cand& S = L[s].c;
    const Cand& T = L[t].c;
    if (CircDiff(r.direction, S.direction) > 10 || CircDiff(r.direction, T.direction) > 10) continue;
    const int as = Atan2Dir(S.x - r.x, S.y - r.y), at = Atan2Dir(T.x - r.x, T.y - r.y);
    if (std::abs(std::abs(as - at) - 120) > 10) continue;
    if (CrossedRidges(sk, r.y, r.x, S.y, S.x) <= 0) continue;
    if (CrossedRidges(sk, r.y, r.x, T.y, T.x) <= 0) continue;
    list[L[s].idx].direction = 255;
    list[L[t].idx].direction = 255;
    list[L[ri].idx].direction = 255;
  }
}

// Counts, for each candidate, the others closer than 20 pixels (squared distance under 400) and
// deletes it when there are more than four. All counts are taken before any deletion, so the
// result does not depend on order.
void RemoveCrowded(std::vector<Cand>& list) {
  const int n = static_cast<int>(list.size());
  std::vector<bool> del(n, false);
  for (int i = 0; i < n; ++i) {
    int cnt = 0;
    for (int j = 0; j < n; ++j)
      if (j != i && D2(list[i], list[j]) < 400) ++cnt;
    del[i] = cnt > 4;
  }
  for (int i = 0; i < n; ++i)
    if (del[i]) list[i].direction = 255;
}

// Scans pairs in list order; from then on, a deleted candidate is skipped, and each i deletes at
// most one partner. Directions count as opposite when their difference modulo 240 is within 18 of
// 120, so 30 and 168 give 102.
void RemoveClosePairs(std::vector<Cand>& list) {
  const int n = static_cast<int>(list.size());
  for (int i = 0; i < n; ++i) {
    if (list[i].direction == 255) continue;
    for (int j = 0; j < n; ++j) {
      if (j == i || list[j].direction == 255) continue;
      Cand& a = list[i];
      Cand& b = list[j];
      const int d2 = D2(a, b);
      const int m = ((a.direction - b.direction) % 240 + 240) % 240;
      const bool opposite = std::abs(m - 120) <= 18;
      // Bifurcations under 6 pixels apart go when within squared distance 7 or opposite; failing
      // that, any pair goes when within squared distance 20 and opposite.
      if (a.type == 2 && b.type == 2 && d2 < 36 && (d2 <= 7 || opposite)) {
        a.direction = b.direction = 255;
        break;
      }
      if (d2 <= 20 && opposite) {
        a.direction = b.direction = 255;
        break;
      }
    }
  }
}

// Up to 100 candidates pass in list order with weight 32. Above 100, each gets weight (128 - |x -
// 128|) * (180 - |y - 180|), and deleted ones 0; a stable sort keeps list order among equal
// weights, and the first 100 non-zero weights are taken. Every output minutia has quality 32.
std::vector<Minutia> SelectFinal(const std::vector<Cand>& list) {
  std::vector<std::pair<int, int>> entries;  // index, weight
  for (int i = 0; i < static_cast<int>(list.size()); ++i) entries.push_back({i, 32});
  if (list.size() > 100) {
    for (auto& e : entries) {
      const Cand& c = list[e.first];
      e.second = c.direction == 255 ? 0 : (128 - std::abs(c.x - 128)) * (180 - std::abs(c.y - 180));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  std::vector<Minutia> out;
  for (const auto& e : entries) {
    if (out.size() >= 100 || e.second == 0) break;
    const Cand& c = list[e.first];
    out.push_back({c.x, c.y, c.direction, 32, c.type});
  }
  return out;
}

// Works on its own copy of the list. Deletes candidates outside rows 8..351 and columns 8..247, or
// with background in y-8..y+6, x-8..x+6, and re-measures every direction with longer traces. Then
// it compacts, runs crowd, close-pair and border-row removal, compacts again and selects.
std::vector<Minutia> FilterCandidates(const Img& sk, const Img& ort, std::vector<Cand> list) {
  for (Cand& c : list) {
    if (c.direction == 255) continue;
    if (!(c.y >= 8 && c.y <= 351 && c.x >= 8 && c.x <= 247)) {
      c.direction = 255;
      continue;
    }
    if (AnyBackground(ort, c.y - 8, c.y + 6, c.x - 8, c.x + 6)) {
      c.direction = 255;
      continue;
    }
    // The direction may become 255 here, in which case Compact drops the candidate.
    c.direction = c.type == 1 ? EndingDirection(sk, c.y, c.x) : BifurcationDirection(sk, c.y, c.x);
  }
  Compact(list);
  // Crowd counts are taken before close pairs are removed, so pairs still count toward crowds.
  RemoveCrowded(list);
  RemoveClosePairs(list);
  RemoveBorderRows(sk, ort, list);
  Compact(list);
  return SelectFinal(list);
}

}  // namespace extract_model
