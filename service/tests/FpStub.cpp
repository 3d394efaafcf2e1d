// Incomplete fingerprint libraries for the binding's tests: an Orminth that stops before
// FP_Compress and a Velatrix that stops before LIVESCAN_GetDesc. Only the names matter.
#include "platform/export.h"

#if defined(QOR_STUB_ORMINTH)
QOR_API int QOR_CALL FP_GetVersion() { return 1; }
QOR_API int QOR_CALL FP_Begin() { return 1; }
QOR_API int QOR_CALL FP_FeatureExtract() { return 1; }
QOR_API int QOR_CALL FP_FeatureMatch() { return 1; }
QOR_API int QOR_CALL FP_ImageMatch() { return 1; }
#else
QOR_API int QOR_CALL LIVESCAN_Init() { return 1; }
QOR_API int QOR_CALL LIVESCAN_Close() { return 1; }
QOR_API int QOR_CALL LIVESCAN_GetChannelCount() { return 1; }
QOR_API int QOR_CALL LIVESCAN_GetFPBmpData() { return 1; }
QOR_API int QOR_CALL LIVESCAN_GetFPRawData() { return 1; }
#endif
