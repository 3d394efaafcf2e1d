// Stand-in for the card reading over USB of the maker's USB-HID reader (port 9999): 0 is success,
// 1 no card or no reader.
#include <cstring>
#include <string>

#include "platform/export.h"
#include "sim/simcore/SimState.h"

namespace {
// Shared by both exports. A scripted result comes first; otherwise data are copied only when the
// reader serves iPort and a card is present. The text is 256 bytes, and the photo length is
// reported as 1024 whatever p.size() is. Fingerprints are copied only when fp is given, with the
// length that cardFingerprints returns.
int read(const char* name, int iPort, unsigned char* text, unsigned int* textLen, unsigned char* photo,
         unsigned int* photoLen, unsigned char* fp, unsigned int* fpLen) {
  qorsim::Call c(name, std::to_string(iPort));
  if (auto r = c.scripted()) return c.done(*r);
  if (!c.state().makerServes(iPort) || !c.state().cardPresent()) return c.done(1);
  const auto t = qorsim::cardText(c.state());
  std::memcpy(text, t.data(), 256);
  *textLen = 256;
  const auto p = qorsim::cardPhoto(c.state());
  std::memcpy(photo, p.data(), p.size());
  *photoLen = 1024;
  if (fp) {
    std::uint32_t len = 0;
    const auto f = qorsim::cardFingerprints(c.state(), len);
    std::memcpy(fp, f.data(), f.size());
    *fpLen = len;
  }
  return c.done(0);
}
}  // namespace

// Passes no fingerprint buffer, so read skips the fingerprint step.
QOR_API int QOR_CALL Qor_KestrunBaseMsg(int iPort, unsigned char* pucCHMsg, unsigned int* puiCHMsgLen,
                                        unsigned char* pucPHMsg, unsigned int* puiPHMsgLen, int /*iIfOpen*/) {
  return read("Qor_KestrunBaseMsg", iPort, pucCHMsg, puiCHMsgLen, pucPHMsg, puiPHMsgLen, nullptr, nullptr);
}

QOR_API int QOR_CALL Qor_KestrunBaseFPMsg(int iPort, unsigned char* pucCHMsg, unsigned int* puiCHMsgLen,
                                          unsigned char* pucPHMsg, unsigned int* puiPHMsgLen, unsigned char* pucFPMsg,
                                          unsigned int* puiFPMsgLen, int /*iIfOpen*/) {
  return read("Qor_KestrunBaseFPMsg", iPort, pucCHMsg, puiCHMsgLen, pucPHMsg, puiPHMsgLen, pucFPMsg, puiFPMsgLen);
}
