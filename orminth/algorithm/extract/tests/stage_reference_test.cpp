// The hole removal, thinning, skeleton clean-up, skeleton coding and contrast stretch against
// plain pixel-by-pixel forms of their rules (one image read, another written; fills region by
// region), on random images of several densities and sizes, including values other than the
// ones the pipeline produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>

#include "ExtractTestUtil.h"
#include "orminth/algorithm/extract/ToolkitFilters.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"

namespace {
using namespace extract_test;
using ridIZA::CNidFtrExtract;

// ---- plain forms ----

void PlainDeleteSmallHole(Image& I) {
  // Each pixel still at 255 starts a region. The region is flood-filled to 2 while its size is
  // counted, and it is filled on to 0 when the count is under 30. Pixels of a region already
  // filled read 2 or 0, so each region is measured once. For example, a 29-pixel hole becomes
  // ridge, while a 30-pixel one is kept and turned back to 255 by the last loop, which also sets
  // any other non-zero value to 255.
  imgStd::ImageToolkit tk;
  tk.Init(I.rows, I.cols);
  for (int y = 0; y < I.rows; ++y)
    for (int x = 0; x < I.cols; ++x) {
      if (I.at(y, x) != 255) continue;
      std::int32_t count = 0;
      imgStd::FloodFillRegion(tk, I.rt(), y, x, 255, 2, &count);
      if (count < 30) imgStd::FloodFillRegion(tk, I.rt(), y, x, 2, 0, nullptr);
    }
  for (auto& v : I.data)
    if (v != 0) v = 255;
}

bool Deleted(int code) {
  // The table is built once, on the first call. It is true only for the listed codes and false for
  // the other 256 entries, so any unsigned char code is a valid index.
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int c : {0x01, 0x03, 0x07, 0x0F, 0x1C, 0x1E, 0x1F, 0x27, 0x2F, 0x3C, 0x3E, 0x40, 0x60, 0x70, 0x78, 0x7C, 0x81,
                  0x83, 0x87, 0x8F, 0x9C, 0x9E, 0xA7, 0xBC, 0xC0, 0xC1, 0xC3, 0xC7, 0xE0, 0xE1, 0xE3, 0xF0, 0xF1, 0xF8})
      t[c] = true;
    return t;
  }();
  return table[code];
}

// Both sub-passes decide from `I` and delete into `T`, which is then copied back.
void PlainThin(Image& I, Image& T) {
  T = I;
  // There is one flag per row for each sub-pass. A row is marked when scanned and unmarked only
  // when it lost a pixel, so later iterations of that sub-pass rescan only rows that changed last
  // time.
  std::vector<unsigned char> flags[2] = {std::vector<unsigned char>(I.rows), std::vector<unsigned char>(I.rows)};
  // left caps the loop. It counts 6, 5, ... 0, so at most six iterations run even if pixels are
  // still being deleted.
  int changed = 1, left = 6;
  while (changed != 0) {
    --left;
    changed = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (int y = 1; y <= I.rows - 2; ++y) {
        if (flags[pass][y] != 0) continue;
        flags[pass][y] = 1;
        for (int x = 1; x <= I.cols - 2; ++x) {
          // Only ridge pixels (0 in T) are candidates. Pixels already deleted in this sub-pass
          // read 255 in T and are skipped.
          if (T.at(y, x) != 0) continue;
          unsigned char code = 0;
          if (pass == 0)
            CNidFtrExtract::NeighbourCode(x, y, I.rt(), &code);
          else
            CNidFtrExtract::NeighbourCodeRotated(x, y, I.rt(), &code);
          if (Deleted(code)) {
            T.at(y, x) = 255;
            ++changed;
            flags[pass][y] = 0;
          }
        }
      }
      I = T;
    }
    if (left == 0) break;
  }
}

// The clean-up with its scan reading a copy `B` taken before every scan.
void PlainCleanup(int x0, int y0, int x1, int y1, Image& S, Image& B) {
  // The ring one pixel inside the region is cleared, at rows y0+1 and y1-2. The working area
  // starts two pixels in from y0/x0 and three from y1/x1, so every 3 x 3 neighbourhood it reads
  // lies on or inside that cleared ring. Regions too small for either are left as they are.
  const int fy0 = y0 + 1, fy1 = y1 - 2, fx0 = x0 + 1, fx1 = x1 - 2;
  if (fy0 <= fy1 && fx0 <= fx1) {
    for (int x = fx0; x <= fx1; ++x) S.at(fy0, x) = S.at(fy1, x) = 0;
    for (int y = fy0; y <= fy1; ++y) S.at(y, fx0) = S.at(y, fx1) = 0;
  }
  const int wy0 = y0 + 2, wy1 = y1 - 3, wx0 = x0 + 2, wx1 = x1 - 3;
  if (wy0 > wy1 || wx0 > wx1) return;
  for (;;) {
    // Each round starts by turning last round's removals (3) into 0 and kept pixels (2) back into
    // 1, so every remaining pixel is judged again.
    for (int y = wy0; y <= wy1; ++y)
      for (int x = wx0; x <= wx1; ++x) {
        if (S.at(y, x) == 3)
          S.at(y, x) = 0;
        else if (S.at(y, x) == 2)
          S.at(y, x) = 1;
      }
    // Neighbour counts read this snapshot. The crossing test and the checks against neighbours
    // marked 3 read S, which changes during the scan.
    B = S;
    bool removed = false;
    for (int y = wy0; y <= wy1; ++y)
      for (int x = wx0; x <= wx1; ++x) {
        if (S.at(y, x) != 1) continue;
        auto b = [&](int dy, int dx) { return B.at(y + dy, x + dx) != 0; };
        // A pixel whose four edge neighbours are all set is left at 1. Pixels with fewer than two
        // set neighbours, and pixels where k != 1 (removal would change connectivity), are marked
        // 2 and kept.
        if (b(-1, 0) && b(0, -1) && b(0, 1) && b(1, 0)) continue;
        const int n = b(-1, -1) + b(-1, 0) + b(-1, 1) + b(0, -1) + b(0, 1) + b(1, -1) + b(1, 0) + b(1, 1);
        if (n < 2) {
          S.at(y, x) = 2;
          continue;
        }
        auto s = [&](int dy, int dx) { return S.at(y + dy, x + dx) != 0; };
        const bool p[8] = {s(0, 1), s(-1, 1), s(-1, 0), s(-1, -1), s(0, -1), s(1, -1), s(1, 0), s(1, 1)};
        int k = 0;
        for (int i = 0; i < 8; i += 2)
          if (!p[i] && (p[i + 1] || p[(i + 2) & 7])) ++k;
        if (k != 1) {
          S.at(y, x) = 2;
          continue;
        }
        if (S.at(y - 1, x) == 3 && (p[3] || p[4]) != (!p[0] && !p[1])) continue;
        if (S.at(y, x - 1) == 3 && (p[5] || p[6]) != (!p[2] && !p[3])) continue;
        S.at(y, x) = 3;
        removed = true;
      }
    // The rounds stop after the first round that marks nothing 3.
    if (!removed) break;
  }
  // Kept pixels (1 or 2) become 1 and everything else becomes 0, but only inside the working area.
  for (int y = wy0; y <= wy1; ++y)
    for (int x = wx0; x <= wx1; ++x) S.at(y, x) = (S.at(y, x) == 1 || S.at(y, x) == 2) ? 1 : 0;
}

std::int32_t PlainClassify(Image& S, const Image& mask) {
  // Positions outside the image count as unset. The scan rewrites S in place, so later pixels see
  // codes 2 to 4 written earlier, and those still count as set.
  auto at = [&](int y, int x) { return y >= 0 && y < S.rows && x >= 0 && x < S.cols && S.at(y, x) != 0 ? 1 : 0; };
  std::int32_t found = 0;
  for (int y = 0; y < S.rows; ++y)
    for (int x = 0; x < S.cols; ++x) {
      if (S.at(y, x) != 1 || mask.table[y][x] == 0) continue;
      const int ring[8] = {at(y, x + 1), at(y - 1, x + 1), at(y - 1, x), at(y - 1, x - 1),
                           at(y, x - 1), at(y + 1, x - 1), at(y + 1, x), at(y + 1, x + 1)};
      // t counts changes around the 8-ring. For a pixel with one neighbour the ring reads 0s and a
      // single 1, so t = 2, n = 1, and the pixel gets code 2.
      int t = 0, n = 0;
      for (int i = 0; i < 8; ++i) {
        n += ring[i];
        t += ring[i] != ring[(i + 1) & 7];
      }
      if (t == 4) continue;
      if (t == 0 || n > 4) {
        S.at(y, x) = 0;
        continue;
      }
      // Any pixel given code 1 here stays 1 and is not counted.
      const int code = t == 2 ? 2 : t == 6 ? (n < 4 ? 3 : 4) : t == 8 ? 4 : 1;
      if (code != 1) {
        S.at(y, x) = static_cast<unsigned char>(code);
        ++found;
      }
    }
  return found;
}

void PlainStretch(const Image& I, const Image& E, const Image& B, Image& A) {
  for (std::size_t i = 0; i < I.data.size(); ++i) {
    const int m = E.data[i], d = B.data[i], v = I.data[i];
    // The stretch window is mean plus or minus spread, clipped to 0..255. With m = 128 and d = 20,
    // lo = 108 and hi = 148, and v = 128 maps to 20 * 255 / 40 = 127. With d = 0, lo = hi, and the
    // first two branches catch every v before any division.
    const int lo = m < d ? 0 : m - d, hi = m < 255 - d ? m + d : 255;
    A.data[i] = static_cast<unsigned char>(v <= lo ? 0 : v >= hi ? 255 : (v - lo) * 255 / (hi - lo));
  }
}

// ---- random images ----

struct Sample {
  const char* name;
  int percent;     // share of "on" pixels
  bool blobby;     // neighbourhood majority once, for ridge-like areas
  int otherEvery;  // a random other value every n pixels (0: none)
};

const Sample kSamples[] = {
    {"sparse", 12, false, 0},     {"half", 50, false, 0},        {"dense", 85, false, 0},
    {"blobby half", 50, true, 0}, {"blobby dense", 70, true, 0}, {"with other values", 45, true, 37},
};

// Each pixel is on with a chance of percent in 100. The blobby pass takes a 5-of-9 majority
// written into a copy, so results do not cascade, and it leaves the outer rows and columns raw.
// Other values land at random gaps of 1..otherEvery and lie in 0..otherRange-1.
Image Random(std::mt19937& rng, const Sample& s, int rows, int cols, unsigned char on, unsigned char off,
             int otherRange) {
  Image I(rows, cols, off);
  for (auto& v : I.data) v = static_cast<int>(rng() % 100) < s.percent ? on : off;
  if (s.blobby) {
    Image J = I;
    for (int y = 1; y + 1 < rows; ++y)
      for (int x = 1; x + 1 < cols; ++x) {
        int c = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) c += I.at(y + dy, x + dx) == on;
        J.at(y, x) = c >= 5 ? on : off;
      }
    I = J;
  }
  if (s.otherEvery > 0)
    for (std::size_t i = rng() % s.otherEvery; i < I.data.size(); i += 1 + rng() % s.otherEvery)
      I.data[i] = static_cast<unsigned char>(rng() % otherRange);
  return I;
}

ridIZA::FtrParams Params(int cols, int rows) {
  ridIZA::FtrParams p = WorkParams();
  p.imageWidth = cols;
  p.imageHeight = rows;
  return p;
}

struct Size {
  int cols, rows;
};
const Size kSizes[] = {{256, 360}, {77, 100}, {130, 75}};

TEST(StageReference, HoleRemovalAndThinning) {
  std::mt19937 rng(2024);
  for (const Size& size : kSizes) {
    CNidFtrExtract x;
    x.Configure(Params(size.cols, size.rows));
    for (const Sample& s : kSamples) {
      Image I = Random(rng, s, size.rows, size.cols, 0, 255, 256);
      Image P = I;
      x.deleteSmallHole(I.rt());
      PlainDeleteSmallHole(P);
      EXPECT_EQ(I.data, P.data) << "holes, " << s.name << ", " << size.cols << " x " << size.rows;

      // Thinning of the hole-free image and of a raw one (other values included).
      const Image inputs[2] = {I, Random(rng, s, size.rows, size.cols, 0, 255, 256)};
      for (const Image& in : inputs) {
        // T is pre-filled with 7 so the comparison proves ThinRidges writes every scratch pixel.
        Image A = in, T(size.rows, size.cols, 7), PA = in, PT(size.rows, size.cols);
        x.ThinRidges(A.rt(), T.rt());
        PlainThin(PA, PT);
        EXPECT_EQ(A.data, PA.data) << "thinning, " << s.name << ", " << size.cols << " x " << size.rows;
        EXPECT_EQ(T.data, PA.data) << "thinning scratch, " << s.name;
      }
    }
  }
}

TEST(StageReference, SkeletonCleanupAndCoding) {
  std::mt19937 rng(77);
  for (const Size& size : kSizes) {
    CNidFtrExtract x;
    x.Configure(Params(size.cols, size.rows));
    std::vector<unsigned char> grey(static_cast<std::size_t>(size.cols) * size.rows, 128);
    for (const Sample& s : kSamples) {
      // Clean-up over the whole image and over a smaller region of interest.
      for (int inset : {0, 3}) {
        // The values run 0..5, with on = 1. B starts at 9, so the scratch must end equal to the
        // plain form's last snapshot.
        Image S = Random(rng, s, size.rows, size.cols, 1, 0, 6), B(size.rows, size.cols, 9);
        Image PS = S, PB(size.rows, size.cols);
        imgStd::ImageToolkit tk;
        tk.Init(size.rows, size.cols);
        // The same four numbers go to PlainCleanup in its x0, y0, x1, y1 order. Inset 3 also makes
        // the region's edges uneven.
        tk.SetRoi(inset, inset + 1, size.cols - inset, size.rows - inset - 2);
        imgStd::SkeletonCleanup(tk, S.rt(), B.rt());
        PlainCleanup(inset, inset + 1, size.cols - inset, size.rows - inset - 2, PS, PB);
        EXPECT_EQ(S.data, PS.data) << "clean-up, " << s.name << ", inset " << inset;
        EXPECT_EQ(B.data, PB.data) << "clean-up scratch, " << s.name << ", inset " << inset;
      }
      // Coding under a mask with excluded pixels.
      std::vector<unsigned char> callerMask(grey.size());
      // About one pixel in nine is excluded from the caller mask.
      for (auto& v : callerMask) v = rng() % 9 ? 1 : 0;
      x.SetImage(grey.data(), 1, callerMask.data());
      Image mask(size.rows, size.cols);
      for (int y = 0; y < size.rows; ++y)
        for (int c = 0; c < size.cols; ++c) mask.at(y, c) = x.Mask()[y][c];
      Image S = Random(rng, s, size.rows, size.cols, 1, 0, 6), PS = S;
      std::int32_t count = -1;
      x.ClassifySkeleton(S.rt(), &count);
      EXPECT_EQ(count, PlainClassify(PS, mask)) << "coding, " << s.name;
      EXPECT_EQ(S.data, PS.data) << "coding, " << s.name << ", " << size.cols << " x " << size.rows;
      // Work buffers are released before the next SetImage.
      x.ReleaseWorkBuffers();
    }
  }
}

TEST(StageReference, ContrastStretch) {
  std::mt19937 rng(5);
  CNidFtrExtract x;
  x.Configure(WorkParams());
  std::vector<unsigned char> grey(256 * 360, 128);
  x.SetImage(grey.data(), 1);
  // The test image is a checkerboard of 5-column by 7-row cells at 128 plus or minus contrast/2,
  // with noise of -10..10, clamped to 0..255.
  for (int contrast : {4, 40, 255}) {
    Image I(360, 256);
    for (int y = 0; y < 360; ++y)
      for (int c = 0; c < 256; ++c)
        I.at(y, c) = static_cast<unsigned char>(std::clamp<int>(
            128 + (((c / 5 + y / 7) & 1) ? contrast / 2 : -contrast / 2) + static_cast<int>(rng() % 21) - 10, 0, 255));
    Image E(360, 256), A(360, 256), B(360, 256);
    // This call is checked against the plain chain below. E ends as the stretched image
    // box-filtered with argument 1, A holds the stretch itself, and B the filtered absolute
    // deviation.
    x.image_enhance(I.rt(), E.rt(), A.rt(), B.rt(), 4, 127);
    // The same steps with the stretch done pixel by pixel.
    Image PE(360, 256), PA(360, 256), PB(360, 256), PR(360, 256);
    imgStd::BoxFilter(x.Toolkit(), I.rt(), PE.rt(), 4);
    for (std::size_t i = 0; i < I.data.size(); ++i)
      PA.data[i] = static_cast<unsigned char>(std::abs(int{I.data[i]} - int{PE.data[i]}));
    imgStd::BoxFilter(x.Toolkit(), PA.rt(), PB.rt(), 127);
    PlainStretch(I, PE, PB, PA);
    imgStd::BoxFilter(x.Toolkit(), PA.rt(), PR.rt(), 1);
    EXPECT_EQ(E.data, PR.data) << "contrast " << contrast;
    EXPECT_EQ(A.data, PA.data) << "contrast " << contrast;
    EXPECT_EQ(B.data, PB.data) << "contrast " << contrast;
  }
  x.ReleaseWorkBuffers();
}

}  // namespace
