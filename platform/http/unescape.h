// The one %XX decoder of the router's paths, queries and forms. Header-only, so that a wire
// format beside the server (engine.io's JSONP form bodies) decodes as the router does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/hexdigit.h"

namespace qor::http {

// %XX decoded, and "+" a space when plusIsSpace (a query's or form's names and values, not a
// path); nothing when an escape is malformed.
inline std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qor::http
