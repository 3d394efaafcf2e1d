// The FP_ exports. No exception leaves an export; no pointer is kept after a call.
#include "orminth/Orminth.h"

#include <cstring>

#include "orminth/CFtrEngine.h"
#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/algorithm/CompressedImage.h"

using namespace ridIZA;

namespace {

constexpr int kDone = 1;
// A null output pointer also gives -3, before any engine is looked up.
constexpr int kFailed = -3;

// Fills a blank layout-3 template, then sets scanner byte 2, status byte 4 and finger code byte 5,
// and seals the CRC over the first 511 bytes last so that it covers the overwritten bytes.
void EmptyTemplate(unsigned char* out, unsigned char status, unsigned char byte2, unsigned char fingerCode) {
  InitTemplateFormat3(out);
  out[2] = byte2;
  out[4] = status;
  out[5] = fingerCode;
  out[511] = Crc8(out, 511);
}

}  // namespace

QOR_API int QOR_CALL FP_GetVersion(unsigned char* version) {
  if (!version) return kFailed;
  // Copies exactly four characters; no terminator is written.
  std::memcpy(version, "0703", 4);
  return kDone;
}

// The first call on a thread builds its engine; later calls find the existing one.
QOR_API int QOR_CALL FP_Begin(void) { return GetThreadEngine() ? kDone : kFailed; }

QOR_API int QOR_CALL FP_GenFeatureFromEmpty1(unsigned char cScannerType, unsigned char cFingerCode,
                                             unsigned char* pFeatureData) {
  if (!pFeatureData) return kFailed;
  EmptyTemplate(pFeatureData, 2, cScannerType, cFingerCode);
  return kDone;
}

QOR_API int QOR_CALL FP_GenFeatureFromEmpty2(unsigned char cFingerCode, unsigned char* pFeatureData) {
  if (!pFeatureData) return kFailed;
  // Unlike FP_GenFeatureFromEmpty1, the status byte is 3 and byte 2 is 0.
  EmptyTemplate(pFeatureData, 3, 0, cFingerCode);
  return kDone;
}

QOR_API int QOR_CALL FP_FeatureExtract(unsigned char cScannerType, unsigned char cFingerCode,
                                       const unsigned char* pFingerImgBuf, unsigned char* pFeatureData) {
  if (!pFeatureData) return kFailed;
  // The template is filled before the engine runs, so a missing engine still leaves the caller a
  // valid empty template.
  EmptyTemplate(pFeatureData, 2, cScannerType, cFingerCode);
  try {
    ThreadEngineSlot* slot = GetThreadEngine();
    if (!slot) return kFailed;
    // The engine's return code is not passed on: an algorithm error still reports done, with the
    // template the engine wrote after it.
    slot->engine->ExtractTemplate(pFingerImgBuf, pFeatureData, cFingerCode, nullptr);
    return kDone;
  } catch (...) {
    // Out of memory or a range error: the engine rebuilt the extractor; keep the empty template.
    EmptyTemplate(pFeatureData, 2, cScannerType, cFingerCode);
    return kFailed;
  }
}

QOR_API int QOR_CALL FP_GetQualityScore(const unsigned char* pFingerImgBuf, unsigned char* pnScore) {
  if (!pnScore) return kFailed;
  try {
    ThreadEngineSlot* slot = GetThreadEngine();
    if (!slot) return kFailed;
    *pnScore = 0;
    std::uint8_t score = 0;
    // ComputeQuality's code is ignored too, and *pnScore is written only once an engine exists.
    slot->engine->ComputeQuality(pFingerImgBuf, score, 0, nullptr);
    *pnScore = score;
    return kDone;
  } catch (...) {
    *pnScore = 0;
    return kFailed;
  }
}

QOR_API int QOR_CALL FP_FeatureMatch(const unsigned char* pFeatureData1, const unsigned char* pFeatureData2,
                                     float* pfSimilarity) {
  if (!pfSimilarity) return kFailed;
  try {
    ThreadEngineSlot* slot = GetThreadEngine();
    if (!slot) return kFailed;
    *pfSimilarity = 0.0f;
    *pfSimilarity = slot->engine->MatchSimilarity(pFeatureData1, pFeatureData2);
    return kDone;
  } catch (...) {
    *pfSimilarity = 0.0f;
    return kFailed;
  }
}

QOR_API int QOR_CALL FP_ImageMatch(const unsigned char* pFingerImgBuf, const unsigned char* pFeatureData,
                                   float* pfSimilarity) {
  if (!pfSimilarity) return kFailed;
  *pfSimilarity = 0.0f;
  unsigned char own[kTemplateSize];
  // The probe image is extracted with scanner type 2 and finger code 11 into a local template; a
  // failed extraction leaves *pfSimilarity at 0.
  if (FP_FeatureExtract(2, 11, pFingerImgBuf, own) != kDone) return kFailed;
  return FP_FeatureMatch(own, pFeatureData, pfSimilarity);
}

QOR_API int QOR_CALL FP_Compress(unsigned char cHeader1, unsigned char cHeader2, unsigned char cHeader3,
                                 const unsigned char* pFingerImgBuf, int nLevel, unsigned char* pCompressedBuf,
                                 int /*nReserved*/) {
  try {
    // CompressToRecord's code is returned unchanged; only an exception becomes -3.
    return CompressToRecord(cHeader1, cHeader2, cHeader3, pFingerImgBuf, nLevel, pCompressedBuf);
  } catch (...) {
    return kFailed;
  }
}

QOR_API int QOR_CALL FP_Decompress(const unsigned char* pCompressedBuf, unsigned char* pFingerImgBuf,
                                   int /*nReserved*/) {
  try {
    return DecompressRecord(pCompressedBuf, pFingerImgBuf);
  } catch (...) {
    return kFailed;
  }
}

QOR_API int QOR_CALL FP_End(void) {
  // Reports done whether or not the thread held an engine.
  ReleaseThreadEngine();
  return kDone;
}
