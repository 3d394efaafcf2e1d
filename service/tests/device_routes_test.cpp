// The security module, M1 card, buzzer and voice routes against the stand-in reader.
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "service/ReaderDll.h"
#include "service/QorCard.h"
#include "service/tests/SimFixture.h"
#include "cmake/tests/ReadFile.h"
#include "cmake/tests/Unbound.h"

namespace {

using namespace qortest;
using namespace std::chrono_literals;
using qor::testsupport::readFile;
using qor::testsupport::Unbound;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Fields = std::map<std::string, std::string>;
using Reply = nlohmann::ordered_json;

// Key order of the plain reply record, which the routes must keep as listed.
const std::vector<std::string> kRetMsg = {"retcode", "retmsg", "errmsg"};
// Key order of the record returned by reset and block read: the plain keys followed by the two
// card serials, the size and the block data.
const std::vector<std::string> kRetM1Msg = {"retcode", "retmsg", "errmsg", "CardSn1", "CardSn2", "Size", "data"};

// Fixture on SimTest, whose setState, clearCalls, callLines, callNames and simDir set the reader's
// state and read its logs; each test gets its own route table.
class DeviceRoutes : public SimTest {
 protected:
  // Dispatches a GET through the service's route table.
  Reply get(const std::string& target) {
    // A GET with an empty body and no headers goes straight to the route table without any socket.
    qor::http::Context c("GET", target, "", {});
    router_->dispatch(c);
    // Every route answers 200; the outcome of the device call is carried in retcode instead.
    EXPECT_EQ(c.status(), 200) << target;
    // Kept raw so failure messages can show the body as sent.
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
    // The reply must carry exactly these keys in this order, no more and no fewer.
    EXPECT_EQ(got, keys);
    for (const auto& k : keys) {
      const auto it = want.find(k);
      // A missing key reads as "<absent>", so it fails even where the expected value is empty;
      // keys not listed in want must be present and empty.
      EXPECT_EQ(j.value(k, std::string("<absent>")), it == want.end() ? "" : it->second) << k;
    }
  }
  // Lines the reader wrote to sounds.log, such as "beep 1000" or "voice 39", in the order written.
  std::vector<std::string> sounds() const { return splitLines(readFile(simDir() / "sounds.log")); }

  // Each fixture takes its route table from getWebApiEcho.
  std::shared_ptr<qor::http::Router> router_ = qor::getWebApiEcho();
  std::string last_;
};

// An M1 card on the maker's reader, or on a serial reader at 9600 baud.
Json m1Card(int port = 9999) {
  // Reader at the given port, 9999 by default, at 9600 baud, with a present card of serial
  // 0A1B2C3D and size 1024, block 4 filled, and keys A and B under "1"; the cases below
  // authenticate blocks 4 to 7 with them, and an authentication on block 4 does not open block 8.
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
  // Takes s by value, so shared constants such as kSdt are never changed by a case.
  s[key] = std::move(value);
  return s;
}
Json scripted(Json s, const char* name, Json result) {
  // Makes the named library call return result; SDT_OpenPort scripted to 0x24, for example, is
  // logged as "= 36" and answered with retcode "0x24".
  s["results"][name] = std::move(result);
  return s;
}
Json withoutM1(Json s) {
  // Leaves the card data in place but marks it absent, so each reset attempt returns 1.
  s["m1"]["present"] = false;
  return s;
}
// Reset attempts on the maker's reader in a call log.
int resetAttempts(const std::vector<std::string>& calls) {
  int n = 0;
  // Compares whole entries against the bare call name, so each reset attempt counts once.
  for (const auto& c : calls) n += c == "Qor_USBHIDM1Reset";
  return n;
}

// One route case: reader state, the port put in qor::m_iPort, requests to run first, the checked
// request, and what its reply, call log and sounds log must be.
struct RouteCase {
  const char* name;
  Json state;
  // Written to qor::m_iPort and may differ from the state's reader port: in ResetSerialOpenFails
  // the reader sits on 4 while port 3 is used, so the serial open returns 1.
  int port;
  std::vector<std::string> before = {};  // requests made first, unchecked
  std::string target;
  // Chooses kRetM1Msg over kRetMsg as the expected key order.
  bool m1Record = false;
  // Only the non-empty fields; every other key of the record must be empty.
  Fields reply;
  std::vector<std::string> calls;  // the stand-ins' call log of the checked request
  std::vector<std::string> sounds = {};
};
// Lets gtest print a failing case by its name rather than its bytes.
void PrintTo(const RouteCase& k, std::ostream* os) { *os << k.name; }

class Routes : public DeviceRoutes, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, Reply) {
  const RouteCase& k = GetParam();
  setState(k.state);
  // Set before the first request; the requests themselves name no port or baud.
  qor::m_iPort = k.port;
  qor::m_CurrBaud = 9600;
  // Setup requests such as a reset or an authentication, whose replies and calls go unchecked but
  // whose effect on the card carries into the checked request.
  for (const auto& t : k.before) get(t);
  // Clearing here leaves only the checked request's calls in the log.
  clearCalls();
  const Reply j = get(k.target);
  expectRecord(j, k.m1Record ? kRetM1Msg : kRetMsg, k.reply);
  EXPECT_EQ(callLines(), k.calls);
  // An empty list for cases that expect no sound at all.
  EXPECT_EQ(sounds(), k.sounds);
}

// SAM id the reader reports on both the maker's reader and an SDT port.
const std::string kSam = "51.02-  123456-0123456789-4294967295";
const std::vector<std::string> kReset = {"/api/M1Reset"};
const std::vector<std::string> kResetAuthA = {"/api/M1Reset", "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4A5"};
// Open and close alone, as logged when the call between them is unbound.
const std::vector<std::string> kOpenClose9999 = {"Qor_OpenPort(9999) = 0", "Qor_ClosePort(9999) = 0"};
std::vector<std::string> maker(const std::string& call) {
  // Each call on the maker's reader is bracketed by an open and a close of port 9999; the
  // bracketed entry shows the arguments and the returned value.
  return {"Qor_OpenPort(9999) = 0", call, "Qor_ClosePort(9999) = 0"};
}
std::vector<std::string> serial3(const std::string& call) {
  // The serial reader on port 3 is opened at the 9600 baud set in m_CurrBaud and closed after the
  // call.
  return {"Qor_SerialOpen(3,9600) = 0", call, "Qor_SerialClose(3) = 0"};
}
const Json kMaker = {{"reader", {{"port", 9999}}}};
// With port 1001 the SAM routes call the SDT_ functions, as the cases show.
const Json kSdt = {{"reader", {{"port", 1001}}}};

// SAM cases. SDT calls return 144 on success, answered as retcode "0", while errors come back in
// hex with a prefix: 0x24 as "0x24", and 5 from the maker's reader as "0x5". The port is closed
// even when opening failed, and port 0 makes the SDT open return 1. The status route reports 0x90
// itself as "0x90", and on the maker's reader it calls SDT_GetSAMStatus between the maker's open
// and close, which answers 1.
INSTANTIATE_TEST_SUITE_P(
    Sam, Routes,
    ::testing::Values(
        RouteCase{.name = "IdOnTheMakersReader",
                  .state = kMaker,
                  .port = 9999,
                  .target = "/api/GetSAMID",
                  .reply = {{"retcode", "0"}, {"retmsg", kSam}},
                  .calls = maker("Qor_GetSAMID(9999,1) = 0")},
        RouteCase{.name = "IdOnAnSdtPort",
                  .state = kSdt,
                  .port = 1001,
                  .target = "/api/GetSAMID",
                  .reply = {{"retcode", "0"}, {"retmsg", kSam}},
                  .calls = {"SDT_OpenPort(1001) = 144", "SDT_GetSAMID(1001,1) = 144", "SDT_ClosePort(1001) = 144"}},
        RouteCase{.name = "IdOpenFailsStillCloses",
                  .state = scripted(kSdt, "SDT_OpenPort", 0x24),
                  .port = 1001,
                  .target = "/api/GetSAMID",
                  .reply = {{"retcode", "0x24"}, {"retmsg", "无法识别的错误"}},
                  .calls = {"SDT_OpenPort(1001) = 36", "SDT_ClosePort(1001) = 144"}},
        RouteCase{.name = "IdNoReader",
                  .state = Json::object(),
                  .port = 0,
                  .target = "/api/GetSAMID",
                  .reply = {{"retcode", "0x1"}, {"retmsg", "打开端口失败/端口号不合法"}},
                  .calls = {"SDT_OpenPort(0) = 1", "SDT_ClosePort(0) = 1"}},
        RouteCase{.name = "IdMakersReadFails",
                  .state = scripted(kMaker, "Qor_GetSAMID", 5),
                  .port = 9999,
                  .target = "/api/GetSAMID",
                  .reply = {{"retcode", "0x5"}, {"retmsg", "SAM_A串口不可用"}},
                  .calls = maker("Qor_GetSAMID(9999,1) = 5")},
        RouteCase{.name = "StatusGood",
                  .state = kSdt,
                  .port = 1001,
                  .target = "/api/GetSAMStatus",
                  .reply = {{"retcode", "0x90"}, {"retmsg", "SAM状态正常"}},
                  .calls = {"SDT_OpenPort(1001) = 144", "SDT_GetSAMStatus(1001,1) = 144", "SDT_ClosePort(1001) = 144"}},
        RouteCase{.name = "StatusOfAFailedModule",
                  .state = with(kSdt, "samStatus", 0x60),
                  .port = 1001,
                  .target = "/api/GetSAMStatus",
                  .reply = {{"retcode", "0x60"}, {"retmsg", "SAM_A自检失败，不能接收命令"}},
                  .calls = {"SDT_OpenPort(1001) = 144", "SDT_GetSAMStatus(1001,1) = 96", "SDT_ClosePort(1001) = 144"}},
        RouteCase{.name = "StatusOnTheMakersReaderAsksSdtapi",
                  .state = kMaker,
                  .port = 9999,
                  .target = "/api/GetSAMStatus",
                  .reply = {{"retcode", "0x1"}, {"retmsg", "打开端口失败/端口号不合法"}},
                  .calls = maker("SDT_GetSAMStatus(9999,1) = 1")}),
    [](const auto& info) { return std::string(info.param.name); });

// M1 cases. A waitTime of 0, 61 or a non-number gives one reset attempt. CardSn2 is CardSn1 with
// its bytes reversed, 0A1B2C3D giving 3D2C1B0A. An SDT port answers -1 without calls, and a failed
// serial open still closes. Keys need at least 12 hex digits in either case, with no sign and no
// non-ASCII text; extra digits pass, as does a KeyType of +1. A block number of 2147483648, one
// past the largest 32-bit int, is refused. Write data needs 32 hex digits. A failed halt still
// reports the halt message, with its code.
INSTANTIATE_TEST_SUITE_P(
    M1, Routes,
    ::testing::Values(
        RouteCase{.name = "ResetFindsTheCard",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1Reset",
                  .m1Record = true,
                  .reply = {{"retcode", "0"},
                            {"retmsg", "寻卡成功"},
                            {"CardSn1", "0A1B2C3D"},
                            {"CardSn2", "3D2C1B0A"},
                            {"Size", "1024"}},
                  .calls = maker("Qor_USBHIDM1Reset(9999) = 0")},
        RouteCase{.name = "ResetOnASerialReaderAtItsBaud",
                  .state = m1Card(3),
                  .port = 3,
                  .target = "/api/M1Reset?waitTime=0",
                  .m1Record = true,
                  .reply = {{"retcode", "0"},
                            {"retmsg", "寻卡成功"},
                            {"CardSn1", "0A1B2C3D"},
                            {"CardSn2", "3D2C1B0A"},
                            {"Size", "1024"}},
                  .calls = serial3("Qor_SerialM1Reset(3) = 0")},
        RouteCase{.name = "ResetWithoutACard",
                  .state = withoutM1(m1Card()),
                  .port = 9999,
                  .target = "/api/M1Reset?waitTime=61",
                  .m1Record = true,
                  .reply = {{"retcode", "1"}, {"retmsg", "寻卡失败"}},
                  .calls = maker("Qor_USBHIDM1Reset(9999) = 1")},
        RouteCase{.name = "ResetWaitTimeNotANumberIsOneAttempt",
                  .state = withoutM1(m1Card()),
                  .port = 9999,
                  .target = "/api/M1Reset?waitTime=2s",
                  .m1Record = true,
                  .reply = {{"retcode", "1"}, {"retmsg", "寻卡失败"}},
                  .calls = maker("Qor_USBHIDM1Reset(9999) = 1")},
        RouteCase{.name = "ResetOnAnSdtUsbPort",
                  .state = m1Card(1001),
                  .port = 1001,
                  .target = "/api/M1Reset",
                  .m1Record = true,
                  .reply = {{"retcode", "-1"}, {"retmsg", "寻卡失败"}},
                  .calls = {}},
        RouteCase{.name = "ResetSerialOpenFails",
                  .state = m1Card(4),
                  .port = 3,
                  .target = "/api/M1Reset",
                  .m1Record = true,
                  .reply = {{"retcode", "-1"}, {"retmsg", "寻卡失败"}},
                  .calls = {"Qor_SerialOpen(3,9600) = 1", "Qor_SerialClose(3) = 1"}},
        RouteCase{.name = "AuthenticateWithKeyA",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kReset,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=a0a1a2a3a4a5",
                  .reply = {{"retcode", "0"}, {"retmsg", "验证成功"}},
                  .calls = maker("Qor_USBHIDM1AuthenKey(9999,0,4) = 0")},
        RouteCase{.name = "AuthenticateWithKeyBAndASignedNumber",
                  .state = m1Card(3),
                  .port = 3,
                  .before = kReset,
                  .target = "/api/M1AuthenKey?KeyType=%2B1&BlockNo=7&Key=B0B1B2B3B4B5FF",
                  .reply = {{"retcode", "0"}, {"retmsg", "验证成功"}},
                  .calls = serial3("Qor_SerialM1AuthenKey(3,1,7) = 0")},
        RouteCase{.name = "AuthenticateWithTheWrongKey",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kReset,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=FFFFFFFFFFFF",
                  .reply = {{"retcode", "2"}, {"retmsg", "验证失败"}},
                  .calls = maker("Qor_USBHIDM1AuthenKey(9999,0,4) = 2")},
        RouteCase{.name = "AuthenticateKeyOfElevenDigits",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4A",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "AuthenticateKeyNotHex",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4zz",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "AuthenticateKeySigned",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=%2BFA1A2A3A4A5",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "AuthenticateKeyNotAscii",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=%E5%AF%86%E9%92%A5ABCDEF",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "AuthenticateKeyTypeNotANumber",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1AuthenKey?KeyType=A&BlockNo=4&Key=A0A1A2A3A4A5",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "AuthenticateBlockBeyond32Bits",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=2147483648&Key=A0A1A2A3A4A5",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "AuthenticateOnAnSdtPort",
                  .state = m1Card(1001),
                  .port = 1001,
                  .target = "/api/M1AuthenKey?KeyType=0&BlockNo=4&Key=A0A1A2A3A4A5",
                  .reply = {{"retcode", "-1"}, {"retmsg", "验证失败"}},
                  .calls = {}},
        RouteCase{.name = "ReadAuthenticatedBlock",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kResetAuthA,
                  .target = "/api/M1ReadBlock?BlockNo=4",
                  .m1Record = true,
                  .reply = {{"retcode", "0"}, {"retmsg", "读块成功"}, {"data", "00112233445566778899AABBCCDDEEFF"}},
                  .calls = maker("Qor_USBHIDM1ReadBlock(9999,4) = 0")},
        RouteCase{.name = "ReadWithoutAuthentication",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kReset,
                  .target = "/api/M1ReadBlock?BlockNo=4",
                  .m1Record = true,
                  .reply = {{"retcode", "3"}, {"retmsg", "读块失败"}},
                  .calls = maker("Qor_USBHIDM1ReadBlock(9999,4) = 3")},
        RouteCase{.name = "ReadAnotherSector",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kResetAuthA,
                  .target = "/api/M1ReadBlock?BlockNo=8",
                  .m1Record = true,
                  .reply = {{"retcode", "3"}, {"retmsg", "读块失败"}},
                  .calls = maker("Qor_USBHIDM1ReadBlock(9999,8) = 3")},
        RouteCase{.name = "ReadBlockNotANumber",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1ReadBlock?BlockNo=four",
                  .m1Record = true,
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "ReadWithoutABlockNumber",
                  .state = m1Card(),
                  .port = 9999,
                  .target = "/api/M1ReadBlock",
                  .m1Record = true,
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "WriteAuthenticatedBlock",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kResetAuthA,
                  .target = "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090a0b0c0d0e0f10",
                  .reply = {{"retcode", "0"}, {"retmsg", "写卡成功"}},
                  .calls = maker("Qor_USBHIDM1WriteBlock(9999,5) = 0")},
        RouteCase{.name = "WriteWithoutAuthentication",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kReset,
                  .target = "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090A0B0C0D0E0F10",
                  .reply = {{"retcode", "3"}, {"retmsg", "写卡失败"}},
                  .calls = maker("Qor_USBHIDM1WriteBlock(9999,5) = 3")},
        RouteCase{.name = "WriteDataOf31Digits",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kResetAuthA,
                  .target = "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090A0B0C0D0E0F1",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "WriteDataNotHex",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kResetAuthA,
                  .target = "/api/M1WriteBlock?BlockNo=5&Data=0102030405060708090A0B0C0D0E0FGG",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "WriteBlockNotANumber",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kResetAuthA,
                  .target = "/api/M1WriteBlock?BlockNo=&Data=0102030405060708090A0B0C0D0E0F10",
                  .reply = {{"retcode", "-1"}, {"errmsg", "参数错误"}},
                  .calls = {}},
        RouteCase{.name = "Halt",
                  .state = m1Card(),
                  .port = 9999,
                  .before = kReset,
                  .target = "/api/M1Halt",
                  .reply = {{"retcode", "0"}, {"retmsg", "停卡成功"}},
                  .calls = maker("Qor_USBHIDM1Halt(9999,0,0) = 0")},
        RouteCase{.name = "HaltThatFailsStillSaysHalted",
                  .state = withoutM1(m1Card()),
                  .port = 9999,
                  .target = "/api/M1Halt",
                  .reply = {{"retcode", "1"}, {"retmsg", "停卡成功"}},
                  .calls = maker("Qor_USBHIDM1Halt(9999,0,0) = 1")},
        RouteCase{.name = "HaltOnASerialReader",
                  .state = m1Card(3),
                  .port = 3,
                  .before = kReset,
                  .target = "/api/M1Halt",
                  .reply = {{"retcode", "0"}, {"retmsg", "停卡成功"}},
                  .calls = serial3("Qor_SerialM1Halt(3,0,0) = 0")}),
    [](const auto& info) { return std::string(info.param.name); });

// Sound cases. A BeepTime that is missing, zero, negative or not a number beeps for 1000; a
// positive one is passed through, with 4 as the fixed second argument. selfDefSound is read as
// bare hex, 1f giving 31 and 2A giving 42, and wins over sound; zero falls back to the name, while
// a sign, a 0x prefix or non-hex is refused. Only known names play, so "hello" and "38" fail.
// Serial ports get -1 without calls, and a failed open still closes.
INSTANTIATE_TEST_SUITE_P(
    Sound, Routes,
    ::testing::Values(RouteCase{.name = "BeepDefault",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/Beep",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                .sounds = {"beep 1000"}},
                      RouteCase{.name = "BeepZero",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/Beep?BeepTime=0",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                .sounds = {"beep 1000"}},
                      RouteCase{.name = "BeepNegative",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/Beep?BeepTime=-5",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                .sounds = {"beep 1000"}},
                      RouteCase{.name = "BeepNotANumber",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/Beep?BeepTime=200ms",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDControlBeep(9999,4,1000) = 0"),
                                .sounds = {"beep 1000"}},
                      RouteCase{.name = "Beep200",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/Beep?BeepTime=200",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDControlBeep(9999,4,200) = 0"),
                                .sounds = {"beep 200"}},
                      RouteCase{.name = "BeepFails",
                                .state = scripted(kMaker, "Qor_USBHIDControlBeep", 7),
                                .port = 9999,
                                .target = "/api/Beep?BeepTime=200",
                                .reply = {{"retcode", "7"}},
                                .calls = maker("Qor_USBHIDControlBeep(9999,4,200) = 7")},
                      RouteCase{.name = "BeepOnASerialPort",
                                .state = Json{{"reader", {{"port", 3}}}},
                                .port = 3,
                                .target = "/api/Beep",
                                .reply = {{"retcode", "-1"}},
                                .calls = {}},
                      RouteCase{.name = "BeepOpenFails",
                                .state = scripted(kMaker, "Qor_OpenPort", 4),
                                .port = 9999,
                                .target = "/api/Beep",
                                .reply = {{"retcode", "-1"}},
                                .calls = {"Qor_OpenPort(9999) = 4", "Qor_ClosePort(9999) = 0"}},
                      RouteCase{.name = "SoundByName",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?sound=%E8%AF%BB%E5%8D%A1%E9%94%99%E8%AF%AF",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDSendSound(9999,39) = 0"),
                                .sounds = {"voice 39"}},
                      RouteCase{.name = "SoundRightThumb",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?sound=%E5%8F%B3%E6%89%8B%E6%8B%87%E6%8C%87",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDSendSound(9999,11) = 0"),
                                .sounds = {"voice 11"}},
                      RouteCase{.name = "SelfDefinedSoundIsHexAndWins",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?selfDefSound=1f&sound=%E8%AF%BB%E5%8D%A1%E9%94%99%E8%AF%AF",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDSendSound(9999,31) = 0"),
                                .sounds = {"voice 31"}},
                      RouteCase{.name = "SelfDefinedSoundUpperCase",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?selfDefSound=2A",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDSendSound(9999,42) = 0"),
                                .sounds = {"voice 42"}},
                      RouteCase{.name = "SelfDefinedZeroFallsBackToTheName",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?selfDefSound=0&sound=%E8%AF%BB%E5%8D%A1%E6%88%90%E5%8A%9F",
                                .reply = {{"retcode", "0"}},
                                .calls = maker("Qor_USBHIDSendSound(9999,37) = 0"),
                                .sounds = {"voice 37"}},
                      RouteCase{.name = "SelfDefinedZeroAndNoName",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?selfDefSound=0",
                                .reply = {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                .calls = {}},
                      RouteCase{.name = "SelfDefinedNotHex",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?selfDefSound=zz",
                                .reply = {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                .calls = {}},
                      RouteCase{.name = "SelfDefinedWithPrefix",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?selfDefSound=0x1f",
                                .reply = {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                .calls = {}},
                      RouteCase{.name = "SelfDefinedNegative",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?selfDefSound=-1f",
                                .reply = {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                .calls = {}},
                      RouteCase{.name = "UnknownName",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?sound=hello",
                                .reply = {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                .calls = {}},
                      RouteCase{.name = "NoCode38",
                                .state = kMaker,
                                .port = 9999,
                                .target = "/api/playSound?sound=38",
                                .reply = {{"retcode", "-1"}, {"errmsg", "sound值错误"}},
                                .calls = {}},
                      RouteCase{.name = "SoundOnASerialPort",
                                .state = Json{{"reader", {{"port", 3}}}},
                                .port = 3,
                                .target = "/api/playSound?sound=%E8%AF%BB%E5%8D%A1%E9%94%99%E8%AF%AF",
                                .reply = {{"retcode", "-1"}},
                                .calls = {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With an export unbound each route answers a fixed code of its own instead of calling the
// library.
TEST_F(DeviceRoutes, UnboundExportsAnswerTheirLoadCodeWithoutCalling) {
  setState(m1Card());
  qor::m_iPort = 9999;
  {
    // Each block unbinds the named exports for its own scope; the SAM id route still opens and
    // closes the port around the missing call.
    Unbound a(qor::_qor_GetSAMID);
    // Answered in hex with a prefix, like the other SAM id errors.
    expectRecord(get("/api/GetSAMID"), kRetMsg, {{"retcode", "0x2ee8"}, {"retmsg", "无法解析的错误"}});
    EXPECT_EQ(callLines(), kOpenClose9999);
  }
  // From here the log must stay empty: with both the USB and serial exports unbound, the M1 and
  // sound routes make no call, open and close included.
  clearCalls();
  {
    Unbound a(qor::_qor_USBHIDM1Reset), b(qor::_qor_SerialM1Reset);
    // Decimal codes from 12009 on, one per M1 route, each with that route's failure message.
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
    // Halt reports its success message here just as it does for a failed halt.
    expectRecord(get("/api/M1Halt"), kRetMsg, {{"retcode", "12013"}, {"retmsg", "停卡成功"}});
  }
  {
    Unbound a(qor::_qor_USBHIDControlBeep);
    // Beep and sound replies carry only a retcode, here the unbound code.
    expectRecord(get("/api/Beep"), kRetMsg, {{"retcode", "12021"}});
  }
  {
    Unbound a(qor::_qor_USBHIDSendSound);
    expectRecord(get("/api/playSound?selfDefSound=1"), kRetMsg, {{"retcode", "12022"}});
  }
  EXPECT_THAT(callLines(), IsEmpty());
  {
    // With the SDT status export unbound the route answers 0x2717 and a message naming the
    // function.
    Unbound a(qor::_sdtGetSAMStatus);
    expectRecord(get("/api/GetSAMStatus"), kRetMsg,
                 {{"retcode", "0x2717"}, {"retmsg", "加载 SDT_GetSAMStatus\t函数失败"}});
  }
}

// Selection and authentication rules of the card across several requests, and that a written block
// persists on the card.
TEST_F(DeviceRoutes, WrittenBlockReadsBackAndNeedsAuthentication) {
  setState(m1Card());
  qor::m_iPort = 9999;
  auto retcode = [&](const std::string& t) { return get(t).value("retcode", std::string()); };
  // Before any reset no card is selected, so the read fails with 3.
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3") << "not reset: the card is not selected";
  EXPECT_EQ(retcode("/api/M1Reset"), "0");
  // Reset alone selects the card, but reads and writes still need authentication.
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3");
  EXPECT_EQ(retcode("/api/M1WriteBlock?BlockNo=5&Data=00112233445566778899aabbccddeeff"), "3");
  // Key B listed under "1" opens block 5.
  EXPECT_EQ(retcode("/api/M1AuthenKey?KeyType=1&BlockNo=5&Key=B0B1B2B3B4B5"), "0");
  EXPECT_EQ(retcode("/api/M1WriteBlock?BlockNo=5&Data=ffeeddccbbaa99887766554433221100"), "0");
  Reply read = get("/api/M1ReadBlock?BlockNo=5");
  EXPECT_EQ(read["retcode"], "0");
  // Data written in lower case reads back in upper case.
  EXPECT_EQ(read["data"], "FFEEDDCCBBAA99887766554433221100");
  // Halt ends the selection; a new reset needs a new authentication.
  EXPECT_EQ(retcode("/api/M1Halt"), "0");
  // After the halt the earlier authentication no longer counts.
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3");
  EXPECT_EQ(retcode("/api/M1Reset"), "0");
  EXPECT_EQ(retcode("/api/M1ReadBlock?BlockNo=5"), "3");
  // Authenticating on block 6 also opens block 5 for reading.
  EXPECT_EQ(retcode("/api/M1AuthenKey?KeyType=0&BlockNo=6&Key=A0A1A2A3A4A5"), "0");
  read = get("/api/M1ReadBlock?BlockNo=5");
  EXPECT_EQ(read["data"], "FFEEDDCCBBAA99887766554433221100") << "the written block stays on the card";
}

TEST_F(DeviceRoutes, ResetKeepsTryingUntilACardIsLaidOn) {
  // The reset starts with no card; the card is laid on 400 ms later by rewriting the state file
  // while the request keeps trying.
  setState(withoutM1(m1Card()));
  qor::m_iPort = 9999;
  Reply reply;
  const auto start = std::chrono::steady_clock::now();
  std::thread request([&] { reply = get("/api/M1Reset?waitTime=5"); });
  std::this_thread::sleep_for(400ms);
  // Writing a temporary file and renaming it replaces state.json in one step, so a reset attempt
  // never reads half a file.
  const auto tmp = simDir() / "state.json.tmp";
  std::ofstream(tmp) << m1Card().dump();
  stdfs::rename(tmp, simDir() / "state.json");
  // The join also makes reply safe to read on this thread.
  request.join();
  const auto took = std::chrono::steady_clock::now() - start;
  expectRecord(
      reply, kRetM1Msg,
      {{"retcode", "0"}, {"retmsg", "寻卡成功"}, {"CardSn1", "0A1B2C3D"}, {"CardSn2", "3D2C1B0A"}, {"Size", "1024"}});
  // A reset that waited the full five seconds would fail this bound.
  EXPECT_LT(took, 4s) << "it stops at the first success";
  EXPECT_GE(resetAttempts(callNames()), 3) << "about every 50 ms while waiting";
}

TEST_F(DeviceRoutes, ResetGivesUpWhenTheWholeSecondClockHasAdvanced) {
  setState(withoutM1(m1Card()));
  qor::m_iPort = 9999;
  // Starts the request at the half second, so the whole-second count ticks over 0.5 s and 1.5 s
  // after arrival.
  sleepUntilHalfPastASecond();
  const auto start = std::chrono::steady_clock::now();
  expectRecord(get("/api/M1Reset?waitTime=2"), kRetM1Msg, {{"retcode", "1"}, {"retmsg", "寻卡失败"}});
  // Giving up waits for the second tick, 1.5 s in, so more than one second passes.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
  // A 50 ms pause between attempts, and none after a check made 1.5 s after arrival, when the
  // count has advanced by two: at most 31 attempts. Counting to the full two seconds would give
  // about 40.
  const int attempts = resetAttempts(callNames());
  // At least the first attempt and one retry after the pause.
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 31);
}

// getBehindTheLock holds the reader lock for 3 s while the request waits, so the whole 2 s
// waitTime is used up before the request reaches the reader.
TEST_F(DeviceRoutes, WaitingForTheLockCountsAgainstTheResetWaitTime) {
  setState(withoutM1(m1Card()));
  qor::m_iPort = 9999;
  // The lock is held past the waitTime: the first attempt is the last.
  const Reply reply = Reply::parse(getBehindTheLock("/api/M1Reset?waitTime=2", 3s));
  expectRecord(reply, kRetM1Msg, {{"retcode", "1"}, {"retmsg", "寻卡失败"}});
  // One attempt is still made even though no wait time remains.
  EXPECT_EQ(resetAttempts(callNames()), 1);
}

// With callback=cb every listed route answers JSONP: a JavaScript content type, an open CORS
// header, and the record wrapped as cb({...}) with retcode first.
TEST_F(DeviceRoutes, RepliesUseTheCommonFrame) {
  setState(kMaker);
  qor::m_iPort = 9999;
  for (const char* path : {"/api/GetSAMID", "/api/GetSAMStatus", "/api/M1Reset", "/api/M1AuthenKey", "/api/M1ReadBlock",
                           "/api/M1WriteBlock", "/api/M1Halt", "/api/Beep", "/api/playSound"}) {
    // Routes that need parameters are called without them, so even their refusal must come in the
    // same frame.
    qor::http::Context c("GET", std::string(path) + "?callback=cb", "", {});
    router_->dispatch(c);
    EXPECT_EQ(c.status(), 200) << path;
    EXPECT_EQ(c.responseHeader("Content-Type"), "application/javascript; charset=utf-8") << path;
    EXPECT_EQ(c.responseHeader("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_TRUE(c.responseBody().starts_with("cb({\"retcode\":")) << path << ": " << c.responseBody();
  }
}

}  // namespace
