// The order-dependent stages against an independent plain model (tests/model/) on real prints:
// each stage's input is taken from the production pipeline, the model stage runs on it, and the
// outputs must be identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "ExtractTestUtil.h"
#include "GreyImageFile.h"
#include "model/ExtractModel.h"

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
  if (model.w != prod.w || model.h != prod.h) return "size differs";
  int n = 0, fy = -1, fx = -1;
  for (int y = 0; y < model.h; ++y)
    for (int x = 0; x < model.w; ++x)
      if (model.at(y, x) != prod.at(y, x) && n++ == 0) fy = y, fx = x;
  if (n == 0) return "";
  std::ostringstream s;
  s << n << " pixels differ, first at row " << fy << " column " << fx << ": model "
    << int(model.at(fy, fx)) << ", production " << int(prod.at(fy, fx));
  return s.str();
}

std::string Describe(const Cand& c) {
  std::ostringstream s;
  s << "(x " << c.x << ", y " << c.y << ", type " << c.type << ", direction " << c.direction << ")";
  return s.str();
}

std::string Describe(const Minutia& m) {
  std::ostringstream s;
  s << "(x " << m.x << ", y " << m.y << ", type " << m.type << ", direction " << m.direction
    << ", quality " << m.quality << ")";
  return s.str();
}

template <class T>
std::string ListDiff(const std::vector<T>& model, const std::vector<T>& prod) {
  if (model == prod) return "";
  std::ostringstream s;
  s << "model " << model.size() << " entries, production " << prod.size();
  for (std::size_t i = 0; i < std::max(model.size(), prod.size()); ++i) {
    if (i < model.size() && i < prod.size() && model[i] == prod[i]) continue;
    s << "; first difference at " << i << ": model "
      << (i < model.size() ? Describe(model[i]) : "none") << ", production "
      << (i < prod.size() ? Describe(prod[i]) : "none");
    break;
  }
  return s.str();
}

// What the production pipeline hands each modelled stage, and what the stage gives back.
struct Capture {
  Img widthSrc[2], widthOrt[2], smallWidth[2], widthMap[2];
  Img binary2, holesRemoved, thinned, thinnedAux, skeleton, joined;
  Img orientation, mask;
  const unsigned char* const* orientationRows = nullptr;
  std::vector<Cand> candidates;  // production list after joining
  Img candidateSkeleton, candidateBinary;  // production stage run again on copies
  std::vector<Minutia> minutiae;
  int skeletonSeen = 0;
};

std::vector<Cand> ToCands(const ridIZA::CandidateList& l) {
  std::vector<Cand> out;
  for (int i = 0; i < l.count; ++i)
    out.push_back({l.items[i].x, l.items[i].y, l.items[i].type, l.items[i].direction});
  return out;
}

Capture RunProduction(const std::vector<std::uint8_t>& image) {
  ridIZA::CNidFtrExtract x;
  x.Configure(extract_test::WorkParams());
  Capture c;
  x.SetDiagnosticHook([&](const char* name, const unsigned char* const* img, int w, int h,
                          const unsigned char* const*) {
    const std::string n = name;
    if (n == "ortImageBy2Image.bmp") {
      c.orientationRows = img;
    } else if (n == "mergeImage.bmp") {
      c.widthSrc[0] = Copy(img, w, h);
      c.widthOrt[0] = Copy(x.SmallOrt(), ridIZA::kMapCols, ridIZA::kMapRows);
    } else if (n == "ridgeWidthMap.bmp" || n == "ridgeWidthMap2.bmp") {
      const int k = n == "ridgeWidthMap.bmp" ? 0 : 1;
      c.widthMap[k] = Copy(img, w, h);
      c.smallWidth[k] = Copy(x.SmallWidth(), ridIZA::kMapCols, ridIZA::kMapRows);
    } else if (n == "ortEdit.bmp") {
      c.widthSrc[1] = Copy(x.WorkImage(), x.Width(), x.Height());
      c.widthOrt[1] = Copy(x.SmallOrt(), ridIZA::kMapCols, ridIZA::kMapRows);
    } else if (n == "binarization2.bmp") {
      c.binary2 = Copy(img, w, h);
    } else if (n == "deleteSmallHole.bmp") {
      c.holesRemoved = Copy(img, w, h);
    } else if (n == "skeleton.bmp") {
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
      ridIZA::CandidateList list{};
      x.FindMinutiaCandidates(skel.rt(), bin.rt(), nullptr, &list);
      x.connectBrokenRidge(skel.rt(), &list);
      c.candidates = ToCands(list);
      c.candidateSkeleton = FromPlane(skel);
      c.candidateBinary = FromPlane(bin);
    }
  });
  ridIZA::FtrRecord rec = ridIZA::MakeEmptyFtrRecord();
  x.SetImage(image.data(), 1);
  x.ExtractMinutiae(rec);
  EXPECT_EQ(rec.status, 4);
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
  auto weight = [](const Minutia& m) {
    return (128 - std::abs(m.x - 128)) * (180 - std::abs(m.y - 180));
  };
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
  ASSERT_EQ(c.skeletonSeen, 2) << what;
  for (const Img* im : {&c.widthSrc[0], &c.widthSrc[1], &c.widthOrt[0], &c.widthOrt[1],
                        &c.smallWidth[0], &c.smallWidth[1], &c.widthMap[0], &c.widthMap[1],
                        &c.binary2, &c.holesRemoved, &c.thinned, &c.skeleton, &c.joined})
    ASSERT_FALSE(im->px.empty()) << what << ": a stage image was not seen";

  for (int k = 0; k < 2; ++k) {
    Img sw, wm;
    extract_model::RidgeWidthMap(c.widthSrc[k], c.widthOrt[k], sw, wm);
    EXPECT_EQ(Diff(sw, c.smallWidth[k]), "") << what << " ridge width map " << k + 1 << " (cells)";
    EXPECT_EQ(Diff(wm, c.widthMap[k]), "") << what << " ridge width map " << k + 1 << " (image)";
  }

  Img holes = c.binary2;
  extract_model::DeleteSmallHole(holes);
  EXPECT_EQ(Diff(holes, c.holesRemoved), "") << what << " hole removal";

  Img thin = c.holesRemoved;
  extract_model::ThinRidges(thin);
  EXPECT_EQ(Diff(thin, c.thinned), "") << what << " thinning";
  EXPECT_EQ(Diff(thin, c.thinnedAux), "") << what << " thinning (scratch copy)";

  // The production stages run again on copies agree with the pipeline's own run.
  ASSERT_EQ(Diff(c.candidateSkeleton, c.joined), "") << what;

  Img skel = c.skeleton, bin = c.holesRemoved;
  std::vector<Cand> cands;
  extract_model::FindMinutiaCandidates(skel, bin, c.mask, cands);
  extract_model::ConnectBrokenRidge(skel, cands);
  EXPECT_EQ(ListDiff(cands, c.candidates), "") << what << " minutia candidates";
  EXPECT_EQ(Diff(skel, c.joined), "") << what << " candidate skeleton";
  EXPECT_EQ(Diff(bin, c.candidateBinary), "") << what << " candidate binary image";

  const std::vector<Minutia> sel = extract_model::FilterCandidates(c.joined, c.orientation,
                                                                   c.candidates);
  if (sel.size() <= 100 || !SameSelection(sel, c.minutiae)) {
    EXPECT_EQ(ListDiff(sel, c.minutiae), "") << what << " filtering and selection";
  }
}

struct PrintId {
  const char* set;
  const char* name;
};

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
  std::vector<std::string> names;
  for (int f = 101; f <= 110; ++f)
    for (int i = 1; i <= 8; ++i) names.push_back(std::to_string(f) + "_" + std::to_string(i) + ".tif");
  std::vector<PrintId> prints;
  for (const char* set : {"fvc2002-db2b", "fvc-db4b"})
    for (const std::string& n : names) prints.push_back({set, n.c_str()});
  ComparePrints(prints);
}

}  // namespace
