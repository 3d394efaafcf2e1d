/*
 * Tests trevalin::BuildHostRecord, which turns a 531-byte read record into a 1264-byte host
 * record, against both layouts as they are written out below; it also tests trevalin::NationName
 * and trevalin::ParseCode. Each test builds a zero-filled read record with put, runs build, and
 * inspects the host record with field or byte by byte. build places eight 0xEE guard bytes after
 * the host record so that any write past its end is caught. The cases cover sex and nation code
 * parsing, cutting text to the narrower host widths, zero filling, and the validity field that
 * joins two dates with a dash.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/charset/charset.h"
#include "trevalin/IdCardRecord.h"

namespace {

// The two records' layouts written out here, not taken from the library: a field of the wrong
// offset or width in the library then fails these tests.
constexpr std::size_t kReadSize = 531;
// The host layout below ends at 240 + 255 = 495, and TextFieldsAreCutToTheirHostWidths requires
// bytes 495 up to 1263 to be zero.
constexpr std::size_t kHostSize = 1264;
namespace rf {
// Read layout: each validity date is 18 bytes wide (220 - 202), and the photo ends at 276 + 255 =
// 531, which is kReadSize.
constexpr std::size_t kName = 0, kNameWidth = 32;
constexpr std::size_t kSex = 32;
constexpr std::size_t kNation = 36;
constexpr std::size_t kBirth = 42, kBirthWidth = 18;
constexpr std::size_t kAddress = 60, kAddressWidth = 72;
constexpr std::size_t kIdNumber = 132, kIdNumberWidth = 38;
constexpr std::size_t kAuthority = 170, kAuthorityWidth = 32;
constexpr std::size_t kValidFrom = 202;
constexpr std::size_t kValidTo = 220;
constexpr std::size_t kPhoto = 276, kPhotoWidth = 255;
}  // namespace rf
namespace hf {
// Host fields are contiguous: each offset is the previous offset plus its width, from 0 up to 495.
constexpr std::size_t kName = 0, kNameWidth = 30;
constexpr std::size_t kSex = 30, kSexWidth = 6;
constexpr std::size_t kNation = 36, kNationWidth = 20;
constexpr std::size_t kBirth = 56, kBirthWidth = 16;
constexpr std::size_t kAddress = 72, kAddressWidth = 70;
constexpr std::size_t kIdNumber = 142, kIdNumberWidth = 36;
constexpr std::size_t kAuthority = 178, kAuthorityWidth = 30;
constexpr std::size_t kValidity = 208, kValidityWidth = 32;
constexpr std::size_t kPhoto = 240, kPhotoWidth = 255;
}  // namespace hf
using Record = std::vector<std::uint8_t>;

// Host text fields hold GBK bytes, so every expected string is converted from UTF-8 before it is
// compared.
std::string gbk(const char* utf8) { return qor::charset::utf8ToGbk(utf8); }

// Copies without a terminator; any termination comes from the record already being zero-filled,
// and the record must be large enough for offset plus the text's size.
void put(Record& r, std::size_t offset, const std::string& text) {
  std::memcpy(r.data() + offset, text.data(), text.size());
}

// The host field as text up to its first zero (or its whole width).
std::string field(const Record& host, std::size_t offset, std::size_t width) {
  // strnlen stops at width, so an unterminated field gives exactly width bytes and never reads
  // into the next field.
  const char* p = reinterpret_cast<const char*>(host.data() + offset);
  return std::string(p, strnlen(p, width));
}

// EXPECT rather than ASSERT, so an overrun is reported and the trimmed record is still returned
// for the caller's own checks.
Record build(const Record& read) {
  Record host(kHostSize + 8, 0xEE);
  trevalin::BuildHostRecord(read.data(), host.data());
  EXPECT_EQ(Record(host.begin() + kHostSize, host.end()), Record(8, 0xEE)) << "written past the record";
  host.resize(kHostSize);
  return host;
}

// Every other field stays zero, so names, dates and photo are empty.
Record codes(const std::string& sex, const std::string& nation) {
  Record r(kReadSize, 0);
  put(r, rf::kSex, sex);
  put(r, rf::kNation, nation);
  return r;
}

struct CodeCase {
  const char* sex;
  const char* nation;
  const char* sexText;     // UTF-8
  const char* nationText;  // UTF-8, "" for an empty field
};

// Sex "1" gives the male text, "2" gives the female text, and anything else (9, empty, -2, 12)
// gives the unknown text. A leading space or plus sign is accepted, parsing stops at the first
// non-digit ("1x" is 1), and "02" is 2. Nation codes 1 to 56 map to group names ("01" and "1" both
// give code 1); 0, 57, -1 and "abc" leave the field empty.
TEST(HostRecord, SexAndNationCodes) {
  const CodeCase cases[] = {
      {"1", "01", "男", "汉"},        {"2", "1", "女", "汉"},
      {"9", "56", "未知", "基诺族"},  {"", "57", "未知", ""},
      {" 2", "abc", "女", ""},        {"+1", "0", "男", ""},
      {"02", "-1", "女", ""},         {"1x", " 29", "男", "柯尔克孜族"},
      {"-2", "2x", "未知", "蒙古族"}, {"12", "+43", "未知", "乌孜别克族"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.sex) + "/" + c.nation);
    const Record host = build(codes(c.sex, c.nation));
    EXPECT_EQ(field(host, hf::kSex, hf::kSexWidth), gbk(c.sexText));
    EXPECT_EQ(field(host, hf::kNation, hf::kNationWidth), gbk(c.nationText));
    // Zero-filled after the text.
    for (std::size_t i = hf::kNation + std::strlen(gbk(c.nationText).c_str()); i < hf::kNation + hf::kNationWidth;
         ++i) {
      EXPECT_EQ(host[i], 0) << i;
    }
  }
}

// The width minus one leaves room for a terminator, and the absence of '?' shows that the name
// converts cleanly from GBK. The last character is checked as three bytes because it is three
// bytes long in UTF-8.
TEST(HostRecord, EveryNationCodeHasItsGroupName) {
  for (int code = 1; code <= 56; ++code) {
    const char* name = trevalin::NationName(code);
    ASSERT_NE(name, nullptr) << code;
    const std::string utf8 = qor::charset::gbkToUtf8(name);
    EXPECT_LE(std::strlen(name), hf::kNationWidth - 1) << code;
    EXPECT_EQ(utf8.find('?'), std::string::npos) << code;
    if (code != 1) {
      EXPECT_EQ(utf8.substr(utf8.size() - 3), "族") << code;
    }
  }
  // The national standard's names by code, 01 without its final character.
  const char* const kStandard[56] = {"汉",         "蒙古族",   "回族",     "藏族",   "维吾尔族", "苗族",     "彝族",
                                     "壮族",       "布依族",   "朝鲜族",   "满族",   "侗族",     "瑶族",     "白族",
                                     "土家族",     "哈尼族",   "哈萨克族", "傣族",   "黎族",     "傈僳族",   "佤族",
                                     "畲族",       "高山族",   "拉祜族",   "水族",   "东乡族",   "纳西族",   "景颇族",
                                     "柯尔克孜族", "土族",     "达斡尔族", "仫佬族", "羌族",     "布朗族",   "撒拉族",
                                     "毛南族",     "仡佬族",   "锡伯族",   "阿昌族", "普米族",   "塔吉克族", "怒族",
                                     "乌孜别克族", "俄罗斯族", "鄂温克族", "德昂族", "保安族",   "裕固族",   "京族",
                                     "塔塔尔族",   "独龙族",   "鄂伦春族", "赫哲族", "门巴族",   "珞巴族",   "基诺族"};
  for (int code = 1; code <= 56; ++code) {
    ASSERT_NE(trevalin::NationName(code), nullptr) << code;
    EXPECT_EQ(qor::charset::gbkToUtf8(trevalin::NationName(code)), kStandard[code - 1]) << code;
  }
  EXPECT_EQ(trevalin::NationName(0), nullptr);
  EXPECT_EQ(trevalin::NationName(57), nullptr);
  EXPECT_EQ(qor::charset::gbkToUtf8(trevalin::NationName(23)), "高山族");
  EXPECT_EQ(qor::charset::gbkToUtf8(trevalin::NationName(44)), "俄罗斯族");
}

// Every host width is two bytes narrower than its source (for example name 32 to 30) except the
// photo, which is 255 in both. The expected host text is therefore exactly hostWidth fill letters,
// with no terminator inside the field.
TEST(HostRecord, TextFieldsAreCutToTheirHostWidths) {
  // Every source field filled to its width without a terminator.
  Record read(kReadSize, 0);
  struct Field {
    std::size_t readOffset, readWidth, hostOffset, hostWidth;
    char fill;
  };
  const Field fields[] = {
      {rf::kName, rf::kNameWidth, hf::kName, hf::kNameWidth, 'N'},
      {rf::kBirth, rf::kBirthWidth, hf::kBirth, hf::kBirthWidth, 'B'},
      {rf::kAddress, rf::kAddressWidth, hf::kAddress, hf::kAddressWidth, 'A'},
      {rf::kIdNumber, rf::kIdNumberWidth, hf::kIdNumber, hf::kIdNumberWidth, 'I'},
      {rf::kAuthority, rf::kAuthorityWidth, hf::kAuthority, hf::kAuthorityWidth, 'U'},
      {rf::kPhoto, rf::kPhotoWidth, hf::kPhoto, hf::kPhotoWidth, 'P'},
  };
  for (const Field& f : fields) put(read, f.readOffset, std::string(f.readWidth, f.fill));
  put(read, rf::kSex, "1");
  put(read, rf::kNation, "01");
  const Record host = build(read);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.fill);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host.data() + f.hostOffset), f.hostWidth),
              std::string(f.hostWidth, f.fill));
  }
  EXPECT_EQ(field(host, hf::kSex, hf::kSexWidth), gbk("男"));
  EXPECT_EQ(field(host, hf::kNation, hf::kNationWidth), gbk("汉"));
  for (std::size_t i = 495; i < kHostSize; ++i) ASSERT_EQ(host[i], 0) << i;
}

// The name ends after four GBK bytes. The text at offset 10 lies after that terminator and must
// not reach the host, so bytes 4 to 29 must be zero.
TEST(HostRecord, ShortTextsAreZeroFilled) {
  Record read(kReadSize, 0);
  put(read, rf::kName, gbk("张三"));
  put(read, rf::kName + 10, "junk after the terminator");
  const Record host = build(read);
  EXPECT_EQ(field(host, hf::kName, hf::kNameWidth), gbk("张三"));
  for (std::size_t i = 4; i < hf::kNameWidth; ++i) EXPECT_EQ(host[i], 0) << i;
}

struct ValidityCase {
  const char* name;
  std::string from, to;  // GBK
  std::string expected;
};

// Worked cut: 18 + 1 + 18 bytes do not fit the 31 usable bytes, so "to" keeps 12 bytes. In the
// last case, 17 + 1 leaves 13 bytes; keeping 13 would split the seventh double-byte character, so
// only 6 characters (12 bytes) are kept.
TEST(HostRecord, Validity) {
  const std::string digits18 = "123456789012345678";
  const ValidityCase cases[] = {
      {"two dates", "20150601", "20350601", "20150601-20350601"},
      {"long-term", "20150601", gbk("长期"), "20150601-" + gbk("长期")},
      {"empty", "", "", "-"},
      {"both unterminated", digits18, digits18, digits18 + "-" + digits18.substr(0, 12)},
      // The cut never splits a double-byte character.
      {"cut before a character", digits18.substr(0, 17), gbk("长期长期长期长期长"),
       digits18.substr(0, 17) + "-" + gbk("长期长期长期")},
  };
  for (const ValidityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Record read(kReadSize, 0);
    put(read, rf::kValidFrom, c.from);
    put(read, rf::kValidTo, c.to);
    const Record host = build(read);
    EXPECT_EQ(field(host, hf::kValidity, hf::kValidityWidth), c.expected);
    // Ensures that each expectation leaves room for the terminator. The loop then checks zeros
    // from there up to the photo offset.
    ASSERT_LE(c.expected.size(), hf::kValidityWidth - 1);
    for (std::size_t i = hf::kValidity + c.expected.size(); i < hf::kPhoto; ++i) EXPECT_EQ(host[i], 0) << i;
  }
}

// 8 + 1 + 8 = 17 text bytes, followed by a zero at byte 18.
TEST(HostRecord, EightDigitDatesGiveSeventeenCharactersAndAZero) {
  Record read(kReadSize, 0);
  put(read, rf::kValidFrom, "20150601");
  put(read, rf::kValidTo, "20350601");
  const Record host = build(read);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(host.data() + hf::kValidity), 18),
            std::string("20150601-20350601\0", 18));
}

// Only width bytes are read: width 2 over "1234567" gives 12, and width 0 gives 0.
TEST(HostRecord, ParseCodeReadsDigitsWithinItsWidth) {
  const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7'};
  EXPECT_EQ(trevalin::ParseCode(text, 2), 12);
  EXPECT_EQ(trevalin::ParseCode(text, 0), 0);
}

}  // namespace
