// Compact JSON for flat records whose fields are all texts. A record lists its fields in key
// order through forEachField(f), calling f(key, value) for each.
// Strings are written as UTF-8 with "<", ">" and "&" (and U+2028, U+2029) escaped, so a reply is
// safe to embed in a page or a script; each invalid UTF-8 byte becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qor::json {

// Appends s as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view s);

template <typename Record>
std::string encode(const Record& record) {
  std::string out;
  out.reserve(256);
  out += '{';
  bool first = true;
  record.forEachField([&](std::string_view key, const std::string& value) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    appendString(out, value);
  });
  out += '}';
  return out;
}

}  // namespace qor::json
