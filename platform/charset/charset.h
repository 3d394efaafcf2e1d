// Text conversion between UTF-8 (the service's own), UTF-16LE (card text, Windows) and GBK
// (code page 936: file paths for the outside libraries, the drivers' texts).
// Invalid input never fails: invalid bytes and lone surrogates become U+FFFD; characters that GBK
// cannot hold become "?".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::charset {

std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Little-endian UTF-16 bytes, e.g. a card's text field; an odd last byte becomes U+FFFD.
std::string utf16leToUtf8(const void* data, std::size_t bytes);

// Replaces lone surrogates by U+FFFD.
std::u16string sanitizeUtf16(std::u16string_view utf16);

// Every character outside the Basic Multilingual Plane and every lone surrogate as one U+FFFD:
// code page 936 holds none of them.
std::u16string bmpOnly(std::u16string_view utf16);

std::string utf8ToGbk(std::string_view utf8);
std::string gbkToUtf8(std::string_view gbk);
std::u16string gbkToUtf16(std::string_view gbk);
std::string utf16ToGbk(std::u16string_view utf16);

}  // namespace qor::charset
