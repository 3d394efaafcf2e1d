#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/charset/charset.h"
#include "trevalin/IdCardRecord.h"

namespace {

namespace rf = trevalin::read_field;
namespace hf = trevalin::host_field;
using Record = std::vector<std::uint8_t>;

std::string gbk(const char* utf8) { return qor::charset::utf8ToGbk(utf8); }

void put(Record& r, std::size_t offset, const std::string& text) {
  std::memcpy(r.data() + offset, text.data(), text.size());
}

// The host field as text up to its first zero (or its whole width).
std::string field(const Record& host, std::size_t offset, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(host.data() + offset);
  return std::string(p, strnlen(p, width));
}

Record build(const Record& read) {
  Record host(trevalin::kIdCardHostRecordSize + 8, 0xEE);
  trevalin::BuildHostRecord(read.data(), host.data());
  host.resize(trevalin::kIdCardHostRecordSize);
  return host;
}

Record codes(const std::string& sex, const std::string& nation) {
  Record r(trevalin::kIdCardReadRecordSize, 0);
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

TEST(HostRecord, SexAndNationCodes) {
  const CodeCase cases[] = {
      {"1", "01", "男", "汉"},
      {"2", "1", "女", "汉"},
      {"9", "56", "未知", "基诺族"},
      {"", "57", "未知", ""},
      {" 2", "abc", "女", ""},
      {"+1", "0", "男", ""},
      {"02", "-1", "女", ""},
      {"1x", " 29", "男", "柯尔克孜族"},
      {"-2", "2x", "未知", "蒙古族"},
      {"12", "+43", "未知", "乌孜别克族"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.sex) + "/" + c.nation);
    const Record host = build(codes(c.sex, c.nation));
    EXPECT_EQ(field(host, hf::kSex, hf::kSexWidth), gbk(c.sexText));
    EXPECT_EQ(field(host, hf::kNation, hf::kNationWidth), gbk(c.nationText));
    // Zero-filled after the text.
    for (std::size_t i = hf::kNation + std::strlen(gbk(c.nationText).c_str()); i < hf::kNation + hf::kNationWidth; ++i) {
      EXPECT_EQ(host[i], 0) << i;
    }
  }
}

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
  EXPECT_EQ(trevalin::NationName(0), nullptr);
  EXPECT_EQ(trevalin::NationName(57), nullptr);
  EXPECT_EQ(qor::charset::gbkToUtf8(trevalin::NationName(23)), "高山族");
  EXPECT_EQ(qor::charset::gbkToUtf8(trevalin::NationName(44)), "俄罗斯族");
}

TEST(HostRecord, TextFieldsAreCutToTheirHostWidths) {
  // Every source field filled to its width without a terminator.
  Record read(trevalin::kIdCardReadRecordSize, 0);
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
  for (std::size_t i = 495; i < trevalin::kIdCardHostRecordSize; ++i) ASSERT_EQ(host[i], 0) << i;
}

TEST(HostRecord, ShortTextsAreZeroFilled) {
  Record read(trevalin::kIdCardReadRecordSize, 0);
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
    Record read(trevalin::kIdCardReadRecordSize, 0);
    put(read, rf::kValidFrom, c.from);
    put(read, rf::kValidTo, c.to);
    const Record host = build(read);
    EXPECT_EQ(field(host, hf::kValidity, hf::kValidityWidth), c.expected);
    ASSERT_LE(c.expected.size(), hf::kValidityWidth - 1);
    for (std::size_t i = hf::kValidity + c.expected.size(); i < hf::kPhoto; ++i) EXPECT_EQ(host[i], 0) << i;
  }
}

TEST(HostRecord, EightDigitDatesGiveSeventeenCharactersAndAZero) {
  Record read(trevalin::kIdCardReadRecordSize, 0);
  put(read, rf::kValidFrom, "20150601");
  put(read, rf::kValidTo, "20350601");
  const Record host = build(read);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(host.data() + hf::kValidity), 18),
            std::string("20150601-20350601\0", 18));
}

TEST(HostRecord, ParseCodeReadsDigitsWithinItsWidth) {
  const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7'};
  EXPECT_EQ(trevalin::ParseCode(text, 2), 12);
  EXPECT_EQ(trevalin::ParseCode(text, 0), 0);
}

}  // namespace
