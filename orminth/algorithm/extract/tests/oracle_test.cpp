// The order-dependent stages against an independent plain model (tests/model/) on real prints:
// each stage's input is taken from the production pipeline, the model stage runs on it, and the
// outputs must be identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <cstring>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "ExtractTestUtil.h"
#include "cmake/tests/GreyImageFile.h"
#include "model/ExtractModel.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"

namespace {
using extract_model::Cand;
using extract_model::Img;
using extract_model::Minutia;

Img Copy(const unsigned char* const* rows, int w, int h) {
  Img out(w, h);
  for (int y = 0; y < h; ++y) std::memcpy(&out.px[static_cast<std::size_t>(y) * w], rows[y], w);
  return out;
}

extract_test::Image ToPlane(const Img& im) {
  extract_test::Image p(im.h, im.w);
  p.data = im.px;
  return p;
}

Img FromPlane(extract_test::Image& p) { return Copy(p.rt(), p.cols, p.rows); }

// "" when equal, else the number of differing pixels and the first of them.
std::string Diff(const Img& model, const Img& prod) {
  // Mismatched sizes are reported at once, without counting pixels, because the per-pixel scan
  // below assumes equal dimensions.
  if (model.w != prod.w || model.h != prod.h) return "size differs";
  // n counts every differing pixel, but fy and fx are set only while n is still 0 before its
  // increment, so they hold the first difference in row-major order.
  int n = 0, fy = -1, fx = -1;
  for (int y = 0; y < model.h; ++y)
    for (int x = 0; x < model.w; ++x)
      if (model.at(y, x) != prod.at(y, x) && n++ == 0) fy = y, fx = x;
  // The empty string is the value every EXPECT_EQ on Diff compares against, so equal images pass
  // silently and unequal ones print the message.
  if (n == 0) return "";
  std::ostringstream s;
  s << n << " pixels differ, first at row " << fy << " column " << fx << ": model " << int(model.at(fy, fx))
    << ", production " << int(prod.at(fy, fx));
  return s.str();
}

std::string Describe(const Cand& c) {
  std::ostringstream s;
  s << "(x " << c.x << ", y " << c.y << ", type " << c.type << ", direction " << c.direction << ")";
  return s.str();
}

std::string Describe(const Minutia& m) {
  std::ostringstream s;
  s << "(x " << m.x << ", y " << m.y << ", type " << m.type << ", direction " << m.direction << ", quality "
    << m.quality << ")";
  return s.str();
}

// Equal lists return "" at once; otherwise the scan stops at the first index where the entries
// differ or one list has run out. For example, if the model has 3 entries and production 2, all
// equal, it reports a difference at 2 with production "none".
template <class T>
std::string ListDiff(const std::vector<T>& model, const std::vector<T>& prod) {
  if (model == prod) return "";
  std::ostringstream s;
  s << "model " << model.size() << " entries, production " << prod.size();
  for (std::size_t i = 0; i < std::max(model.size(), prod.size()); ++i) {
    if (i < model.size() && i < prod.size() && model[i] == prod[i]) continue;
    s << "; first difference at " << i << ": model " << (i < model.size() ? Describe(model[i]) : "none")
      << ", production " << (i < prod.size() ? Describe(prod[i]) : "none");
    break;
  }
  return s.str();
}

// What the production pipeline hands each modelled stage, and what the stage gives back.
struct Capture {
  // Index 0 holds the first ridge-width pass and index 1 the second; CompareStages checks each
  // pair separately.
  Img widthSrc[2], widthOrt[2], smallWidth[2], widthMap[2];
  Img binary2, holesRemoved, thinned, thinnedAux, skeleton, joined;
  Img orientation, mask;
  // Only the row pointer is kept here. The rows are copied into orientation when
  // connectBrokenRidge.bmp fires, so the capture holds whatever the buffer contains at that
  // moment.
  const unsigned char* const* orientationRows = nullptr;
  std::vector<Cand> candidates;            // production list after joining
  Img candidateSkeleton, candidateBinary;  // production stage run again on copies
  std::vector<Minutia> minutiae;
  // skeleton.bmp is emitted twice: the first time after thinning, the second after clean-up.
  // CompareStages requires exactly 2.
  int skeletonSeen = 0;
};

// Copies the first count entries in list order, so ListDiff compares order as well as content.
std::vector<Cand> ToCands(const ridIZA::CandidateList& l) {
  std::vector<Cand> out;
  for (int i = 0; i < l.count; ++i) out.push_back({l.items[i].x, l.items[i].y, l.items[i].type, l.items[i].direction});
  return out;
}

using AtCandidates = std::function<void(ridIZA::CNidFtrExtract&, const Capture&)>;

// Runs the pipeline; `atCandidates` runs while every work buffer is still held, right after
// candidate detection.
Capture RunProduction(const std::vector<std::uint8_t>& image, const AtCandidates& atCandidates = {},
                      const unsigned char* callerMask = nullptr) {
  ridIZA::CNidFtrExtract x;
  x.Configure(extract_test::WorkParams());
  Capture c;
  // The hook dispatches on the diagnostic image name. Each branch copies what it needs at that
  // instant, so the capture holds each stage's input or output as it was when the stage emitted
  // it.
  x.SetDiagnosticHook(
      [&](const char* name, const unsigned char* const* img, int w, int h, const unsigned char* const*) {
        const std::string n = name;
        if (n == "ortImageBy2Image.bmp") {
          c.orientationRows = img;
        } else if (n == "mergeImage.bmp") {
          // The first ridge-width pass takes its source from this hook image and its orientation
          // cells from the small orientation map as it stands at this point.
          c.widthSrc[0] = Copy(img, w, h);
          c.widthOrt[0] = Copy(x.SmallOrt(), ridIZA::kMapCols, ridIZA::kMapRows);
        } else if (n == "ridgeWidthMap.bmp" || n == "ridgeWidthMap2.bmp") {
          const int k = n == "ridgeWidthMap.bmp" ? 0 : 1;
          c.widthMap[k] = Copy(img, w, h);
          c.smallWidth[k] = Copy(x.SmallWidth(), ridIZA::kMapCols, ridIZA::kMapRows);
        } else if (n == "ortEdit.bmp") {
          // The second pass's source is read from the work image, not from the hook image.
          c.widthSrc[1] = Copy(x.WorkImage(), x.Width(), x.Height());
          c.widthOrt[1] = Copy(x.SmallOrt(), ridIZA::kMapCols, ridIZA::kMapRows);
        } else if (n == "binarization2.bmp") {
          c.binary2 = Copy(img, w, h);
        } else if (n == "deleteSmallHole.bmp") {
          c.holesRemoved = Copy(img, w, h);
        } else if (n == "skeleton.bmp") {
          // Post-increment: the first call sees 0 and stores the thinning result together with the
          // scratch copy; every later call overwrites skeleton.
          if (c.skeletonSeen++ == 0) {
            c.thinned = Copy(img, w, h);
            c.thinnedAux = Copy(x.SkeletonAux(), w, h);
          } else {
            c.skeleton = Copy(img, w, h);
          }
        } else if (n == "connectBrokenRidge.bmp") {
          c.joined = Copy(img, w, h);
          c.mask = Copy(x.Mask(), w, h);
          c.orientation = Copy(c.orientationRows, w, h);
          // The candidate list is internal to the pipeline: run the production stages again on
          // copies of their inputs to see it.
          extract_test::Image skel = ToPlane(c.skeleton), bin = ToPlane(c.holesRemoved);
          // Value-initialised, so count starts at 0 before detection appends to it.
          ridIZA::CandidateList list{};
          x.FindMinutiaCandidates(skel.rt(), bin.rt(), nullptr, &list);
          x.connectBrokenRidge(skel.rt(), &list);
          c.candidates = ToCands(list);
          c.candidateSkeleton = FromPlane(skel);
          c.candidateBinary = FromPlane(bin);
          // The callback runs inside the hook while the pipeline is mid-run, so it can call stage
          // methods on x against the pipeline's live buffers.
          if (atCandidates) atCandidates(x, c);
        }
      });
  ridIZA::FtrRecord rec = ridIZA::MakeEmptyFtrRecord();
  x.SetImage(image.data(), 1, callerMask);
  x.ExtractMinutiae(rec);
  EXPECT_EQ(rec.status, 4);
  // Minutiae are copied in record order, the order SameSelection and ListDiff compare.
  for (int i = 0; i < rec.minutiaCount; ++i) {
    const auto& m = rec.minutiae[i];
    c.minutiae.push_back({m.x, m.y, m.direction, m.quality, m.type});
  }
  return c;
}

// Above 100 survivors the selection sorts by a weight without a stable order, so minutiae of
// equal weight may come out in any order: compare those groups as sets.
bool SameSelection(std::vector<Minutia> model, std::vector<Minutia> prod) {
  if (model.size() != prod.size()) return false;
  // The weight is largest at the centre. For example, x 128, y 180 gives 128 * 180 = 23040, and x
  // 28, y 80 gives 28 * 80 = 2240.
  auto weight = [](const Minutia& m) { return (128 - std::abs(m.x - 128)) * (180 - std::abs(m.y - 180)); };
  // Orders by descending weight, then by position, type and direction. Sorting both lists this way
  // gives equal-weight groups one canonical order before the full comparison, which includes
  // quality.
  auto key = [&](const Minutia& a, const Minutia& b) {
    if (weight(a) != weight(b)) return weight(a) > weight(b);
    return std::tie(a.x, a.y, a.type, a.direction) < std::tie(b.x, b.y, b.type, b.direction);
  };
  std::sort(model.begin(), model.end(), key);
  std::sort(prod.begin(), prod.end(), key);
  return model == prod;
}

void CompareStages(const std::vector<std::uint8_t>& image, const std::string& what) {
  const Capture c = RunProduction(image);
  // ASSERT stops this print here, because the checks below index captures that exist only if both
  // skeleton images were seen.
  ASSERT_EQ(c.skeletonSeen, 2) << what;
  // An empty image means its hook name never fired, and comparing it would only report "size
  // differs".
  for (const Img* im :
       {&c.widthSrc[0], &c.widthSrc[1], &c.widthOrt[0], &c.widthOrt[1], &c.smallWidth[0], &c.smallWidth[1],
        &c.widthMap[0], &c.widthMap[1], &c.binary2, &c.holesRemoved, &c.thinned, &c.skeleton, &c.joined})
    ASSERT_FALSE(im->px.empty()) << what << ": a stage image was not seen";

  for (int k = 0; k < 2; ++k) {
    Img sw, wm;
    extract_model::RidgeWidthMap(c.widthSrc[k], c.widthOrt[k], sw, wm);
    EXPECT_EQ(Diff(sw, c.smallWidth[k]), "") << what << " ridge width map " << k + 1 << " (cells)";
    EXPECT_EQ(Diff(wm, c.widthMap[k]), "") << what << " ridge width map " << k + 1 << " (image)";
  }

  // Each model stage starts from the production stage's own input, so a divergence shows up in
  // that one stage instead of cascading into every later one.
  Img holes = c.binary2;
  extract_model::DeleteSmallHole(holes);
  EXPECT_EQ(Diff(holes, c.holesRemoved), "") << what << " hole removal";

  Img thin = c.holesRemoved;
  extract_model::ThinRidges(thin);
  EXPECT_EQ(Diff(thin, c.thinned), "") << what << " thinning";
  // The scratch buffer read at the first skeleton.bmp must also equal the thinning result.
  EXPECT_EQ(Diff(thin, c.thinnedAux), "") << what << " thinning (scratch copy)";

  Img skel0 = c.thinned;
  // The thinned image has 0 on ridges. Mapping 0 to 1 and every other value to 0 gives the 0/1
  // skeleton that clean-up expects.
  for (auto& v : skel0.px) v = v == 0 ? 1 : 0;
  extract_model::SkeletonCleanup(skel0);
  EXPECT_EQ(Diff(skel0, c.skeleton), "") << what << " skeleton clean-up";

  // The production stages run again on copies agree with the pipeline's own run.
  ASSERT_EQ(Diff(c.candidateSkeleton, c.joined), "") << what;

  // The model detects candidates on the production clean-up output and the hole-free image, with
  // the mask captured from the pipeline.
  Img skel = c.skeleton, bin = c.holesRemoved;
  std::vector<Cand> cands;
  extract_model::FindMinutiaCandidates(skel, bin, c.mask, cands);
  extract_model::ConnectBrokenRidge(skel, cands);
  EXPECT_EQ(ListDiff(cands, c.candidates), "") << what << " minutia candidates";
  // The model's changed skeleton is checked against the pipeline's joined image, which the line
  // above has already tied to the re-run copies.
  EXPECT_EQ(Diff(skel, c.joined), "") << what << " candidate skeleton";
  EXPECT_EQ(Diff(bin, c.candidateBinary), "") << what << " candidate binary image";

  // Filtering is fed production's candidate list and joined skeleton, so only filtering and
  // selection are under test here.
  const std::vector<Minutia> sel = extract_model::FilterCandidates(c.joined, c.orientation, c.candidates);
  // At or below 100 the order must match exactly. Above 100, equal-weight groups may be permuted,
  // so a set-wise match is enough; if that fails too, ListDiff reports the first difference.
  if (sel.size() <= 100 || !SameSelection(sel, c.minutiae)) {
    EXPECT_EQ(ListDiff(sel, c.minutiae), "") << what << " filtering and selection";
  }
}

struct PrintId {
  const char* set;
  const char* name;
};

// Prints whose image does not load are skipped. The whole test is skipped only when none loads, so
// a partial data directory still tests what it has.
void ComparePrints(const std::vector<PrintId>& prints) {
  int run = 0;
  for (const PrintId& p : prints) {
    const auto image = orminth_tools::LoadWorkImage(extract_test::DataDir(), p.set, p.name);
    if (image.empty()) continue;
    ++run;
    CompareStages(image, std::string(p.set) + "/" + p.name);
  }
  if (run == 0) GTEST_SKIP() << "no test images in " << extract_test::DataDir() << " (fvc sets)";
}

TEST(StageOracle, RealPrintsAgreeWithTheModel) {
  ComparePrints({{"fvc2002-db2b", "101_1.tif"},
                 {"fvc2002-db2b", "104_3.tif"},
                 {"fvc2002-db2b", "107_6.tif"},
                 {"fvc-db4b", "102_2.tif"},
                 {"fvc-db4b", "105_5.tif"},
                 {"fvc-db4b", "110_8.tif"}});
}

// Every print of both sets; slow under the sanitizers, so run by hand with
// --gtest_also_run_disabled_tests.
TEST(StageOracle, DISABLED_AllPrintsAgreeWithTheModel) {
  // Ten fingers times eight impressions gives 80 names per set, 160 prints in all.
  std::vector<std::string> names;
  for (int f = 101; f <= 110; ++f)
    for (int i = 1; i <= 8; ++i) names.push_back(std::to_string(f) + "_" + std::to_string(i) + ".tif");
  std::vector<PrintId> prints;
  for (const char* set : {"fvc2002-db2b", "fvc-db4b"})
    for (const std::string& n : names) prints.push_back({set, n.c_str()});
  ComparePrints(prints);
}

// --- inputs that real prints rarely or never produce, through the same stage entry points ---

ridIZA::CandidateList ToList(const std::vector<Cand>& v) {
  // Fields are narrowed to the record's widths. The generators below produce at most 250 entries,
  // with positions and directions in the ranges they pick.
  ridIZA::CandidateList l{};
  l.count = static_cast<std::int32_t>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    l.items[i] = {static_cast<std::int16_t>(v[i].x), static_cast<std::int16_t>(v[i].y),
                  static_cast<std::uint8_t>(v[i].type), static_cast<std::uint8_t>(v[i].direction)};
  return l;
}

std::vector<Minutia> RecordMinutiae(const ridIZA::FtrRecord& rec) {
  std::vector<Minutia> out;
  for (int i = 0; i < rec.minutiaCount; ++i) {
    const auto& m = rec.minutiae[i];
    out.push_back({m.x, m.y, m.direction, m.quality, m.type});
  }
  return out;
}

// A fixed seed makes every synthetic trial reproducible from run to run.
struct Rng {
  std::mt19937 g{20261216};
  int operator()(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
};

// Rows of endings along the edge of the print, evenly spaced with near-parallel directions,
// among a few others: what the border-row removal looks for.
std::vector<Cand> BorderRowList(Rng& rnd, const Img& ort) {
  std::vector<Cand> v;
  for (int tries = 0; tries < 1000 && v.empty(); ++tries) {
    const int y = rnd(20, 340), x = rnd(20, 236);
    if (ort.at(y, x) >= 128) continue;
    bool edge = false;
    for (int yy = std::max(1, y - 17); yy <= std::min(357, y + 15) && !edge; ++yy)
      for (int xx = std::max(1, x - 17); xx <= std::min(252, x + 15) && !edge; ++xx) edge = ort.at(yy, xx) >= 128;
    if (!edge) continue;
    // The step (dx, dy) is shared by the whole row, so the endings are evenly spaced. Their
    // directions stay within 8 of dir, so they are near-parallel.
    const int n = rnd(3, 7), dx = rnd(-12, 12), dy = rnd(-12, 12), dir = rnd(0, 239);
    for (int k = 0; k < n; ++k) {
      // Centred on the anchor: for n 5 and dx 4, k 0..4 gives offsets -8, -4, 0, 4, 8.
      const int cx = x + k * dx - (n / 2) * dx, cy = y + k * dy - (n / 2) * dy;
      if (cx < 0 || cy < 0 || cx > 255 || cy > 359) continue;
      // Adding 240 before the modulus keeps negative sums in range: dir 3 with jitter -8 gives (3
      // - 8 + 240) % 240 = 235.
      v.push_back({cx + rnd(-1, 1), cy + rnd(-1, 1), 1, (dir + rnd(-8, 8) + 240) % 240});
    }
    // Adds 0 to 4 unrelated candidates of either type within 20 pixels, clamped to the image.
    for (int k = rnd(0, 4); k > 0; --k)
      v.push_back({std::clamp(x + rnd(-20, 20), 0, 255), std::clamp(y + rnd(-20, 20), 0, 359), rnd(1, 2), rnd(0, 239)});
  }
  return v;
}

// Clusters of candidates, often in opposite pairs, for the crowding and close-pair rules.
std::vector<Cand> ClusterList(Rng& rnd) {
  std::vector<Cand> v;
  for (int c = rnd(1, 6); c > 0; --c) {
    const int x = rnd(10, 245), y = rnd(10, 350);
    for (int k = rnd(2, 10); k > 0; --k) {
      const int dir = rnd(0, 239);
      v.push_back({x + rnd(-12, 12), y + rnd(-12, 12), rnd(1, 2), dir});
      if (rnd(0, 1)) v.push_back({x + rnd(-5, 5), y + rnd(-5, 5), rnd(1, 2), (dir + 120 + rnd(-22, 22) + 240) % 240});
    }
  }
  if (v.size() > 250) v.resize(250);
  return v;
}

// Any list: candidates on skeleton pixels and anywhere else, some already deleted.
std::vector<Cand> AnyList(Rng& rnd, const Img& skel, int n) {
  std::vector<std::pair<int, int>> onSkeleton;
  for (int y = 0; y < skel.h; ++y)
    for (int x = 0; x < skel.w; ++x)
      if (skel.at(y, x) != 0) onSkeleton.push_back({y, x});
  std::vector<Cand> v;
  for (int k = 0; k < n; ++k) {
    int x = rnd(0, 255), y = rnd(0, 359);
    // When the skeleton has pixels, 8 trials in 10 take a skeleton position; the rest keep the
    // uniform random position.
    if (!onSkeleton.empty() && rnd(0, 9) < 8) {
      const auto& p = onSkeleton[rnd(0, static_cast<int>(onSkeleton.size()) - 1)];
      y = p.first;
      x = p.second;
    }
    // About one candidate in ten gets direction 255, the deleted marker.
    v.push_back({x, y, rnd(1, 2), rnd(0, 9) == 0 ? 255 : rnd(0, 239)});
  }
  return v;
}

// A skeleton with many short pieces, forks and spurs, some pixels on the outer frame.
Img NoisySkeleton(Rng& rnd, const Img& real) {
  Img s = real;
  for (int k = 0; k < 400; ++k) {
    int y = rnd(0, 359), x = rnd(0, 255);
    const int len = rnd(1, 12), d = rnd(0, 7);
    static const int dr[8] = {1, 1, 0, -1, -1, -1, 0, 1}, dc[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    for (int i = 0; i < len && y >= 0 && x >= 0 && y < 360 && x < 256; ++i, y += dr[d], x += dc[d]) s.at(y, x) = 1;
  }
  return s;
}

// Separate short lines: far more than 250 endings.
Img ManyEndings() {
  Img s(256, 360, 0);
  for (int y = 4; y < 356; y += 4)
    for (int x = 4; x + 8 < 252; x += 12)
      for (int i = 0; i < 8; ++i) s.at(y, x + i) = 1;
  return s;
}

TEST(StageOracle, SyntheticInputsAgreeWithTheModel) {
  const auto image = orminth_tools::LoadWorkImage(extract_test::DataDir(), "fvc-db4b", "103_1.tif");
  if (image.empty()) GTEST_SKIP() << "no test images in " << extract_test::DataDir() << " (fvc sets)";
  Rng rnd;
  int borderRowDeletions = 0, selections = 0;
  // All synthetic trials run inside the hook, at the point where the production stage methods can
  // be called on x with the pipeline's buffers held.
  auto atCandidates = [&](ridIZA::CNidFtrExtract& x, const Capture& c) {
    // These planes are reused by every border-row trial and every selection trial. Filtering gets
    // its own copy of the skeleton below.
    extract_test::Image skel = ToPlane(c.joined), ort = ToPlane(c.orientation);
    for (int t = 0; t < 300; ++t) {
      // Trials alternate: even trials test crowding and close pairs, odd trials test border-row
      // removal.
      std::vector<Cand> v = t % 2 ? BorderRowList(rnd, c.orientation) : ClusterList(rnd);
      ridIZA::CandidateList l = ToList(v);
      std::vector<Cand> m = v;
      if (t % 2) {
        x.RemoveBorderRows(skel.rt(), ort.rt(), &l);
        extract_model::RemoveBorderRows(c.joined, c.orientation, m);
        // Counts the model's deletions so the final EXPECT_GT can confirm that the border-row
        // fixture actually triggers the rule.
        for (const Cand& k : m) borderRowDeletions += k.direction == 255;
      } else {
        x.RemoveCrowdedCandidates(&l);
        x.RemoveClosePairs(&l);
        extract_model::RemoveCrowded(m);
        extract_model::RemoveClosePairs(m);
      }
      ASSERT_EQ(ListDiff(m, ToCands(l)), "") << (t % 2 ? "border rows" : "crowding and close pairs") << ", trial " << t;
    }
    for (int t = 0; t < 60; ++t) {
      const int r0 = rnd(10, 350), c0 = rnd(10, 245);
      // The second endpoint lies within 17 rows and columns of the first, clamped to the image.
      const int r1 = std::clamp(r0 + rnd(-17, 17), 0, 359), c1 = std::clamp(c0 + rnd(-17, 17), 0, 255);
      extract_test::Image scratch(360, 256);
      // -1 is not a possible ridge count, so an output that is never written shows up as a
      // mismatch.
      std::int32_t count = -1;
      x.CountCrossedRidges(skel.rt(), scratch.rt(), r0, c0, r1, c1, &count);
      ASSERT_EQ(extract_model::CrossedRidges(c.joined, r0, c0, r1, c1), count)
          << "crossed ridges from " << r0 << "," << c0 << " to " << r1 << "," << c1;
    }
    for (int t = 0; t < 30; ++t) {
      // The first 10 trials use 101 to 250 candidates so that selection must cut the list to 100;
      // the rest use any size.
      std::vector<Cand> v = AnyList(rnd, c.joined, t < 10 ? rnd(101, 250) : rnd(1, 250));
      if (t < 10)  // the selection alone, above 100, with mirrored positions for equal weights
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
          v[i].direction = v[i].direction == 255 ? 7 : v[i].direction;
          // Mirroring x to 256 - x keeps |x - 128| and hence the weight unchanged. For example, x
          // 100 and x 156 both give 28. A deleted first entry gets direction 7, and its mirror
          // copies that. With an odd count, the last entry stays unpaired.
          v[i + 1] = {256 - v[i].x, v[i].y, v[i].type, v[i].direction};
        }
      ridIZA::CandidateList l = ToList(v);
      std::vector<Minutia> model;
      if (t < 10) {
        // Production writes its selection into x's record, which is read back below.
        x.SelectFinalMinutiae(&l);
        model = extract_model::SelectFinal(v);
      } else {
        extract_test::Image sk = ToPlane(c.joined);
        x.FilterCandidates(sk.rt(), ort.rt(), &l);
        model = extract_model::FilterCandidates(c.joined, c.orientation, v);
        // The copy of the skeleton must come back unchanged, which shows that filtering only reads
        // it.
        ASSERT_EQ(Diff(FromPlane(sk), c.joined), "") << "filtering changed the skeleton";
      }
      const std::vector<Minutia> prod = RecordMinutiae(x.Record());
      // Counts trials where the model hits the cap of 100, to confirm that the cut path is
      // reached.
      selections += model.size() == 100;
      if (model.size() <= 100 || !SameSelection(model, prod)) {
        ASSERT_EQ(ListDiff(model, prod), "") << (t < 10 ? "selection" : "filtering") << ", trial " << t;
      }
    }
    // Ridge width of gratings of every period from far too fine to far too coarse, and of
    // noise, under a random orientation map with background patches.
    for (int t = 0; t < 6; ++t) {
      Img map(ridIZA::kMapCols, ridIZA::kMapRows);
      const int bgRow = rnd(0, 100), bgCol = rnd(0, 70);
      // Cells inside a 20 x 15 block, and about one cell in 31 elsewhere, get values 128 or more.
      // Every other cell gets an orientation in 0..119.
      for (int i = 0; i < map.h; ++i)
        for (int j = 0; j < map.w; ++j)
          map.at(i, j) = static_cast<std::uint8_t>(
              (i >= bgRow && i < bgRow + 20 && j >= bgCol && j < bgCol + 15) || rnd(0, 30) == 0 ? 128 + rnd(0, 119)
                                                                                                : rnd(0, 119));
      // Trials 0 to 4 use gratings with periods 2.5, 6.5, 10.5, 14.5 and 18.5; trial 5 starts from
      // a blank image, so it is pure noise.
      extract_test::Image src =
          t == 5 ? extract_test::Image(360, 256) : extract_test::Grating(rnd(0, 119), 2.5 + 4 * t);
      // Adds ±40 of noise to every pixel, clamped to 0..255.
      for (auto& v : src.data) v = static_cast<unsigned char>(std::clamp(v + rnd(-40, 40), 0, 255));
      const Img saved = Copy(x.SmallOrt(), map.w, map.h);
      for (int i = 0; i < map.h; ++i) std::memcpy(x.SmallOrt()[i], &map.px[i * map.w], map.w);
      extract_test::Image width(360, 256);
      x.ridgeWidthMap(src.rt(), ort.rt(), width.rt());
      const Img prodCells = Copy(x.SmallWidth(), map.w, map.h);
      for (int i = 0; i < map.h; ++i) std::memcpy(x.SmallOrt()[i], &saved.px[i * map.w], map.w);
      Img sw, wm;
      extract_model::RidgeWidthMap(FromPlane(src), map, sw, wm);
      EXPECT_EQ(Diff(sw, prodCells), "") << "ridge width of synthetic image " << t << " (cells)";
      EXPECT_EQ(Diff(wm, FromPlane(width)), "") << "ridge width of synthetic image " << t;
    }
    // The third skeleton is paired with the noise image and the first two with the print's
    // hole-free image, as the run counter below selects.
    const Img skeletons[] = {ManyEndings(), NoisySkeleton(rnd, c.skeleton), NoisySkeleton(rnd, c.skeleton)};
    // Under the print's binary image and under noise, where bridges abound, even at the frame.
    Img noise(256, 360);
    // Two pixels in three become 0, meaning ridge, so ridges are dense and touch the frame.
    for (auto& v : noise.px) v = rnd(0, 2) ? 0 : 255;
    int run = 0;
    for (const Img& sk : skeletons) {
      const Img& binary = run++ == 2 ? noise : c.holesRemoved;
      extract_test::Image ps = ToPlane(sk), pb = ToPlane(binary);
      ridIZA::CandidateList l{};
      x.FindMinutiaCandidates(ps.rt(), pb.rt(), nullptr, &l);
      x.connectBrokenRidge(ps.rt(), &l);
      Img ms = sk, mb = binary;
      std::vector<Cand> m;
      extract_model::FindMinutiaCandidates(ms, mb, c.mask, m);
      extract_model::ConnectBrokenRidge(ms, m);
      EXPECT_EQ(ListDiff(m, ToCands(l)), "") << "candidates on a synthetic skeleton";
      EXPECT_EQ(Diff(ms, FromPlane(ps)), "") << "synthetic skeleton after candidates";
      EXPECT_EQ(Diff(mb, FromPlane(pb)), "") << "binary image after candidates";
    }
  };
  // A caller mask that excludes a block and scattered pixels from candidate detection.
  std::vector<unsigned char> mask(92160, 1);
  for (int y = 200; y < 260; ++y)
    for (int x = 60; x < 140; ++x) mask[y * 256 + x] = 0;
  for (int k = 0; k < 3000; ++k) mask[rnd(0, 92159)] = 0;
  // The returned capture is discarded, because all the checks in this test run inside
  // atCandidates.
  RunProduction(image, atCandidates, mask.data());
  // The fixtures reach the paths they are there for.
  EXPECT_GT(borderRowDeletions, 0);
  EXPECT_GT(selections, 0);
}

// Hole removal, thinning and skeleton clean-up of noise and of thick bars (which need more than six iterations).
TEST(StageOracle, SyntheticBinaryImagesAgreeWithTheModel) {
  ridIZA::CNidFtrExtract x;
  x.Configure(extract_test::WorkParams());
  Rng rnd;
  std::vector<Img> images;
  for (int density : {30, 50, 70, 90}) {
    Img im(256, 360);
    // density is the percentage of pixels set to 255, the background; the rest are ridge pixels.
    for (auto& v : im.px) v = rnd(0, 99) < density ? 255 : 0;
    images.push_back(im);
  }
  Img bars(256, 360, 255);
  for (int y = 0; y < 360; ++y)
    for (int x0 = 0; x0 < 256; ++x0)
      if ((x0 / 20) % 2 == 0 || (y / 31) % 3 == 0) bars.at(y, x0) = 0;
  images.push_back(bars);
  // Unlike CompareStages, each side here continues from its own previous output, so an early
  // divergence is also reported by the stages after it.
  for (std::size_t k = 0; k < images.size(); ++k) {
    extract_test::Image p = ToPlane(images[k]), scratch(360, 256);
    Img m = images[k];
    x.deleteSmallHole(p.rt());
    extract_model::DeleteSmallHole(m);
    EXPECT_EQ(Diff(m, FromPlane(p)), "") << "hole removal, image " << k;
    x.ThinRidges(p.rt(), scratch.rt());
    extract_model::ThinRidges(m);
    EXPECT_EQ(Diff(m, FromPlane(p)), "") << "thinning, image " << k;
    // Both thinned images are inverted in the same way into 0/1 skeletons with 1 on ridges before
    // clean-up.
    for (auto& v : p.data) v = v == 0 ? 1 : 0;
    for (auto& v : m.px) v = v == 0 ? 1 : 0;
    imgStd::SkeletonCleanup(x.Toolkit(), p.rt(), scratch.rt());
    extract_model::SkeletonCleanup(m);
    EXPECT_EQ(Diff(m, FromPlane(p)), "") << "skeleton clean-up, image " << k;
  }
}

}  // namespace
