/*
 * Implements Port on Windows by handing each setting to the comm driver. SetCommTimeouts takes the
 * Timeouts fields one to one and SetupComm takes the queue sizes, so ReadFile and WriteFile then
 * block under those limits. Impl holds only the handle, which is null while the port is closed.
 */
#include <windows.h>

#include "platform/serial/serial.h"

namespace qor::serial {

// The time-outs live in the comm driver, which applies them itself.
struct Port::Impl {
  HANDLE handle = nullptr;
};

// Windows opens "COMn" as it stands.
std::string devicePath(const std::string& name) { return name; }

Port::Port() : impl_(std::make_unique<Impl>()) {}

Port::~Port() { close(); }

bool Port::open(const std::string& name) {
  close();
  const std::string path = devicePath(name);
  // Share mode 0 makes the open exclusive, so a second open of the same port fails while this
  // handle exists.
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFile reports failure as INVALID_HANDLE_VALUE rather than null. Storing the handle only
  // after this check keeps isOpen true only for a real handle.
  if (handle == INVALID_HANDLE_VALUE) return false;
  impl_->handle = handle;
  return true;
}

void Port::close() {
  if (impl_->handle != nullptr) {
    ::CloseHandle(impl_->handle);
    impl_->handle = nullptr;
  }
}

bool Port::isOpen() const { return impl_->handle != nullptr; }

bool Port::setQueues(std::size_t inputBytes, std::size_t outputBytes) {
  if (!isOpen()) return false;
  return ::SetupComm(impl_->handle, static_cast<DWORD>(inputBytes), static_cast<DWORD>(outputBytes)) != 0;
}

bool Port::setTimeouts(const Timeouts& t) {
  if (!isOpen()) return false;
  COMMTIMEOUTS ct{};
  ct.ReadIntervalTimeout = t.readIntervalMs;
  ct.ReadTotalTimeoutMultiplier = t.readPerByteMs;
  ct.ReadTotalTimeoutConstant = t.readConstantMs;
  ct.WriteTotalTimeoutMultiplier = t.writePerByteMs;
  ct.WriteTotalTimeoutConstant = t.writeConstantMs;
  return ::SetCommTimeouts(impl_->handle, &ct) != 0;
}

bool Port::setLine(std::uint32_t baud) {
  if (!isOpen()) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (::GetCommState(impl_->handle, &dcb) == 0) return false;
  // The other DCB fields that GetCommState filled in, such as flow control, are kept.
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  return ::SetCommState(impl_->handle, &dcb) != 0;
}

bool Port::flushInput() {
  if (!isOpen()) return false;
  return ::PurgeComm(impl_->handle, PURGE_RXCLEAR) != 0;
}

int Port::read(void* buffer, std::size_t n) {
  if (!isOpen()) return -1;
  DWORD got = 0;
  // A failed call that still moved bytes reports the count, so partial data is not lost; it
  // returns -1 only when nothing moved.
  if (::ReadFile(impl_->handle, buffer, static_cast<DWORD>(n), &got, nullptr) == 0) {
    return got > 0 ? static_cast<int>(got) : -1;
  }
  return static_cast<int>(got);
}

int Port::write(const void* data, std::size_t n) {
  if (!isOpen()) return -1;
  DWORD put = 0;
  if (::WriteFile(impl_->handle, data, static_cast<DWORD>(n), &put, nullptr) == 0) {
    return put > 0 ? static_cast<int>(put) : -1;
  }
  return static_cast<int>(put);
}

}  // namespace qor::serial
