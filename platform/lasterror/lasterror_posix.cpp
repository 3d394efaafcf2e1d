#include <cerrno>
#include <cstring>

#include "platform/lasterror/lasterror.h"
#include "platform/lasterror/lasterror_common.h"

namespace qor::lasterror {

std::uint32_t get() { return static_cast<std::uint32_t>(errno); }

void set(std::uint32_t code) { errno = static_cast<int>(code); }

std::string text(std::uint32_t code) {
  if (const char* known = detail::knownText(code)) return known;
  if (code < 4096) {
    char buf[256] = {};
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* s = strerror_r(static_cast<int>(code), buf, sizeof buf);
    if (s && *s && std::strncmp(s, "Unknown error", 13) != 0) return s;
  }
  return detail::fallbackText(code);
}

}  // namespace qor::lasterror
