/*
 * Turns the identity-card record filled by the outside library into the host's record.
 * BuildHostRecord clears the host record, then copies each text field clipped to its host width,
 * turns the sex and nation codes into GBK words through ParseCode and the tables, and joins the
 * two validity dates with a dash. The helpers write into that zeroed buffer and add no terminator
 * of their own, so clipped text ends on the cleared zeros unless it fills its whole field.
 */
#include "trevalin/IdCardRecord.h"

#include <algorithm>
#include <cstring>

namespace trevalin {

namespace {

// GBK; code 1 is the short form without the final character.
constexpr const char* kNations[56] = {
    "\xba\xba",                                  // 01 汉
    "\xc3\xc9\xb9\xc5\xd7\xe5",                  // 02 蒙古族
    "\xbb\xd8\xd7\xe5",                          // 03 回族
    "\xb2\xd8\xd7\xe5",                          // 04 藏族
    "\xce\xac\xce\xe1\xb6\xfb\xd7\xe5",          // 05 维吾尔族
    "\xc3\xe7\xd7\xe5",                          // 06 苗族
    "\xd2\xcd\xd7\xe5",                          // 07 彝族
    "\xd7\xb3\xd7\xe5",                          // 08 壮族
    "\xb2\xbc\xd2\xc0\xd7\xe5",                  // 09 布依族
    "\xb3\xaf\xcf\xca\xd7\xe5",                  // 10 朝鲜族
    "\xc2\xfa\xd7\xe5",                          // 11 满族
    "\xb6\xb1\xd7\xe5",                          // 12 侗族
    "\xd1\xfe\xd7\xe5",                          // 13 瑶族
    "\xb0\xd7\xd7\xe5",                          // 14 白族
    "\xcd\xc1\xbc\xd2\xd7\xe5",                  // 15 土家族
    "\xb9\xfe\xc4\xe1\xd7\xe5",                  // 16 哈尼族
    "\xb9\xfe\xc8\xf8\xbf\xcb\xd7\xe5",          // 17 哈萨克族
    "\xb4\xf6\xd7\xe5",                          // 18 傣族
    "\xc0\xe8\xd7\xe5",                          // 19 黎族
    "\xc0\xfc\xcb\xdb\xd7\xe5",                  // 20 傈僳族
    "\xd8\xf4\xd7\xe5",                          // 21 佤族
    "\xee\xb4\xd7\xe5",                          // 22 畲族
    "\xb8\xdf\xc9\xbd\xd7\xe5",                  // 23 高山族
    "\xc0\xad\xec\xef\xd7\xe5",                  // 24 拉祜族
    "\xcb\xae\xd7\xe5",                          // 25 水族
    "\xb6\xab\xcf\xe7\xd7\xe5",                  // 26 东乡族
    "\xc4\xc9\xce\xf7\xd7\xe5",                  // 27 纳西族
    "\xbe\xb0\xc6\xc4\xd7\xe5",                  // 28 景颇族
    "\xbf\xc2\xb6\xfb\xbf\xcb\xd7\xce\xd7\xe5",  // 29 柯尔克孜族
    "\xcd\xc1\xd7\xe5",                          // 30 土族
    "\xb4\xef\xce\xd3\xb6\xfb\xd7\xe5",          // 31 达斡尔族
    "\xd8\xef\xc0\xd0\xd7\xe5",                  // 32 仫佬族
    "\xc7\xbc\xd7\xe5",                          // 33 羌族
    "\xb2\xbc\xc0\xca\xd7\xe5",                  // 34 布朗族
    "\xc8\xf6\xc0\xad\xd7\xe5",                  // 35 撒拉族
    "\xc3\xab\xc4\xcf\xd7\xe5",                  // 36 毛南族
    "\xd8\xee\xc0\xd0\xd7\xe5",                  // 37 仡佬族
    "\xce\xfd\xb2\xae\xd7\xe5",                  // 38 锡伯族
    "\xb0\xa2\xb2\xfd\xd7\xe5",                  // 39 阿昌族
    "\xc6\xd5\xc3\xd7\xd7\xe5",                  // 40 普米族
    "\xcb\xfe\xbc\xaa\xbf\xcb\xd7\xe5",          // 41 塔吉克族
    "\xc5\xad\xd7\xe5",                          // 42 怒族
    "\xce\xda\xd7\xce\xb1\xf0\xbf\xcb\xd7\xe5",  // 43 乌孜别克族
    "\xb6\xed\xc2\xde\xcb\xb9\xd7\xe5",          // 44 俄罗斯族
    "\xb6\xf5\xce\xc2\xbf\xcb\xd7\xe5",          // 45 鄂温克族
    "\xb5\xc2\xb0\xba\xd7\xe5",                  // 46 德昂族
    "\xb1\xa3\xb0\xb2\xd7\xe5",                  // 47 保安族
    "\xd4\xa3\xb9\xcc\xd7\xe5",                  // 48 裕固族
    "\xbe\xa9\xd7\xe5",                          // 49 京族
    "\xcb\xfe\xcb\xfe\xb6\xfb\xd7\xe5",          // 50 塔塔尔族
    "\xb6\xc0\xc1\xfa\xd7\xe5",                  // 51 独龙族
    "\xb6\xf5\xc2\xd7\xb4\xba\xd7\xe5",          // 52 鄂伦春族
    "\xba\xd5\xd5\xdc\xd7\xe5",                  // 53 赫哲族
    "\xc3\xc5\xb0\xcd\xd7\xe5",                  // 54 门巴族
    "\xe7\xf3\xb0\xcd\xd7\xe5",                  // 55 珞巴族
    "\xbb\xf9\xc5\xb5\xd7\xe5",                  // 56 基诺族
};

constexpr char kMale[] = "\xc4\xd0";             // 男
constexpr char kFemale[] = "\xc5\xae";           // 女
constexpr char kUnknown[] = "\xce\xb4\xd6\xaa";  // 未知

// Length of a text that may fill its whole width without a terminator.
std::size_t boundedLength(const std::uint8_t* text, std::size_t width) {
  // A text with no zero inside its width counts as the whole width; a 32-byte name field whose
  // first zero is at byte 6 gives 6.
  const void* end = std::memchr(text, 0, width);
  return end != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - text) : width;
}

void copyField(std::uint8_t* host, std::size_t hostOffset, std::size_t hostWidth, const std::uint8_t* read,
               std::size_t readOffset, std::size_t readWidth) {
  // Copies the read text up to its first zero, at most hostWidth bytes; a 32-byte name with no
  // zero is cut to the host's 30 bytes and then has no zero after it inside its field.
  const std::size_t n = std::min(boundedLength(read + readOffset, readWidth), hostWidth);
  std::memcpy(host + hostOffset, read + readOffset, n);
}

void putText(std::uint8_t* host, std::size_t offset, std::size_t width, const char* text) {
  // Writes no terminator: when the text is shorter than width, the field's remaining cleared zeros
  // end it.
  std::memcpy(host + offset, text, std::min(std::strlen(text), width));
}

// The longest prefix of at most limit bytes that does not split a GBK double-byte character.
std::size_t gbkPrefix(const std::uint8_t* text, std::size_t length, std::size_t limit) {
  std::size_t i = 0;
  while (i < length) {
    // A byte from 0x81 to 0xFE opens a two-byte character unless it is the last byte, which then
    // counts alone. With limit 3 and a text of two single bytes followed by one pair, i reaches 2,
    // the pair would need 4 bytes, and 2 is answered.
    const std::size_t step = (text[i] >= 0x81 && text[i] <= 0xFE && i + 1 < length) ? 2 : 1;
    if (i + step > limit) break;
    i += step;
  }
  return i;
}

}  // namespace

int ParseCode(const std::uint8_t* text, std::size_t width) {
  std::size_t i = 0;
  // Blanks are the space and the controls tab through carriage return. Parsing stops at width, a
  // zero or any other non-digit, so "2" followed by zeros gives 2 and a text without digits gives
  // 0.
  auto blank = [](std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < width && blank(text[i])) ++i;
  bool negative = false;
  if (i < width && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int value = 0;
  for (; i < width && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

// Codes outside 1 to 56, including the 0 that ParseCode gives for a text without digits, answer
// nullptr.
const char* NationName(int code) { return code >= 1 && code <= 56 ? kNations[code - 1] : nullptr; }

void BuildHostRecord(const std::uint8_t* read, std::uint8_t* host) {
  namespace r = read_field;
  namespace h = host_field;
  // The clearing gives each field its terminator and leaves every byte past the last field, from
  // 495 up to 1264, zero.
  std::memset(host, 0, kIdCardHostRecordSize);
  copyField(host, h::kName, h::kNameWidth, read, r::kName, r::kNameWidth);

  const int sex = ParseCode(read + r::kSex, r::kSexWidth);
  // Codes 1 and 2 pick their words; any other value, an empty field parsed as 0 included, gets the
  // unknown word.
  putText(host, h::kSex, h::kSexWidth, sex == 1 ? kMale : sex == 2 ? kFemale : kUnknown);
  // With no name for the code the nation field stays all zeros.
  if (const char* nation = NationName(ParseCode(read + r::kNation, r::kNationWidth))) {
    putText(host, h::kNation, h::kNationWidth, nation);
  }

  copyField(host, h::kBirth, h::kBirthWidth, read, r::kBirth, r::kBirthWidth);
  copyField(host, h::kAddress, h::kAddressWidth, read, r::kAddress, r::kAddressWidth);
  copyField(host, h::kIdNumber, h::kIdNumberWidth, read, r::kIdNumber, r::kIdNumberWidth);
  copyField(host, h::kAuthority, h::kAuthorityWidth, read, r::kAuthority, r::kAuthorityWidth);

  // "from-to", cut to the field with room for the terminator.
  std::uint8_t validity[r::kValidFromWidth + 1 + r::kValidToWidth];
  // Each date counts up to its first zero, so an empty date adds nothing beside the dash.
  const std::size_t from = boundedLength(read + r::kValidFrom, r::kValidFromWidth);
  const std::size_t to = boundedLength(read + r::kValidTo, r::kValidToWidth);
  std::memcpy(validity, read + r::kValidFrom, from);
  validity[from] = '-';
  std::memcpy(validity + from + 1, read + r::kValidTo, to);
  // joined is at most 18 + 1 + 18 = 37, the size of validity, so both dates and the dash always
  // fit before cutting.
  const std::size_t joined = from + 1 + to;
  // The limit of 31 keeps the field's last byte zero, and gbkPrefix keeps a double-byte character
  // whole; two 8-byte dates join to 17 bytes and go in whole, two 18-byte dates join to 37 and 31
  // are kept.
  std::memcpy(host + h::kValidity, validity, gbkPrefix(validity, joined, h::kValidityWidth - 1));

  copyField(host, h::kPhoto, h::kPhotoWidth, read, r::kPhoto, r::kPhotoWidth);
}

}  // namespace trevalin
