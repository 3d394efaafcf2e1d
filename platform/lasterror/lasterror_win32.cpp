/*
 * Reads and sets the thread's last error through GetLastError and SetLastError, and turns a code
 * into UTF-8 text. text takes the shared fixed texts first. Otherwise it asks FormatMessageW for
 * US English, then for the neutral default language, and trims trailing CR, LF and blanks. When
 * nothing is left, it gives the shared fallback text.
 */
#include <windows.h>

#include "platform/lasterror/lasterror.h"
#include "platform/lasterror/lasterror_common.h"

namespace qor::lasterror {

std::uint32_t get() { return GetLastError(); }

void set(std::uint32_t code) { SetLastError(code); }

std::string text(std::uint32_t code) {
  // The service matches on these texts; some Windows-compatible systems word them differently.
  if (const char* known = detail::knownText(code)) return known;
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through this argument, hence the cast of &buf.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string out;
  if (n != 0 && buf) {
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    // The first call only measures the UTF-8 length; the second fills the sized string.
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  // The allocated buffer is released with LocalFree, on success or not.
  if (buf) LocalFree(buf);
  if (out.empty()) return detail::fallbackText(code);
  return out;
}

}  // namespace qor::lasterror
