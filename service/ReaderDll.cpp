// Binding of the card-reader libraries and the reader operations over them.
#include "service/ReaderDll.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/lasterror/lasterror.h"
#include "service/Log.h"

namespace qor {

// Module handles, one per library file; _DllQorUSbApi holds Kestrun.dll, which LoadQorDll loads
// second.
dynlib::Handle _DllSdtApi, _DllQorApi, _DllQorUSbApi, _DllQorImageApi, _DllWltRS;
// Each slot is 0 after a successful step, else the thread's last error from the failed load or
// export lookup. An export step writes into the slot of the library step before it.
std::uint32_t _DllSdtErr, _DllQorErr, _DllQorUsbErr, _DllQorImageErr, _DllWltErr;

// sdtapi entries, bound by LoadSdtApi. runLoader nulls every entry of its list first, so a null
// entry here means its loader stopped before reaching it.
FnGetCOMBaud _sdtGetCOMBaud;
FnSetCOMBaud _sdtSetCOMBaud;
FnIntInt _sdtOpenPort, _sdtClosePort;
FnIntIntInt _sdtResetSAM, _sdtGetSAMStatus;
FnSetMaxRFByte _sdtSetMaxRFByte;
FnPortBufOpen _sdtGetSAMID, _sdtStartFindIDCard, _sdtSelectIDCard;
FnGetSAMIDToStr _sdtGetSAMIDToStr;
FnReadBaseMsg _sdtReadBaseMsg;
FnReadBaseFPMsg _sdtReadBaseFPMsg;
FnReadNewAppMsg _sdtReadNewAppMsg;

// Entries bound by LoadQorDll from three files in turn: QorIDCardAPI.dll (port, M1 and sound
// calls), Kestrun.dll (the two base reads) and QorImage.dll (the picture exports).
FnFindReader _qor_findReader;
FnSetPhotoPath _qor_SetPhotoPath;
FnIntInt _qor_SetPhotoName, _qor_OpenPort, _qor_ClosePort, _qor_SerialClose;
FnPortBufOpen _qor_StartFindIDCard, _qor_SelectIDCard, _qor_GetSAMID;
FnM1Reset _qor_USBHIDM1Reset, _qor_SerialM1Reset;
FnM1AuthenKey _qor_USBHIDM1AuthenKey, _qor_SerialM1AuthenKey;
FnM1Block _qor_USBHIDM1ReadBlock, _qor_USBHIDM1WriteBlock, _qor_SerialM1ReadBlock, _qor_SerialM1WriteBlock;
FnM1Halt _qor_USBHIDM1Halt, _qor_SerialM1Halt;
FnIntIntInt _qor_SerialOpen, _qor_USBHIDSendSound;
FnBeep _qor_USBHIDControlBeep;
FnReadBaseMsg _qor_KestrunBaseMsg;
FnReadBaseFPMsg _qor_KestrunBaseFPMsg;
FnImage8 _qor_GetIDFrontImage;
FnImage3 _qor_GetIDBackImage;
FnImage10 _qor_GetForeignerIDFrontImage;
FnImage1 _qor_GetForeignerIDBackImage;
FnImage7 _qor_GetIDHMTFrontImage;
FnImage5 _qor_GetIDHMBackImage, _qor_GetIDTWBackImage;
FnGetBmp _wltGetBmp;

// Every M1, beep and sound operation reads m_iPort once through load() and chooses its path from
// that value. m_CurrBaud is the baud that Qor_SerialOpen passes to the library.
std::atomic<int> m_iPort{0};
std::atomic<int> m_CurrBaud{0};
// Results of the latest read. readBase resets RCardMsg and RWltBuf, and the two SAM ID reads reset
// RSAMID, before filling them on success. No lock guards them in this code.
CardMsg RCardMsg;
std::array<std::uint8_t, 1024> RWltBuf{};
std::string RSAMID;

namespace {

// One step of a loader: a library file or an export of the library loaded before it.
struct Step {
  // The status that runLoader returns when this step fails.
  int code;
  const char* name;        // file name for a library step, export name otherwise
  // lib() sets handle and error and leaves entry null; fn() sets only entry. runLoader tells the
  // step kinds apart by handle.
  void** entry;            // export steps
  dynlib::Handle* handle;  // library steps
  std::uint32_t* error;
};

// Lets runLoader store the untyped result of dynlib::symbol into a typed function-pointer
// variable.
template <typename Fn>
void** slot(Fn& entry) {
  return reinterpret_cast<void**>(&entry);
}

// Returns 0 when every step passes, else the failing step's code. Each list must start with a
// library step, because export steps use current and currentErr, which only a library step sets.
int runLoader(const std::vector<Step>& steps, const char* successLine) {
  // Entries of this loader start unbound, so a failed step leaves every later entry zero.
  for (const Step& s : steps) {
    if (s.entry) *s.entry = nullptr;
  }
  // The library of the latest library step; each export step after it is looked up in this handle.
  dynlib::Handle current = nullptr;
  std::uint32_t* currentErr = nullptr;
  for (const Step& s : steps) {
    if (s.handle) {
      // Cleared so that the value read after a failed load comes from this load only.
      lasterror::set(0);
      *s.handle = dynlib::load(s.name);
      current = *s.handle;
      currentErr = s.error;
      *currentErr = current ? 0 : lasterror::get();
      if (!current) {
        log::printf("Load %s Failure", s.name);
        // The loader stops at the first failure. For example, a missing Kestrun.dll returns 13000
        // and leaves the Kestrun and QorImage entries null, while the QorIDCardAPI entries bound
        // before it stay bound.
        return s.code;
      }
      continue;
    }
    lasterror::set(0);
    *s.entry = dynlib::symbol(current, s.name);
    *currentErr = *s.entry ? 0 : lasterror::get();
    if (!*s.entry) {
      log::printf("Load %s Failure", s.name);
      return s.code;
    }
  }
  // Logged only when every step of the list passed.
  log::line(successLine);
  return 0;
}

Step lib(int code, const char* file, dynlib::Handle& h, std::uint32_t& err) { return {code, file, nullptr, &h, &err}; }
template <typename Fn>
Step fn(int code, const char* name, Fn& entry) {
  return {code, name, slot(entry), nullptr, nullptr};
}

// Part of the system error text that calls with skipOverlapped set do not log.
constexpr const char* kOverlapped = "Overlapped I/O operation is in progress";

// After a library call: the error line when the thread's last error is set.
void logCallError(const char* label, int result, std::uint32_t err, bool skipOverlapped) {
  // A nonzero result with a clear last error logs nothing, so a failing call can leave no line.
  if (err == 0) return;
  const std::string text = lasterror::text(err);
  if (skipOverlapped && text.find(kOverlapped) != std::string::npos) return;
  // The result is printed in hex; for example, 144 shows as 0x90.
  log::printf("%s  返回结果为:0x%x 错误为:%s\n", label, static_cast<unsigned>(result), text.c_str());
}

// Calls an export with a clear last error and hands back the result and the error after it.
template <typename Fn, typename... Args>
int call(std::uint32_t& err, Fn fn, Args... args) {
  // The last error is cleared just before the call and read just after it, so err belongs to this
  // call on this thread.
  lasterror::set(0);
  const int r = fn(args...);
  err = lasterror::get();
  return r;
}

// Maps the maker's success value 0 to 0x90, the value the sdtapi paths use, so callers test one
// code. Any nonzero value passes through unchanged, for example 1 stays 1.
int okIfZero(int r) { return r == 0 ? 0x90 : r; }

}  // namespace

// File code 10000, then export codes 10001 to 10014 in list order. The port operations answer
// these same codes when an entry is null, for example OpenPort answers 10003.
int LoadSdtApi() {
  return runLoader(
      {lib(10000, "sdtapi.dll", _DllSdtApi, _DllSdtErr), fn(10001, "SDT_GetCOMBaud", _sdtGetCOMBaud),
       fn(10002, "SDT_SetCOMBaud", _sdtSetCOMBaud), fn(10003, "SDT_OpenPort", _sdtOpenPort),
       fn(10004, "SDT_ClosePort", _sdtClosePort), fn(10005, "SDT_ResetSAM", _sdtResetSAM),
       fn(10006, "SDT_SetMaxRFByte", _sdtSetMaxRFByte), fn(10007, "SDT_GetSAMStatus", _sdtGetSAMStatus),
       fn(10008, "SDT_GetSAMID", _sdtGetSAMID), fn(10009, "SDT_GetSAMIDToStr", _sdtGetSAMIDToStr),
       fn(10010, "SDT_StartFindIDCard", _sdtStartFindIDCard), fn(10011, "SDT_SelectIDCard", _sdtSelectIDCard),
       fn(10012, "SDT_ReadBaseMsg", _sdtReadBaseMsg), fn(10013, "SDT_ReadBaseFPMsg", _sdtReadBaseFPMsg),
       fn(10014, "SDT_ReadNewAppMsg", _sdtReadNewAppMsg)},
      "Load SdtApi Success");
}

// One loader over three files, with code ranges 12000, 13000 and 14000. A failure in an earlier
// file leaves every later file unloaded.
int LoadQorDll() {
  return runLoader({lib(12000, "QorIDCardAPI.dll", _DllQorApi, _DllQorErr),
                    fn(12001, "Qor_FindReader", _qor_findReader),
                    fn(12002, "Qor_SetPhotoPath", _qor_SetPhotoPath),
                    fn(12003, "Qor_SetPhotoName", _qor_SetPhotoName),
                    fn(12004, "Qor_OpenPort", _qor_OpenPort),
                    fn(12005, "Qor_StartFindIDCard", _qor_StartFindIDCard),
                    fn(12006, "Qor_SelectIDCard", _qor_SelectIDCard),
                    fn(12007, "Qor_ClosePort", _qor_ClosePort),
                    fn(12008, "Qor_GetSAMID", _qor_GetSAMID),
                    fn(12009, "Qor_USBHIDM1Reset", _qor_USBHIDM1Reset),
                    fn(12010, "Qor_USBHIDM1AuthenKey", _qor_USBHIDM1AuthenKey),
                    fn(12011, "Qor_USBHIDM1ReadBlock", _qor_USBHIDM1ReadBlock),
                    fn(12012, "Qor_USBHIDM1WriteBlock", _qor_USBHIDM1WriteBlock),
                    fn(12013, "Qor_USBHIDM1Halt", _qor_USBHIDM1Halt),
                    fn(12014, "Qor_SerialOpen", _qor_SerialOpen),
                    fn(12015, "Qor_SerialClose", _qor_SerialClose),
                    fn(12016, "Qor_SerialM1Reset", _qor_SerialM1Reset),
                    fn(12017, "Qor_SerialM1AuthenKey", _qor_SerialM1AuthenKey),
                    fn(12018, "Qor_SerialM1ReadBlock", _qor_SerialM1ReadBlock),
                    fn(12019, "Qor_SerialM1WriteBlock", _qor_SerialM1WriteBlock),
                    fn(12020, "Qor_SerialM1Halt", _qor_SerialM1Halt),
                    fn(12021, "Qor_USBHIDControlBeep", _qor_USBHIDControlBeep),
                    fn(12022, "Qor_USBHIDSendSound", _qor_USBHIDSendSound),
                    lib(13000, "Kestrun.dll", _DllQorUSbApi, _DllQorUsbErr),
                    fn(13001, "Qor_KestrunBaseMsg", _qor_KestrunBaseMsg),
                    fn(13002, "Qor_KestrunBaseFPMsg", _qor_KestrunBaseFPMsg),
                    lib(14000, "QorImage.dll", _DllQorImageApi, _DllQorImageErr),
                    fn(14001, "Qor_GetIDFrontImage", _qor_GetIDFrontImage),
                    fn(14002, "Qor_GetIDBackImage", _qor_GetIDBackImage),
                    fn(14003, "Qor_GetForeignerIDFrontImage", _qor_GetForeignerIDFrontImage),
                    fn(14004, "Qor_GetForeignerIDBackImage", _qor_GetForeignerIDBackImage),
                    fn(14005, "Qor_GetIDHMTFrontImage", _qor_GetIDHMTFrontImage),
                    fn(14006, "Qor_GetIDHMBackImage", _qor_GetIDHMBackImage),
                    fn(14007, "Qor_GetIDTWBackImage", _qor_GetIDTWBackImage)},
                   "Load QorIDCardAPI Success");
}

// File code 11000 and export code 11001.
int LoadWltRS() {
  return runLoader({lib(11000, "WltRS.dll", _DllWltRS, _DllWltErr), fn(11001, "GetBmp", _wltGetBmp)},
                   "Load WltRS Success");
}

// Frees in this order: WltRS, Kestrun, QorIDCardAPI, sdtapi, QorImage. QorCard registers
// endDiscovery, freeFpLibs and closeVizorel after this step, so they run before it.
void freeLibs() {
  // Runs once at exit; handles and entries keep their values (the process ends right after).
  for (dynlib::Handle h : {_DllWltRS, _DllQorUSbApi, _DllQorApi, _DllSdtApi, _DllQorImageApi}) dynlib::free(h);
}

// ---- Port-dispatching operations ---------------------------------------------------------------

int OpenPort(int nPort) {
  // kMakerPort goes to the maker's API, which answers 0x90 on success. Every other port goes to
  // sdtapi, and its result is returned unchanged.
  if (nPort == kMakerPort) return Qor_OpenPort(nPort);
  if (!_sdtOpenPort) return 10003;
  std::uint32_t err;
  const int r = call(err, _sdtOpenPort, nPort);
  logCallError("SDT_OpenPort", r, err, false);
  return r;
}

int ClosePort(int nPort) {
  if (nPort == kMakerPort) return Qor_ClosePort(nPort);
  if (!_sdtClosePort) return 10004;
  std::uint32_t err;
  const int r = call(err, _sdtClosePort, nPort);
  logCallError("SDT_ClosePort", r, err, false);
  return r;
}

int StartFindIDCard(int nPort) {
  uchar iin[4] = {};
  // The 4-byte IIN buffer is filled by the library and then dropped; the last argument is always
  // 1.
  if (nPort == kMakerPort) return Qor_StartFindIDCard(nPort, iin, 1);
  if (!_sdtStartFindIDCard) return 10010;
  std::uint32_t err;
  return call(err, _sdtStartFindIDCard, nPort, iin, 1);  // this path logs no error line
}

int SelectIDCard(int nPort) {
  uchar sn[8] = {};
  // The 8-byte serial-number buffer is filled and dropped, as in StartFindIDCard.
  if (nPort == kMakerPort) return Qor_SelectIDCard(nPort, sn, 1);
  if (!_sdtSelectIDCard) return 10011;
  std::uint32_t err;
  const int r = call(err, _sdtSelectIDCard, nPort, sn, 1);
  logCallError("SDT_SelectIDCard", r, err, true);
  return r;
}

// Always goes through sdtapi, even when nPort is kMakerPort.
int GetSAMStatus(int nPort) {
  if (!_sdtGetSAMStatus) return 10007;
  std::uint32_t err;
  const int r = call(err, _sdtGetSAMStatus, nPort, 1);
  logCallError("SDT_GetSAMStatus", r, err, false);
  return r;
}

int GetSAMID(int nPort) {
  // An unbound entry returns before RSAMID is cleared, so the ID from an earlier read stays.
  if (!_sdtGetSAMID) return 10008;
  // Cleared before the call, so any result other than 0x90 leaves it empty.
  RSAMID.clear();
  uchar id[16] = {};
  std::uint32_t err;
  const int r = call(err, _sdtGetSAMID, nPort, id, 1);
  if (r == 0x90) RSAMID = SamIdText(id);
  logCallError("SDT_GetSAMID", r, err, true);
  return r;
}

namespace {

// The shared body of the two base reads; `fp` selects the read with fingerprint data.
int readBase(int nPort, bool fp) {
  // Cleared before the bound check, so every failing path leaves an empty record.
  clear(&RCardMsg);
  const bool maker = nPort == kMakerPort;
  // The check covers only the path that nPort and fp choose. Both read kinds answer 10012 when
  // their entry is unbound.
  const bool bound = fp ? (maker ? _qor_KestrunBaseFPMsg != nullptr : _sdtReadBaseFPMsg != nullptr)
                        : (maker ? _qor_KestrunBaseMsg != nullptr : _sdtReadBaseMsg != nullptr);
  if (!bound) return 10012;

  std::array<uchar, 512> text{};
  std::array<uchar, 1024> photo{};
  std::array<uchar, 1024> finger{};
  uint textLen = 0, photoLen = 0, fingerLen = 0;
  // Zeroed up front, so a failed read leaves no photo from the previous card.
  RWltBuf.fill(0);

  std::uint32_t err;
  int r;
  if (fp) {
    r = call(err, maker ? _qor_KestrunBaseFPMsg : _sdtReadBaseFPMsg, nPort, text.data(), &textLen, photo.data(),
             &photoLen, finger.data(), &fingerLen, 1);
  } else {
    r = call(err, maker ? _qor_KestrunBaseMsg : _sdtReadBaseMsg, nPort, text.data(), &textLen, photo.data(), &photoLen,
             1);
  }
  // The maker's result becomes 0x90 for 0 and 0x41 for any other value, so its own code is lost.
  // The error line then prints the mapped value.
  if (maker) r = r == 0 ? 0x90 : 0x41;
  logCallError(fp ? "SDT_ReadBaseFPMsg" : "SDT_ReadBaseMsg", r, err, true);
  if (r != 0x90) return r;

  // All 1,024 photo bytes are copied whatever photoLen says. The copy happens before decoding, so
  // a decode failure still leaves the photo in RWltBuf.
  RWltBuf = photo;
  if (const int d = decodeMsg(text.data()); d != 0) return d;
  if (fp) {
    // Only 0, 512 or 1,024 bytes are meaningful; a larger word never reads past the buffer.
    const std::size_t n = std::min<std::size_t>(fingerLen, finger.size());
    // Two hex digits per byte: 512 bytes give a text of 1,024 characters.
    RCardMsg.FpData = ByteToHex(std::span(finger.data(), n));
    RCardMsg.FpDescribe = GetFpDescribe(finger.data(), n);
  }
  return 0x90;
}

}  // namespace

int ReadBaseMsg(int nPort) { return readBase(nPort, false); }
int ReadBaseFpMsg(int nPort) { return readBase(nPort, true); }

// ---- The maker's card API ----------------------------------------------------------------------

int Qor_OpenPort(int iPort) {
  // The unbound code 12004 matches this entry's step in LoadQorDll. A bound call answers 0x90 on
  // success.
  if (!_qor_OpenPort) return 12004;
  std::uint32_t err;
  const int r = okIfZero(call(err, _qor_OpenPort, iPort));
  logCallError("Qor_OpenPort", r, err, false);
  return r;
}

int Qor_ClosePort(int iPort) {
  if (!_qor_ClosePort) return 12007;
  std::uint32_t err;
  const int r = okIfZero(call(err, _qor_ClosePort, iPort));
  logCallError("Qor_ClosePort", r, err, false);
  return r;
}

// Unlike open and close, the result is not mapped through okIfZero, so StartFindIDCard on
// kMakerPort returns the maker's own code.
int Qor_StartFindIDCard(int iPort, uchar* pucIIN, int iIfOpen) {
  if (!_qor_StartFindIDCard) return 12005;
  std::uint32_t err;
  const int r = call(err, _qor_StartFindIDCard, iPort, pucIIN, iIfOpen);
  logCallError("_qor_StartFindIDCard", r, err, true);
  return r;
}

int Qor_SelectIDCard(int iPort, uchar* pucSN, int iIfOpen) {
  if (!_qor_SelectIDCard) return 12006;
  std::uint32_t err;
  const int r = call(err, _qor_SelectIDCard, iPort, pucSN, iIfOpen);
  logCallError("_qor_SelectIDCard", r, err, true);
  return r;
}

// This is the maker's counterpart of GetSAMID. Its result goes through okIfZero, so 0 becomes 0x90
// before RSAMID is set, and the overlapped text is not filtered.
int Qor_GetSAMID(int iPort) {
  if (!_qor_GetSAMID) return 12008;
  RSAMID.clear();
  uchar id[16] = {};
  std::uint32_t err;
  const int r = okIfZero(call(err, _qor_GetSAMID, iPort, id, 1));
  if (r == 0x90) RSAMID = SamIdText(id);
  logCallError("Qor_GetSAMID", r, err, false);
  return r;
}

int Qor_SerialOpen(int iPort) {
  if (!_qor_SerialOpen) return 12014;
  std::uint32_t err;
  // The baud is taken from m_CurrBaud at call time.
  const int r = okIfZero(call(err, _qor_SerialOpen, iPort, m_CurrBaud.load()));
  logCallError("_qor_SerialOpen", r, err, false);
  return r;
}

int Qor_SerialClose(int iPort) {
  if (!_qor_SerialClose) return 0;  // not bound: nothing to close
  std::uint32_t err;
  const int r = okIfZero(call(err, _qor_SerialClose, iPort));
  logCallError("_qor_SerialClose", r, err, false);
  return r;
}

namespace {

// Runs `body` between an open and a close of the reader that `port` names: the maker's USB-HID
// reader for 9999, the maker's serial calls for 1000 or less, nothing (-1) otherwise.
template <typename Usb, typename Serial>
int onM1Port(int port, Usb usb, Serial serial) {
  // The close runs even when the open failed; a failed open gives status -1 and skips the body.
  if (port == kMakerPort) {
    int status = -1;
    if (Qor_OpenPort(port) == 0x90) status = usb();
    Qor_ClosePort(port);
    return status;
  }
  // This branch also covers 0 and negative ports. For example, port 3 takes the serial path, while
  // port 1005 falls through to -1.
  if (port <= 1000) {
    int status = -1;
    if (Qor_SerialOpen(port) == 0x90) status = serial();
    Qor_SerialClose(port);
    return status;
  }
  return -1;
}

// The export of the path that `port` chooses; a path whose export is unbound answers `unbound`.
template <typename Fn>
bool pathBound(int port, Fn usb, Fn serial) {
  // For ports above 1000 other than kMakerPort this is true, so the operation goes on to onM1Port,
  // which answers -1.
  return port == kMakerPort ? usb != nullptr : (port <= 1000 ? serial != nullptr : true);
}

}  // namespace

// The path is chosen from m_iPort, while iPort is what the library call receives. For example,
// with m_iPort at 9999 and the USB-HID export unbound, the result is 12009.
M1ResetResult Qor_M1Reaet(int iPort) {
  M1ResetResult out;
  const int port = m_iPort.load();
  if (!pathBound(port, _qor_USBHIDM1Reset, _qor_SerialM1Reset) || (!_qor_USBHIDM1Reset && !_qor_SerialM1Reset)) {
    out.status = 12009;
    return out;
  }
  auto run = [&](FnM1Reset f, const char* label) {
    std::uint32_t err;
    // The library writes the card serial and size straight into out.
    const int r = call(err, f, iPort, &out.serial, &out.size);
    logCallError(label, r, err, false);
    return r;
  };
  // The status is -1 when the port is outside both ranges or its open fails; serial and size then
  // stay 0.
  out.status = onM1Port(
      port, [&] { return run(_qor_USBHIDM1Reset, "Qor_M1Reaet"); },
      [&] { return run(_qor_SerialM1Reset, "_qor_SerialM1Reset"); });
  return out;
}

int Qor_M1AuthenKey(int iPort, int KeyType, int BlockNo, const std::uint8_t* pKey) {
  const int port = m_iPort.load();
  if (!pathBound(port, _qor_USBHIDM1AuthenKey, _qor_SerialM1AuthenKey) ||
      (!_qor_USBHIDM1AuthenKey && !_qor_SerialM1AuthenKey)) {
    return 12010;
  }
  std::array<uchar, 6> key{};
  // pKey must point at six readable bytes; the copy gives the library a writable buffer.
  std::memcpy(key.data(), pKey, key.size());
  auto run = [&](FnM1AuthenKey f, const char* label) {
    std::uint32_t err;
    const int r = call(err, f, iPort, KeyType, BlockNo, key.data());
    logCallError(label, r, err, false);
    return r;
  };
  return onM1Port(
      port, [&] { return run(_qor_USBHIDM1AuthenKey, "_qor_USBHIDM1AuthenKey"); },
      [&] { return run(_qor_SerialM1AuthenKey, "_qor_SerialM1AuthenKey"); });
}

M1BlockResult Qor_M1ReadBlock(int iPort, int BlockNo) {
  M1BlockResult out;
  const int port = m_iPort.load();
  if (!pathBound(port, _qor_USBHIDM1ReadBlock, _qor_SerialM1ReadBlock) ||
      (!_qor_USBHIDM1ReadBlock && !_qor_SerialM1ReadBlock)) {
    out.status = 12011;
    return out;
  }
  auto run = [&](FnM1Block f, const char* label) {
    std::uint32_t err;
    // The library writes the block straight into out.block, which stays zero when the body never
    // runs.
    const int r = call(err, f, iPort, BlockNo, out.block.data());
    logCallError(label, r, err, false);
    return r;
  };
  out.status = onM1Port(
      port, [&] { return run(_qor_USBHIDM1ReadBlock, "_qor_USBHIDM1ReadBlock"); },
      [&] { return run(_qor_SerialM1ReadBlock, "_qor_SerialM1ReadBlock"); });
  return out;
}

int Qor_M1WriteBlock(int iPort, int BlockNo, const std::uint8_t* blockData) {
  const int port = m_iPort.load();
  if (!pathBound(port, _qor_USBHIDM1WriteBlock, _qor_SerialM1WriteBlock) ||
      (!_qor_USBHIDM1WriteBlock && !_qor_SerialM1WriteBlock)) {
    return 12012;
  }
  std::array<uchar, 16> block{};
  // blockData must point at 16 readable bytes.
  std::memcpy(block.data(), blockData, block.size());
  auto run = [&](FnM1Block f, const char* label) {
    std::uint32_t err;
    const int r = call(err, f, iPort, BlockNo, block.data());
    logCallError(label, r, err, false);
    return r;
  };
  return onM1Port(
      port, [&] { return run(_qor_USBHIDM1WriteBlock, "_qor_USBHIDM1WriteBlock"); },
      [&] { return run(_qor_SerialM1WriteBlock, "_qor_SerialM1WriteBlock"); });
}

int Qor_M1Halt(int iPort) {
  const int port = m_iPort.load();
  if (!pathBound(port, _qor_USBHIDM1Halt, _qor_SerialM1Halt) || (!_qor_USBHIDM1Halt && !_qor_SerialM1Halt)) {
    return 12013;
  }
  auto run = [&](FnM1Halt f, const char* label) {
    std::uint32_t err;
    // The two trailing arguments are always 0.
    const int r = call(err, f, iPort, 0, 0);
    logCallError(label, r, err, false);
    return r;
  };
  return onM1Port(
      port, [&] { return run(_qor_USBHIDM1Halt, "_qor_USBHIDM1Halt"); },
      [&] { return run(_qor_SerialM1Halt, "_qor_SerialM1Halt"); });
}

namespace {
template <typename Body>
int onMakerReader(Body body) {
  // Only kMakerPort uses this path; any other port answers -1 without opening anything.
  const int port = m_iPort.load();
  if (port != kMakerPort) return -1;
  int status = -1;
  if (Qor_OpenPort(port) == 0x90) status = body(port);
  Qor_ClosePort(port);
  return status;
}
}  // namespace

int Qor_Beep(int beepTime) {
  // The bound check comes before the port check, so an unbound entry answers 12021 on any port.
  if (!_qor_USBHIDControlBeep) return 12021;
  return onMakerReader([&](int port) {
    std::uint32_t err;
    const int r = call(err, _qor_USBHIDControlBeep, port, 4, beepTime);
    logCallError("_qor_USBHIDControlBeep", r, err, false);
    return r;
  });
}

int Qor_SendSound(int ss) {
  if (!_qor_USBHIDSendSound) return 12022;
  return onMakerReader([&](int port) {
    std::uint32_t err;
    const int r = call(err, _qor_USBHIDSendSound, port, ss);
    logCallError("_qor_USBHIDSendSound", r, err, true);
    return r;
  });
}

// ---- Discovery ---------------------------------------------------------------------------------

int FindReader() {
  // An unbound entry returns 0, the same as no reader found, and logs nothing. The port is
  // returned but not stored in m_iPort here.
  if (!_qor_findReader) return 0;
  const int port = _qor_findReader();
  if (port != 0) {
    log::printf("读卡器连接成功，端口:%d \n", port);
  } else {
    log::line("读卡器连接失败，请连接读卡器!");
  }
  return port;
}

BaudResult Qor_GetCOMBaud(int iPort) {
  BaudResult out;
  // An unbound entry returns status 0 and baud 0.
  if (!_sdtGetCOMBaud) return out;
  uint baud = 0;
  std::uint32_t err;
  out.status = call(err, _sdtGetCOMBaud, iPort, &baud);
  out.baud = static_cast<int>(baud);
  logCallError("Qor_GetCOMBaud", out.status, err, false);
  return out;
}

// ---- Hexadecimal and identifier texts ----------------------------------------------------------

std::string ByteToHex(std::span<const std::uint8_t> data) {
  // Lowercase, two characters per byte: {0x0A, 0xFF} gives "0aff", and an empty span gives "".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> HexToBye(std::string_view hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // A trailing odd character is ignored: "abc" gives one byte, 0xab.
  std::vector<std::uint8_t> out(hex.size() / 2, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char a = hex[2 * i], b = hex[2 * i + 1];
    int value = 0;
    if (a == '+' || a == '-') {
      // A sign and one digit.
      const int d = digit(b);
      // A pair that cannot be read, such as "+x" or "g1", leaves its byte 0 and decoding goes on
      // with the next pair.
      if (d < 0) continue;
      // A sign pair gives one signed digit: "-5" becomes -5, stored as 0xFB; "+5" becomes 0x05.
      value = a == '-' ? -d : d;
    } else {
      const int hi = digit(a), lo = digit(b);
      if (hi < 0 || lo < 0) continue;
      value = hi * 16 + lo;
    }
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
  }
  return out;
}

// Reads 16 bytes: bytes 0 to 3 as single numbers, then three little-endian words at offsets 4, 8
// and 12.
std::string SamIdText(const std::uint8_t* b) {
  auto le32 = [&](int at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
  };
  // The second number is b3 in decimal followed by b2 in decimal.
  const std::string second = std::to_string(b[3]) + std::to_string(b[2]);
  char buf[96];
  // For example, b1=5, b0=0, b3=1 and b2=2 give "50.12-". A word at offset 4 of 01 00 00 00 prints
  // as 1 space-padded to eight characters. The last two words are zero-padded to ten digits.
  std::snprintf(buf, sizeof buf, "%1d%1d.%02ld-%8" PRIu32 "-%010" PRIu32 "-%010" PRIu32, b[1], b[0], std::stol(second),
                le32(4), le32(8), le32(12));
  return buf;
}

}  // namespace qor
