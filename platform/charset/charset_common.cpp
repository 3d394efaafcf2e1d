// UTF-8 and UTF-16 are converted here by hand, the same on every platform; GBK lives in the
// platform backends.
#include <cstdint>

#include "platform/charset/charset.h"

namespace qor::charset {
namespace {

// U+FFFD, the replacement character, stands in for any unit or byte sequence that cannot be
// converted.
constexpr char16_t kReplacement = 0xFFFD;

// The high (leading) and low (trailing) surrogate ranges; a valid pair is a high unit directly
// followed by a low one.
bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Uses the shortest UTF-8 form for cp, e.g. U+00E9 gives 0xC3 0xA9. Callers pass at most 0x10FFFF,
// so four bytes always suffice.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Every UTF-16 unit comes from at least one input byte, and a surrogate pair from four, so the
  // input size is enough.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0/0xC1 would only start overlong forms and 0xF5 and above exceed U+10FFFF, so these lead
    // bytes, like lone continuation bytes, fall to the replacement branch.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      // Narrowing the second byte's range rules out overlong four-byte forms (F0) and values above
      // U+10FFFF (F4).
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Maximal valid prefix: one U+FFFD for a truncated or broken sequence.
    int k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      const unsigned char c = p[i + k];
      const unsigned char l = (k == 1) ? lo : 0x80;
      const unsigned char h = (k == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k < len) {
      out += kReplacement;
      // The lead byte and its valid continuations are consumed as one U+FFFD, and the byte that
      // broke the sequence is read again as a new lead. E.g. ED A0 80 gives three U+FFFD.
      i += k;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      // E.g. U+1F600: 0xF600 splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  // Each unit yields at most 3 bytes, and a pair of units yields 4.
  out.reserve(s.size() * 3);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (isHigh(c) && i + 1 < s.size() && isLow(s[i + 1])) {
      const std::uint32_t cp =
          0x10000 + ((static_cast<std::uint32_t>(c) - 0xD800) << 10) + (static_cast<std::uint32_t>(s[i + 1]) - 0xDC00);
      appendUtf8(out, cp);
      ++i;
    } else if (isHigh(c) || isLow(c)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

std::string utf16leToUtf8(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::u16string units;
  units.reserve(bytes / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    // The low byte comes first, e.g. 0x20 0x5F gives U+5F20.
    units += static_cast<char16_t>(p[i] | (p[i + 1] << 8));
  }
  if (bytes % 2) units += kReplacement;
  return utf16ToUtf8(units);
}

std::u16string sanitizeUtf16(std::u16string_view s) {
  std::u16string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (isHigh(out[i]) && i + 1 < out.size() && isLow(out[i + 1])) {
      // Skips the low half so a valid pair is kept unchanged.
      ++i;
    } else if (isHigh(out[i]) || isLow(out[i])) {
      out[i] = kReplacement;
    }
  }
  return out;
}

// Goes through UTF-16 so the backend's utf16ToGbk does the GBK work.
std::string utf8ToGbk(std::string_view utf8) { return utf16ToGbk(utf8ToUtf16(utf8)); }

std::u16string bmpOnly(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Stepping onto the low half makes the next line turn the whole pair into a single U+FFFD.
    if (isHigh(s[i]) && i + 1 < s.size() && isLow(s[i + 1])) ++i;  // a pair is one character
    out += (isHigh(s[i]) || isLow(s[i])) ? kReplacement : s[i];
  }
  return out;
}

std::string gbkToUtf8(std::string_view gbk) { return utf16ToUtf8(gbkToUtf16(gbk)); }

}  // namespace qor::charset
