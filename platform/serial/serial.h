// A serial port with the Windows comm time-out model: a read ends when all bytes have arrived,
// when the total time (per byte times the count plus a constant) has passed, or when the pause
// after a received byte exceeds the interval time-out. Opening is exclusive.
// Linux: termios with poll deadlines; "COMn" names the device /dev/ttyS(n-1) unless the
// environment variable QOR_SERIAL_COMn gives another path (tests point it at a pseudo-terminal).
// Windows: the Win32 comm API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qor::serial {

struct Timeouts {
  std::uint32_t readIntervalMs = 0;  // 0: no interval limit
  std::uint32_t readPerByteMs = 0;
  std::uint32_t readConstantMs = 0;
  std::uint32_t writePerByteMs = 0;
  std::uint32_t writeConstantMs = 0;
};

// The device path that a port name opens ("COM3" -> "/dev/ttyS2" or $QOR_SERIAL_COM3 on Linux,
// "COM3" on Windows). Other names are used as they are.
std::string devicePath(const std::string& name);

class Port {
 public:
  Port();
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens for reading and writing, not shared. An open port is closed first.
  bool open(const std::string& name);
  void close();
  bool isOpen() const;

  bool setQueues(std::size_t inputBytes, std::size_t outputBytes);
  bool setTimeouts(const Timeouts& t);
  // Keeps the other line settings and sets the rate with 8 data bits, no parity, one stop bit.
  bool setLine(std::uint32_t baud);
  // Drops whatever has arrived and was not read yet.
  bool flushInput();

  // One read or write of up to n bytes under the time-outs: the number of bytes moved, or -1
  // when the call itself failed (no open port, device error).
  int read(void* buffer, std::size_t n);
  int write(const void* data, std::size_t n);

 private:
  struct Impl;  // the backend's handle (and on Linux the time-outs, which poll enforces)
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::serial
