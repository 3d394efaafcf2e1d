// The FP_ interface of the fingerprint algorithm library. All buffers belong to the caller:
// images are 256 x 360 8-bit grey (92,160 bytes), templates 512 bytes. Results: 1 done (possibly
// with a neutral result), -3 failure (no engine for the calling thread, or a missing output).
#pragma once

#include "platform/export.h"

QOR_API int QOR_CALL FP_GetVersion(unsigned char* version);
QOR_API int QOR_CALL FP_Begin(void);
QOR_API int QOR_CALL FP_FeatureExtract(unsigned char cScannerType, unsigned char cFingerCode,
                                       const unsigned char* pFingerImgBuf, unsigned char* pFeatureData);
QOR_API int QOR_CALL FP_FeatureMatch(const unsigned char* pFeatureData1, const unsigned char* pFeatureData2,
                                     float* pfSimilarity);
QOR_API int QOR_CALL FP_ImageMatch(const unsigned char* pFingerImgBuf, const unsigned char* pFeatureData,
                                   float* pfSimilarity);
// Compressed-image record (20,480 bytes): three header bytes stored in bytes 2, 4 and 5, the
// image WSQ-compressed at `nLevel` (2..50, higher is smaller) or up to three levels above it
// until the stream fits. The last ints are not used.
QOR_API int QOR_CALL FP_Compress(unsigned char cHeader1, unsigned char cHeader2, unsigned char cHeader3,
                                 const unsigned char* pFingerImgBuf, int nLevel, unsigned char* pCompressedBuf,
                                 int nReserved);
QOR_API int QOR_CALL FP_Decompress(const unsigned char* pCompressedBuf, unsigned char* pFingerImgBuf, int nReserved);
QOR_API int QOR_CALL FP_GetQualityScore(const unsigned char* pFingerImgBuf, unsigned char* pnScore);
QOR_API int QOR_CALL FP_GenFeatureFromEmpty1(unsigned char cScannerType, unsigned char cFingerCode,
                                             unsigned char* pFeatureData);
QOR_API int QOR_CALL FP_GenFeatureFromEmpty2(unsigned char cFingerCode, unsigned char* pFeatureData);
QOR_API int QOR_CALL FP_End(void);
