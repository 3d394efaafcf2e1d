/*
 * Converts between UTF-16 and code page 936 with the Win32 conversion calls. Decoding first tries
 * the whole string in one strict call, which fails on any invalid byte. It then falls back to a
 * byte walk that turns each bad byte into U+FFFD. Encoding first reduces the text to the Basic
 * Multilingual Plane and writes "?" for characters the code page lacks.
 */
#include <windows.h>

#include "platform/charset/charset.h"

namespace qor::charset {
namespace {

constexpr UINT kGbk = 936;

// Bytes that can start a two-byte GBK character.
bool isLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// One character of GBK, or U+FFFD when the system does not know it.
char16_t decodeOne(const char* p, int len) {
  wchar_t w[2] = {};
  // MB_ERR_INVALID_CHARS makes an invalid sequence fail instead of being silently mapped.
  const int n = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, p, len, w, 2);
  return n == 1 ? static_cast<char16_t>(w[0]) : char16_t{0xFFFD};
}

}  // namespace

std::u16string gbkToUtf16(std::string_view gbk) {
  if (gbk.empty()) return {};
  const int len = static_cast<int>(gbk.size());
  const int need = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data(), len, nullptr, 0);
  if (need > 0) {
    std::u16string out(static_cast<size_t>(need), u'\0');
    MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data(), len, reinterpret_cast<wchar_t*>(out.data()), need);
    return out;
  }
  // Invalid bytes somewhere: go character by character so each bad byte becomes U+FFFD.
  std::u16string out;
  for (size_t i = 0; i < gbk.size();) {
    const auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
    } else if (isLead(b) && i + 1 < gbk.size()) {
      const char16_t c = decodeOne(gbk.data() + i, 2);
      out += c;
      // On failure only the lead byte is dropped, so the next byte is tried again on its own.
      i += (c == 0xFFFD) ? 1 : 2;
    } else {
      // Also covers a lead byte with nothing after it, e.g. a trailing 0xD5, which becomes U+FFFD.
      out += decodeOne(gbk.data() + i, 1);
      ++i;
    }
  }
  return out;
}

std::string utf16ToGbk(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  // Surrogates are removed first, so only single 16-bit units reach the code page; wchar_t is 16
  // bits on Windows, which makes the cast below valid.
  const std::u16string clean = bmpOnly(utf16);
  const auto* w = reinterpret_cast<const wchar_t*>(clean.data());
  const int len = static_cast<int>(clean.size());
  const int need = WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, w, len, nullptr, 0, "?", nullptr);
  // When the size query fails (0), the result is an empty string.
  std::string out(static_cast<size_t>(need > 0 ? need : 0), '\0');
  if (need > 0) WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, w, len, out.data(), need, "?", nullptr);
  return out;
}

}  // namespace qor::charset
