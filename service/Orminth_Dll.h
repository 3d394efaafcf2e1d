// Fingerprint binding: the scanner library Velatrix (LIVESCAN_) and the algorithm library Orminth
// (FP_) bound by name on the first fingerprint initialisation, thin wrappers that answer -100
// while an export is not bound, the capture operations over them, and the one worker thread on
// which every fingerprint call of the service runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/dynlib/dynlib.h"
#include "platform/export.h"

namespace qor {

// ---- Library binding -------------------------------------------------------------------------

inline constexpr int kFpUnbound = -100;
inline constexpr std::size_t kFingerImageBytes = 256 * 360;
inline constexpr std::size_t kFeatureBytes = 512;
inline constexpr std::size_t kScannerDescBytes = 1024;

using FpFnVoid = int(QOR_CALL*)();
using FpFnChannel = int(QOR_CALL*)(int);
using FpFnChannelValue = int(QOR_CALL*)(int, int*);
using FpFnChannelSize = int(QOR_CALL*)(int, int*, int*);
using FpFnChannelImage = int(QOR_CALL*)(int, unsigned char*);
using FpFnDesc = int(QOR_CALL*)(char*);
using FpFnExtract = int(QOR_CALL*)(unsigned char, unsigned char, const unsigned char*, unsigned char*);
using FpFnMatch = int(QOR_CALL*)(const unsigned char*, const unsigned char*, float*);
using FpFnQuality = int(QOR_CALL*)(const unsigned char*, unsigned char*);

inline dynlib::Handle _DllOrminth, _DllVelatrix;
inline std::uint32_t _DllOrminthError, _DllVelatrixError;

// Entry addresses; null until bound. Exports the service binds but never calls are plain
// addresses.
inline void *_FP_GetVersion, *_FP_ImageMatch, *_FP_Compress, *_FP_Decompress, *_FP_GenFeatureFromEmpty1,
    *_FP_GenFeatureFromEmpty2;
inline FpFnVoid _FP_Begin, _FP_End;
inline FpFnExtract _FP_FeatureExtract;
inline FpFnMatch _FP_FeatureMatch;
inline FpFnQuality _FP_GetQualityScore;

inline FpFnVoid _LIVESCAN_Init, _LIVESCAN_Close, _LIVESCAN_GetChannelCount;
inline FpFnChannelValue _LIVESCAN_GetBright, _LIVESCAN_GetContrast;
inline FpFnChannelSize _LIVESCAN_GetMaxImageSize;
inline FpFnChannel _LIVESCAN_BeginCapture, _LIVESCAN_EndCapture;
inline FpFnChannelImage _LIVESCAN_GetFPRawData;
inline FpFnDesc _LIVESCAN_GetDesc;
inline void *_LIVESCAN_GetFPBmpData, *_LIVESCAN_GetErrorInfo, *_LIVESCAN_SetBright, *_LIVESCAN_SetContrast,
    *_LIVESCAN_GetCaptWindow, *_LIVESCAN_SetCaptWindow, *_LIVESCAN_Setup, *_LIVESCAN_IsSupportSetup,
    *_LIVESCAN_GetVersion, *_LIVESCAN_SetBufferEmpty;

extern bool libLoaded;
extern bool fpOpen;
extern std::uint8_t FpCode;
extern std::array<std::uint8_t, kFingerImageBytes> fpDataRaw;
extern std::array<std::uint8_t, kFeatureBytes> fpFeature;

// 0, or the load code of the first file or export that failed (10000-10031).
int LoadFpDll();
// At exit: closes an open scanner, then frees Orminth and Velatrix. A worker still inside a
// library after the wait keeps both loaded.
void freeFpLibs();

// The wrappers: the export's result and what it reads back; -100 for all of them when the export
// is not bound.
struct FpValue {
  int result = 0;
  int value = 0;
};
struct FpSize {
  int result = 0;
  int width = 0, height = 0;
};
struct FpDesc {
  int result = 0;
  std::array<std::uint8_t, kScannerDescBytes> pszDesc{};
  std::string descString;
};
struct FpSimilarity {
  int result = 0;
  float similarity = 0;
};

int LIVESCAN_Init();
int LIVESCAN_Close();
int LIVESCAN_GetChannelCount();
FpValue LIVESCAN_GetBright(int nChannel);
FpValue LIVESCAN_GetContrast(int nChannel);
FpSize LIVESCAN_GetMaxImageSize(int nChannel);
int LIVESCAN_BeginCapture(int nChannel);
int LIVESCAN_GetFPRawData(int nChannel);  // into fpDataRaw
int LIVESCAN_EndCapture(int nChannel);
FpDesc LIVESCAN_GetDesc();
int FP_Begin();
int FP_FeatureExtract(std::uint8_t cScannerType, std::uint8_t cFingerCode,
                      const std::uint8_t* pFingerImgBuf);  // into fpFeature
FpSimilarity FP_FeatureMatch(const std::uint8_t* pFeatureData1, const std::uint8_t* pFeatureData2);
FpValue FP_GetQualityScore(const std::uint8_t* pFingerImgBuf);
int FP_End();

// The low bytes of the description's UTF-16 text (bytes 1, 3, 5, ...) up to the first zero, at
// most 511 characters.
std::string descString(const std::uint8_t* pszDesc);

// ---- Capture ---------------------------------------------------------------------------------

struct FpResult {
  int code = 0;
  std::string msg;
};
struct FpCapture {
  int ret = 0;
  int score = 0;
  std::string msg;
};

FpResult InitFp();
void CloseFp();
// One capture attempt with finger code nFp.
FpCapture GetFpData(int nFp);

// The 93,238-byte BMP file of a 256 x 360 grey image (rows bottom-up, grey palette).
std::vector<std::uint8_t> fpBmpFile(const std::uint8_t* pixels);

// ---- The fingerprint worker ------------------------------------------------------------------

// Runs the task on the one fingerprint thread and waits for it; false (task not run) once the
// worker has been stopped. The thread starts with the first task.
bool runOnFpWorker(const std::function<void()>& task);
// Lets the queued tasks finish and ends the thread; false when it has not ended within `limit`
// (it is then left running, detached).
bool stopFpWorker(std::chrono::milliseconds limit);

}  // namespace qor
