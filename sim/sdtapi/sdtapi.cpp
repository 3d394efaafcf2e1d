// Stand-in for the standard resident-ID-card reader API, over the shared virtual reader.
#include <cstring>
#include <string>

#include "platform/export.h"
#include "sim/simcore/SimState.h"

using qorsim::Call;

namespace {
// Status codes the functions below answer with; kFound is what the card search returns on success,
// in place of kOk.
constexpr int kOk = 0x90, kFound = 0x9f, kPortErr = 0x01, kFindErr = 0x80, kSelectErr = 0x81, kReadErr = 0x41;

// Formats an argument for the call's log line.
std::string a(int v) { return std::to_string(v); }

// A card counts as present only when this port is served by the virtual reader and the shared
// state has a card on it.
bool cardOn(const Call& c, int port) { return c.state().sdtServes(port) && c.state().cardPresent(); }

// Serves both base-message reads; fp is null for the plain read, which then leaves the fingerprint
// outputs alone. The caller's buffers must hold 256 text bytes, the whole photo and the
// fingerprint data, since nothing here checks their size.
int readBase(const char* name, int iPort, unsigned char* text, unsigned int* textLen, unsigned char* photo,
             unsigned int* photoLen, unsigned char* fp, unsigned int* fpLen) {
  Call c(name, a(iPort));
  // A scripted answer for this call in the state wins over everything below, and the outputs are
  // left untouched.
  if (auto r = c.scripted()) return c.done(*r);
  // With no card, the outputs are not written and only kReadErr comes back.
  if (!cardOn(c, iPort)) return c.done(kReadErr);
  const auto t = qorsim::cardText(c.state());
  std::memcpy(text, t.data(), 256);
  *textLen = 256;
  const auto p = qorsim::cardPhoto(c.state());
  std::memcpy(photo, p.data(), p.size());
  *photoLen = 1024;
  if (fp) {
    std::uint32_t len = 0;
    // The length reported is the one that cardFingerprints gives back through len, not the size of
    // the bytes copied.
    const auto f = qorsim::cardFingerprints(c.state(), len);
    std::memcpy(fp, f.data(), f.size());
    *fpLen = len;
  }
  return c.done(kOk);
}
}  // namespace

QOR_API int QOR_CALL SDT_GetCOMBaud(int iPort, unsigned int* puiBaud) {
  Call c("SDT_GetCOMBaud", a(iPort));
  if (auto r = c.scripted()) return c.done(*r);
  // The baud calls ask serialServes, not sdtServes, so a port can answer here yet fail
  // SDT_OpenPort, or the reverse.
  if (!c.state().serialServes(iPort)) return c.done(kPortErr);
  if (puiBaud) *puiBaud = static_cast<unsigned int>(c.state().baud());
  return c.done(kOk);
}

QOR_API int QOR_CALL SDT_SetCOMBaud(int iPort, unsigned int uiCurrBaud, unsigned int uiSetBaud) {
  Call c("SDT_SetCOMBaud", a(iPort) + "," + std::to_string(uiCurrBaud) + "," + std::to_string(uiSetBaud));
  if (auto r = c.scripted()) return c.done(*r);
  // Only answers; the baud in the state does not change.
  return c.done(c.state().serialServes(iPort) ? kOk : kPortErr);
}

QOR_API int QOR_CALL SDT_OpenPort(int iPort) {
  Call c("SDT_OpenPort", a(iPort));
  if (auto r = c.scripted()) return c.done(*r);
  // Open and close keep no record of each other: each succeeds whenever the port is served, so a
  // close without an open succeeds too.
  return c.done(c.state().sdtServes(iPort) ? kOk : kPortErr);
}

QOR_API int QOR_CALL SDT_ClosePort(int iPort) {
  Call c("SDT_ClosePort", a(iPort));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(c.state().sdtServes(iPort) ? kOk : kPortErr);
}

QOR_API int QOR_CALL SDT_ResetSAM(int iPort, int iIfOpen) {
  Call c("SDT_ResetSAM", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(c.state().sdtServes(iPort) ? kOk : kPortErr);
}

QOR_API int QOR_CALL SDT_SetMaxRFByte(int iPort, unsigned char ucByte, int iIfOpen) {
  Call c("SDT_SetMaxRFByte", a(iPort) + "," + a(ucByte) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(c.state().sdtServes(iPort) ? kOk : kPortErr);
}

QOR_API int QOR_CALL SDT_GetSAMStatus(int iPort, int iIfOpen) {
  Call c("SDT_GetSAMStatus", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  if (!c.state().sdtServes(iPort)) return c.done(kPortErr);
  // "samStatus": the security module's own answer (0x90 a good module).
  const int status = c.state().j.value("samStatus", kOk);
  return c.done(status);
}

QOR_API int QOR_CALL SDT_GetSAMID(int iPort, unsigned char* pucSAMID, int iIfOpen) {
  Call c("SDT_GetSAMID", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  if (!c.state().sdtServes(iPort)) return c.done(kPortErr);
  const auto id = qorsim::samId(c.state());
  // Copies id.size() bytes without a null check, so pucSAMID must be large enough for them.
  std::memcpy(pucSAMID, id.data(), id.size());
  return c.done(kOk);
}

QOR_API int QOR_CALL SDT_GetSAMIDToStr(int iPort, char* pcSAMID, int iIfOpen) {
  Call c("SDT_GetSAMIDToStr", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  if (!c.state().sdtServes(iPort)) return c.done(kPortErr);
  // The text form of the id is always the empty string.
  if (pcSAMID) pcSAMID[0] = 0;
  return c.done(kOk);
}

QOR_API int QOR_CALL SDT_StartFindIDCard(int iPort, unsigned char* /*pucIIN*/, int iIfOpen) {
  Call c("SDT_StartFindIDCard", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(cardOn(c, iPort) ? kFound : kFindErr);
}

QOR_API int QOR_CALL SDT_SelectIDCard(int iPort, unsigned char* /*pucSN*/, int iIfOpen) {
  Call c("SDT_SelectIDCard", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(cardOn(c, iPort) ? kOk : kSelectErr);
}

QOR_API int QOR_CALL SDT_ReadBaseMsg(int iPort, unsigned char* pucCHMsg, unsigned int* puiCHMsgLen,
                                     unsigned char* pucPHMsg, unsigned int* puiPHMsgLen, int /*iIfOpen*/) {
  // Passes nullptr for the fingerprint buffer, so readBase copies text and photo only.
  return readBase("SDT_ReadBaseMsg", iPort, pucCHMsg, puiCHMsgLen, pucPHMsg, puiPHMsgLen, nullptr, nullptr);
}

QOR_API int QOR_CALL SDT_ReadBaseFPMsg(int iPort, unsigned char* pucCHMsg, unsigned int* puiCHMsgLen,
                                       unsigned char* pucPHMsg, unsigned int* puiPHMsgLen, unsigned char* pucFPMsg,
                                       unsigned int* puiFPMsgLen, int /*iIfOpen*/) {
  return readBase("SDT_ReadBaseFPMsg", iPort, pucCHMsg, puiCHMsgLen, pucPHMsg, puiPHMsgLen, pucFPMsg, puiFPMsgLen);
}

#ifndef QORSIM_WITHOUT_NEW_APP_MSG
QOR_API int QOR_CALL SDT_ReadNewAppMsg(int iPort, unsigned char* /*pucAppMsg*/, unsigned int* puiAppMsgLen,
                                       int iIfOpen) {
  Call c("SDT_ReadNewAppMsg", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  // Always reports an empty message; with a card present the status is 0x91 rather than kOk.
  if (puiAppMsgLen) *puiAppMsgLen = 0;
  return c.done(cardOn(c, iPort) ? 0x91 : kReadErr);
}
#endif
