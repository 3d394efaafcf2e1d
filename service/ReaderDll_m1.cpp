// The M1 card operations, on the maker's USB-HID reader or its serial reader.
#include <cstring>

#include "service/ReaderDll.h"
#include "service/DllBinder.h"
#include "service/Log.h"

namespace qor {
namespace {

using dll::callLogged;

// One M1 operation: its export on the USB-HID reader and on the serial reader, the log label of
// each, and the code answered when the export that the port needs is unbound.
template <typename Fn>
struct M1Op {
  Fn* usb;
  Fn* serial;
  const char* usbLabel;
  const char* serialLabel;
  int unbound;
};

constexpr M1Op<FnM1Reset> kReset{&_qor_USBHIDM1Reset, &_qor_SerialM1Reset, "Qor_M1Reaet", "_qor_SerialM1Reset", 12009};
constexpr M1Op<FnM1AuthenKey> kAuthenKey{&_qor_USBHIDM1AuthenKey, &_qor_SerialM1AuthenKey, "_qor_USBHIDM1AuthenKey",
                                         "_qor_SerialM1AuthenKey", 12010};
constexpr M1Op<FnM1Block> kReadBlock{&_qor_USBHIDM1ReadBlock, &_qor_SerialM1ReadBlock, "_qor_USBHIDM1ReadBlock",
                                     "_qor_SerialM1ReadBlock", 12011};
constexpr M1Op<FnM1Block> kWriteBlock{&_qor_USBHIDM1WriteBlock, &_qor_SerialM1WriteBlock, "_qor_USBHIDM1WriteBlock",
                                      "_qor_SerialM1WriteBlock", 12012};
constexpr M1Op<FnM1Halt> kHalt{&_qor_USBHIDM1Halt, &_qor_SerialM1Halt, "_qor_USBHIDM1Halt", "_qor_SerialM1Halt", 12013};

// Runs `body` between an open and a close of the reader that `port` names: the maker's USB-HID
// reader for 9999, the maker's serial calls for 1000 or less, nothing (-1) otherwise.
template <typename Usb, typename Serial>
int onM1Port(int port, Usb usb, Serial serial) {
  if (port == kMakerPort) {
    int status = -1;
    if (Qor_OpenPort(port) == 0x90) status = usb();
    Qor_ClosePort(port);
    return status;
  }
  if (port <= 1000) {
    int status = -1;
    if (Qor_SerialOpen(port) == 0x90) status = serial();
    Qor_SerialClose(port);
    return status;
  }
  return -1;
}

// Whether the export of the path that `port` chooses is bound; other ports choose no export.
template <typename Fn>
bool pathBound(int port, Fn usb, Fn serial) {
  return port == kMakerPort ? usb != nullptr : (port <= 1000 ? serial != nullptr : true);
}

// The operation on the reader port, with `args` passed to the export; its unbound code when the
// port's export, or both, are missing.
template <typename Fn, typename... Args>
int runM1(const M1Op<Fn>& op, Args... args) {
  const int port = m_iPort.load();
  const Fn usb = *op.usb, serial = *op.serial;
  if (!pathBound(port, usb, serial) || (!usb && !serial)) return op.unbound;
  return onM1Port(
      port, [&] { return callLogged({.label = op.usbLabel}, usb, args...); },
      [&] { return callLogged({.label = op.serialLabel}, serial, args...); });
}

}  // namespace

M1ResetResult Qor_M1Reaet(int iPort) {
  M1ResetResult out;
  out.status = runM1(kReset, iPort, &out.serial, &out.size);
  return out;
}

int Qor_M1AuthenKey(int iPort, int KeyType, int BlockNo, const std::uint8_t* pKey) {
  std::array<uchar, 6> key{};
  std::memcpy(key.data(), pKey, key.size());
  return runM1(kAuthenKey, iPort, KeyType, BlockNo, key.data());
}

M1BlockResult Qor_M1ReadBlock(int iPort, int BlockNo) {
  M1BlockResult out;
  out.status = runM1(kReadBlock, iPort, BlockNo, out.block.data());
  return out;
}

int Qor_M1WriteBlock(int iPort, int BlockNo, const std::uint8_t* blockData) {
  std::array<uchar, 16> block{};
  std::memcpy(block.data(), blockData, block.size());
  return runM1(kWriteBlock, iPort, BlockNo, block.data());
}

int Qor_M1Halt(int iPort) { return runM1(kHalt, iPort, 0, 0); }

}  // namespace qor
