// Reader status texts and the decoding of the card's text block and fingerprint data.
#include <cstdint>
#include <map>
#include <span>

#include "platform/charset/charset.h"
#include "service/Log.h"
#include "service/ReaderDll.h"
#include "service/parse.h"

namespace qor {

// Looks the status up by exact value in a fixed table. Both 0 and 0x90 read as success,
// 10000..10014 and 11000..11001 name a library or entry that failed to load, and negative values
// carry library error texts.
std::string GetErrorMag(int n) {
  static const std::map<int, const char*> kTexts = {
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
  };
  const auto it = kTexts.find(n);
  // A status that is not in the table gets one fallback text rather than an empty string.
  return it == kTexts.end() ? "无法解析的错误" : it->second;
}

namespace {

// Nationalities of China by their national code 1..56, without the trailing "族".
constexpr const char* nations[56] = {
    "汉",   "蒙古",   "回",   "藏",     "维吾尔",   "苗",   "彝",       "壮",     "布依",   "朝鲜", "满",   "侗",
    "瑶",   "白",     "土家", "哈尼",   "哈萨克",   "傣",   "黎",       "傈僳",   "佤",     "畲",   "高山", "拉祜",
    "水",   "东乡",   "纳西", "景颇",   "柯尔克孜", "土",   "达斡尔",   "仫佬",   "羌",     "布朗", "撒拉", "毛南",
    "仡佬", "锡伯",   "阿昌", "普米",   "塔吉克",   "怒",   "乌孜别克", "俄罗斯", "鄂温克", "德昂", "保安", "裕固",
    "京",   "塔塔尔", "独龙", "鄂伦春", "赫哲",     "门巴", "珞巴",     "基诺"};

// Three-letter country codes; entry i names the same country as contryArray[i], and GetConrry
// relies on that pairing.
constexpr const char* codeArray[] = {
    "AFG", "ALB", "DZA", "ASM", "AND", "AGO", "AIA", "ATA", "ATG", "ARG", "ARM", "ABW", "AUS", "AUT", "AZE", "BHS",
    "BHR", "BGD", "BRB", "BLR", "BEL", "BLZ", "BEN", "BMU", "BTN", "BOL", "BIH", "BWA", "BVT", "BRA", "IOT", "BRN",
    "BGR", "BFA", "BDI", "KHM", "CMR", "CAN", "CPV", "CYM", "CAF", "TCD", "CHL", "CHN", "HKG", "MAC", "TWN", "CXR",
    "CCK", "COL", "COM", "COG", "COD", "COK", "CRI", "CIV", "HRV", "CUB", "CYP", "CZE", "DNK", "DJI", "DMA", "DOM",
    "TMP", "ECU", "EGY", "SLV", "GNQ", "ERI", "EST", "ETH", "FLK", "FRO", "FJI", "FIN", "FRA", "GUF", "PYF", "ATF",
    "GAB", "GMB", "GEO", "DEU", "GHA", "GIB", "GRC", "GRL", "GRD", "GLP", "GUM", "GTM", "GIN", "GNB", "GUY", "HTI",
    "HMD", "HND", "HUN", "ISL", "IND", "IDN", "IRN", "IRQ", "IRL", "ISR", "ITA", "JAM", "JPN", "JOR", "KAZ", "KEN",
    "KIR", "PRK", "KOR", "KWT", "KGZ", "LAO", "LVA", "LBN", "LSO", "LBR", "LBY", "LIE", "LTU", "LUX", "MKD", "MDG",
    "MWI", "MYS", "MDV", "MLI", "MLT", "MHL", "MTQ", "MRT", "MUS", "MYT", "MEX", "FSM", "MDA", "MCO", "MNG", "MSR",
    "MAR", "MOZ", "MMR", "NAM", "NRU", "NPL", "NLD", "ANT", "NCL", "NZL", "NIC", "NER", "NGA", "NIU", "NFK", "MNP",
    "NOR", "OMN", "PAK", "PLW", "PST", "PAN", "PNG", "PRY", "PER", "PHL", "PCN", "POL", "PRT", "PRI", "QAT", "REU",
    "ROM", "RUS", "RWA", "SHN", "KNA", "LCA", "SPM", "VCT", "WSM", "SMR", "STP", "SAU", "SEN", "SYC", "SLE", "SGP",
    "SVK", "SVN", "SLB", "SOM", "ZAF", "SGS", "ESP", "LKA", "SDN", "SUR", "SJM", "SWZ", "SWE", "CHE", "SYR", "TJK",
    "TZA", "THA", "TGO", "TKL", "TON", "TTO", "TUN", "TUR", "TKM", "TCA", "TUV", "UGA", "UKR", "ARE", "GBR", "USA",
    "UMI", "URY", "UZB", "VUT", "VAT", "VEN", "VNM", "VGB", "VIR", "WLF", "ESH", "YEM", "YUG", "ZMB", "ZWE",
};

// Country names in Chinese, in the same order as codeArray.
constexpr const char* contryArray[] = {
    "阿富汗",
    "阿尔巴尼亚",
    "阿尔及利亚",
    "美属萨摩亚",
    "安道尔",
    "安哥拉",
    "安圭拉",
    "南极洲",
    "安提瓜和巴布达",
    "阿根廷",
    "亚美尼亚",
    "阿鲁巴",
    "澳大利亚",
    "奥地利",
    "阿塞拜疆",
    "巴哈马",
    "巴林",
    "孟加拉国",
    "巴巴多斯",
    "白俄罗斯",
    "比利时",
    "伯利兹",
    "贝宁",
    "百慕大",
    "不丹",
    "玻利维亚",
    "波黑",
    "博茨瓦纳",
    "布维岛",
    "巴西",
    "英属印度洋领土",
    "文莱",
    "保加利亚",
    "布基纳法索",
    "布隆迪",
    "柬埔寨",
    "喀麦隆",
    "加拿大",
    "佛得角",
    "开曼群岛",
    "中非",
    "乍得",
    "智利",
    "中国",
    "香港",
    "澳门",
    "台湾",
    "圣诞岛",
    "科科斯(基林)群岛",
    "哥伦比亚",
    "科摩罗",
    "刚果（布）",
    "刚果（金）",
    "库克群岛",
    "哥斯达黎加",
    "科特迪瓦",
    "克罗地亚",
    "古巴",
    "塞浦路斯",
    "捷克",
    "丹麦",
    "吉布提",
    "多米尼克",
    "多米尼加共和国",
    "东帝汶",
    "厄瓜多尔",
    "埃及",
    "萨尔瓦多",
    "赤道几内亚",
    "厄立特里亚",
    "爱沙尼亚",
    "埃塞俄比亚",
    "福克兰群岛(马尔维纳斯)",
    "法罗群岛",
    "斐济",
    "芬兰",
    "法国",
    "法属圭亚那",
    "法属波利尼西亚",
    "法属南部领土",
    "加蓬",
    "冈比亚Gambia",
    "格鲁吉亚",
    "德国",
    "加纳",
    "直布罗陀",
    "希腊",
    "格陵兰",
    "格林纳达",
    "瓜德罗普",
    "关岛",
    "危地马拉",
    "几内亚",
    "几内亚比绍",
    "圭亚那",
    "海地",
    "赫德岛和麦克唐纳岛",
    "洪都拉斯",
    "匈牙利",
    "冰岛",
    "印度",
    "印度尼西亚",
    "伊朗",
    "伊拉克",
    "爱尔兰",
    "以色列",
    "意大利",
    "牙买加",
    "日本",
    "约旦",
    "哈萨克斯坦",
    "肯尼亚",
    "基里巴斯",
    "朝鲜",
    "韩国",
    "科威特",
    "吉尔吉斯斯坦",
    "老挝",
    "拉脱维亚",
    "黎巴嫩",
    "莱索托",
    "利比里亚",
    "利比亚",
    "列支敦士登",
    "立陶宛",
    "卢森堡",
    "前南马其顿",
    "马达加斯加",
    "马拉维",
    "马来西亚",
    "马尔代夫",
    "马里",
    "马耳他",
    "马绍尔群岛",
    "马提尼克",
    "毛里塔尼亚",
    "毛里求斯",
    "马约特",
    "墨西哥",
    "密克罗尼西亚联邦",
    "摩尔多瓦",
    "摩纳哥",
    "蒙古",
    "蒙特塞拉特",
    "摩洛哥",
    "莫桑比克",
    "缅甸",
    "纳米比亚",
    "瑙鲁",
    "尼泊尔",
    "荷兰",
    "荷属安的列斯",
    "新喀里多尼亚",
    "新西兰",
    "尼加拉瓜",
    "尼日尔",
    "尼日利亚",
    "纽埃",
    "诺福克岛",
    "北马里亚纳",
    "挪威",
    "阿曼",
    "巴基斯坦",
    "帕劳",
    "巴勒斯坦",
    "巴拿马",
    "巴布亚新几内亚",
    "巴拉圭",
    "秘鲁",
    "菲律宾",
    "皮特凯恩群岛",
    "波兰",
    "葡萄牙",
    "波多黎各",
    "卡塔尔",
    "留尼汪",
    "罗马尼亚",
    "俄罗斯联邦",
    "卢旺达",
    "圣赫勒拿",
    "圣基茨和尼维斯",
    "圣卢西亚",
    "圣皮埃尔和密克隆",
    "圣文森特和格林纳丁斯",
    "萨摩亚",
    "圣马力诺",
    "圣多美和普林西比",
    "沙特阿拉伯",
    "塞内加尔",
    "塞舌尔",
    "塞拉利昂",
    "新加坡",
    "斯洛伐克",
    "斯洛文尼亚",
    "所罗门群岛",
    "索马里",
    "南非",
    "南乔治亚岛和南桑德韦奇岛",
    "西班牙",
    "斯里兰卡",
    "苏丹",
    "苏里南",
    "斯瓦尔巴群岛",
    "斯威士兰",
    "瑞典",
    "瑞士",
    "叙利亚",
    "塔吉克斯坦",
    "坦桑尼亚",
    "泰国",
    "多哥",
    "托克劳",
    "汤加",
    "特立尼达和多巴哥",
    "突尼斯",
    "土耳其",
    "土库曼斯坦",
    "特克斯科斯群岛",
    "图瓦卢",
    "乌干达",
    "乌克兰",
    "阿联酋",
    "英国",
    "美国",
    "美国本土外小岛屿",
    "乌拉圭",
    "乌兹别克斯坦",
    "瓦努阿图",
    "梵蒂冈",
    "委内瑞拉",
    "越南",
    "英属维尔京群岛",
    "美属维尔京群岛",
    "瓦利斯和富图纳",
    "西撒哈拉",
    "也门",
    "南斯拉夫",
    "赞比亚",
    "津巴布韦",
};
// Guards the index pairing: both tables must list the same 239 entries.
static_assert(std::size(codeArray) == 239 && std::size(contryArray) == 239);

// Finger names for codes 11..20, indexed by the code minus 11.
constexpr const char* normalFpName[10] = {"右手拇指", "右手食指", "右手中指", "右手环指", "右手小指",
                                          "左手拇指", "左手食指", "左手中指", "左手环指", "左手小指"};
// Texts for codes 97..99, indexed by the code minus 97.
constexpr const char* errorFpName[3] = {"右手不正确指位", "左手不正确指位", "其他指位"};

// White space for trimming: controls 9..13, space, 0x85, 0xA0, 0x1680, 0x2000..0x200A, the line
// and paragraph separators, 0x202F, 0x205F and the ideographic space 0x3000.
bool isUnicodeSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The UTF-16LE field of bytes first..last, in UTF-8, without surrounding white space.
std::string field(const std::uint8_t* msg, int first, int last) {
  std::u16string units;
  // Bytes pair low then high, and the loop stops when no full pair is left, so an odd final byte
  // is skipped. For example, Name at 0..29 gives 15 units and Sex at 30..31 gives one.
  for (int i = first; i + 1 <= last; i += 2) units += static_cast<char16_t>(msg[i] | (msg[i + 1] << 8));
  // b and e close in from both ends over white space; an all-space field ends with b == e and
  // yields an empty string.
  std::size_t b = 0, e = units.size();
  while (b < e && isUnicodeSpace(units[b])) ++b;
  while (e > b && isUnicodeSpace(units[e - 1])) --e;
  return charset::utf16ToUtf8(std::u16string_view(units).substr(b, e - b));
}

std::string describeTemplate(const std::uint8_t* t, const char* head) {
  std::string out = head;
  // Byte 4 is the template's state, byte 5 its finger code and byte 6 its quality; only state 1
  // reports the finger and the quality.
  switch (t[4]) {
    // For example, bytes 1, 12 and 80 give 指纹1:右手食指注册成功,质量80.
    case 1: return out + fingerName(t[5]) + "注册成功" + ",质量" + getFpQuality(t[6]);
    case 2: return out + "注册失败";
    case 3: return out + "未注册";
    default: return out + "未知";
  }
}

}  // namespace

std::string GetSex(std::string_view code) {
  // Only the integer 1 gives 男; any other integer, such as 2 or 0, gives 女, and a non-number gives
  // 错误.
  const auto v = parseInteger<long long>(code);
  if (!v) return "错误";
  return *v == 1 ? "男" : "女";
}

std::string GetNation(std::string_view code) {
  const auto v = parseInteger<long long>(code);
  if (!v) return "编码错";
  // Codes 1..56 index nations from 0, so "01" gives 汉. Codes 97 and 98 have their own texts, and
  // anything else is a coding error.
  if (*v >= 1 && *v <= 56) return nations[*v - 1];
  if (*v == 97) return "其他";
  if (*v == 98) return "外国血统";
  return "编码错";
}

std::string GetConrry(std::string_view code) {
  // A linear search by exact, case-sensitive match; for example, CHN gives 中国, and an unknown code
  // gives 编码错.
  for (std::size_t i = 0; i < std::size(codeArray); ++i) {
    if (code == codeArray[i]) return contryArray[i];
  }
  return "编码错";
}

std::string fingerName(int code) {
  // For example, 13 gives 右手中指 and 98 gives 左手不正确指位; any other code, 0 included, gives 无指纹.
  if (code >= 11 && code <= 20) return normalFpName[code - 11];
  if (code >= 97 && code <= 99) return errorFpName[code - 97];
  return "无指纹";
}

// Quality 0 reads 未知; any other byte gives its decimal value.
std::string getFpQuality(std::uint8_t whichFpByte) { return whichFpByte == 0 ? "未知" : std::to_string(whichFpByte); }

std::string GetFpDescribe(const std::uint8_t* fpData, std::size_t fpLen) {
  // fpLen decides how many 512-byte templates are described: 0 gives 无指纹, 1..511 an empty text,
  // 512..1023 the first template only, exactly 1,024 both, and more than 1,024 the first only.
  if (fpLen == 0) return "无指纹";
  std::string out;
  if (fpLen >= 512) out = describeTemplate(fpData, "指纹1:");
  if (fpLen != 1024) return out;
  // The second template starts at byte 512, and its text follows the first, joined by its own
  // leading comma.
  return out + describeTemplate(fpData + 512, ",指纹2:");
}

namespace {

// How a field of the text block becomes its text.
enum class Decode { text, sex, nation, country };

// A field of the text block: its member, its bytes first..last and how it is decoded.
struct FieldAt {
  // A pointer to a CardMsg string member, so that one loop can fill any field of the record.
  std::string CardMsg::*member;
  // Inclusive byte offsets into the text block, read as UTF-16LE units by field.
  int first, last;
  Decode decode = Decode::text;
};

// The identity card and the residence permit of Hong Kong, Macao and Taiwan share these fields.
constexpr FieldAt kMainlandFields[] = {
    {&CardMsg::Name, 0, 29},         {&CardMsg::Sex, 30, 31, Decode::sex}, {&CardMsg::Born, 36, 51},
    {&CardMsg::Address, 52, 121},    {&CardMsg::CardNo, 122, 157},         {&CardMsg::Police, 158, 187},
    {&CardMsg::UserLifeB, 188, 203}, {&CardMsg::UserLifeE, 204, 219},
};
// Only the identity card carries a nation code, at bytes 32..35.
constexpr FieldAt kIdentityFields[] = {{&CardMsg::Nation, 32, 35, Decode::nation}};
// Permit-only fields, read after the shared ones and running up to byte 241.
constexpr FieldAt kPermitFields[] = {{&CardMsg::PassID, 220, 237}, {&CardMsg::IssuesTimes, 238, 241}};
// The foreigner card reuses CardMsg members at other offsets; Nation holds its country, decoded as
// name/code.
constexpr FieldAt kForeignerFields[] = {
    {&CardMsg::EngName, 0, 119},     {&CardMsg::Sex, 120, 121, Decode::sex},
    {&CardMsg::CardNo, 122, 151},    {&CardMsg::Nation, 152, 157, Decode::country},
    {&CardMsg::Name, 158, 187},      {&CardMsg::UserLifeB, 188, 203},
    {&CardMsg::UserLifeE, 204, 219}, {&CardMsg::Born, 220, 235},
    {&CardMsg::CertVol, 236, 239},   {&CardMsg::Police, 240, 247},
};

// A card kind by its byte 248: its "CardType" and its fields.
struct CardLayout {
  // The character stored as CardType, which QorReadMsg tests to pick the card images.
  char cardType;
  // Fields decoded first and fields decoded after them; the foreigner card has no shared part.
  std::span<const FieldAt> shared, own;
};
constexpr CardLayout kIdentityCard{'0', kMainlandFields, kIdentityFields};
constexpr CardLayout kPermit{'2', kMainlandFields, kPermitFields};
constexpr CardLayout kForeignerCard{'1', {}, kForeignerFields};

// Trims the field, then maps coded fields to their text; plain text fields return as read.
std::string decodeField(const std::uint8_t* msg, const FieldAt& f) {
  const std::string text = field(msg, f.first, f.last);
  switch (f.decode) {
    case Decode::sex: return GetSex(text);
    case Decode::nation: return GetNation(text);
    // Keeps the code after the name: CHN gives 中国/CHN, and an unknown XYZ gives 编码错/XYZ.
    case Decode::country: return GetConrry(text) + "/" + text;
    case Decode::text: break;
  }
  return text;
}

}  // namespace

int decodeMsg(const std::uint8_t* msg) {
  CardMsg& m = RCardMsg;
  // Byte 248 selects the layout: 'I' the foreigner card, 'J' the permit, and any other value the
  // identity card.
  const std::uint8_t kind = msg[248];
  const CardLayout& layout = kind == 'I' ? kForeignerCard : (kind == 'J' ? kPermit : kIdentityCard);
  m.CardType = std::string(1, layout.cardType);
  // The mainland layouts never write these two members, so they are emptied here. Other members
  // outside the chosen layout keep what they held, which readBase has already cleared.
  m.EngName.clear();
  m.CertVol.clear();
  // The UTF-16LE decoder is built in and always at hand, so the 12000 outcome cannot arise here.
  for (const auto fields : {layout.shared, layout.own}) {
    // Shared fields come first, then the card's own; each assignment replaces the member's
    // previous text.
    for (const FieldAt& f : fields) m.*f.member = decodeField(msg, f);
  }
  // The status is 0 in every case here; readBase passes any nonzero value on.
  return 0;
}

}  // namespace qor
