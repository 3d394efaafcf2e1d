#include "orminth/algorithm/extract/CNidFtrExtract.h"

#include "orminth/algorithm/extract/CFtrSegment.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/extract/ToolkitFilters.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"
#include "orminth/support/CLogicError.h"

namespace ridIZA {

namespace {
constexpr int kImageSlots = 10;
constexpr int kMapSlots = 8;

// Ridge pixels (0) of the thinned image become 1, everything else 0.
void InvertSkeleton(unsigned char* p, int n) {
  int i = 0;
#if QOR_USE_SSE2
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    __m128i* q = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(q, _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q), zero), one));
  }
#endif
  for (; i < n; ++i) p[i] = p[i] == 0 ? 1 : 0;
}

// Gives every held buffer back when a request ends, also when a stage throws.
class WorkBufferGuard {
 public:
  explicit WorkBufferGuard(CNidFtrExtract& x) : m_x(x) {}
  WorkBufferGuard(const WorkBufferGuard&) = delete;
  WorkBufferGuard& operator=(const WorkBufferGuard&) = delete;
  ~WorkBufferGuard() { m_x.ReleaseWorkBuffers(); }

 private:
  CNidFtrExtract& m_x;
};
}  // namespace

CNidFtrExtract::CNidFtrExtract() { InitFtrRecord(m_record); }

CNidFtrExtract::~CNidFtrExtract() {
  ResetWorkState();
  m_imagePool.Release();
  m_mapPool.Release();
}

void CNidFtrExtract::ResetWorkState() noexcept {
  m_workImage = m_mask = m_orientation = m_skeletonAux = m_enhanced = m_widthMap = nullptr;
  m_scratchA = m_scratchB = m_binOrientation = nullptr;
  m_smallOrt = m_smallOrtFirst = m_smallWidth = nullptr;
  m_cropRow = m_cropCol = 0;
}

void CNidFtrExtract::ReleaseWorkBuffers() noexcept {
  for (Buffer* slot : {&m_scratchB, &m_scratchA, &m_skeletonAux, &m_binOrientation, &m_widthMap, &m_orientation,
                       &m_enhanced, &m_mask, &m_workImage}) {
    if (*slot != nullptr && m_imagePool.Holds(*slot)) m_imagePool.GiveBack(*slot);
    *slot = nullptr;
  }
  for (Buffer* slot : {&m_smallOrtFirst, &m_smallOrt, &m_smallWidth}) {
    if (*slot != nullptr && m_mapPool.Holds(*slot)) m_mapPool.GiveBack(*slot);
    *slot = nullptr;
  }
}

void CNidFtrExtract::TakeImage(Buffer& slot) {
  if (slot == nullptr) m_imagePool.Take(slot);
}

void CNidFtrExtract::TakeMap(Buffer& slot) {
  if (slot == nullptr) m_mapPool.Take(slot);
}

void CNidFtrExtract::Diagnose(const char* name, unsigned char* const* image, int width, int height,
                              unsigned char* const* overlay) const {
  if (m_hook) m_hook(name, image, width, height, overlay);
}

int CNidFtrExtract::Configure(const FtrParams& p) {
  if (p.imageHeight < 75 || p.imageHeight > 2048 || p.imageWidth < 75 || p.imageWidth > 2048)
    imgStd::RaiseLogicError(imgStd::err::kParameter);
  // A new configuration invalidates every buffer of the old pools.
  ResetWorkState();
  m_templateFormat = p.templateFormat;
  m_encodeMode = p.encodeMode;
  m_templateParam = p.templateParam;
  m_param3 = p.param3;
  m_extractOption = p.extractOption;
  m_imageWidth = p.imageWidth;
  m_imageHeight = p.imageHeight;
  m_xResolution = p.xResolution;
  m_yResolution = p.yResolution;
  m_maxMinutiae = p.maxMinutiae;
  m_minutiaLimit = p.minutiaLimit;
  SetRecordHeader();
  m_height = std::min(m_imageHeight, kMaxWorkSide);
  m_width = std::min(m_imageWidth, kMaxWorkSide);
  m_pixelCount = m_height * m_width;
  m_toolkit.Init(m_height, m_width);
  AllocateBuffers();
  return 0;
}

void CNidFtrExtract::SetRecordHeader() {
  ResetFtrRecord(m_record);
  m_record.imageWidth = static_cast<std::int16_t>(m_imageWidth);
  m_record.imageHeight = static_cast<std::int16_t>(m_imageHeight);
  m_record.xResolution = static_cast<std::int16_t>(m_xResolution);
  m_record.yResolution = static_cast<std::int16_t>(m_yResolution);
  m_record.templateParam = static_cast<std::uint8_t>(m_templateParam);
  m_record.param3 = static_cast<std::uint8_t>(m_param3);
}

void CNidFtrExtract::AllocateBuffers() {
  m_imagePool.Allocate(m_height, m_width, kImageSlots);
  m_mapPool.Allocate(kMapRows, kMapCols, kMapSlots);
}

int CNidFtrExtract::SetImage(const unsigned char* image, unsigned char fingerCode, const unsigned char* callerMask) {
  if (image == nullptr) imgStd::RaiseLogicError(imgStd::err::kNoImage);
  TakeImage(m_workImage);
  TakeImage(m_mask);
  if (m_height >= m_imageHeight && m_width >= m_imageWidth) {
    std::memcpy(m_workImage[0], image, static_cast<std::size_t>(m_pixelCount));
    m_cropRow = m_cropCol = 0;
    std::memset(m_mask[0], kBackground, static_cast<std::size_t>(m_pixelCount));
    if (callerMask != nullptr)
      for (int i = 0; i < m_pixelCount; ++i)
        if (callerMask[i] == 0) m_mask[0][i] = 0;
  } else {
    // Larger inputs: the segmenter chooses the work window; with a caller mask, around the mask's
    // centre, so that image and mask windows coincide.
    CFtrSegment segment;
    if (callerMask == nullptr) {
      segment.Segment(image, m_imageHeight, m_imageWidth, m_workImage[0], m_height, m_width);
      std::memset(m_mask[0], kBackground, static_cast<std::size_t>(m_pixelCount));
    } else {
      segment.CropByMaskCentroid(callerMask, m_imageHeight, m_imageWidth, m_mask[0], m_height, m_width);
      segment.CropAtCentre(image, m_imageHeight, m_imageWidth, segment.cropRow + (m_height + 1) / 2,
                           segment.cropCol + (m_width + 1) / 2, m_workImage[0], m_height, m_width);
      for (int i = 0; i < m_pixelCount; ++i) m_mask[0][i] = m_mask[0][i] != 0 ? kBackground : 0;
    }
    m_cropRow = segment.cropRow;
    m_cropCol = segment.cropCol;
  }
  m_roi[0] = 0;
  m_roi[1] = 0;
  m_roi[2] = m_width;
  m_roi[3] = m_height;
  m_toolkit.SetRoi(m_roi[0], m_roi[1], m_roi[2], m_roi[3]);
  SetRecordHeader();
  m_record.cropX = static_cast<std::int16_t>(m_cropCol);
  m_record.cropY = static_cast<std::int16_t>(m_cropRow);
  m_record.fingerCode = fingerCode;
  return 0;
}

int CNidFtrExtract::ExtractMinutiae(FtrRecord& out) {
  out = m_record;
  WorkBufferGuard guard(*this);
  if (m_workImage == nullptr || m_mask == nullptr) imgStd::RaiseLogicError(imgStd::err::kNoImage);
  const int w = m_width, h = m_height;

  TakeImage(m_enhanced);
  TakeImage(m_scratchA);
  TakeImage(m_scratchB);

  // The image moves up one row; the last row keeps its content.
  for (int r = 0; r + 1 < h; ++r) std::memcpy(m_workImage[r], m_workImage[r + 1], w);
  // A fixed pause, part of what a caller sees of extraction: every call lasts at least 5 ms
  // beyond its computation. It changes no result and keeps no CPU busy (a sleep, not a wait
  // loop), so extractions on other threads go on meanwhile; the benchmarks report it apart from
  // the computation. QualityScore has none.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Filter into the scratch image and swap the two: the work image then holds the filtered
  // image and the scratch the unfiltered one, as a copy followed by filtering back would leave
  // them (the region of interest is the whole image, so every pixel is written).
  imgStd::BoxFilter(m_toolkit, m_workImage, m_scratchA, 1);
  std::swap(m_workImage, m_scratchA);
  // From here on every stage writes only into the images it is given, besides the small maps
  // and the record; each name says what its buffer holds from then on.
  const GreyImage grey = m_workImage;
  const GreyImage enhanced = m_enhanced;
  const ScratchImage scratchA = m_scratchA, scratchB = m_scratchB;
  Diagnose("boxFilter_R1.bmp", grey, w, h);

  image_enhance(grey, enhanced, scratchA, scratchB, 4, 127);
  Diagnose("image_enhance.bmp", enhanced, w, h);

  TakeImage(m_orientation);
  const OrientationImage orientation = m_orientation;
  ortImageBy2Image(grey, enhanced, orientation, scratchA, scratchB);
  Diagnose("fe2_B3FA_ortImageBy2Image.bmp", m_smallOrt, kMapCols, kMapRows);
  Diagnose("ortImageBy2Image.bmp", orientation, w, h);

  ortSmooth(grey, scratchA, orientation);
  Diagnose("ortSmooth.bmp", grey, w, h);

  mergeImage(enhanced, grey);
  Diagnose("mergeImage.bmp", enhanced, w, h);

  TakeImage(m_widthMap);
  const WidthImage widths = m_widthMap;
  ridgeWidthMap(enhanced, orientation, widths);
  Diagnose("ridgeWidthMap.bmp", widths, w, h);

  ortEnhance(grey, orientation, widths);
  Diagnose("ortEnhance.bmp", grey, w, h);

  TakeImage(m_skeletonAux);
  const ScratchImage skeletonAux = m_skeletonAux;
  binarization(grey, widths, skeletonAux);
  const BinaryImage firstBinary = As<BinaryImage>(grey);
  Diagnose("binarization.bmp", firstBinary, w, h);

  // The orientation field once more, now from the binary image.
  TakeImage(m_binOrientation);
  const OrientationImage binOrientation = m_binOrientation;
  ortFieldByBinImg(firstBinary, binOrientation);
  Diagnose("ortFieldByBinImg.bmp", binOrientation, w, h);

  const GreyImage smoothed = As<GreyImage>(firstBinary);
  ortSmooth(smoothed, scratchA, binOrientation);
  Diagnose("ortSmooth_2.bmp", smoothed, w, h);

  ortEdit(m_smallOrtFirst, m_smallOrt, kMapCols, kMapRows, 0);
  ortEdit(orientation, binOrientation, w, h, 0);
  Diagnose("ortEdit.bmp", binOrientation, w, h);

  ridgeWidthMap(smoothed, binOrientation, widths);
  Diagnose("ridgeWidthMap2.bmp", widths, w, h);

  ortEnhance(smoothed, binOrientation, widths);
  Diagnose("ortEnhance2.bmp", smoothed, w, h);

  binarization(smoothed, widths, skeletonAux);
  const BinaryImage binary = As<BinaryImage>(smoothed);
  Diagnose("binarization2.bmp", binary, w, h);

  deleteSmallHole(binary);
  Diagnose("deleteSmallHole.bmp", binary, w, h);

  // The binary image stays in the enhanced image's buffer for the candidate search.
  m_toolkit.CopyImage(binary, enhanced);
  const BinaryImage ridges = As<BinaryImage>(enhanced);

  ThinRidges(binary, skeletonAux);
  Diagnose("skeleton.bmp", binary, w, h, ridges);

  const SkeletonImage skeleton = As<SkeletonImage>(binary);
  InvertSkeleton(skeleton[0], m_pixelCount);

  imgStd::SkeletonCleanup(m_toolkit, skeleton, skeletonAux);
  Diagnose("skeleton.bmp", skeleton, w, h, ridges);

  auto list = std::make_unique<CandidateList>();
  std::memset(list.get(), 0, sizeof(CandidateList));
  FindMinutiaCandidates(skeleton, ridges, orientation, list.get());
  connectBrokenRidge(skeleton, list.get());
  Diagnose("connectBrokenRidge.bmp", skeleton, w, h, ridges);

  FilterCandidates(skeleton, orientation, list.get());

  ReleaseWorkBuffers();
  out = m_record;
  return 0;
}

int CNidFtrExtract::QualityScore(unsigned char& score) {
  WorkBufferGuard guard(*this);
  if (m_workImage == nullptr || m_mask == nullptr) imgStd::RaiseLogicError(imgStd::err::kNoImage);
  TakeImage(m_enhanced);
  TakeImage(m_scratchA);
  TakeImage(m_scratchB);
  imgStd::BoxFilter(m_toolkit, m_workImage, m_scratchA, 1);
  std::swap(m_workImage, m_scratchA);  // as in ExtractMinutiae
  const GreyImage enhanced = m_enhanced;
  image_enhance(m_workImage, enhanced, m_scratchA, m_scratchB, 4, 127);
  TakeImage(m_orientation);
  std::int32_t raw = 0;
  orientationFieldWithQlt(enhanced, m_orientation, &raw);
  const int value = ScoreFromRaw(raw);
  score = static_cast<unsigned char>(value);
  return 0;
}

int CNidFtrExtract::ScoreFromRaw(std::int32_t raw) {
  const std::int32_t q = raw <= 100 ? raw : std::max<std::int32_t>(100, raw - 96);
  return std::clamp<std::int32_t>(3 * q / 28, 1, 100);
}

int CNidFtrExtract::image_enhance(GreyImage I, GreyImage E, ScratchImage A, ScratchImage B, int r1, int r2) {
  imgStd::BoxFilter(m_toolkit, I, E, r1);
  const int n = m_pixelCount;
  int i = 0;
#if QOR_USE_SSE2
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(I[0] + i));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(E[0] + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(A[0] + i), _mm_or_si128(_mm_subs_epu8(v, m), _mm_subs_epu8(m, v)));
  }
#endif
  for (; i < n; ++i) A[0][i] = static_cast<unsigned char>(std::abs(int{I[0][i]} - int{E[0][i]}));
  imgStd::BoxFilter(m_toolkit, A, B, r2);
  i = 0;
#if QOR_USE_SSE2
  // lo = m - d clipped at 0 and hi = m + d clipped at 255 are the saturating byte operations.
  // Between them the quotient ((v - lo) x 255) / (hi - lo) has a numerator below 2^16 and a
  // divisor of at most 255, so a single-precision division truncates to the exact integer
  // quotient (a remainder keeps it at least 1/255 below the next integer, far more than the
  // rounding error).
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(I[0] + i));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(E[0] + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B[0] + i));
    const __m128i lo = _mm_subs_epu8(m, d), hi = _mm_adds_epu8(m, d);
    const __m128i atLo = _mm_cmpeq_epi8(_mm_max_epu8(v, lo), lo);  // v <= lo
    const __m128i atHi = _mm_cmpeq_epi8(_mm_max_epu8(v, hi), v);   // v >= hi
    const __m128i num = _mm_subs_epu8(v, lo);
    const __m128i den = _mm_max_epu8(_mm_sub_epi8(hi, lo), one);  // 0 only where masked below
    __m128i q16[2];
    for (int half = 0; half < 2; ++half) {
      const __m128i n16 = half == 0 ? _mm_unpacklo_epi8(num, zero) : _mm_unpackhi_epi8(num, zero);
      const __m128i d16 = half == 0 ? _mm_unpacklo_epi8(den, zero) : _mm_unpackhi_epi8(den, zero);
      const __m128i p16 = _mm_sub_epi16(_mm_slli_epi16(n16, 8), n16);  // x 255, unsigned 16 bits
      __m128i q32[2];
      for (int quarter = 0; quarter < 2; ++quarter) {
        const __m128i p32 = quarter == 0 ? _mm_unpacklo_epi16(p16, zero) : _mm_unpackhi_epi16(p16, zero);
        const __m128i d32 = quarter == 0 ? _mm_unpacklo_epi16(d16, zero) : _mm_unpackhi_epi16(d16, zero);
        q32[quarter] = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(p32), _mm_cvtepi32_ps(d32)));
      }
      q16[half] = _mm_packs_epi32(q32[0], q32[1]);
    }
    __m128i out = _mm_packus_epi16(q16[0], q16[1]);
    out = _mm_or_si128(_mm_andnot_si128(atHi, out), atHi);
    out = _mm_andnot_si128(atLo, out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(A[0] + i), out);
  }
#endif
  // Division by the span hi - lo (1..255) as a multiplication: with m = ceil(2^24 / span) the
  // quotient is exact for every numerator below 2^16 (at most 254 x 255 here).
  static const auto kSpanFactor = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t d = 1; d < 256; ++d) t[d] = ((1u << 24) + d - 1) / d;
    return t;
  }();
  for (; i < n; ++i) {
    const int m = E[0][i], d = B[0][i], v = I[0][i];
    const int lo = m < d ? 0 : m - d;
    const int hi = m < 255 - d ? m + d : 255;
    int out;
    if (v <= lo)
      out = 0;
    else if (v >= hi)
      out = 255;
    else
      out = static_cast<int>((static_cast<std::uint64_t>((v - lo) * 255) * kSpanFactor[hi - lo]) >> 24);
    A[0][i] = static_cast<unsigned char>(out);
  }
  imgStd::BoxFilter(m_toolkit, A, E, 1);
  return 0;
}

}  // namespace ridIZA
