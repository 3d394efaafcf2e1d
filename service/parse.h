// Integer parsing (and the hexadecimal digit) shared by the service's units and its configuration.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/hexdigit.h"

namespace qor {

// Whether a number may start with a sign.
enum class Sign { optional, none };

// The whole text as an integer of type T in `base`: one optional "+" or "-" (unless `sign` is
// none), then digits and nothing else. Nothing for any other text or a value outside T.
template <typename T>
std::optional<T> parseInteger(std::string_view s, Sign sign = Sign::optional, int base = 10) {
  const bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_ && sign == Sign::none) return std::nullopt;
  const bool negative = signed_ && s[0] == '-';
  if (signed_) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  // from_chars takes "-" but not "+": the sign goes back only when it is a minus.
  const std::string text = negative ? "-" + std::string(s) : std::string(s);
  T v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace qor
