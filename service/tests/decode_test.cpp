/*
 * Table-driven checks of the card-decoding helpers: error-code texts, the sex, nation and country
 * lookups, fingerprint descriptions, hex conversion, the SAM identifier text, decodeMsg on
 * 512-byte card text blocks, date dotting and file-name sanitising. decodeMsg writes into the
 * global RCardMsg, so every decode test clears it with qor::clear first. The Text helper builds
 * the block that decodeMsg reads: UTF-16LE fields at fixed byte offsets over blanks, with a kind
 * byte at offset 248 that selects the layout.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/charset/charset.h"
#include "service/ReaderDll.h"

namespace {

using qor::RCardMsg;

// Every listed code maps to its text exactly. Codes without a row, including gaps such as 0x04 and
// neighbours of known ranges such as 10015 or 12001, all get the same fallback text.
TEST(GetErrorMag, EveryTextByteForByte) {
  const std::pair<int, const char*> table[] = {
      {0, "操作成功"},
      {0x90, "操作成功"},
      {0x01, "打开端口失败/端口号不合法"},
      {0x02, "超时，设置不成功"},
      {0x03, "数据传输错误"},
      {0x05, "SAM_A串口不可用"},
      {0x09, "打开文件失败"},
      {0x10, "接收业务终端数据的校验和错"},
      {0x11, "接收业务终端数据的长度错"},
      {0x21, "接收业务终端的命令错误或参数错误"},
      {0x23, "越权操作"},
      {0x24, "无法识别的错误"},
      {0x31, "居民身份证认证SAM_A失败"},
      {0x32, "SAM_A认证居民身份证失败"},
      {0x33, "信息验证失败"},
      {0x37, "指纹信息验证错误"},
      {0x3f, "信息长度错误"},
      {0x40, "无法识别的居民身份证类型"},
      {0x41, "读居民身份证操作失败"},
      {0x47, "取随机数失败"},
      {0x60, "SAM_A自检失败，不能接收命令"},
      {0x66, "SAM_A没经过授权，无法使用"},
      {0x80, "寻找居民身份证失败"},
      {0x81, "选取居民身份证失败"},
      {0x91, "居民身份证中无此项 内容"},
      {0x9f, "寻找居民身份证成功"},
      {10000, "加载 sdtapi.dll 失败"},
      {10001, "加载 SDT_GetCOMBaud 函数失败"},
      {10002, "加载 SDT_SetCOMBaud 函数失败"},
      {10003, "加载 SDT_OpenPort 函数失败"},
      {10004, "加载 SDT_ClosePort 函数失败"},
      {10005, "加载 SDT_ResetSAM 函数失败"},
      {10006, "加载 SDT_SetMaxRFByte\t函数失败"},
      {10007, "加载 SDT_GetSAMStatus\t函数失败"},
      {10008, "加载 SDT_GetSAMID\t函数失败"},
      {10009, "加载 SDT_GetSAMIDToStr 函数失败"},
      {10010, "加载 SDT_StartFindIDCard 函数失败"},
      {10011, "加载 SDT_SelectIDCard\t函数失败"},
      {10012, "加载 SDT_ReadBaseMsg 函数失败"},
      {10013, "加载 SDT_ReadBaseFPMsg 函数失败"},
      {10014, "加载 SDT_ReadNewAppMsg 函数失败"},
      {11000, "加载 WltRS.dll 失败"},
      {11001, "加载 GetBmp 函数失败"},
      {12000, "转码初始化错误"},
      {-1, "参数错误"},
      {-2, "内存分配失败，没有分配到足够的内存"},
      {-3, "功能未实现"},
      {-4, "设备不存在"},
      {-5, "设备未初始化"},
      {-6, "非法错误号"},
      {-7, "其它错误"},
      {-9, "其他错误"},
      // No row: the fallback.
      {0x04, "无法解析的错误"},
      {-8, "无法解析的错误"},
      {-100, "无法解析的错误"},
      {12001, "无法解析的错误"},
      {12004, "无法解析的错误"},
      {12022, "无法解析的错误"},
      {13000, "无法解析的错误"},
      {14007, "无法解析的错误"},
      {10015, "无法解析的错误"},
  };
  for (auto [code, text] : table) EXPECT_EQ(qor::GetErrorMag(code), text) << code;
}

TEST(GetSex, Codes) {
  const std::pair<const char*, const char*> table[] = {
      {"1", "男"},  {"+1", "男"},  {"01", "男"},   {"2", "女"},   {"9", "女"},     {"0", "女"},   {"-1", "女"},
      {"", "错误"}, {"x", "错误"}, {"1x", "错误"}, {"+", "错误"}, {"+-1", "错误"}, {" 1", "错误"}};
  // GetSex reads the code as a signed integer: a '+' and leading zeros are accepted, 1 gives male,
  // and any other integer, 0 and -1 included, gives female. Empty or non-numeric input, trailing
  // text, a bare sign, two signs or a leading space give the error text.
  for (auto [code, name] : table) EXPECT_EQ(qor::GetSex(code), name) << code;
}

TEST(GetNation, TheFiftySixAndTheExtraCodes) {
  const std::pair<const char*, const char*> table[] = {
      {"01", "汉"},     {"1", "汉"},        {"02", "蒙古"},     {"03", "回"},       {"05", "维吾尔"}, {"10", "朝鲜"},
      {"15", "土家"},   {"29", "柯尔克孜"}, {"30", "土"},       {"43", "乌孜别克"}, {"46", "德昂"},   {"55", "珞巴"},
      {"56", "基诺"},   {"97", "其他"},     {"98", "外国血统"}, {"00", "编码错"},   {"57", "编码错"}, {"96", "编码错"},
      {"99", "编码错"}, {"", "编码错"},     {"ab", "编码错"},   {"-1", "编码错"}};
  // Nation codes compare as numbers, so '1' equals '01'; 1 to 56, 97 and 98 have names, while 0,
  // 57, 96, 99, empty input, letters and negatives give the coding-error text.
  for (auto [code, name] : table) EXPECT_EQ(qor::GetNation(code), name) << code;
}

TEST(GetConrry, RowsAsWrittenAndExactMatchOnly) {
  const std::pair<const char*, const char*> table[] = {{"AFG", "阿富汗"},
                                                       {"USA", "美国"},
                                                       {"CHN", "中国"},
                                                       {"HKG", "香港"},
                                                       {"MAC", "澳门"},
                                                       {"TWN", "台湾"},
                                                       {"ROM", "罗马尼亚"},
                                                       {"TMP", "东帝汶"},
                                                       {"YUG", "南斯拉夫"},
                                                       {"ANT", "荷属安的列斯"},
                                                       {"PST", "巴勒斯坦"},
                                                       {"GMB", "冈比亚Gambia"},
                                                       {"COG", "刚果（布）"},
                                                       {"COD", "刚果（金）"},
                                                       {"CCK", "科科斯(基林)群岛"},
                                                       {"ZWE", "津巴布韦"},
                                                       {"FLK", "福克兰群岛(马尔维纳斯)"},
                                                       {"MKD", "前南马其顿"},
                                                       {"usa", "编码错"},
                                                       {"ROU", "编码错"},
                                                       {"", "编码错"},
                                                       {"US", "编码错"},
                                                       {"USAA", "编码错"}};
  // Three-letter codes must match exactly: lowercase, another code for the same country, and codes
  // that are too short or too long are errors. Rows return their text as written, brackets and
  // Latin letters included.
  for (auto [code, name] : table) EXPECT_EQ(qor::GetConrry(code), name) << code;
}

// Builds a buffer of two 512-byte templates and puts each triple's status, finger and quality at
// offsets 4, 5 and 6 of its template. For example, the second triple lands in bytes 516, 517 and
// 518.
std::array<std::uint8_t, 1024> templates(std::initializer_list<std::array<int, 3>> t) {
  std::array<std::uint8_t, 1024> out{};
  std::size_t at = 0;
  for (const auto& [status, finger, quality] : t) {
    out[at + 4] = static_cast<std::uint8_t>(status);
    out[at + 5] = static_cast<std::uint8_t>(finger);
    out[at + 6] = static_cast<std::uint8_t>(quality);
    at += 512;
  }
  return out;
}

TEST(GetFpDescribe, Lengths) {
  struct Case {
    std::array<std::uint8_t, 1024> data;
    std::size_t len;
    const char* text;
  };
  // The length decides how many templates are described: 0 gives the no-fingerprint text, under
  // 512 gives empty, 512 to 1023 describes the first only, and 1024 describes both. Status 1 means
  // registered with finger and quality, 2 failed, 3 not registered, and other values unknown;
  // quality 0 reads as unknown.
  const Case cases[] = {
      {templates({}), 0, "无指纹"},
      {templates({{1, 11, 85}}), 300, ""},
      {templates({{1, 11, 85}}), 511, ""},
      {templates({{1, 99, 0}}), 512, "指纹1:其他指位注册成功,质量未知"},
      {templates({{1, 21, 7}}), 512, "指纹1:无指纹注册成功,质量7"},
      {templates({{1, 11, 85}, {1, 17, 80}}), 1024, "指纹1:右手拇指注册成功,质量85,指纹2:左手食指注册成功,质量80"},
      {templates({{3, 0, 0}, {2, 0, 0}}), 1024, "指纹1:未注册,指纹2:注册失败"},
      {templates({{1, 20, 255}, {9, 0, 0}}), 1024, "指纹1:左手小指注册成功,质量255,指纹2:未知"},
      {templates({{2, 0, 0}, {1, 97, 60}}), 1024, "指纹1:注册失败,指纹2:右手不正确指位注册成功,质量60"},
      {templates({{1, 16, 50}, {1, 98, 1}}), 700, "指纹1:左手拇指注册成功,质量50"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::GetFpDescribe(c.data.data(), c.len), c.text) << c.len;
}

TEST(Hex, HexToByeAndByteToHex) {
  // Two characters make each byte and hex is read case-insensitively: 'z9' reads as 0 and a
  // trailing odd character is dropped. A pair with a sign is read as signed hex cast to a byte, so
  // '-1' gives 0xFF and '-f' gives 0xF1.
  EXPECT_EQ(qor::HexToBye("0A1bz9F"), (std::vector<std::uint8_t>{0x0A, 0x1B, 0x00}));
  EXPECT_EQ(qor::HexToBye("ff00+F-1-f"), (std::vector<std::uint8_t>{0xFF, 0x00, 0x0F, 0xFF, 0xF1}));
  EXPECT_EQ(qor::HexToBye("--+-g0 1"), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(qor::HexToBye("").empty());
  EXPECT_TRUE(qor::HexToBye("F").empty());
  // Non-ASCII text: the pairs are counted in bytes; undecodable pairs read as 0.
  EXPECT_EQ(qor::HexToBye("汉0a"), (std::vector<std::uint8_t>{0, 0}));
  const std::uint8_t three[] = {0x0A, 0x1B, 0x00};
  EXPECT_EQ(qor::ByteToHex(three), "0a1b00");
  EXPECT_EQ(qor::ByteToHex({}), "");
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Round trip over all 256 byte values; ByteToHex writes two lowercase digits per byte.
  EXPECT_EQ(qor::HexToBye(qor::ByteToHex(all)), all);
}

TEST(SamId, TextOfTheIdentifierBytes) {
  struct Case {
    std::array<std::uint8_t, 16> id;
    const char* text;
  };
  // Traced from the first row: each byte of pairs 0-1 and 2-3 prints in decimal, the later byte
  // first, so 01,05 gives '51' and 02,00 gives '02'. Bytes 4-7 are a little-endian 32-bit value,
  // 0x0001E240 = 123456, right-aligned in 8 columns. Bytes 8-11 give 0x075BCD15 = 123456789,
  // zero-padded to 10. Bytes 12-15 give 4294967295. Wider values overflow their fields, as with
  // '112' in the last row.
  const Case cases[] = {
      {{0x01, 0x05, 0x02, 0x00, 0x40, 0xE2, 0x01, 0x00, 0x15, 0xCD, 0x5B, 0x07, 0xFF, 0xFF, 0xFF, 0xFF},
       "51.02-  123456-0123456789-4294967295"},
      {{}, "00.00-       0-0000000000-0000000000"},
      {{0x09, 0x09, 0x0C, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x01, 0, 0, 0},
       "99.112-4294967295-2147483648-0000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::SamIdText(c.id.data()), c.text);
}

// A card text block with UTF-16LE fields at the given byte offsets, blanks elsewhere.
struct Text {
  // Only the first 256 bytes get blanks; the rest stays zero.
  std::array<std::uint8_t, 512> b{};
  Text() {
    // Each blank is a UTF-16LE space: ' ' in the low byte, with the high byte already zero.
    for (int i = 0; i < 256; i += 2) b[i] = ' ';
  }
  Text& put(int at, std::string_view utf8) {
    const std::u16string u = qor::charset::utf8ToUtf16(utf8);
    for (std::size_t k = 0; k < u.size(); ++k) {
      // Each UTF-16 unit is stored low byte first, two bytes per unit, starting at the given
      // offset.
      b[at + 2 * k] = u[k] & 0xFF;
      b[at + 2 * k + 1] = u[k] >> 8;
    }
    return *this;
  }
  Text& kind(std::uint8_t k) {
    b[248] = k;
    return *this;
  }
};

TEST(DecodeMsg, ResidentCard) {
  // Blank, zero, and lowercase 'i' and 'j' all decode as a resident card; the other tests use
  // uppercase 'J' and 'I' for the other layouts.
  for (std::uint8_t k : {std::uint8_t{' '}, std::uint8_t{0}, std::uint8_t{'i'}, std::uint8_t{'j'}}) {
    qor::clear(&RCardMsg);
    Text t;
    // Ideographic spaces around the name and trailing ASCII spaces in the address are trimmed; the
    // text at 220 is not used for this layout, so PassID stays empty.
    t.put(0, "\u3000张三丰\u3000\u3000")
        .put(30, "1")
        .put(32, "01")
        .put(36, "19900101")
        .put(52, "北京市 东城区 ")
        .put(122, "110101199001011234")
        .put(158, "北京市公安局")
        .put(188, "20150101")
        .put(204, "长期")
        .put(220, "XX")
        .kind(k);
    ASSERT_EQ(qor::decodeMsg(t.b.data()), 0);
    EXPECT_EQ(RCardMsg.CardType, "0");
    EXPECT_EQ(RCardMsg.Name, "张三丰");
    EXPECT_EQ(RCardMsg.Sex, "男");
    EXPECT_EQ(RCardMsg.Nation, "汉");
    EXPECT_EQ(RCardMsg.Born, "19900101");
    EXPECT_EQ(RCardMsg.Address, "北京市 东城区");
    EXPECT_EQ(RCardMsg.CardNo, "110101199001011234");
    EXPECT_EQ(RCardMsg.Police, "北京市公安局");
    EXPECT_EQ(RCardMsg.UserLifeB, "20150101");
    EXPECT_EQ(RCardMsg.UserLifeE, "长期");
    EXPECT_EQ(RCardMsg.PassID, "");
    EXPECT_EQ(RCardMsg.IssuesTimes, "");
    EXPECT_EQ(RCardMsg.EngName, "");
    EXPECT_EQ(RCardMsg.CertVol, "");
  }
  // An all-blank block still decodes, and the sex and nation lookups give their error texts.
  Text blanks;
  qor::clear(&RCardMsg);
  qor::decodeMsg(blanks.b.data());
  EXPECT_EQ(RCardMsg.Sex, "错误");
  EXPECT_EQ(RCardMsg.Nation, "编码错");
}

TEST(DecodeMsg, HongKongMacaoTaiwanCard) {
  qor::clear(&RCardMsg);
  // Preset so the test shows that decoding this layout empties fields it does not use.
  RCardMsg.EngName = "stale";
  Text t;
  t.put(0, "李四")
      .put(30, "2")
      .put(32, "01")
      .put(36, "19851231")
      .put(52, "香港")
      .put(122, "810000198512310027")
      .put(158, "公安部出入境管理局")
      .put(188, "20200101")
      .put(204, "20250101")
      .put(220, "H12345678")
      .put(238, "01")
      .kind('J');
  ASSERT_EQ(qor::decodeMsg(t.b.data()), 0);
  // In this layout, offset 220 becomes PassID and 238 IssuesTimes, Nation stays empty, and sex
  // code 2 gives female.
  EXPECT_EQ(RCardMsg.CardType, "2");
  EXPECT_EQ(RCardMsg.Name, "李四");
  EXPECT_EQ(RCardMsg.Sex, "女");
  EXPECT_EQ(RCardMsg.Nation, "");
  EXPECT_EQ(RCardMsg.Address, "香港");
  EXPECT_EQ(RCardMsg.PassID, "H12345678");
  EXPECT_EQ(RCardMsg.IssuesTimes, "01");
  EXPECT_EQ(RCardMsg.EngName, "");
  EXPECT_EQ(RCardMsg.CertVol, "");
  EXPECT_EQ(RCardMsg.Police, "公安部出入境管理局");
}

TEST(DecodeMsg, ForeignerCard) {
  const std::pair<const char*, const char*> nations[] = {
      {"USA", "美国/USA"}, {"usa", "编码错/usa"}, {"ROU", "编码错/ROU"}, {"", "编码错/"}};
  for (auto [code, nation] : nations) {
    qor::clear(&RCardMsg);
    Text t;
    // In the foreigner layout, offset 0 holds the English name, 120 the sex, 152 the country code,
    // 158 the Chinese name, 220 the birth date, 236 the certificate version and 240 the office
    // code; the address is left empty.
    t.put(0, "SMITH, JOHN  PAUL")
        .put(120, "1")
        .put(122, "USA110070020300")
        .put(152, code)
        .put(158, "约翰")
        .put(188, "20180101")
        .put(204, "20280101")
        .put(220, "19700203")
        .put(236, "01")
        .put(240, "1100")
        .kind('I');
    ASSERT_EQ(qor::decodeMsg(t.b.data()), 0);
    EXPECT_EQ(RCardMsg.CardType, "1");
    EXPECT_EQ(RCardMsg.Nation, nation);
    EXPECT_EQ(RCardMsg.EngName, "SMITH, JOHN  PAUL");
    EXPECT_EQ(RCardMsg.Name, "约翰");
    EXPECT_EQ(RCardMsg.Sex, "男");
    EXPECT_EQ(RCardMsg.Born, "19700203");
    EXPECT_EQ(RCardMsg.CardNo, "USA110070020300");
    EXPECT_EQ(RCardMsg.Police, "1100");
    EXPECT_EQ(RCardMsg.CertVol, "01");
    EXPECT_EQ(RCardMsg.UserLifeB, "20180101");
    EXPECT_EQ(RCardMsg.UserLifeE, "20280101");
    EXPECT_EQ(RCardMsg.Address, "");
    EXPECT_EQ(RCardMsg.PassID, "");
    EXPECT_EQ(RCardMsg.IssuesTimes, "");
  }
}

TEST(DottedDate, ValidDatesOnly) {
  const std::pair<const char*, const char*> table[] = {
      {"20200229", "2020.02.29"}, {"20190228", "2019.02.28"}, {"20190229", "20190229"},   {"21000229", "21000229"},
      {"20000229", "2000.02.29"}, {"20201301", "20201301"},   {"20200431", "20200431"},   {"20200100", "20200100"},
      {"长期", "长期"},           {"2020010", "2020010"},     {"202001011", "202001011"}, {"", ""},
      {"2020-1-1", "2020-1-1"}};
  // Dots are inserted only for an eight-digit valid calendar date, leap-year rules included (2000
  // yes, 2100 no); any other input, including the text for long-term, comes back unchanged.
  for (auto [in, out] : table) EXPECT_EQ(qor::dottedDate(in), out) << in;
}

TEST(FileNamePart, NothingThatCanLeaveTheFolder) {
  const std::pair<const char*, const char*> table[] = {{"张三", "张三"},
                                                       {"../x", ".._x"},
                                                       {"a/b", "a_b"},
                                                       {"a\\b", "a_b"},
                                                       {"a\x01\x1f\x7f"
                                                        "b",
                                                        "a___b"},
                                                       {"c:*?\"<>|", "c_______"},
                                                       {"O'Neil Smith", "O'Neil Smith"}};
  // Slashes, backslashes, control bytes such as 0x01, 0x1f and 0x7f, and the characters Windows
  // forbids in names each become '_'. Everything else is kept, including dots, apostrophes and
  // spaces, so '../x' becomes '.._x'.
  for (auto [in, out] : table) EXPECT_EQ(qor::fileNamePart(in), out) << in;
}

}  // namespace
