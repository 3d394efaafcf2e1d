// The feature extractor: one grey fingerprint image in, one feature record (header, minutiae,
// quality) out. It owns its working images (taken from pools sized by Configure), the record it
// builds and an image toolkit. The stages are public members so that each can be run alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "orminth/algorithm/FtrParams.h"
#include "orminth/algorithm/FtrRecord.h"
#include "orminth/support/CBlockMemBuff.h"
#include "orminth/support/ImageToolkit.h"

namespace ridIZA {

// Small maps: one cell per 3 x 3 pixel block of the 256 x 360 work image.
inline constexpr int kMapRows = 119;
inline constexpr int kMapCols = 84;
inline constexpr int kMaxWorkSide = 1024;  // largest work side the extractor configures
inline constexpr int kMaxCandidates = 250;
inline constexpr int kMaxSelected = 100;
inline constexpr std::uint8_t kBackground = 128;  // bit 7 of orientation values
inline constexpr std::uint8_t kDeleted = 255;     // candidate direction of a deleted candidate

struct MinutiaCandidate {
  std::int16_t x;          // column
  std::int16_t y;          // row
  std::uint8_t type;       // 1 ending, 2 bifurcation
  std::uint8_t direction;  // 0..239, kDeleted when deleted
};
static_assert(sizeof(MinutiaCandidate) == 6);

struct CandidateList {
  std::int32_t count;
  MinutiaCandidate items[kMaxCandidates];
};

// An image of the extractor: a row table of the work image's size (or of the small maps'), typed
// by what its pixels hold. It is the table pointer alone (same size and layout, no cost) and
// converts to and from the raw table, but one kind does not turn into another unnamed: a stage
// that writes one kind over another is followed by As<NewKind>(image).
template <class Kind>
class PlaneOf {
 public:
  PlaneOf() = default;
  PlaneOf(unsigned char** rows) : m_rows(rows) {}
  operator unsigned char**() const { return m_rows; }

 private:
  unsigned char** m_rows = nullptr;
};
static_assert(sizeof(PlaneOf<struct AnyKind>) == sizeof(unsigned char**));

using GreyImage = PlaneOf<struct GreyKind>;                // grey levels 0..255
using MaskImage = PlaneOf<struct MaskKind>;                // kBackground where usable, 0 elsewhere
using OrientationImage = PlaneOf<struct OrientationKind>;  // codes 0..119, kBackground bit outside
using WidthImage = PlaneOf<struct WidthKind>;              // ridge width classes
using BinaryImage = PlaneOf<struct BinaryKind>;            // 0 ridge, 255 valley
using SkeletonImage = PlaneOf<struct SkeletonKind>;        // 1 on the thinned ridges, 0 elsewhere
using ScratchImage = PlaneOf<struct ScratchKind>;          // a stage's work space

// The same table read as another kind of image.
template <class To, class From>
To As(From image) {
  return To(static_cast<unsigned char**>(image));
}

// Receives each stage's image with its diagnostic name ("skeleton.bmp" and so on); after the
// skeleton steps `overlay` is the second image to show with it, else null.
using DiagnosticHook = std::function<void(const char* name, const unsigned char* const* image, int width, int height,
                                          const unsigned char* const* overlay)>;

// The eight neighbour steps in the order every trace examines them: south, south-east, east,
// north-east, north, north-west, west, south-west (row 0 at the top).
inline constexpr int kStepRow[8] = {1, 1, 0, -1, -1, -1, 0, 1};
inline constexpr int kStepCol[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// Circular difference of two directions 0..239.
inline int CircularDiff(int a, int b) {
  int d = a > b ? a - b : b - a;
  return d > 120 ? 240 - d : d;
}

class CNidFtrExtract {
 public:
  // A buffer of the pools: holds whichever image the stage at hand writes into it.
  using Buffer = unsigned char**;
  using IntMap = std::int32_t**;

  CNidFtrExtract();
  CNidFtrExtract(const CNidFtrExtract&) = delete;
  CNidFtrExtract& operator=(const CNidFtrExtract&) = delete;
  virtual ~CNidFtrExtract();

  int Configure(const FtrParams& params);
  int SetImage(const unsigned char* image, unsigned char fingerCode, const unsigned char* callerMask = nullptr);
  int ExtractMinutiae(FtrRecord& out);
  int QualityScore(unsigned char& score);

  // Does nothing until a hook is installed.
  void SetDiagnosticHook(DiagnosticHook hook) { m_hook = std::move(hook); }

  // --- enhancement ---
  int image_enhance(GreyImage src, GreyImage dst, ScratchImage scratchA, ScratchImage scratchB, int r1, int r2);

  // --- orientation field ---
  static void cellResponses(unsigned char* const* image, int imageRows, int imageCols, IntMap m0, IntMap m1, IntMap m2,
                            IntMap m3, IntMap energy, int rows, int cols, int step);
  static int responseOrientation(int m0, int m1, int m2, int m3);
  static void expandSmallMap(unsigned char* const* map, unsigned char* const* image, int height, int width,
                             unsigned char fill);
  int orientationFieldWithQlt(GreyImage enhanced, OrientationImage orientation, std::int32_t* raw);
  int ortFieldByBinImg(BinaryImage binary, OrientationImage orientation);
  int ortImageBy2Image(GreyImage work, GreyImage enhanced, OrientationImage orientation, ScratchImage scratchA,
                       ScratchImage scratchB);
  static int ortEdit(unsigned char* const* first, unsigned char* const* second, int width, int height, int flag);
  // Score 1..100 from a raw quality.
  static int ScoreFromRaw(std::int32_t raw);

  // --- directional smoothing ---
  int ortSmooth(GreyImage image, ScratchImage scratch, OrientationImage orientation);
  int mergeImage(GreyImage dst, GreyImage src);

  // --- ridge width ---
  int ridgeWidthMap(GreyImage src, OrientationImage orientation, WidthImage widthMap);
  // Raw width value 0 (no estimate) or 1..9 of the cell centred on (cy, cx) with code o.
  static int CellRidgeWidth(unsigned char* const* image, int height, int width, int cy, int cx, int o);
  static int smoothWidthMap(unsigned char* const* widthMap, unsigned char* const* ort, int rows, int cols, int radius);
  static int interpolatedMode(const int counts[9], unsigned char* out);

  // --- directional filter and binarization ---
  int ortEnhance(GreyImage image, OrientationImage orientation, WidthImage widthMap);
  // Reads a copy of the image taken into `copy` while it writes the binary image over it.
  int binarization(GreyImage image, WidthImage widthMap, ScratchImage copy);

  // --- hole removal and thinning ---
  int deleteSmallHole(BinaryImage image);
  int ThinRidges(BinaryImage image, ScratchImage scratch);
  static void NeighbourCode(int x, int y, unsigned char* const* image, unsigned char* code);
  static void NeighbourCodeRotated(int x, int y, unsigned char* const* image, unsigned char* code);

  // --- minutia candidates ---
  int ClassifySkeleton(SkeletonImage skeleton, std::int32_t* count);
  // Traces on the skeleton; neighbours outside the work image count as background.
  int TraceRidge(unsigned char* const* image, int row, int col, int arrivalStep, int* rows, int* cols, int* length,
                 int* lastCode, int maxLength) const;
  int TraceBranches(unsigned char* const* image, int row, int col, int rows[3][10], int cols[3][10], int lengths[3],
                    int maxLength) const;
  // Writes at most `capacity` points.
  static void LinePoints(int row0, int col0, int row1, int col1, int* rows, int* cols, int* count, int capacity);
  int FindMinutiaCandidates(SkeletonImage skeleton, BinaryImage binary, OrientationImage orientation,
                            CandidateList* list);
  int RefineBifurcation(SkeletonImage skeleton, int* row, int* col, int* direction, BinaryImage binary);
  int connectBrokenRidge(SkeletonImage skeleton, CandidateList* list);

  // --- filtering and selection ---
  int FilterCandidates(SkeletonImage skeleton, OrientationImage orientation, CandidateList* list);
  std::uint8_t MeasureEndingDirection(unsigned char* const* skeleton, int row, int col) const;
  std::uint8_t MeasureBifurcationDirection(unsigned char* const* skeleton, int row, int col) const;
  // The middle of the shorter arc between the two closest of three branch directions (in step
  // order), or 255 when the larger of the first two gaps is below 60.
  static std::uint8_t BisectClosestBranches(int a, int b, int c);
  void RemoveCrowdedCandidates(CandidateList* list);
  void RemoveClosePairs(CandidateList* list);
  void RemoveBorderRows(SkeletonImage skeleton, OrientationImage orientation, CandidateList* list);
  int CountCrossedRidges(SkeletonImage source, ScratchImage scratch, int row0, int col0, int row1, int col1,
                         std::int32_t* count);
  static void LineSideOffsets(int dc, int dr, int offsets[4], int* sides);
  static void Compact(CandidateList* list);
  int SelectFinalMinutiae(CandidateList* list);

  // --- state, for the engine's callers and for tests ---
  int Height() const { return m_height; }
  int Width() const { return m_width; }
  const FtrRecord& Record() const { return m_record; }
  Buffer WorkImage() const { return m_workImage; }
  MaskImage Mask() const { return m_mask; }
  OrientationImage SmallOrt() const { return m_smallOrt; }
  WidthImage SmallWidth() const { return m_smallWidth; }
  ScratchImage SkeletonAux() const { return m_skeletonAux; }
  imgStd::ImageToolkit& Toolkit() { return m_toolkit; }
  int ImagesTaken() const { return m_imagePool.Taken(); }
  int MapsTaken() const { return m_mapPool.Taken(); }
  // Gives every held image and map back to its pool.
  void ReleaseWorkBuffers() noexcept;

 private:
  void SetRecordHeader();
  void AllocateBuffers();
  void ResetWorkState() noexcept;
  void TakeImage(Buffer& slot);
  void TakeMap(Buffer& slot);
  void Diagnose(const char* name, unsigned char* const* image, int width, int height,
                unsigned char* const* overlay = nullptr) const;

  // The first eleven parameters, templateFormat .. minutiaLimit.
  std::int32_t m_templateFormat = 6;
  std::int32_t m_encodeMode = 4;
  std::int32_t m_templateParam = 2;
  std::int32_t m_param3 = 0;
  std::int32_t m_extractOption = 0;
  std::int32_t m_imageWidth = 2048;
  std::int32_t m_imageHeight = 2048;
  std::int32_t m_xResolution = 500;
  std::int32_t m_yResolution = 500;
  std::int32_t m_maxMinutiae = 200;
  std::int32_t m_minutiaLimit = 3;

  std::int32_t m_cropRow = 0;
  std::int32_t m_cropCol = 0;
  std::int32_t m_height = 0;
  std::int32_t m_width = 0;
  std::int32_t m_pixelCount = 0;
  std::int32_t m_roi[4] = {0, 0, 0, 0};

  FtrRecord m_record;
  imgStd::ImageToolkit m_toolkit;
  imgStd::CBlockMemBuff<unsigned char> m_imagePool;

  Buffer m_workImage = nullptr;
  Buffer m_mask = nullptr;
  Buffer m_orientation = nullptr;
  Buffer m_skeletonAux = nullptr;
  Buffer m_enhanced = nullptr;
  Buffer m_widthMap = nullptr;
  Buffer m_scratchA = nullptr;
  Buffer m_scratchB = nullptr;
  Buffer m_binOrientation = nullptr;

  // The small maps stay with the extractor: the orientation stages write m_smallOrt (and
  // ortImageBy2Image the first field, m_smallOrtFirst), ridgeWidthMap reads it and writes
  // m_smallWidth.
  imgStd::CBlockMemBuff<unsigned char> m_mapPool;
  Buffer m_smallOrt = nullptr;
  Buffer m_smallOrtFirst = nullptr;
  Buffer m_smallWidth = nullptr;

  DiagnosticHook m_hook;
};

}  // namespace ridIZA
