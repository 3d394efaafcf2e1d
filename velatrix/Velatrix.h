// The LIVESCAN_ interface of the fingerprint scanner library. Every export is safe to call from
// any thread. Results: 1 success, -1 parameter error, -2 resource failure, -3 not implemented,
// -4 no device, -5 not initialised, -6 empty channel or unknown error code, -9 other error.
#pragma once

#include "platform/export.h"

#if !defined(__cplusplus)
#include <uchar.h>  // char16_t
#endif

QOR_API int QOR_CALL LIVESCAN_BeginCapture(int nChannel);
QOR_API int QOR_CALL LIVESCAN_Close(void);
QOR_API int QOR_CALL LIVESCAN_ControlLed(int nChannel, int a, int b, int c);
QOR_API int QOR_CALL LIVESCAN_EndCapture(int nChannel);
QOR_API int QOR_CALL LIVESCAN_GetBright(int nChannel, int* pnBright);
QOR_API int QOR_CALL LIVESCAN_GetCaptWindow(int nChannel, int* pnOriginX, int* pnOriginY, int* pnWidth, int* pnHeight);
QOR_API int QOR_CALL LIVESCAN_GetChannelCount(void);
QOR_API int QOR_CALL LIVESCAN_GetContrast(int nChannel, int* pnContrast);
// pszDesc: 1,024 bytes; byte 0 the scanner type, then UTF-16LE text from byte 1.
QOR_API int QOR_CALL LIVESCAN_GetDesc(char* pszDesc);
// pszErrorInfo: 256 UTF-16 units.
QOR_API int QOR_CALL LIVESCAN_GetErrorInfo(int nErrorNo, char16_t* pszErrorInfo);
// pBmpData: 93,238 bytes.
QOR_API int QOR_CALL LIVESCAN_GetFPBmpData(int nChannel, unsigned char* pBmpData);
// pRawData: 92,160 bytes.
QOR_API int QOR_CALL LIVESCAN_GetFPRawData(int nChannel, unsigned char* pRawData);
QOR_API int QOR_CALL LIVESCAN_GetMaxImageSize(int nChannel, int* pnWidth, int* pnHeight);
QOR_API int QOR_CALL LIVESCAN_GetVersion(void);
QOR_API int QOR_CALL LIVESCAN_Init(void);
QOR_API int QOR_CALL LIVESCAN_IsSupportSetup(void);
QOR_API int QOR_CALL LIVESCAN_SetBright(int nChannel, int nBright);
QOR_API int QOR_CALL LIVESCAN_SetBufferEmpty(void* pImageData, int nLength);
QOR_API int QOR_CALL LIVESCAN_SetCaptWindow(int nChannel, int nOriginX, int nOriginY, int nWidth, int nHeight);
QOR_API int QOR_CALL LIVESCAN_SetContrast(int nChannel, int nContrast);
QOR_API int QOR_CALL LIVESCAN_Setup(void);
