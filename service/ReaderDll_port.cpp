// The reader operations that dispatch on the port: sdtapi for its serial and USB ports, the
// maker's card API for its USB-HID reader.
#include <algorithm>

#include "service/ReaderDll.h"
#include "service/DllBinder.h"
#include "service/Log.h"

namespace qor {

using dll::call;
using dll::callLogged;
using dll::logCallError;

// The maker's port goes to its own API. Any other port needs the sdtapi entry, and 10003 (which
// GetErrorMag reads as the failed load of SDT_OpenPort) comes back when it is not bound.
int OpenPort(int nPort) {
  if (nPort == kMakerPort) return Qor_OpenPort(nPort);
  if (!_sdtOpenPort) return 10003;
  return callLogged({.label = "SDT_OpenPort"}, _sdtOpenPort, nPort);
}

// Same dispatch as OpenPort, with 10004 when SDT_ClosePort is not bound.
int ClosePort(int nPort) {
  if (nPort == kMakerPort) return Qor_ClosePort(nPort);
  if (!_sdtClosePort) return 10004;
  return callLogged({.label = "SDT_ClosePort"}, _sdtClosePort, nPort);
}

int StartFindIDCard(int nPort) {
  // The card's IIN is read into this buffer and then dropped; callers use only the status, and
  // QorReadMsg treats 0 and 0x9f as a found card.
  uchar iin[4] = {};
  if (nPort == kMakerPort) return Qor_StartFindIDCard(nPort, iin, 1);
  if (!_sdtStartFindIDCard) return 10010;
  std::uint32_t err;
  return call(err, _sdtStartFindIDCard, nPort, iin, 1);  // this path logs no error line
}

int SelectIDCard(int nPort) {
  // The card serial is read into this buffer and discarded; callers use only the status.
  uchar sn[8] = {};
  if (nPort == kMakerPort) return Qor_SelectIDCard(nPort, sn, 1);
  if (!_sdtSelectIDCard) return 10011;
  return callLogged({.label = "SDT_SelectIDCard", .skipOverlapped = true}, _sdtSelectIDCard, nPort, sn, 1);
}

int GetSAMStatus(int nPort) {
  // There is no maker branch here, so every port, kMakerPort included, is asked through sdtapi.
  if (!_sdtGetSAMStatus) return 10007;
  return callLogged({.label = "SDT_GetSAMStatus"}, _sdtGetSAMStatus, nPort, 1);
}

namespace {

// The security module's identifier into RSAMID through `entry`; `unbound` when it is missing.
int readSamId(FnPortBufOpen entry, int unbound, const dll::LogAs& as, int port) {
  if (!entry) return unbound;
  // Cleared first so that a failed read leaves RSAMID empty instead of holding an earlier module's
  // identifier; only the status 0x90 fills it.
  RSAMID.clear();
  uchar id[16] = {};
  const int r = callLogged(as, entry, port, id, 1);
  if (r == 0x90) RSAMID = SamIdText(id);
  return r;
}

}  // namespace

int GetSAMID(int nPort) {
  return readSamId(_sdtGetSAMID, 10008, {.label = "SDT_GetSAMID", .skipOverlapped = true}, nPort);
}

namespace {

// The shared body of the two base reads; `fp` selects the read with fingerprint data.
int readBase(int nPort, bool fp) {
  // The whole record is emptied first, so any field the card's layout does not write comes back
  // empty.
  clear(&RCardMsg);
  const bool maker = nPort == kMakerPort;
  // The entry is chosen by both the read kind and the port; for example, fp with kMakerPort checks
  // _qor_KestrunBaseFPMsg. Whichever entry is missing, 10012 is returned.
  const bool bound = fp ? (maker ? _qor_KestrunBaseFPMsg != nullptr : _sdtReadBaseFPMsg != nullptr)
                        : (maker ? _qor_KestrunBaseMsg != nullptr : _sdtReadBaseMsg != nullptr);
  if (!bound) return 10012;

  // The 512 bytes of text cover every offset decodeMsg reads, up to byte 248. Photo and
  // fingerprint get 1,024 bytes each, and the fingerprint buffer holds up to two 512-byte
  // templates.
  std::array<uchar, 512> text{};
  std::array<uchar, 1024> photo{};
  std::array<uchar, 1024> finger{};
  uint textLen = 0, photoLen = 0, fingerLen = 0;
  // Zeroed before the call so that a failed read leaves no photo from an earlier card.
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
  // The maker's entries report 0 for success. This maps 0 onto 0x90 and anything else onto 0x41,
  // so the log line and callers see the sdtapi status set.
  if (maker) r = r == 0 ? 0x90 : 0x41;
  logCallError(fp ? "SDT_ReadBaseFPMsg" : "SDT_ReadBaseMsg", r, err, true);
  if (r != 0x90) return r;

  // The photo is kept only after a successful read.
  RWltBuf = photo;
  // A nonzero decode result is returned in place of 0x90.
  if (const int d = decodeMsg(text.data()); d != 0) return d;
  if (fp) {
    // Only 0, 512 or 1,024 bytes are meaningful; a larger word never reads past the buffer.
    const std::size_t n = std::min<std::size_t>(fingerLen, finger.size());
    RCardMsg.FpData = ByteToHex(std::span(finger.data(), n));
    RCardMsg.FpDescribe = GetFpDescribe(finger.data(), n);
  }
  return 0x90;
}

}  // namespace

// Both wrappers share readBase; only ReadBaseFpMsg fills FpData and FpDescribe.
int ReadBaseMsg(int nPort) { return readBase(nPort, false); }
int ReadBaseFpMsg(int nPort) { return readBase(nPort, true); }

// ---- The maker's card API ----------------------------------------------------------------------

int Qor_OpenPort(int iPort) {
  if (!_qor_OpenPort) return 12004;
  return callLogged({.label = "Qor_OpenPort", .zeroIsOk = true}, _qor_OpenPort, iPort);
}

int Qor_ClosePort(int iPort) {
  if (!_qor_ClosePort) return 12007;
  return callLogged({.label = "Qor_ClosePort", .zeroIsOk = true}, _qor_ClosePort, iPort);
}

int Qor_StartFindIDCard(int iPort, uchar* pucIIN, int iIfOpen) {
  if (!_qor_StartFindIDCard) return 12005;
  return callLogged({.label = "_qor_StartFindIDCard", .skipOverlapped = true}, _qor_StartFindIDCard, iPort, pucIIN,
                    iIfOpen);
}

int Qor_SelectIDCard(int iPort, uchar* pucSN, int iIfOpen) {
  if (!_qor_SelectIDCard) return 12006;
  return callLogged({.label = "_qor_SelectIDCard", .skipOverlapped = true}, _qor_SelectIDCard, iPort, pucSN, iIfOpen);
}

int Qor_GetSAMID(int iPort) {
  return readSamId(_qor_GetSAMID, 12008, {.label = "Qor_GetSAMID", .zeroIsOk = true}, iPort);
}

int Qor_SerialOpen(int iPort) {
  if (!_qor_SerialOpen) return 12014;
  // The baud rate is read from m_CurrBaud at the time of the call.
  return callLogged({.label = "_qor_SerialOpen", .zeroIsOk = true}, _qor_SerialOpen, iPort, m_CurrBaud.load());
}

int Qor_SerialClose(int iPort) {
  if (!_qor_SerialClose) return 0;  // not bound: nothing to close
  return callLogged({.label = "_qor_SerialClose", .zeroIsOk = true}, _qor_SerialClose, iPort);
}

}  // namespace qor
