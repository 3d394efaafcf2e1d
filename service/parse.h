// Integer and hexadecimal-digit parsing shared by the service's units and its configuration.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qor {

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
