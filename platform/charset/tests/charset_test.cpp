/*
 * Checks the charset conversions against fixed byte strings. It covers GBK round trips,
 * replacement of invalid or unmappable input and surrogate handling in both directions. It also
 * covers the decoding of raw little-endian UTF-16 bytes.
 */
#include "platform/charset/charset.h"

#include <gtest/gtest.h>

namespace {

using namespace qor::charset;

// U+FFFD in UTF-8, the form the expected outputs below are written in.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Charset, GbkRoundTripOfChineseText) {
  struct Case {
    const char* utf8;
    const char* gbk;
  } cases[] = {
      {"张三", "\xD5\xC5\xC8\xFD"},
      {"北京市", "\xB1\xB1\xBE\xA9\xCA\xD0"},
      {"abc 123", "abc 123"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToGbk(c.utf8), c.gbk) << c.utf8;
    EXPECT_EQ(gbkToUtf8(c.gbk), c.utf8) << c.utf8;
  }
}

TEST(Charset, GbkOddInput) {
  EXPECT_EQ(utf8ToGbk("a\xF0\x9F\x98\x80z"), "a?z");  // an emoji has no GBK form
  EXPECT_EQ(gbkToUtf8("\xD5"), kFffd);                // truncated double byte
  EXPECT_EQ(gbkToUtf8("a\xFF"
                      "b"),
            "a" + kFffd + "b");
}

TEST(Charset, Utf16SurrogatePairAndLoneSurrogates) {
  const std::u16string pair = u"x\U0001F600y";
  ASSERT_EQ(pair.size(), 4u);
  EXPECT_EQ(utf16ToUtf8(pair), "x\xF0\x9F\x98\x80y");
  EXPECT_EQ(utf8ToUtf16("x\xF0\x9F\x98\x80y"), pair);

  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(utf16ToUtf8(std::u16string_view(lone, 4)), "a" + kFffd + "b" + kFffd);
  EXPECT_EQ(sanitizeUtf16(std::u16string_view(lone, 4)), (std::u16string{u'a', 0xFFFD, u'b', 0xFFFD}));
}

TEST(Charset, InvalidUtf8BecomesReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x80", kFffd},
      {"a\xC3", "a" + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // an encoded surrogate
      {"\xE5\xBC", kFffd},                      // truncated three-byte sequence
      {"\xC0\xAF", kFffd + kFffd},              // overlong
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
  };
  // Converts back to UTF-8 so the replacements can be compared as bytes. E.g. C0 AF gives two
  // U+FFFD, because C0 is not a valid lead and AF is a lone continuation byte.
  for (const auto& c : cases) EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(c.in)), c.out);
}

TEST(Charset, Utf16LittleEndianBytes) {
  const unsigned char name[] = {0x20, 0x5F, 0x09, 0x4E, 0x41, 0x00};  // "张三A"
  EXPECT_EQ(utf16leToUtf8(name, sizeof name), "张三A");
  // With 5 bytes the unpaired 0x41 becomes U+FFFD, so the "A" is lost.
  EXPECT_EQ(utf16leToUtf8(name, 5), "张三" + kFffd);
}

}  // namespace
