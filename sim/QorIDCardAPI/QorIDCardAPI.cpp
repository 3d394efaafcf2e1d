// Stand-in for the reader maker's card API: reader search, the USB-HID reader (port 9999), the
// maker's serial calls, M1 cards, buzzer and voice prompts. Success is 0 throughout.
// A beep or a voice prompt that sounds is also written to sounds.log ("beep <time>", "voice <code>").
#include <cstring>
#include <string>

#include "platform/export.h"
#include "sim/simcore/M1Card.h"
#include "sim/simcore/SimState.h"

using qorsim::Call;

namespace {
// kFail and kNoM1Card share the value 1; the card search and select calls fail with 0x80 and 0x81
// instead.
constexpr int kOk = 0, kFail = 1, kNoM1Card = 1;
// Formats one argument for the call record.
std::string a(long long v) { return std::to_string(v); }
}  // namespace

// Unless a result is scripted, returns the port set in the state as the found reader.
QOR_API int QOR_CALL Qor_FindReader() {
  Call c("Qor_FindReader", "");
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(c.state().readerPort());
}

// Records the path as UTF-8 and returns the scripted value or kOk; no state is checked.
QOR_API int QOR_CALL Qor_SetPhotoPath(int iOption, char* cPhotoPath) {
  Call c("Qor_SetPhotoPath", a(iOption) + "," + qorsim::toUtf8(cPhotoPath));
  return c.done(c.scripted().value_or(kOk));
}

QOR_API int QOR_CALL Qor_SetPhotoName(int iType) {
  Call c("Qor_SetPhotoName", a(iType));
  return c.done(c.scripted().value_or(kOk));
}

QOR_API int QOR_CALL Qor_OpenPort(int iPort) {
  Call c("Qor_OpenPort", a(iPort));
  if (auto r = c.scripted()) return c.done(*r);
  // Open and close succeed only on the port the USB-HID reader serves.
  return c.done(c.state().makerServes(iPort) ? kOk : kFail);
}

QOR_API int QOR_CALL Qor_ClosePort(int iPort) {
  Call c("Qor_ClosePort", a(iPort));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(c.state().makerServes(iPort) ? kOk : kFail);
}

QOR_API int QOR_CALL Qor_StartFindIDCard(int iPort, unsigned char* /*pucIIN*/, int iIfOpen) {
  Call c("Qor_StartFindIDCard", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  // Both a served port and a card in the reader are needed, and the same holds for select.
  return c.done(c.state().makerServes(iPort) && c.state().cardPresent() ? kOk : 0x80);
}

QOR_API int QOR_CALL Qor_SelectIDCard(int iPort, unsigned char* /*pucSN*/, int iIfOpen) {
  Call c("Qor_SelectIDCard", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(c.state().makerServes(iPort) && c.state().cardPresent() ? kOk : 0x81);
}

QOR_API int QOR_CALL Qor_GetSAMID(int iPort, unsigned char* pucSAMID, int iIfOpen) {
  Call c("Qor_GetSAMID", a(iPort) + "," + a(iIfOpen));
  if (auto r = c.scripted()) return c.done(*r);
  // Copies id.size() bytes into pucSAMID, so the caller's buffer must hold that many.
  if (!c.state().makerServes(iPort)) return c.done(kFail);
  const auto id = qorsim::samId(c.state());
  std::memcpy(pucSAMID, id.data(), id.size());
  return c.done(kOk);
}

QOR_API int QOR_CALL Qor_SerialOpen(int iPort, int iBaud) {
  Call c("Qor_SerialOpen", a(iPort) + "," + a(iBaud));
  if (auto r = c.scripted()) return c.done(*r);
  // A serial reader answers only at its own baud rate.
  return c.done(c.state().serialServes(iPort) && iBaud == c.state().baud() ? kOk : kFail);
}

// Close checks only the port, not the baud.
QOR_API int QOR_CALL Qor_SerialClose(int iPort) {
  Call c("Qor_SerialClose", a(iPort));
  if (auto r = c.scripted()) return c.done(*r);
  return c.done(c.state().serialServes(iPort) ? kOk : kFail);
}

// The M1 calls work on the virtual M1 card (sim/simcore/M1Card.h) when the reader is on the
// call's port: the USB-HID reader for the USBHID calls, a serial reader for the Serial ones.
namespace {
// usb selects the USB-HID port check, otherwise the serial one.
bool m1Port(const Call& c, bool usb, int port) {
  return usb ? c.state().makerServes(port) : c.state().serialServes(port);
}
}  // namespace

// Defines five exports per prefix: Reset, AuthenKey, ReadBlock, WriteBlock and Halt, each named
// Qor_<prefix>M1.... Each one records its call, returns a scripted result first, returns kNoM1Card
// when the port does not match, and otherwise returns the matching qorsim::m1 function's result.
// Reset zeroes the serial and size outputs before the script check, so a scripted or refused reset
// leaves them at 0.
#define QORSIM_M1(prefix, usb)                                                                                 \
  QOR_API int QOR_CALL Qor_##prefix##M1Reset(int iPort, unsigned int* puiSerial, unsigned int* puiSize) {      \
    Call c("Qor_" #prefix "M1Reset", a(iPort));                                                                \
    if (puiSerial) *puiSerial = 0;                                                                             \
    if (puiSize) *puiSize = 0;                                                                                 \
    if (auto r = c.scripted()) return c.done(*r);                                                              \
    if (!m1Port(c, usb, iPort)) return c.done(kNoM1Card);                                                      \
    return c.done(qorsim::m1::reset(c.state(), puiSerial, puiSize));                                           \
  }                                                                                                            \
  QOR_API int QOR_CALL Qor_##prefix##M1AuthenKey(int iPort, int iKeyType, int iBlockNo, unsigned char* pKey) { \
    Call c("Qor_" #prefix "M1AuthenKey", a(iPort) + "," + a(iKeyType) + "," + a(iBlockNo));                    \
    if (auto r = c.scripted()) return c.done(*r);                                                              \
    if (!m1Port(c, usb, iPort)) return c.done(kNoM1Card);                                                      \
    return c.done(qorsim::m1::authenticate(c.state(), iKeyType, iBlockNo, pKey));                              \
  }                                                                                                            \
  QOR_API int QOR_CALL Qor_##prefix##M1ReadBlock(int iPort, int iBlockNo, unsigned char* pBlock) {             \
    Call c("Qor_" #prefix "M1ReadBlock", a(iPort) + "," + a(iBlockNo));                                        \
    if (auto r = c.scripted()) return c.done(*r);                                                              \
    if (!m1Port(c, usb, iPort)) return c.done(kNoM1Card);                                                      \
    return c.done(qorsim::m1::readBlock(c.state(), iBlockNo, pBlock));                                         \
  }                                                                                                            \
  QOR_API int QOR_CALL Qor_##prefix##M1WriteBlock(int iPort, int iBlockNo, unsigned char* pBlock) {            \
    Call c("Qor_" #prefix "M1WriteBlock", a(iPort) + "," + a(iBlockNo));                                       \
    if (auto r = c.scripted()) return c.done(*r);                                                              \
    if (!m1Port(c, usb, iPort)) return c.done(kNoM1Card);                                                      \
    return c.done(qorsim::m1::writeBlock(c.state(), iBlockNo, pBlock));                                        \
  }                                                                                                            \
  QOR_API int QOR_CALL Qor_##prefix##M1Halt(int iPort, int iP1, int iP2) {                                     \
    Call c("Qor_" #prefix "M1Halt", a(iPort) + "," + a(iP1) + "," + a(iP2));                                   \
    if (auto r = c.scripted()) return c.done(*r);                                                              \
    if (!m1Port(c, usb, iPort)) return c.done(kNoM1Card);                                                      \
    return c.done(qorsim::m1::halt(c.state()));                                                                \
  }

// USBHID calls check the USB-HID port, Serial calls the serial one.
QORSIM_M1(USBHID, true)
QORSIM_M1(Serial, false)

QOR_API int QOR_CALL Qor_USBHIDControlBeep(int iPort, int iMode, int iTime) {
  // iMode is recorded with the call but does not change the result or the log line.
  Call c("Qor_USBHIDControlBeep", a(iPort) + "," + a(iMode) + "," + a(iTime));
  if (auto r = c.scripted()) return c.done(*r);
  if (!c.state().makerServes(iPort)) return c.done(kFail);
  qorsim::m1::appendLine(c.state(), "sounds.log", "beep " + a(iTime));
  return c.done(kOk);
}

// The sound code is logged as given; nothing checks its range.
QOR_API int QOR_CALL Qor_USBHIDSendSound(int iPort, int iSound) {
  Call c("Qor_USBHIDSendSound", a(iPort) + "," + a(iSound));
  if (auto r = c.scripted()) return c.done(*r);
  if (!c.state().makerServes(iPort)) return c.done(kFail);
  qorsim::m1::appendLine(c.state(), "sounds.log", "voice " + a(iSound));
  return c.done(kOk);
}
