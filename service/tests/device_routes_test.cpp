// The security module, M1 card, buzzer and voice routes against the stand-in reader.
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Fields = std::map<std::string, std::string>;
using Reply = nlohmann::ordered_json;

const std::vector<std::string> kRetMsg = {"retcode", "retmsg", "errmsg"};
const std::vector<std::string> kRetM1Msg = {"retcode", "retmsg", "errmsg", "CardSn1", "CardSn2", "Size", "data"};

class DeviceRoutes : public SimTest {
 protected:
  // Dispatches a GET through the service's route table.
  Reply get(const std::string& target) {
    qor::http::Context c("GET", target, "", {});
    router_->dispatch(c);
    EXPECT_EQ(c.status(), 200) << target;
    last_ = c.responseBody();
    // Keeps the record's own key order.
    Reply j = Reply::parse(last_, nullptr, false);
    EXPECT_TRUE(j.is_object()) << target << ": " << last_;
    return j;
  }
  // Every field of the record, in order, with the expected values (the others empty).
  static void expectRecord(const Reply& j, const std::vector<std::string>& keys, const Fields& want) {
    std::vector<std::string> got;
    for (const auto& [k, v] : j.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    for (const auto& k : keys) {
      const auto it = want.find(k);
      EXPECT_EQ(j.value(k, std::string("<absent>")), it == want.end() ? "" : it->second) << k;
    }
  }
  std::vector<std::string> sounds() const {
    std::ifstream in(simDir() / "sounds.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return splitLines(ss.str());
  }

  std::shared_ptr<qor::http::Router> router_ = qor::getWebApiEcho();
  std::string last_;
};

// An M1 card on the maker's reader, or on a serial reader at 9600 baud.
Json m1Card(int port = 9999) {
  Json s = {{"reader", {{"port", port}, {"baud", 9600}}},
            {"m1",
             {{"present", true},
              {"serial", "0A1B2C3D"},
              {"size", 1024},
              {"blocks", {{"4", "00112233445566778899AABBCCDDEEFF"}}},
              {"keys", {{"1", {{"A", "A0A1A2A3A4A5"}, {"B", "B0B1B2B3B4B5"}}}}}}}};
  return s;
}
Json with(Json s, const char* key, Json value) {
  s[key] = std::move(value);
  return s;
}
Json scripted(Json s, const char* name, Json result) {
  s["results"][name] = std::move(result);
  return s;
}
Json withoutM1(Json s) {
  s["m1"]["present"] = false;
  return s;
}
// Reset attempts on the maker's reader in a call log.
int resetAttempts(const std::vector<std::string>& calls) {
  int n = 0;
  for (const auto& c : calls) n += c == "Qor_USBHIDM1Reset";
  return n;
}

struct RouteCase {
  const char* name;
  Json state;
  int port;
  std::vector<std::string> before;  // requests made first, unchecked
  std::string target;
  bool m1Record;
  Fields reply;
  std::vector<std::string> calls;  // the stand-ins' call log of the checked request
  std::vector<std::string> sounds;
};
void PrintTo(const RouteCase& k, std::ostream* os) { *os << k.name; }

class Routes : public DeviceRoutes, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, Reply) {
  const RouteCase& k = GetParam();
  setState(k.state);
  qor::m_iPort = k.port;
  qor::m_CurrBaud = 9600;
  for (const auto& t : k.before) get(t);
  clearCalls();
  const Reply j = get(k.target);
  expectRecord(j, k.m1Record ? kRetM1Msg : kRetMsg, k.reply);
  EXPECT_EQ(callLines(), k.calls);
  EXPECT_EQ(sounds(), k.sounds);
}

const std::string kSam = "51.02-  123456-0123456789-4294967295";
const std::vector<std::string> kReset = {"/api/M1Reset"};
const std::vector<std::string> kResetAuthA = {"/api/M1Reset", "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4A5"};
const std::vector<std::string> kOpenClose9999 = {"Qor_OpenPort(9999) = 0", "Qor_ClosePort(9999) = 0"};
std::vector<std::string> maker(const std::string& call) {
  return {"Qor_OpenPort(9999) = 0", call, "Qor_ClosePort(9999) = 0"};
}
std::vector<std::string> serial3(const std::string& call) {
  return {"Qor_SerialOpen(3,9600) = 0", call, "Qor_SerialClose(3) = 0"};
}
const Json kMaker = {{"reader", {{"port", 9999}}}};
const Json kSdt = {{"reader", {{"port", 1001}}}};

INSTANTIATE_TEST_SUITE_P(
    Sam, Routes,
    ::testing::Values(
        RouteCase{"IdOnTheMakersReader",
                  kMaker,
                  9999,
                  {},
                  "/api/GetSAMID",
                  false,
                  {{"retcode", "0"}, {"retmsg", kSam}},
                  maker("Qor_GetSAMID(9999,1) = 0"),
                  {}},
        RouteCase{"IdOnAnSdtPort",
                  kSdt,
                  1001,
                  {},
                  "/api/GetSAMID",
                  false,
                  {{"retcode", "0"}, {"retmsg", kSam}},
                  {"SDT_OpenPort(1001) = 144", "SDT_GetSAMID(1001,1) = 144", "SDT_ClosePort(1001) = 144"},
                  {}},
        RouteCase{"IdOpenFailsStillCloses",
                  scripted(kSdt, "SDT_OpenPort", 0x24),
                  1001,
                  {},
                  "/api/GetSAMID",
                  false,
                  {{"retcode", "0x24"}, {"retmsg", "无法识别的错误"}},
                  {"SDT_OpenPort(1001) = 36", "SDT_ClosePort(1001) = 144"},
                  {}},
        RouteCase{"IdNoReader",
                  Json::object(),
                  0,
                  {},
                  "/api/GetSAMID",
                  false,
                  {{"retcode", "0x1"}, {"retmsg", "打开端口失败/端口号不合法"}},
                  {"SDT_OpenPort(0) = 1", "SDT_ClosePort(0) = 1"},
                  {}},
        RouteCase{"IdMakersReadFails",
                  scripted(kMaker, "Qor_GetSAMID", 5),
                  9999,
                  {},
                  "/api/GetSAMID",
                  false,
                  {{"retcode", "0x5"}, {"retmsg", "SAM_A串口不可用"}},
                  maker("Qor_GetSAMID(9999,1) = 5"),
                  {}},
        RouteCase{"StatusGood",
                  kSdt,
                  1001,
                  {},
                  "/api/GetSAMStatus",
                  false,
                  {{"retcode", "0x90"}, {"retmsg", "SAM状态正常"}},
                  {"SDT_OpenPort(1001) = 144", "SDT_GetSAMStatus(1001,1) = 144", "SDT_ClosePort(1001) = 144"},
                  {}},
        RouteCase{"StatusOfAFailedModule",
                  with(kSdt, "samStatus", 0x60),
                  1001,
                  {},
                  "/api/GetSAMStatus",
                  false,
                  {{"retcode", "0x60"}, {"retmsg", "SAM_A自检失败，不能接收命令"}},
                  {"SDT_OpenPort(1001) = 144", "SDT_GetSAMStatus(1001,1) = 96", "SDT_ClosePort(1001) = 144"},
                  {}},
        RouteCase{"StatusOnTheMakersReaderAsksSdtapi",
                  kMaker,
                  9999,
                  {},
                  "/api/GetSAMStatus",
                  false,
                  {{"retcode", "0x1"}, {"retmsg", "打开端口失败/端口号不合法"}},
                  maker("SDT_GetSAMStatus(9999,1) = 1"),
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    M1, Routes,
    ::testing::Values(RouteCase{"ResetFindsTheCard",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1Reset",
                                true,
                                {{"retcode", "0"},
                                 {"retmsg", "寻卡成功"},
                                 {"CardSn1", "0A1B2C3D"},
                                 {"CardSn2", "3D2C1B0A"},
                                 {"Size", "1024"}},
                                maker("Qor_USBHIDM1Reset(9999) = 0"),
                                {}},
                      RouteCase{"ResetOnASerialReaderAtItsBaud",
                                m1Card(3),
                                3,
                                {},
                                "/api/M1Reset?waitTime=0",
                                true,
                                {{"retcode", "0"},
                                 {"retmsg", "寻卡成功"},
                                 {"CardSn1", "0A1B2C3D"},
                                 {"CardSn2", "3D2C1B0A"},
                                 {"Size", "1024"}},
                                serial3("Qor_SerialM1Reset(3) = 0"),
                                {}},
                      RouteCase{"ResetWithoutACard",
                                withoutM1(m1Card()),
                                9999,
                                {},
                                "/api/M1Reset?waitTime=61",
                                true,
                                {{"retcode", "1"}, {"retmsg", "寻卡失败"}},
                                maker("Qor_USBHIDM1Reset(9999) = 1"),
                                {}},
                      RouteCase{"ResetWaitTimeNotANumberIsOneAttempt",
                                withoutM1(m1Card()),
                                9999,
                                {},
                                "/api/M1Reset?waitTime=2s",
                                true,
                                {{"retcode", "1"}, {"retmsg", "寻卡失败"}},
                                maker("Qor_USBHIDM1Reset(9999) = 1"),
                                {}},
                      RouteCase{"ResetOnAnSdtUsbPort",
                                m1Card(1001),
                                1001,
                                {},
                                "/api/M1Reset",
                                true,
                                {{"retcode", "-1"}, {"retmsg", "寻卡失败"}},
                                {},
                                {}},
                      RouteCase{"ResetSerialOpenFails",
                                m1Card(4),
                                3,
                                {},
                                "/api/M1Reset",
                                true,
                                {{"retcode", "-1"}, {"retmsg", "寻卡失败"}},
                                {"Qor_SerialOpen(3,9600) = 1", "Qor_SerialClose(3) = 1"},
                                {}},
                      RouteCase{"AuthenticateWithKeyA",
                                m1Card(),
                                9999,
                                kReset,
                                "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=a0a1a2a3a4a5",
                                false,
                                {{"retcode", "0"}, {"retmsg", "验证成功"}},
                                maker("Qor_USBHIDM1AuthenKey(9999,0,4) = 0"),
                                {}},
                      RouteCase{"AuthenticateWithKeyBAndASignedNumber",
                                m1Card(3),
                                3,
                                kReset,
                                "/api/M1AuthenKey?KeyType=%2B1&BlockNo=7&Key=B0B1B2B3B4B5FF",
                                false,
                                {{"retcode", "0"}, {"retmsg", "验证成功"}},
                                serial3("Qor_SerialM1AuthenKey(3,1,7) = 0"),
                                {}},
                      RouteCase{"AuthenticateWithTheWrongKey",
                                m1Card(),
                                9999,
                                kReset,
                                "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=FFFFFFFFFFFF",
                                false,
                                {{"retcode", "2"}, {"retmsg", "验证失败"}},
                                maker("Qor_USBHIDM1AuthenKey(9999,0,4) = 2"),
                                {}},
                      RouteCase{"AuthenticateKeyOfElevenDigits",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4A",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"AuthenticateKeyNotHex",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4zz",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"AuthenticateKeySigned",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=%2BFA1A2A3A4A5",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"AuthenticateKeyNotAscii",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=%E5%AF%86%E9%92%A5ABCDEF",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"AuthenticateKeyTypeNotANumber",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1AuthenKey?KeyType=A&BlockNo=4&Key=A0A1A2A3A4A5",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"AuthenticateBlockBeyond32Bits",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1AuthenKey?KeyType=0&BlockNo=2147483648&Key=A0A1A2A3A4A5",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"AuthenticateOnAnSdtPort",
                                m1Card(1001),
                                1001,
                                {},
                                "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4A5",
                                false,
                                {{"retcode", "-1"}, {"retmsg", "验证失败"}},
                                {},
                                {}},
                      RouteCase{
                          "ReadAuthenticatedBlock",
                          m1Card(),
                          9999,
                          kResetAuthA,
                          "/api/M1ReadBlock?BlockNo=4",
                          true,
                          {{"retcode", "0"}, {"retmsg", "读块成功"}, {"data", "00112233445566778899AABBCCDDEEFF"}},
                          maker("Qor_USBHIDM1ReadBlock(9999,4) = 0"),
                          {}},
                      RouteCase{"ReadWithoutAuthentication",
                                m1Card(),
                                9999,
                                kReset,
                                "/api/M1ReadBlock?BlockNo=4",
                                true,
                                {{"retcode", "3"}, {"retmsg", "读块失败"}},
                                maker("Qor_USBHIDM1ReadBlock(9999,4) = 3"),
                                {}},
                      RouteCase{"ReadAnotherSector",
                                m1Card(),
                                9999,
                                kResetAuthA,
                                "/api/M1ReadBlock?BlockNo=8",
                                true,
                                {{"retcode", "3"}, {"retmsg", "读块失败"}},
                                maker("Qor_USBHIDM1ReadBlock(9999,8) = 3"),
                                {}},
                      RouteCase{"ReadBlockNotANumber",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1ReadBlock?BlockNo=four",
                                true,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"ReadWithoutABlockNumber",
                                m1Card(),
                                9999,
                                {},
                                "/api/M1ReadBlock",
                                true,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"WriteAuthenticatedBlock",
                                m1Card(),
                                9999,
                                kResetAuthA,
                                "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090a0b0c0d0e0f10",
                                false,
                                {{"retcode", "0"}, {"retmsg", "写卡成功"}},
                                maker("Qor_USBHIDM1WriteBlock(9999,5) = 0"),
                                {}},
                      RouteCase{"WriteWithoutAuthentication",
                                m1Card(),
                                9999,
                                kReset,
                                "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090A0B0C0D0E0F10",
                                false,
                                {{"retcode", "3"}, {"retmsg", "写卡失败"}},
                                maker("Qor_USBHIDM1WriteBlock(9999,5) = 3"),
                                {}},
                      RouteCase{"WriteDataOf31Digits",
                                m1Card(),
                                9999,
                                kResetAuthA,
                                "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090A0B0C0D0E0F1",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"WriteDataNotHex",
                                m1Card(),
                                9999,
                                kResetAuthA,
                                "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090A0B0C0D0E0FGG",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"WriteBlockNotANumber",
                                m1Card(),
                                9999,
                                kResetAuthA,
                                "/api/M1WriteBlock?BlockNo=&Data=0102030405060708090A0B0C0D0E0F10",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                                {},
                                {}},
                      RouteCase{"Halt",
                                m1Card(),
                                9999,
                                kReset,
                                "/api/M1Halt",
                                false,
                                {{"retcode", "0"}, {"retmsg", "停卡成功"}},
                                maker("Qor_USBHIDM1Halt(9999,0,0) = 0"),
                                {}},
                      RouteCase{"HaltThatFailsStillSaysHalted",
                                withoutM1(m1Card()),
                                9999,
                                {},
                                "/api/M1Halt",
                                false,
                                {{"retcode", "1"}, {"retmsg", "停卡成功"}},
                                maker("Qor_USBHIDM1Halt(9999,0,0) = 1"),
                                {}},
                      RouteCase{"HaltOnASerialReader",
                                m1Card(3),
                                3,
                                kReset,
                                "/api/M1Halt",
                                false,
                                {{"retcode", "0"}, {"retmsg", "停卡成功"}},
                                serial3("Qor_SerialM1Halt(3,0,0) = 0"),
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Sound, Routes,
    ::testing::Values(RouteCase{"BeepDefault",
                                kMaker,
                                9999,
                                {},
                                "/api/Beep",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                {"beep 1000"}},
                      RouteCase{"BeepZero",
                                kMaker,
                                9999,
                                {},
                                "/api/Beep?BeepTime=0",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                {"beep 1000"}},
                      RouteCase{"BeepNegative",
                                kMaker,
                                9999,
                                {},
                                "/api/Beep?BeepTime=-5",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                {"beep 1000"}},
                      RouteCase{"BeepNotANumber",
                                kMaker,
                                9999,
                                {},
                                "/api/Beep?BeepTime=200ms",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                {"beep 1000"}},
                      RouteCase{"Beep200",
                                kMaker,
                                9999,
                                {},
                                "/api/Beep?BeepTime=200",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDControlBeep(9999,4,200) = 0"),
                                {"beep 200"}},
                      RouteCase{"BeepFails",
                                scripted(kMaker, "Qor_USBHIDControlBeep", 7),
                                9999,
                                {},
                                "/api/Beep?BeepTime=200",
                                false,
                                {{"retcode", "7"}},
                                maker("Qor_USBHIDControlBeep(9999,4,200) = 7"),
                                {}},
                      RouteCase{"BeepOnASerialPort",
                                Json{{"reader", {{"port", 3}}}},
                                3,
                                {},
                                "/api/Beep",
                                false,
                                {{"retcode", "-1"}},
                                {},
                                {}},
                      RouteCase{"BeepOpenFails",
                                scripted(kMaker, "Qor_OpenPort", 4),
                                9999,
                                {},
                                "/api/Beep",
                                false,
                                {{"retcode", "-1"}},
                                {"Qor_OpenPort(9999) = 4", "Qor_ClosePort(9999) = 0"},
                                {}},
                      RouteCase{"SoundByName",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?sound=%E8%AF%BB%E5%8D%A1%E9%94%99%E8%AF%AF",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDSendSound(9999,39) = 0"),
                                {"voice 39"}},
                      RouteCase{"SoundRightThumb",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?sound=%E5%8F%B3%E6%89%8B%E6%8B%87%E6%8C%87",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDSendSound(9999,11) = 0"),
                                {"voice 11"}},
                      RouteCase{"SelfDefinedSoundIsHexAndWins",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?selfDefSound=1f&sound=%E8%AF%BB%E5%8D%A1%E9%94%99%E8%AF%AF",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDSendSound(9999,31) = 0"),
                                {"voice 31"}},
                      RouteCase{"SelfDefinedSoundUpperCase",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?selfDefSound=2A",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDSendSound(9999,42) = 0"),
                                {"voice 42"}},
                      RouteCase{"SelfDefinedZeroFallsBackToTheName",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?selfDefSound=0&sound=%E8%AF%BB%E5%8D%A1%E6%88%90%E5%8A%9F",
                                false,
                                {{"retcode", "0"}},
                                maker("Qor_USBHIDSendSound(9999,37) = 0"),
                                {"voice 37"}},
                      RouteCase{"SelfDefinedZeroAndNoName",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?selfDefSound=0",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                {},
                                {}},
                      RouteCase{"SelfDefinedNotHex",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?selfDefSound=zz",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                {},
                                {}},
                      RouteCase{"SelfDefinedWithPrefix",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?selfDefSound=0x1f",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                {},
                                {}},
                      RouteCase{"SelfDefinedNegative",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?selfDefSound=-1f",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                {},
                                {}},
                      RouteCase{"UnknownName",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?sound=hello",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                {},
                                {}},
                      RouteCase{"NoCode38",
                                kMaker,
                                9999,
                                {},
                                "/api/playSound?sound=38",
                                false,
                                {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                {},
                                {}},
                      RouteCase{"SoundOnASerialPort",
                                Json{{"reader", {{"port", 3}}}},
                                3,
                                {},
                                "/api/playSound?sound=%E8%AF%BB%E5%8D%A1%E9%94%99%E8%AF%AF",
                                false,
                                {{"retcode", "-1"}},
                                {},
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unbinds entries for the life of the object.
template <typename Fn>
struct Unbound {
  explicit Unbound(Fn& e) : entry(e), saved(e) { entry = nullptr; }
  ~Unbound() { entry = saved; }
  Fn& entry;
  Fn saved;
};

TEST_F(DeviceRoutes, UnboundExportsAnswerTheirLoadCodeWithoutCalling) {
  setState(m1Card());
  qor::m_iPort = 9999;
  {
    Unbound a(qor::_qor_GetSAMID);
    expectRecord(get("/api/GetSAMID"), kRetMsg, {{"retcode", "0x2ee8"}, {"retmsg", "无法解析的错误"}});
    EXPECT_EQ(callLines(), kOpenClose9999);
  }
  clearCalls();
  {
    Unbound a(qor::_qor_USBHIDM1Reset), b(qor::_qor_SerialM1Reset);
    expectRecord(get("/api/M1Reset"), kRetM1Msg, {{"retcode", "12009"}, {"retmsg", "寻卡失败"}});
  }
  {
    Unbound a(qor::_qor_USBHIDM1AuthenKey), b(qor::_qor_SerialM1AuthenKey);
    expectRecord(get("/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4A5"), kRetMsg,
                 {{"retcode", "12010"}, {"retmsg", "验证失败"}});
  }
  {
    Unbound a(qor::_qor_USBHIDM1ReadBlock), b(qor::_qor_SerialM1ReadBlock);
    expectRecord(get("/api/M1ReadBlock?BlockNo=4"), kRetM1Msg, {{"retcode", "12011"}, {"retmsg", "读块失败"}});
  }
  {
    Unbound a(qor::_qor_USBHIDM1WriteBlock), b(qor::_qor_SerialM1WriteBlock);
    expectRecord(get("/api/M1WriteBlock?BlockNo=4&Data=00000000000000000000000000000000"), kRetMsg,
                 {{"retcode", "12012"}, {"retmsg", "写卡失败"}});
  }
  {
    Unbound a(qor::_qor_USBHIDM1Halt), b(qor::_qor_SerialM1Halt);
    expectRecord(get("/api/M1Halt"), kRetMsg, {{"retcode", "12013"}, {"retmsg", "停卡成功"}});
  }
  {
    Unbound a(qor::_qor_USBHIDControlBeep);
    expectRecord(get("/api/Beep"), kRetMsg, {{"retcode", "12021"}});
  }
  {
    Unbound a(qor::_qor_USBHIDSendSound);
    expectRecord(get("/api/playSound?selfDefSound=1"), kRetMsg, {{"retcode", "12022"}});
  }
  EXPECT_THAT(callLines(), IsEmpty());
  {
    Unbound a(qor::_sdtGetSAMStatus);
    expectRecord(get("/api/GetSAMStatus"), kRetMsg,
                 {{"retcode", "0x2717"}, {"retmsg", "加载 SDT_GetSAMStatus\t函数失败"}});
  }
}

TEST_F(DeviceRoutes, WrittenBlockReadsBackAndNeedsAuthentication) {
  setState(m1Card());
  qor::m_iPort = 9999;
  auto retcode = [&](const std::string& t) { return get(t).value("retcode", std::string()); };
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3") << "not reset: the card is not selected";
  EXPECT_EQ(retcode("/api/M1Reset"), "0");
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3");
  EXPECT_EQ(retcode("/api/M1WriteBlock?BlockNo=5&Data=00112233445566778899aabbccddeeff"), "3");
  EXPECT_EQ(retcode("/api/M1AuthenKey?KeyType=1&BlockNo=5&Key=B0B1B2B3B4B5"), "0");
  EXPECT_EQ(retcode("/api/M1WriteBlock?BlockNo=5&Data=ffeeddccbbaa99887766554433221100"), "0");
  Reply read = get("/api/M1ReadBlock?BlockNo=5");
  EXPECT_EQ(read["retcode"], "0");
  EXPECT_EQ(read["data"], "FFEEDDCCBBAA99887766554433221100");
  // Halt ends the selection; a new reset needs a new authentication.
  EXPECT_EQ(retcode("/api/M1Halt"), "0");
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3");
  EXPECT_EQ(retcode("/api/M1Reset"), "0");
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3");
  EXPECT_EQ(retcode("/api/M1AuthenKey?KeyType=0&BlockNo=6&Key=A0A1A2A3A4A5"), "0");
  read = get("/api/M1ReadBlock?BlockNo=5");
  EXPECT_EQ(read["data"], "FFEEDDCCBBAA99887766554433221100") << "the written block stays on the card";
}

TEST_F(DeviceRoutes, ResetKeepsTryingUntilACardIsLaidOn) {
  setState(withoutM1(m1Card()));
  qor::m_iPort = 9999;
  Reply reply;
  const auto start = std::chrono::steady_clock::now();
  std::thread request([&] { reply = get("/api/M1Reset?waitTime=5"); });
  std::this_thread::sleep_for(400ms);
  const auto tmp = simDir() / "state.json.tmp";
  std::ofstream(tmp) << m1Card().dump();
  stdfs::rename(tmp, simDir() / "state.json");
  request.join();
  const auto took = std::chrono::steady_clock::now() - start;
  expectRecord(
      reply, kRetM1Msg,
      {{"retcode", "0"}, {"retmsg", "寻卡成功"}, {"CardSn1", "0A1B2C3D"}, {"CardSn2", "3D2C1B0A"}, {"Size", "1024"}});
  EXPECT_LT(took, 4s) << "it stops at the first success";
  EXPECT_GE(resetAttempts(callNames()), 3) << "about every 50 ms while waiting";
}

TEST_F(DeviceRoutes, ResetGivesUpWhenTheWholeSecondClockHasAdvanced) {
  setState(withoutM1(m1Card()));
  qor::m_iPort = 9999;
  sleepUntilHalfPastASecond();
  const auto start = std::chrono::steady_clock::now();
  expectRecord(get("/api/M1Reset?waitTime=2"), kRetM1Msg, {{"retcode", "1"}, {"retmsg", "寻卡失败"}});
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
  // A 50 ms pause between attempts, and none after a check made 1.5 s after arrival, when the
  // count has advanced by two: at most 31 attempts. Counting to the full two seconds would give
  // about 40.
  const int attempts = resetAttempts(callNames());
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 31);
}

TEST_F(DeviceRoutes, WaitingForTheLockCountsAgainstTheResetWaitTime) {
  setState(withoutM1(m1Card()));
  qor::m_iPort = 9999;
  // The lock is held past the waitTime: the first attempt is the last.
  const Reply reply = Reply::parse(getBehindTheLock("/api/M1Reset?waitTime=2", 3s));
  expectRecord(reply, kRetM1Msg, {{"retcode", "1"}, {"retmsg", "寻卡失败"}});
  EXPECT_EQ(resetAttempts(callNames()), 1);
}

TEST_F(DeviceRoutes, RepliesUseTheCommonFrame) {
  setState(kMaker);
  qor::m_iPort = 9999;
  for (const char* path : {"/api/GetSAMID", "/api/GetSAMStatus", "/api/M1Reset", "/api/M1AuthenKey", "/api/M1ReadBlock",
                           "/api/M1WriteBlock", "/api/M1Halt", "/api/Beep", "/api/playSound"}) {
    qor::http::Context c("GET", std::string(path) + "?callback=cb", "", {});
    router_->dispatch(c);
    EXPECT_EQ(c.status(), 200) << path;
    EXPECT_EQ(c.responseHeader("Content-Type"), "application/javascript; charset=utf-8") << path;
    EXPECT_EQ(c.responseHeader("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_TRUE(c.responseBody().starts_with("cb({\"retcode\":")) << path << ": " << c.responseBody();
  }
}

}  // namespace
