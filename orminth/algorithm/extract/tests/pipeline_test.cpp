// The extractor object: configuration, input handling, the pipeline's bookkeeping and the
// quality score.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "ExtractTestUtil.h"
#include "orminth/support/CLogicError.h"

namespace {
using namespace extract_test;
using ridIZA::CNidFtrExtract;
using ridIZA::FtrRecord;

// Runs f and returns the code of any imgStd::CLogicError it throws, or 0 if f returns normally;
// other exception types are not caught and pass through to the test.
int LogicCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const imgStd::CLogicError& e) {
    return e.Code();
  }
  return 0;
}

TEST(Configure, ImageSideLimits) {
  struct Case {
    int width, height, code;
  } cases[] = {{75, 75, 0}, {2048, 2048, 0}, {74, 360, 20}, {256, 2049, 20}, {256, 360, 0}};
  for (const Case& c : cases) {
    CNidFtrExtract x;
    ridIZA::FtrParams p = WorkParams();
    p.imageWidth = c.width;
    p.imageHeight = c.height;
    EXPECT_EQ(LogicCode([&] { x.Configure(p); }), c.code) << c.width << "x" << c.height;
    if (c.code == 0) {
      EXPECT_EQ(x.Width(), std::min(c.width, 1024));
      EXPECT_EQ(x.Height(), std::min(c.height, 1024));
    }
  }
}

TEST(SetImage, MaskCropAndHeader) {
  CNidFtrExtract x;
  x.Configure(WorkParams());
  // A null image is rejected with code 1 before anything else is read.
  EXPECT_EQ(LogicCode([&] { x.SetImage(nullptr, 1); }), 1);
  Image img = Grating(20, 8);
  // 92160 is 256 x 360, one byte per pixel of the work image, so the caller's mask covers every
  // pixel.
  std::vector<unsigned char> callerMask(92160, 1);
  callerMask[1000] = 0;
  x.SetImage(img.data.data(), 17, callerMask.data());
  EXPECT_EQ(std::memcmp(x.WorkImage()[0], img.data.data(), 92160), 0);
  int zero = 0, usable = 0;
  // The check shows a nonzero caller mask value becomes 128 and a zero stays 0, so exactly one
  // pixel, index 1000, is counted unusable.
  for (int i = 0; i < 92160; ++i) {
    zero += x.Mask()[0][i] == 0;
    usable += x.Mask()[0][i] == 128;
  }
  EXPECT_EQ(zero, 1);
  EXPECT_EQ(usable, 92159);
  EXPECT_EQ(x.Mask()[0][1000], 0);
  const FtrRecord& r = x.Record();
  EXPECT_EQ(r.fingerCode, 17);
  EXPECT_EQ(r.imageWidth, 256);
  EXPECT_EQ(r.imageHeight, 360);
  EXPECT_EQ(r.cropX, 0);
  EXPECT_EQ(r.cropY, 0);
  EXPECT_EQ(r.templateParam, 2);
  EXPECT_EQ(r.status, 0);
}

TEST(ScoreFromRaw, Table) {
  struct Case {
    int raw, score;
  } cases[] = {{12, 1},   {20, 2},   {30, 3},    {40, 4},     {50, 5},     {100, 10},
               {196, 10}, {197, 10}, {1029, 99}, {1030, 100}, {5000, 100}, {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(CNidFtrExtract::ScoreFromRaw(c.raw), c.score) << c.raw;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { x.Configure(WorkParams()); }
  CNidFtrExtract x;
};

TEST_F(PipelineTest, ConstantImage) {
  Image img(360, 256, 244);
  unsigned char q = 0;
  x.SetImage(img.data.data(), 1);
  x.QualityScore(q);
  // ImagesTaken and MapsTaken count pool buffers still held, so 0 after each call shows every
  // buffer was returned.
  EXPECT_EQ(q, 10);  // no foreground cell: raw 100
  EXPECT_EQ(x.ImagesTaken(), 0);
  EXPECT_EQ(x.MapsTaken(), 0);
  FtrRecord r = ridIZA::MakeEmptyFtrRecord();
  // SetImage is called again before extraction; the finger code 5 given here, not the earlier 1,
  // reaches the record.
  x.SetImage(img.data.data(), 5);
  x.ExtractMinutiae(r);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.minutiaCount, 0);
  EXPECT_EQ(r.coreCount, 0);
  EXPECT_EQ(r.deltaCount, 0);
  EXPECT_EQ(r.quality, 10);
  EXPECT_EQ(r.fingerCode, 5);
  EXPECT_EQ(x.ImagesTaken(), 0);
  EXPECT_EQ(x.MapsTaken(), 0);
}

TEST_F(PipelineTest, SmallForegroundScoresOne) {
  // A grating patch covering far fewer than 3,998 of the 9,996 cells.
  Image img(360, 256, 128), g = Grating(40, 8);
  // The patch is rows 100 to 199 and columns 60 to 179 of a mid-grey image.
  for (int y = 100; y < 200; ++y)
    for (int c = 60; c < 180; ++c) img.at(y, c) = g.at(y, c);
  unsigned char q = 0;
  x.SetImage(img.data.data(), 1);
  x.QualityScore(q);
  EXPECT_EQ(q, 1);
}

TEST_F(PipelineTest, ForegroundLeftOfCentreScoresTwo) {
  // Enough foreground, but its centroid lies more than 14 cells left of the map centre.
  Image g = Grating(40, 8);
  Image left(360, 256, 128);
  // Only the left 150 of the 256 columns carry the grating.
  for (int y = 0; y < 360; ++y)
    for (int c = 0; c < 150; ++c) left.at(y, c) = g.at(y, c);
  unsigned char q = 0;
  x.SetImage(left.data.data(), 1);
  x.QualityScore(q);
  EXPECT_EQ(q, 2);
}

TEST_F(PipelineTest, StagesReachTheHookInOrder) {
  std::vector<std::string> names;
  x.SetDiagnosticHook([&](const char* name, const unsigned char* const*, int w, int h, const unsigned char* const*) {
    names.push_back(name);
    // Stages whose names start with "fe2_" hand the hook an 84 x 119 map; all others hand it the
    // full 256 x 360 image.
    const bool map = std::string(name).rfind("fe2_", 0) == 0;
    EXPECT_EQ(w, map ? 84 : 256) << name;
    EXPECT_EQ(h, map ? 119 : 360) << name;
  });
  Image img = Grating(35, 9);
  FtrRecord r = ridIZA::MakeEmptyFtrRecord();
  x.SetImage(img.data.data(), 1);
  x.ExtractMinutiae(r);
  // skeleton.bmp appears twice, so two consecutive hook calls under that name are part of the
  // expected order.
  const std::vector<std::string> expect = {
      "boxFilter_R1.bmp",      "image_enhance.bmp", "fe2_B3FA_ortImageBy2Image.bmp",
      "ortImageBy2Image.bmp",  "ortSmooth.bmp",     "mergeImage.bmp",
      "ridgeWidthMap.bmp",     "ortEnhance.bmp",    "binarization.bmp",
      "ortFieldByBinImg.bmp",  "ortSmooth_2.bmp",   "ortEdit.bmp",
      "ridgeWidthMap2.bmp",    "ortEnhance2.bmp",   "binarization2.bmp",
      "deleteSmallHole.bmp",   "skeleton.bmp",      "skeleton.bmp",
      "connectBrokenRidge.bmp"};
  EXPECT_EQ(names, expect);
  EXPECT_GE(r.quality, 1);
  EXPECT_LE(r.quality, 100);
}

// A stage that throws leaves the caller's record with the header of SetImage (status 0) and
// every pool buffer given back.
TEST_F(PipelineTest, FailingStageKeepsHeaderAndReleasesBuffers) {
  x.SetDiagnosticHook([](const char* name, const unsigned char* const*, int, int, const unsigned char* const*) {
    if (std::string(name) == "ridgeWidthMap.bmp") imgStd::RaiseLogicError(3);
  });
  Image img = Grating(35, 9);
  FtrRecord r = ridIZA::MakeEmptyFtrRecord();
  // 77 is not a value SetImage or extraction produces, so reading 0 at the check below shows the
  // header was written.
  r.status = 77;
  x.SetImage(img.data.data(), 9);
  EXPECT_EQ(LogicCode([&] { x.ExtractMinutiae(r); }), 3);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.fingerCode, 9);
  EXPECT_EQ(r.quality, 0);
  EXPECT_EQ(x.ImagesTaken(), 0);
  EXPECT_EQ(x.MapsTaken(), 0);
  // The extractor still works afterwards.
  x.SetDiagnosticHook(nullptr);
  x.SetImage(img.data.data(), 9);
  x.ExtractMinutiae(r);
  EXPECT_EQ(r.status, 4);
}

// The extraction's quality equals QualityScore of the image moved up one row.
TEST_F(PipelineTest, QualityAgreesWithExtraction) {
  Image img = Grating(50, 8);
  for (int y = 0; y < 360; ++y)
    for (int c = 0; c < 256; ++c)
      if ((y - 180) * (y - 180) / 3 + (c - 128) * (c - 128) > 100 * 100) img.at(y, c) = 200;
  Image moved = img;
  // Row y of the copy takes row y + 1 of the original, and the last row keeps its own pixels.
  for (int y = 0; y + 1 < 360; ++y) std::memcpy(moved.table[y], img.table[y + 1], 256);
  unsigned char q = 0;
  x.SetImage(moved.data.data(), 1);
  x.QualityScore(q);
  FtrRecord r = ridIZA::MakeEmptyFtrRecord();
  x.SetImage(img.data.data(), 1);
  x.ExtractMinutiae(r);
  EXPECT_EQ(r.quality, q);
  // A score above 10 rules out the blank-image score seen in ConstantImage.
  EXPECT_GT(q, 10);
}

}  // namespace
