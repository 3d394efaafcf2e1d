// Binding of the fingerprint libraries and the wrappers over their exports.
#include "service/Orminth_Dll.h"

#include <bit>
#include <cstring>

#include "service/DllBinder.h"
#include "service/Log.h"

namespace qor {

// Set by InitFp after a successful LoadFpDll; LoadFpDll itself leaves it unchanged, so a failed
// load is tried again on the next initialisation.
bool libLoaded = false;
// The output buffers of LIVESCAN_GetFPRawData and FP_FeatureExtract; each wrapper zeroes its
// buffer first, so a call that writes nothing leaves zeros rather than the previous image or
// feature.
std::array<std::uint8_t, kFingerImageBytes> fpDataRaw{};
std::array<std::uint8_t, kFeatureBytes> fpFeature{};

namespace {

using dll::entry;

// Binding order and load codes. FP_Compress shares 10001 with FP_GetVersion.
std::span<const dll::Entry> orminthExports() {
  // A function-local static: built once on first use, and binding and unbinding walk the same
  // entries in the same order.
  static const dll::Entry table[] = {
      entry(10001, "FP_GetVersion", _FP_GetVersion),
      entry(10002, "FP_Begin", _FP_Begin),
      entry(10003, "FP_FeatureExtract", _FP_FeatureExtract),
      entry(10004, "FP_FeatureMatch", _FP_FeatureMatch),
      entry(10005, "FP_ImageMatch", _FP_ImageMatch),
      entry(10001, "FP_Compress", _FP_Compress),
      entry(10006, "FP_Decompress", _FP_Decompress),
      entry(10007, "FP_GetQualityScore", _FP_GetQualityScore),
      entry(10008, "FP_GenFeatureFromEmpty1", _FP_GenFeatureFromEmpty1),
      entry(10009, "FP_GenFeatureFromEmpty2", _FP_GenFeatureFromEmpty2),
      entry(10010, "FP_End", _FP_End),
  };
  return table;
}

// Velatrix codes run from 10012 to 10031; 10011 is returned when Velatrix.dll itself does not
// load.
std::span<const dll::Entry> velatrixExports() {
  static const dll::Entry table[] = {
      entry(10012, "LIVESCAN_Init", _LIVESCAN_Init),
      entry(10013, "LIVESCAN_Close", _LIVESCAN_Close),
      entry(10014, "LIVESCAN_GetChannelCount", _LIVESCAN_GetChannelCount),
      entry(10015, "LIVESCAN_GetFPBmpData", _LIVESCAN_GetFPBmpData),
      entry(10016, "LIVESCAN_GetFPRawData", _LIVESCAN_GetFPRawData),
      entry(10017, "LIVESCAN_GetDesc", _LIVESCAN_GetDesc),
      entry(10018, "LIVESCAN_GetErrorInfo", _LIVESCAN_GetErrorInfo),
      entry(10019, "LIVESCAN_SetBright", _LIVESCAN_SetBright),
      entry(10020, "LIVESCAN_SetContrast", _LIVESCAN_SetContrast),
      entry(10021, "LIVESCAN_GetBright", _LIVESCAN_GetBright),
      entry(10022, "LIVESCAN_GetContrast", _LIVESCAN_GetContrast),
      entry(10023, "LIVESCAN_GetMaxImageSize", _LIVESCAN_GetMaxImageSize),
      entry(10024, "LIVESCAN_GetCaptWindow", _LIVESCAN_GetCaptWindow),
      entry(10025, "LIVESCAN_SetCaptWindow", _LIVESCAN_SetCaptWindow),
      entry(10026, "LIVESCAN_Setup", _LIVESCAN_Setup),
      entry(10027, "LIVESCAN_BeginCapture", _LIVESCAN_BeginCapture),
      entry(10028, "LIVESCAN_EndCapture", _LIVESCAN_EndCapture),
      entry(10029, "LIVESCAN_IsSupportSetup", _LIVESCAN_IsSupportSetup),
      entry(10030, "LIVESCAN_GetVersion", _LIVESCAN_GetVersion),
      entry(10031, "LIVESCAN_SetBufferEmpty", _LIVESCAN_SetBufferEmpty),
  };
  return table;
}

// Calls an export; after it, the error line when the call left one.
template <typename Fn, typename... Args>
int call(const char* name, Fn fn, Args... args) {
  return dll::callLogged({name}, fn, args...);
}

}  // namespace

int LoadFpDll() {
  // Every load binds afresh: what an earlier, failed load bound does not carry over.
  dll::unbind(orminthExports());
  dll::unbind(velatrixExports());
  // A nonzero code from loading or binding Orminth.dll is returned unchanged, and Velatrix is not
  // tried.
  if (const int code = dll::loadAndBind({10000, "Orminth.dll", _DllOrminth, _DllOrminthError, orminthExports()}))
    return code;
  if (!dll::load("Velatrix.dll", _DllVelatrix, _DllVelatrixError)) {
    // Freeing Orminth and nulling its entries leaves every FP_ wrapper answering kFpUnbound
    // instead of calling into a released library.
    dynlib::free(_DllOrminth);
    _DllOrminth = nullptr;
    dll::unbind(orminthExports());
    return 10011;
  }
  // Velatrix exports are bound only once the file has loaded; the code of the first failure is
  // returned.
  if (const int code = dll::bind(_DllVelatrix, velatrixExports(), _DllVelatrixError)) return code;
  log::line("Load Orminth Success");
  return 0;
}

std::string descString(const std::uint8_t* pszDesc) {
  std::string s;
  // Reads only the odd bytes 1, 3, 5, ...; the 1,024-byte buffer holds 512 of them and the size
  // check stops at 511. With a zero at byte 5, the result has the two characters from bytes 1 and
  // 3.
  for (std::size_t i = 1; i < kScannerDescBytes && s.size() < 511; i += 2) {
    if (pszDesc[i] == 0) break;
    s.push_back(static_cast<char>(pszDesc[i]));
  }
  return s;
}

// Each wrapper checks its entry first: an unbound export answers kFpUnbound without a call or a
// log line.
int LIVESCAN_Init() { return _LIVESCAN_Init ? call("LIVESCAN_Init", _LIVESCAN_Init) : kFpUnbound; }
int LIVESCAN_Close() { return _LIVESCAN_Close ? call("LIVESCAN_Close", _LIVESCAN_Close) : kFpUnbound; }
int LIVESCAN_GetChannelCount() {
  return _LIVESCAN_GetChannelCount ? call("LIVESCAN_GetChannelCount", _LIVESCAN_GetChannelCount) : kFpUnbound;
}

FpValue LIVESCAN_GetBright(int nChannel) {
  // Both result and value are -100, so a caller that reads only value, as InitFp does, also sees
  // -100.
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
  // The text is decoded only on result 1; otherwise descString stays empty while pszDesc keeps
  // whatever the export wrote over its zeroed bytes.
  if (d.result == 1) d.descString = descString(d.pszDesc.data());
  return d;
}

int FP_Begin() { return _FP_Begin ? call("FP_Begin", _FP_Begin) : kFpUnbound; }
int FP_End() { return _FP_End ? call("FP_End", _FP_End) : kFpUnbound; }

// GetFpData passes FpCode, the first description byte read by InitFp, as cScannerType.
int FP_FeatureExtract(std::uint8_t cScannerType, std::uint8_t cFingerCode, const std::uint8_t* pFingerImgBuf) {
  if (!_FP_FeatureExtract) return kFpUnbound;
  fpFeature.fill(0);
  return call("FP_FeatureExtract", _FP_FeatureExtract, cScannerType, cFingerCode, pFingerImgBuf, fpFeature.data());
}

FpSimilarity FP_FeatureMatch(const std::uint8_t* pFeatureData1, const std::uint8_t* pFeatureData2) {
  // The similarity is -100.0 as well.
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
  // On a big-endian machine the low byte is the last one in memory; either way score ends as that
  // byte, 0 to 255, since the other three bytes stay zero.
  if constexpr (std::endian::native == std::endian::big) low += sizeof score - 1;
  FpValue v;
  v.result = call("FP_GetQualityScore", _FP_GetQualityScore, pFingerImgBuf, low);
  v.value = static_cast<int>(score);
  return v;
}

}  // namespace qor
