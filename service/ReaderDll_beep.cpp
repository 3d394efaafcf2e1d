// The buzzer and voice prompts of the maker's USB-HID reader.
#include "service/ReaderDll.h"
#include "service/DllBinder.h"
#include "service/Log.h"

namespace qor {

using dll::callLogged;

namespace {
// Reads m_iPort once and acts only on kMakerPort; any other port gives -1 with no open or close.
// The body runs only when Qor_OpenPort answers 0x90. Qor_ClosePort runs after every open attempt,
// even a failed one, and the result is then -1.
template <typename Body>
int onMakerReader(Body body) {
  const int port = m_iPort.load();
  if (port != kMakerPort) return -1;
  int status = -1;
  if (Qor_OpenPort(port) == 0x90) status = body(port);
  Qor_ClosePort(port);
  return status;
}
}  // namespace

int Qor_Beep(int beepTime) {
  // 12021 is the code of this export's entry in LoadQorDll's table.
  if (!_qor_USBHIDControlBeep) return 12021;
  return onMakerReader([&](int port) {
    return callLogged({.label = "_qor_USBHIDControlBeep"}, _qor_USBHIDControlBeep, port, 4, beepTime);
  });
}

int Qor_SendSound(int ss) {
  // 12022 is the entry code of this export. Setting skipOverlapped keeps a pending overlapped read
  // off the log.
  if (!_qor_USBHIDSendSound) return 12022;
  return onMakerReader([&](int port) {
    return callLogged({.label = "_qor_USBHIDSendSound", .skipOverlapped = true}, _qor_USBHIDSendSound, port, ss);
  });
}

}  // namespace qor
