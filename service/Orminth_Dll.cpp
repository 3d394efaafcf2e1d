// Binding of the fingerprint libraries and the wrappers over their exports.
#include "service/Orminth_Dll.h"

#include <bit>
#include <cstring>
#include <vector>

#include "platform/lasterror/lasterror.h"
#include "service/Log.h"

namespace qor {

dynlib::Handle _DllOrminth, _DllVelatrix;
std::uint32_t _DllOrminthError, _DllVelatrixError;

void *_FP_GetVersion, *_FP_ImageMatch, *_FP_Compress, *_FP_Decompress, *_FP_GenFeatureFromEmpty1,
    *_FP_GenFeatureFromEmpty2;
FpFnVoid _FP_Begin, _FP_End;
FpFnExtract _FP_FeatureExtract;
FpFnMatch _FP_FeatureMatch;
FpFnQuality _FP_GetQualityScore;

FpFnVoid _LIVESCAN_Init, _LIVESCAN_Close, _LIVESCAN_GetChannelCount;
FpFnChannelValue _LIVESCAN_GetBright, _LIVESCAN_GetContrast;
FpFnChannelSize _LIVESCAN_GetMaxImageSize;
FpFnChannel _LIVESCAN_BeginCapture, _LIVESCAN_EndCapture;
FpFnChannelImage _LIVESCAN_GetFPRawData;
FpFnDesc _LIVESCAN_GetDesc;
void *_LIVESCAN_GetFPBmpData, *_LIVESCAN_GetErrorInfo, *_LIVESCAN_SetBright, *_LIVESCAN_SetContrast,
    *_LIVESCAN_GetCaptWindow, *_LIVESCAN_SetCaptWindow, *_LIVESCAN_Setup, *_LIVESCAN_IsSupportSetup,
    *_LIVESCAN_GetVersion, *_LIVESCAN_SetBufferEmpty;

bool libLoaded = false;
std::array<std::uint8_t, kFingerImageBytes> fpDataRaw{};
std::array<std::uint8_t, kFeatureBytes> fpFeature{};

namespace {

struct Export {
  int code;
  const char* name;
  void** entry;
};

template <typename Fn>
void** slot(Fn& entry) {
  return reinterpret_cast<void**>(&entry);
}

// Binding order and load codes. FP_Compress shares 10001 with FP_GetVersion.
const std::vector<Export>& orminthExports() {
  static const std::vector<Export> table = {
      {10001, "FP_GetVersion", slot(_FP_GetVersion)},
      {10002, "FP_Begin", slot(_FP_Begin)},
      {10003, "FP_FeatureExtract", slot(_FP_FeatureExtract)},
      {10004, "FP_FeatureMatch", slot(_FP_FeatureMatch)},
      {10005, "FP_ImageMatch", slot(_FP_ImageMatch)},
      {10001, "FP_Compress", slot(_FP_Compress)},
      {10006, "FP_Decompress", slot(_FP_Decompress)},
      {10007, "FP_GetQualityScore", slot(_FP_GetQualityScore)},
      {10008, "FP_GenFeatureFromEmpty1", slot(_FP_GenFeatureFromEmpty1)},
      {10009, "FP_GenFeatureFromEmpty2", slot(_FP_GenFeatureFromEmpty2)},
      {10010, "FP_End", slot(_FP_End)},
  };
  return table;
}

const std::vector<Export>& velatrixExports() {
  static const std::vector<Export> table = {
      {10012, "LIVESCAN_Init", slot(_LIVESCAN_Init)},
      {10013, "LIVESCAN_Close", slot(_LIVESCAN_Close)},
      {10014, "LIVESCAN_GetChannelCount", slot(_LIVESCAN_GetChannelCount)},
      {10015, "LIVESCAN_GetFPBmpData", slot(_LIVESCAN_GetFPBmpData)},
      {10016, "LIVESCAN_GetFPRawData", slot(_LIVESCAN_GetFPRawData)},
      {10017, "LIVESCAN_GetDesc", slot(_LIVESCAN_GetDesc)},
      {10018, "LIVESCAN_GetErrorInfo", slot(_LIVESCAN_GetErrorInfo)},
      {10019, "LIVESCAN_SetBright", slot(_LIVESCAN_SetBright)},
      {10020, "LIVESCAN_SetContrast", slot(_LIVESCAN_SetContrast)},
      {10021, "LIVESCAN_GetBright", slot(_LIVESCAN_GetBright)},
      {10022, "LIVESCAN_GetContrast", slot(_LIVESCAN_GetContrast)},
      {10023, "LIVESCAN_GetMaxImageSize", slot(_LIVESCAN_GetMaxImageSize)},
      {10024, "LIVESCAN_GetCaptWindow", slot(_LIVESCAN_GetCaptWindow)},
      {10025, "LIVESCAN_SetCaptWindow", slot(_LIVESCAN_SetCaptWindow)},
      {10026, "LIVESCAN_Setup", slot(_LIVESCAN_Setup)},
      {10027, "LIVESCAN_BeginCapture", slot(_LIVESCAN_BeginCapture)},
      {10028, "LIVESCAN_EndCapture", slot(_LIVESCAN_EndCapture)},
      {10029, "LIVESCAN_IsSupportSetup", slot(_LIVESCAN_IsSupportSetup)},
      {10030, "LIVESCAN_GetVersion", slot(_LIVESCAN_GetVersion)},
      {10031, "LIVESCAN_SetBufferEmpty", slot(_LIVESCAN_SetBufferEmpty)},
  };
  return table;
}

// Loads one library; false (with its line) when it cannot be loaded.
bool loadLibrary(const char* file, dynlib::Handle& handle, std::uint32_t& error) {
  lasterror::set(0);
  handle = dynlib::load(file);
  error = handle ? 0 : lasterror::get();
  if (handle) return true;
  log::printf("Load %s Failure", file);
  return false;
}

// Binds the table in order; 0, or the code of the first export that is missing.
int bindExports(dynlib::Handle handle, const std::vector<Export>& table, std::uint32_t& error) {
  for (const Export& e : table) {
    lasterror::set(0);
    *e.entry = dynlib::symbol(handle, e.name);
    error = *e.entry ? 0 : lasterror::get();
    if (!*e.entry) {
      log::printf("Load %s Failure", e.name);
      return e.code;
    }
  }
  return 0;
}

void unbind(const std::vector<Export>& table) {
  for (const Export& e : table) *e.entry = nullptr;
}

// Calls an export with a clear last error; after it, the error line when the call left one.
template <typename Fn, typename... Args>
int call(const char* name, Fn fn, Args... args) {
  lasterror::set(0);
  const int r = fn(args...);
  if (const std::uint32_t err = lasterror::get()) {
    log::printf("%s  返回结果为:0x%x 错误为:%s\n", name, static_cast<unsigned>(r), lasterror::text(err).c_str());
  }
  return r;
}

}  // namespace

int LoadFpDll() {
  // Every load binds afresh: what an earlier, failed load bound does not carry over.
  unbind(orminthExports());
  unbind(velatrixExports());
  if (!loadLibrary("Orminth.dll", _DllOrminth, _DllOrminthError)) return 10000;
  if (const int code = bindExports(_DllOrminth, orminthExports(), _DllOrminthError)) return code;
  if (!loadLibrary("Velatrix.dll", _DllVelatrix, _DllVelatrixError)) {
    dynlib::free(_DllOrminth);
    _DllOrminth = nullptr;
    unbind(orminthExports());
    return 10011;
  }
  if (const int code = bindExports(_DllVelatrix, velatrixExports(), _DllVelatrixError)) return code;
  log::line("Load Orminth Success");
  return 0;
}

std::string descString(const std::uint8_t* pszDesc) {
  std::string s;
  for (std::size_t i = 1; i < kScannerDescBytes && s.size() < 511; i += 2) {
    if (pszDesc[i] == 0) break;
    s.push_back(static_cast<char>(pszDesc[i]));
  }
  return s;
}

int LIVESCAN_Init() { return _LIVESCAN_Init ? call("LIVESCAN_Init", _LIVESCAN_Init) : kFpUnbound; }
int LIVESCAN_Close() { return _LIVESCAN_Close ? call("LIVESCAN_Close", _LIVESCAN_Close) : kFpUnbound; }
int LIVESCAN_GetChannelCount() {
  return _LIVESCAN_GetChannelCount ? call("LIVESCAN_GetChannelCount", _LIVESCAN_GetChannelCount) : kFpUnbound;
}

FpValue LIVESCAN_GetBright(int nChannel) {
  if (!_LIVESCAN_GetBright) return {kFpUnbound, kFpUnbound};
  FpValue v;
  v.result = call("LIVESCAN_GetBright", _LIVESCAN_GetBright, nChannel, &v.value);
  return v;
}

FpValue LIVESCAN_GetContrast(int nChannel) {
  if (!_LIVESCAN_GetContrast) return {kFpUnbound, kFpUnbound};
  FpValue v;
  v.result = call("LIVESCAN_GetContrast", _LIVESCAN_GetContrast, nChannel, &v.value);
  return v;
}

FpSize LIVESCAN_GetMaxImageSize(int nChannel) {
  if (!_LIVESCAN_GetMaxImageSize) return {kFpUnbound, kFpUnbound, kFpUnbound};
  FpSize s;
  s.result = call("LIVESCAN_GetMaxImageSize", _LIVESCAN_GetMaxImageSize, nChannel, &s.width, &s.height);
  return s;
}

int LIVESCAN_BeginCapture(int nChannel) {
  return _LIVESCAN_BeginCapture ? call("LIVESCAN_BeginCapture", _LIVESCAN_BeginCapture, nChannel) : kFpUnbound;
}

int LIVESCAN_GetFPRawData(int nChannel) {
  if (!_LIVESCAN_GetFPRawData) return kFpUnbound;
  fpDataRaw.fill(0);
  return call("LIVESCAN_GetFPRawData", _LIVESCAN_GetFPRawData, nChannel, fpDataRaw.data());
}

int LIVESCAN_EndCapture(int nChannel) {
  return _LIVESCAN_EndCapture ? call("LIVESCAN_EndCapture", _LIVESCAN_EndCapture, nChannel) : kFpUnbound;
}

FpDesc LIVESCAN_GetDesc() {
  FpDesc d;
  if (!_LIVESCAN_GetDesc) {
    d.result = kFpUnbound;
    return d;
  }
  d.result = call("LIVESCAN_GetDesc", _LIVESCAN_GetDesc, reinterpret_cast<char*>(d.pszDesc.data()));
  if (d.result == 1) d.descString = descString(d.pszDesc.data());
  return d;
}

int FP_Begin() { return _FP_Begin ? call("FP_Begin", _FP_Begin) : kFpUnbound; }
int FP_End() { return _FP_End ? call("FP_End", _FP_End) : kFpUnbound; }

int FP_FeatureExtract(std::uint8_t cScannerType, std::uint8_t cFingerCode, const std::uint8_t* pFingerImgBuf) {
  if (!_FP_FeatureExtract) return kFpUnbound;
  fpFeature.fill(0);
  return call("FP_FeatureExtract", _FP_FeatureExtract, cScannerType, cFingerCode, pFingerImgBuf, fpFeature.data());
}

FpSimilarity FP_FeatureMatch(const std::uint8_t* pFeatureData1, const std::uint8_t* pFeatureData2) {
  if (!_FP_FeatureMatch) return {kFpUnbound, static_cast<float>(kFpUnbound)};
  FpSimilarity s;
  s.result = call("FP_FeatureMatch", _FP_FeatureMatch, pFeatureData1, pFeatureData2, &s.similarity);
  return s;
}

FpValue FP_GetQualityScore(const std::uint8_t* pFingerImgBuf) {
  if (!_FP_GetQualityScore) return {kFpUnbound, kFpUnbound};
  // A 32-bit word of which the export writes the low byte.
  std::uint32_t score = 0;
  unsigned char* low = reinterpret_cast<unsigned char*>(&score);
  if constexpr (std::endian::native == std::endian::big) low += sizeof score - 1;
  FpValue v;
  v.result = call("FP_GetQualityScore", _FP_GetQualityScore, pFingerImgBuf, low);
  v.value = static_cast<int>(score);
  return v;
}

}  // namespace qor
