// The reader search and the serial reader's baud rate.
#include "service/Log.h"
#include "service/ReaderDll.h"
#include "service/DllBinder.h"
#include "service/Log.h"

namespace qor {

using dll::callLogged;

int FindReader() {
  // With the export unbound, this returns 0, the same answer as "no reader found".
  if (!_qor_findReader) return 0;
  const int port = _qor_findReader();
  if (port != 0) {
    log::printf("读卡器连接成功，端口:%d \n", port);
  } else {
    log::line("读卡器连接失败，请连接读卡器!");
  }
  // Callers get the export's port unchanged; 0 means no reader.
  return port;
}

BaudResult Qor_GetCOMBaud(int iPort) {
  BaudResult out;
  // With the export unbound, `out` keeps its default members.
  if (!_sdtGetCOMBaud) return out;
  uint baud = 0;
  // The status is the export's own answer: zeroIsOk is not set, so 0 is not turned into 0x90.
  out.status = callLogged({.label = "Qor_GetCOMBaud"}, _sdtGetCOMBaud, iPort, &baud);
  out.baud = static_cast<int>(baud);
  return out;
}

}  // namespace qor
