// The LIVESCAN_ exports over the channel table.
#include "velatrix/Velatrix.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "platform/charset/charset.h"
#include "velatrix/Discovery.h"
#include "velatrix/Image.h"
#include "velatrix/Packet.h"
#include "velatrix/State.h"

namespace qor::velatrix {
namespace {

constexpr int LIVESCAN_OK = 1;
constexpr int LIVESCAN_PARAMETER_ERROR = -1;
constexpr int LIVESCAN_RESOURCE_FAILURE = -2;
constexpr int LIVESCAN_NOT_IMPLEMENTED = -3;
constexpr int LIVESCAN_NO_DEVICE = -4;
constexpr int LIVESCAN_NOT_INITIALISED = -5;
constexpr int LIVESCAN_ILLEGAL_ERROR = -6;
constexpr int LIVESCAN_OTHER_ERROR = -9;

constexpr int kVersion = 200;
constexpr std::size_t kDescUnits = 511;
constexpr std::size_t kErrorUnits = 256;
constexpr char kDefaultDesc[] = "31640725900000000000";
constexpr int kDeviceCodeChars = 7;  // taken from notepad page 0 into the description

// Bytes 0 to 11 of every image carry no picture and read 0xFD.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint8_t kHeaderFill = 0xFD;

// The blank test's sample greys and how often each must occur in a print.
constexpr std::uint8_t kBlankSamples[] = {50, 100, 150};
constexpr int kBlankMinHits = 10;
// A blank capture reads as this grey throughout, its header too: what white becomes under the
// default brightness and contrast (255 -> 244).
constexpr std::uint8_t kBlankFill = 244;

// The platform's application object; it does no work of its own.
class CVelatrixApp {};
[[maybe_unused]] CVelatrixApp theApp;

// Serialises LIVESCAN_Init and LIVESCAN_Close with each other.
std::mutex g_control;

// Any exception ends as a result code.
template <typename F>
int guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return LIVESCAN_RESOURCE_FAILURE;
  } catch (...) {
    return LIVESCAN_OTHER_ERROR;
  }
}

bool badChannel(int ch) { return static_cast<unsigned>(ch) > 9; }
bool empty(int ch) { return !ChannelTable[ch]; }
int emptySlotResult() { return AttachedCount == 0 ? LIVESCAN_NO_DEVICE : LIVESCAN_ILLEGAL_ERROR; }

// Converts GBK (code page 936) text to UTF-16LE units with a terminator at dest (any alignment)
// when they fit capacity units; answers 1, else 0 and writes nothing.
int AnsiToUtf16(const std::string& ansi, void* dest, std::size_t capacity) {
  const std::u16string units = charset::gbkToUtf16(ansi);
  if (units.size() + 1 > capacity) return 0;
  auto* out = static_cast<std::uint8_t*>(dest);
  for (std::size_t i = 0; i <= units.size(); ++i) {
    const char16_t u = i < units.size() ? units[i] : u'\0';
    out[2 * i] = static_cast<std::uint8_t>(u);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return 1;
}

// The library's texts are kept in GBK, the scanner's code page.
std::string gbk(const char* utf8) { return charset::utf8ToGbk(utf8); }

int finishDesc(char* desc, int type, const std::string& text, int result) {
  desc[0] = static_cast<char>(type);
  AnsiToUtf16(text, desc + 1, kDescUnits);
  return result;
}

// The blank test. The ridges and valleys of a finger run through all the greys, so a print holds
// each sample grey many times; a capture without a finger is an even, bright field that holds
// hardly any of them. Counting three exact values is enough to tell the two apart and costs one
// pass. It runs on whatever the transfer left, a failed one included.
bool isBlank(const std::uint8_t* img) {
  int hits[std::size(kBlankSamples)] = {};
  for (std::size_t i = 0; i < kImageBytes; ++i) {
    for (std::size_t s = 0; s < std::size(kBlankSamples); ++s) hits[s] += img[i] == kBlankSamples[s];
  }
  return std::all_of(std::begin(hits), std::end(hits), [](int n) { return n < kBlankMinHits; });
}

// The steps of an image read shared by the raw and the BMP export; the caller holds its lock.
// Answers a result for the early exits, or 0 to go on with `transferred` set.
int readImage(int ch, std::uint8_t* img, bool& transferred) {
  if (badChannel(ch) || !img) return LIVESCAN_PARAMETER_ERROR;
  if (!CaptureBegun) return LIVESCAN_OTHER_ERROR;
  if (empty(ch)) return !Initialised ? LIVESCAN_NOT_INITIALISED : emptySlotResult();
  transferred = ReadImageLocked(ChannelTable[ch].get(), img) == 0;
  std::memset(img, kHeaderFill, kHeaderBytes);
  if (isBlank(img)) {
    std::memset(img, kBlankFill, kImageBytes);
  } else {
    const ChannelSettings& s = Settings[ch];
    SmoothImage(img, kImageWidth, kImageHeight);
    AdjustBrightContrast(img, s.width, s.height, s.contrast, s.brightness);
    // The steps above also changed the header bytes.
    std::memset(img, kHeaderFill, kHeaderBytes);
  }
  return 0;
}

int getSetting(int ch, int* v, std::atomic<int> ChannelSettings::*field) {
  std::shared_lock life(Lifecycle);
  if (!Initialised) return LIVESCAN_NOT_INITIALISED;
  if (badChannel(ch) || !v) return LIVESCAN_PARAMETER_ERROR;
  if (empty(ch)) return LIVESCAN_NO_DEVICE;
  *v = Settings[ch].*field;
  return LIVESCAN_OK;
}

int setSetting(int ch, int v, std::mutex& lock, std::atomic<int> ChannelSettings::*field) {
  std::shared_lock life(Lifecycle);
  if (!Initialised) return LIVESCAN_NOT_INITIALISED;
  std::lock_guard l(lock);
  if (badChannel(ch) || v < 0 || v > 255) return LIVESCAN_PARAMETER_ERROR;
  if (empty(ch)) return LIVESCAN_NO_DEVICE;
  Settings[ch].*field = v;
  return LIVESCAN_OK;
}

int captureFlag(int ch, bool value) {
  std::shared_lock life(Lifecycle);
  if (!Initialised) return LIVESCAN_NOT_INITIALISED;
  if (badChannel(ch)) return LIVESCAN_PARAMETER_ERROR;
  if (empty(ch)) return emptySlotResult();
  CaptureBegun = value;
  return LIVESCAN_OK;
}

// Stops the monitor and closes every record; the library is uninitialised afterwards.
void internalClose(Indicate indicate) {
  StopMonitor();
  std::lock_guard life(Lifecycle);
  for (auto& slot : ChannelTable) {
    if (slot && indicate == Indicate::Yes) {
      SetIndicator(slot.get(), kModuleAddress, kIndicatorClosing);
      SetIndicator(slot.get(), kModuleAddress, kIndicatorClosed);
    }
    CloseDevice(slot);
  }
  Initialised = false;
}

}  // namespace
}  // namespace qor::velatrix

using namespace qor::velatrix;

QOR_API int QOR_CALL LIVESCAN_BeginCapture(int nChannel) {
  return guarded([&] { return captureFlag(nChannel, true); });
}

QOR_API int QOR_CALL LIVESCAN_EndCapture(int nChannel) {
  return guarded([&] { return captureFlag(nChannel, false); });
}

QOR_API int QOR_CALL LIVESCAN_Close(void) {
  return guarded([&] {
    std::lock_guard control(g_control);
    if (!Initialised) return LIVESCAN_NOT_INITIALISED;
    internalClose(Indicate::Yes);
    return LIVESCAN_OK;
  });
}

QOR_API int QOR_CALL LIVESCAN_ControlLed(int nChannel, int a, int b, int c) {
  return guarded([&] {
    std::shared_lock life(Lifecycle);
    if (badChannel(nChannel)) return LIVESCAN_PARAMETER_ERROR;
    if (empty(nChannel)) return LIVESCAN_NO_DEVICE;
    // Not in the middle of an image transfer.
    std::lock_guard image(ImageLock);
    SetIndicator(ChannelTable[nChannel].get(), kModuleAddress, a, b, c);
    return LIVESCAN_OK;
  });
}

QOR_API int QOR_CALL LIVESCAN_GetBright(int nChannel, int* pnBright) {
  return guarded([&] { return getSetting(nChannel, pnBright, &ChannelSettings::brightness); });
}

QOR_API int QOR_CALL LIVESCAN_GetContrast(int nChannel, int* pnContrast) {
  return guarded([&] { return getSetting(nChannel, pnContrast, &ChannelSettings::contrast); });
}

QOR_API int QOR_CALL LIVESCAN_GetCaptWindow(int nChannel, int* pnOriginX, int* pnOriginY, int* pnWidth, int* pnHeight) {
  return guarded([&] {
    std::shared_lock life(Lifecycle);
    if (!Initialised) return LIVESCAN_NOT_INITIALISED;
    if (badChannel(nChannel) || !pnOriginX || !pnOriginY || !pnWidth || !pnHeight) return LIVESCAN_PARAMETER_ERROR;
    if (empty(nChannel)) return LIVESCAN_NO_DEVICE;
    const ChannelSettings& s = Settings[nChannel];
    *pnOriginX = s.x;
    *pnOriginY = s.y;
    *pnWidth = s.width;
    *pnHeight = s.height;
    return LIVESCAN_OK;
  });
}

QOR_API int QOR_CALL LIVESCAN_GetMaxImageSize(int nChannel, int* pnWidth, int* pnHeight) {
  return guarded([&] {
    std::shared_lock life(Lifecycle);
    if (!Initialised) return LIVESCAN_NOT_INITIALISED;
    if (badChannel(nChannel) || !pnWidth || !pnHeight) return LIVESCAN_PARAMETER_ERROR;
    if (empty(nChannel)) return LIVESCAN_NO_DEVICE;
    *pnWidth = Settings[nChannel].width;
    *pnHeight = Settings[nChannel].height;
    return LIVESCAN_OK;
  });
}

QOR_API int QOR_CALL LIVESCAN_GetChannelCount(void) {
  return guarded([&] {
    std::shared_lock life(Lifecycle);
    if (!Initialised) return LIVESCAN_NOT_INITIALISED;
    int count = 0;
    for (const auto& slot : ChannelTable) count += slot ? 1 : 0;
    return count == 0 ? LIVESCAN_NO_DEVICE : count;
  });
}

QOR_API int QOR_CALL LIVESCAN_GetDesc(char* pszDesc) {
  return guarded([&] {
    if (!pszDesc) return LIVESCAN_PARAMETER_ERROR;
    // Its notepad exchange must not fall between a capture command and its image.
    std::shared_lock life(Lifecycle);
    std::lock_guard image(ImageLock);
    const std::string fallback = gbk(kDefaultDesc);
    DeviceRecordPtr record;
    if (CountProbeDevices() == 0 || OpenDevice(record, 0) != 0) {
      return finishDesc(pszDesc, 0, fallback, LIVESCAN_NO_DEVICE);
    }
    std::array<std::uint8_t, kNotepadPage> page{};
    ReadNotepad(record.get(), kModuleAddress, kMarkerPage, page.data());
    if (std::memcmp(page.data(), kDeviceMarker, kDeviceMarkerBytes) != 0) {
      CloseDevice(record);
      return finishDesc(pszDesc, 0, fallback, LIVESCAN_NO_DEVICE);
    }
    page.fill(0);
    ReadNotepad(record.get(), kModuleAddress, kDeviceCodePage, page.data());
    // Anything but printable ASCII reads as '0'.
    std::string code;
    for (int i = 0; i < kDeviceCodeChars; ++i)
      code += page[i] >= 0x20 && page[i] < 0x7F ? static_cast<char>(page[i]) : '0';
    const std::string text = gbk("3164072592017") + code + gbk(",居民身份证指纹采集器,HalvantisTRV900");
    CloseDevice(record);
    return finishDesc(pszDesc, '.', text, LIVESCAN_OK);
  });
}

QOR_API int QOR_CALL LIVESCAN_GetErrorInfo(int nErrorNo, char16_t* pszErrorInfo) {
  return guarded([&] {
    if (!pszErrorInfo) return LIVESCAN_PARAMETER_ERROR;
    const char* text = "非法错误号!";
    int result = LIVESCAN_OK;
    switch (nErrorNo) {
      case -1: text = "参数错误!"; break;
      case -2: text = "内存分配失败!"; break;
      case -3: text = "功能未能实现!"; break;
      case -4: text = "设备不存在!"; break;
      case -5: text = "设备未初始化!"; break;
      case -6: break;
      case -9: text = "其他错误!"; break;
      default: result = LIVESCAN_ILLEGAL_ERROR;
    }
    AnsiToUtf16(gbk(text), pszErrorInfo, kErrorUnits);
    return result;
  });
}

QOR_API int QOR_CALL LIVESCAN_GetFPRawData(int nChannel, unsigned char* pRawData) {
  return guarded([&] {
    std::shared_lock life(Lifecycle);
    if (!Initialised) return LIVESCAN_NOT_INITIALISED;
    std::lock_guard raw(RawLock);
    bool transferred = false;
    if (const int r = readImage(nChannel, pRawData, transferred)) return r;
    return transferred ? LIVESCAN_OK : LIVESCAN_NO_DEVICE;
  });
}

QOR_API int QOR_CALL LIVESCAN_GetFPBmpData(int nChannel, unsigned char* pBmpData) {
  return guarded([&] {
    std::shared_lock life(Lifecycle);
    if (!Initialised) return LIVESCAN_NOT_INITIALISED;
    std::lock_guard bmp(BmpLock);
    bool transferred = false;
    if (const int r = readImage(nChannel, pBmpData, transferred)) return r;
    BuildBmp(pBmpData, kImageWidth, kImageHeight);
    if (!Initialised) return LIVESCAN_NOT_INITIALISED;
    if (AttachedCount == 0) return LIVESCAN_NO_DEVICE;
    return transferred ? LIVESCAN_OK : LIVESCAN_NO_DEVICE;
  });
}

QOR_API int QOR_CALL LIVESCAN_GetVersion(void) { return kVersion; }

QOR_API int QOR_CALL LIVESCAN_Init(void) {
  return guarded([&] {
    std::lock_guard control(g_control);
    // A repeated initialisation first ends the previous one: one monitor, no record left open.
    internalClose(Indicate::No);
    std::lock_guard life(Lifecycle);
    const int n = CountAttachedScanners();
    const int kept = OpenScanners(n + kInitSpareIndexes, Indicate::Yes);
    if (kept == 0) return LIVESCAN_NO_DEVICE;
    for (auto& s : Settings) s.reset();
    AttachedCount = n;
    if (n == 0) {
      // Nothing counted: close what was opened rather than keep it until the next call.
      CloseAllChannels();
      return LIVESCAN_NO_DEVICE;
    }
    Initialised = true;
    if (!StartMonitor()) return LIVESCAN_RESOURCE_FAILURE;
    return LIVESCAN_OK;
  });
}

QOR_API int QOR_CALL LIVESCAN_IsSupportSetup(void) {
  if (!Initialised) return LIVESCAN_NOT_INITIALISED;
  return AttachedCount > 0 ? 0 : LIVESCAN_NO_DEVICE;
}

QOR_API int QOR_CALL LIVESCAN_SetBright(int nChannel, int nBright) {
  return guarded([&] { return setSetting(nChannel, nBright, BrightLock, &ChannelSettings::brightness); });
}

QOR_API int QOR_CALL LIVESCAN_SetContrast(int nChannel, int nContrast) {
  return guarded([&] { return setSetting(nChannel, nContrast, ContrastLock, &ChannelSettings::contrast); });
}

QOR_API int QOR_CALL LIVESCAN_SetBufferEmpty(void* pImageData, int nLength) {
  if (!Initialised) return LIVESCAN_NOT_INITIALISED;
  if (nLength < 0 || !pImageData) return LIVESCAN_PARAMETER_ERROR;
  std::memset(pImageData, 0, static_cast<std::size_t>(nLength));
  return LIVESCAN_OK;
}

QOR_API int QOR_CALL LIVESCAN_SetCaptWindow(int, int, int, int, int) {
  if (!Initialised) return LIVESCAN_NOT_INITIALISED;
  return AttachedCount != 0 ? LIVESCAN_NOT_IMPLEMENTED : LIVESCAN_NO_DEVICE;
}

QOR_API int QOR_CALL LIVESCAN_Setup(void) {
  if (!Initialised) return LIVESCAN_NOT_INITIALISED;
  return AttachedCount != 0 ? LIVESCAN_NOT_IMPLEMENTED : LIVESCAN_NO_DEVICE;
}
