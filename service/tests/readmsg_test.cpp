// /api/ReadMsg, /api/SetPort and /api/GetImage over HTTP against the stand-ins.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/image/image.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/tests/ServiceHttp.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class ReadMsg : public SimTest {
 protected:
  // One ServiceHttp serves every test of the suite; it is created after the base suite setup and
  // deleted at teardown, so no test may keep a pointer to it.
  static void SetUpTestSuite() {
    SimTest::SetUpTestSuite();
    http_ = new ServiceHttp();
  }
  static void TearDownTestSuite() {
    delete http_;
    http_ = nullptr;
  }
  Json read(const std::string& query = "") { return http_->record("/api/ReadMsg" + query); }
  // An undecodable string gives an empty vector, so callers get empty bytes instead of an error.
  static std::vector<std::uint8_t> decoded(const std::string& base64) {
    auto b = qor::image::base64Decode(base64);
    return b ? *b : std::vector<std::uint8_t>{};
  }
  // The export name and arguments the picture library put into a card picture.
  static std::vector<std::string> pictureArgs(const Json& rec, const char* key) {
    return splitLines(jpegComment(decoded(rec[key].get<std::string>())));
  }
  static ServiceHttp* http_;
};
ServiceHttp* ReadMsg::http_ = nullptr;

TEST_F(ReadMsg, EveryFieldOfTheThreeKinds) {
  struct Case {
    Json card;
    std::map<std::string, std::string> fields;
  };
  Json res = resident();
  res["fields"]["name"] = "\u3000王 小明\u3000\u3000";  // ideographic spaces around, a blank inside
  res["fields"]["nation"] = "05";
  Json hk = hmt();
  Json fr = foreigner();
  fr["fields"]["nation"] = "ROM";
  // The resident name loses its surrounding ideographic spaces but keeps its inner blank, nation
  // 05 maps to 维吾尔, the foreigner's ROM becomes 罗马尼亚/ROM, and CardType is 0, 2 and 1 for the
  // resident, hmt and foreigner cards.
  const Case cases[] = {
      {res,
       {{"code", "0"},
        {"retcode", "0x90 0x1"},
        {"retmsg", "操作成功||相片解码解码正确"},
        {"errmsg", ""},
        {"name", "王 小明"},
        {"sex", "男"},
        {"nation", "维吾尔"},
        {"born", "19900101"},
        {"address", "北京市东城区示例胡同1号"},
        {"cardno", "110101199001011234"},
        {"police", "北京市公安局东城分局"},
        {"userlifeb", "20150101"},
        {"userlifee", "20350101"},
        {"CardType", "0"},
        {"EngName", ""},
        {"CertVol", ""},
        {"PassID", ""},
        {"IssuesTimes", ""},
        {"FpDescribe", ""},
        {"FpData", ""},
        {"frontImg", ""},
        {"backImg", ""}}},
      {hk,
       {{"code", "0"},
        {"name", "李四"},
        {"sex", "女"},
        {"nation", ""},
        {"born", "19851231"},
        {"address", "香港特别行政区"},
        {"cardno", "810000198512310027"},
        {"police", "公安部出入境管理局"},
        {"userlifeb", "20200101"},
        {"userlifee", "20250101"},
        {"CardType", "2"},
        {"EngName", ""},
        {"CertVol", ""},
        {"PassID", "H12345678"},
        {"IssuesTimes", "01"}}},
      {fr,
       {{"code", "0"},
        {"name", "约翰"},
        {"sex", "男"},
        {"nation", "罗马尼亚/ROM"},
        {"born", "19700203"},
        {"address", ""},
        {"cardno", "USA110070020300"},
        {"police", "1100"},
        {"userlifeb", "20180101"},
        {"userlifee", "20280101"},
        {"CardType", "1"},
        {"EngName", "SMITH, JOHN PAUL"},
        {"CertVol", "01"},
        {"PassID", ""},
        {"IssuesTimes", ""}}},
  };
  for (const auto& c : cases) {
    setState(onReader(c.card));
    const Json rec = read();
    ASSERT_TRUE(rec.is_object());
    for (const auto& [key, value] : c.fields) {
      // A key absent from the reply compares as "<missing>", so the failure message shows which
      // key was dropped.
      EXPECT_EQ(rec.value(key, "<missing>"), value) << key;
    }
    // The photo is a JPEG of the stand-in photo's size.
    const auto info = qor::image::jpegInfo(decoded(rec["photobase64"]));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.card["photo"]["width"].get<int>());
    EXPECT_EQ(info->height, c.card["photo"]["height"].get<int>());
    // A plain read on port 1001 makes the same six calls for every card kind and always ends by
    // closing the port.
    EXPECT_THAT(callNames(), ElementsAre("SDT_OpenPort", "SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseMsg",
                                         "GetBmp", "SDT_ClosePort"));
  }
}

TEST_F(ReadMsg, TheKeysInTheirOrder) {
  setState(onReader(resident()));
  const auto r = http_->get("/api/ReadMsg?NoPhoto=1");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  // Checking rfind at position 0 proves the body starts with code, retcode and retmsg in this
  // order; with NoPhoto the second code is -10, written 0x-a.
  EXPECT_EQ(r.body.rfind("{\"code\":\"0\",\"retcode\":\"0x90 0x-a\",\"retmsg\":", 0), 0u) << r.body;
  // The three picture keys close the object in this order even when they are empty.
  EXPECT_THAT(r.body, HasSubstr("\"photobase64\":\"\",\"frontImg\":\"\",\"backImg\":\"\"}"));
}

TEST_F(ReadMsg, MakerReaderPath) {
  Json card = resident();
  card["fingerprints"] = Json::array({{{"status", 1}, {"finger", 11}, {"quality", 85}}});
  setState(onReader(card, 9999));
  qor::m_iPort = 9999;
  // Port 9999 goes through the Qor_ calls and the Kestrun fingerprint read; lowercase fp=1 still
  // asks for fingerprints, and one fingerprint gives 1024 characters of FpData.
  const Json rec = read("?fp=1");
  EXPECT_EQ(rec["retcode"], "0x90 0x1");
  EXPECT_EQ(rec["FpData"].get<std::string>().size(), 1024u);
  EXPECT_THAT(callNames(), ElementsAre("Qor_OpenPort", "Qor_StartFindIDCard", "Qor_SelectIDCard",
                                       "Qor_KestrunBaseFPMsg", "GetBmp", "Qor_ClosePort"));
}

TEST_F(ReadMsg, FingerprintFlag) {
  const Json one = Json::array({{{"status", 1}, {"finger", 11}, {"quality", 85}}});
  const Json two = Json::array({{{"status", 1}, {"finger", 11}, {"quality", 85}}, {{"status", 2}}});
  struct Case {
    const char* query;
    Json fingerprints;
    std::size_t digits;
    const char* describe;
  };
  // Only the value 1 under Fp or fp turns fingerprints on, while true or the key FP act as no
  // flag; each fingerprint adds 1024 characters, and an empty list with the flag on still uses the
  // fingerprint read and reports 无指纹.
  const Case cases[] = {
      {"?Fp=1", Json::array(), 0, "无指纹"},
      {"?Fp=1", one, 1024, "指纹1:右手拇指注册成功,质量85"},
      {"?fp=1", two, 2048, "指纹1:右手拇指注册成功,质量85,指纹2:注册失败"},
      {"?Fp=true", two, 0, ""},
      {"?FP=1", two, 0, ""},
  };
  for (const auto& c : cases) {
    Json card = resident();
    card["fingerprints"] = c.fingerprints;
    setState(onReader(card));
    const Json rec = read(std::string(c.query) + "&NoPhoto=1");
    EXPECT_EQ(rec["FpData"].get<std::string>().size(), c.digits) << c.query;
    EXPECT_EQ(rec["FpDescribe"], c.describe) << c.query;
    // The fourth call is the read itself, so this checks which read the flag chose.
    EXPECT_EQ(callNames()[3],
              c.digits || std::string(c.describe) == "无指纹" ? "SDT_ReadBaseFPMsg" : "SDT_ReadBaseMsg");
  }
}

TEST_F(ReadMsg, NoPhoto) {
  setState(onReader(resident()));
  const Json rec = read("?NoPhoto=1");
  EXPECT_EQ(rec["photobase64"], "");
  EXPECT_EQ(rec["retcode"], "0x90 0x-a");
  EXPECT_EQ(rec["retmsg"], "操作成功||照片未解码");
  EXPECT_TRUE(dataFiles().empty());
  // Only 1 switches NoPhoto on: true leaves the photo decoded and the second code at 0x1.
  EXPECT_EQ(read("?NoPhoto=true")["retcode"], "0x90 0x1");
}

TEST_F(ReadMsg, PhotoQuality) {
  setState(onReader(resident()));
  auto size = [&](const std::string& q) { return read("?PhotoQuality=" + q)["photobase64"].get<std::string>().size(); };
  // Quality 1 gives the smallest photo and 100 the largest, so the encoded sizes order the three.
  const std::size_t q100 = size("100"), q1 = size("1"), q50 = size("50");
  EXPECT_LT(q1, q50);
  EXPECT_LT(q50, q100);
  // Out-of-range, unparsable and trailing-junk values fall back to the size of quality 100;
  // 4294967346 is 2^32 + 50, so a value cut to 32 bits would have given quality 50 instead.
  for (const char* same : {"0", "101", "-5", "abc", "", "4294967346", "50x"}) EXPECT_EQ(size(same), q100) << same;
  EXPECT_EQ(size("%2B50"), q50);  // an explicit plus sign
}

TEST_F(ReadMsg, CardPicturesByKind) {
  struct Case {
    Json card;
    const char* front;
    const char* back;
  };
  Json hk82 = hmt(), tw = hmt(), shortNo = hmt();
  hk82["fields"]["cardno"] = "820000198512310027";
  tw["fields"]["cardno"] = "830000198512310027";
  shortNo["fields"]["cardno"] = "8";
  // For the hmt kind the back picture follows the card number: 81 and 82 take
  // Qor_GetIDHMBackImage, while 83 and even the one-digit 8 take Qor_GetIDTWBackImage, and the
  // front export is the same for all four.
  const Case cases[] = {
      {resident(), "Qor_GetIDFrontImage", "Qor_GetIDBackImage"},
      {foreigner(), "Qor_GetForeignerIDFrontImage", "Qor_GetForeignerIDBackImage"},
      {hmt(), "Qor_GetIDHMTFrontImage", "Qor_GetIDHMBackImage"},
      {hk82, "Qor_GetIDHMTFrontImage", "Qor_GetIDHMBackImage"},
      {tw, "Qor_GetIDHMTFrontImage", "Qor_GetIDTWBackImage"},
      {shortNo, "Qor_GetIDHMTFrontImage", "Qor_GetIDTWBackImage"},
  };
  for (const auto& c : cases) {
    setState(onReader(c.card));
    const Json rec = read("?cardImg=1");
    ASSERT_EQ(rec["code"], "0");
    const auto front = pictureArgs(rec, "frontImg");
    const auto back = pictureArgs(rec, "backImg");
    ASSERT_FALSE(front.empty());
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(front.front(), c.front);
    EXPECT_EQ(back.front(), c.back);
    // The last line of the picture's comment records the photo dimensions the export was given.
    EXPECT_EQ(front.back(), "photo=" + std::to_string(c.card["photo"]["width"].get<int>()) + "x" +
                                std::to_string(c.card["photo"]["height"].get<int>()));
    EXPECT_TRUE(qor::image::jpegInfo(decoded(rec["photobase64"])));
    // Only the compressed photos stay.
    for (const auto& f : dataFiles()) {
      EXPECT_EQ(stdfs::path(f).extension(), ".wlt") << f;
    }
  }
}

TEST_F(ReadMsg, NoCard) {
  // A reader with no card fails at the fingerprint read with 0x41 and code -1, and the port is
  // still closed afterwards.
  setState({{"reader", {{"port", 1001}}}});
  const Json rec = read("?cardImg=1&Fp=1");
  EXPECT_EQ(rec, Json({{"code", "-1"}, {"retcode", "0x41"}, {"retmsg", "读居民身份证操作失败"}, {"errmsg", ""}}));
  EXPECT_THAT(callNames(), ElementsAre("SDT_OpenPort", "SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseFPMsg",
                                       "SDT_ClosePort"));

  // Port 0 fails at open with retcode 0x1 and goes straight to SDT_ClosePort, skipping the search,
  // select and read.
  setState({{"reader", {{"port", 0}}}});
  EXPECT_EQ(read(),
            Json({{"code", "-1"}, {"retcode", "0x1"}, {"retmsg", "打开端口失败/端口号不合法"}, {"errmsg", ""}}));
  EXPECT_THAT(callNames(), ElementsAre("SDT_OpenPort", "SDT_ClosePort"));
}

TEST_F(ReadMsg, ReadOnce) {
  setState({{"reader", {{"port", 1001}}}});
  // With readOnce a failed search ends the request with code -2 and retcode 0x80, without
  // selecting or reading.
  EXPECT_EQ(read("?readOnce=1"),
            Json({{"code", "-2"}, {"retcode", "0x80"}, {"retmsg", "寻找居民身份证失败"}, {"errmsg", ""}}));
  EXPECT_THAT(callNames(), ElementsAre("SDT_OpenPort", "SDT_StartFindIDCard", "SDT_ClosePort"));
  // A found card (0x9f) or 0 goes on to the read.
  setState(onReader(resident()));
  EXPECT_EQ(read("?readOnce=1&NoPhoto=1")["code"], "0");
  Json state = onReader(resident());
  state["results"] = {{"SDT_StartFindIDCard", 0}};
  setState(state);
  EXPECT_EQ(read("?readOnce=1&NoPhoto=1")["code"], "0");
}

TEST_F(ReadMsg, WaitTimeRetriesUntilTheTimeIsUp) {
  setState({{"reader", {{"port", 1001}}}});
  sleepUntilHalfPastASecond();
  const auto start = Clock::now();
  const Json rec = read("?waitTime=2");
  const auto took = Clock::now() - start;
  EXPECT_EQ(rec["code"], "-1");
  // The whole-second count advances by two only after more than one second.
  EXPECT_GT(took, std::chrono::seconds(1));
  // Every attempt sleeps 50 ms and the pause after it 50 ms more, and no attempt follows a check
  // made 1.5 s after arrival, when the count has advanced by two: at most 16 attempts. Counting
  // to the full two seconds would give about 20.
  std::size_t opens = 0;
  for (const auto& n : callNames()) opens += n == "SDT_OpenPort";
  EXPECT_GE(opens, 2u);
  EXPECT_LE(opens, 16u);

  // Values out of range (61, negative), zero, or not a number give exactly one attempt.
  for (const char* once : {"61", "0", "abc", "-3"}) {
    setState({{"reader", {{"port", 1001}}}});
    read(std::string("?waitTime=") + once);
    EXPECT_THAT(callNames(), ElementsAre("SDT_OpenPort", "SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseMsg",
                                         "SDT_ClosePort"))
        << once;
  }
}

TEST_F(ReadMsg, WaitingForTheLockCountsAgainstWaitTime) {
  setState({{"reader", {{"port", 1001}}}});
  // The lock is held past the waitTime: the first attempt is the last.
  const Json rec = Json::parse(getBehindTheLock("/api/ReadMsg?waitTime=2", std::chrono::seconds(3)));
  EXPECT_EQ(rec["code"], "-1");
  EXPECT_THAT(callNames(), ElementsAre("SDT_OpenPort", "SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseMsg",
                                       "SDT_ClosePort"));
}

TEST_F(ReadMsg, WaitTimeEndsWhenACardIsLaidOnTheReader) {
  setState({{"reader", {{"port", 1001}}}});
  // The card appears 400 ms into the wait, and the read must finish between then and 3 s, well
  // inside its five seconds.
  std::thread layCard([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Replaced in one step: the waiting read must never see a half-written state.
    const auto tmp = simDir() / "state.json.tmp";
    std::ofstream(tmp) << onReader(resident()).dump();
    stdfs::rename(tmp, simDir() / "state.json");
  });
  const auto start = Clock::now();
  const Json rec = read("?waitTime=5&NoPhoto=1");
  const auto took = Clock::now() - start;
  layCard.join();
  EXPECT_EQ(rec["code"], "0");
  EXPECT_EQ(rec["name"], "张三");
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ReadMsg, HostileAndChineseNames) {
  // Names with path separators, parent references and control bytes must come back unchanged in
  // the reply, while every .wlt file lands directly in the data directory.
  for (const char* name : {"../x", "a/b", "..\\evil", "bad\x01\x1fname", "欧阳娜娜"}) {
    Json card = resident();
    card["fields"]["name"] = name;
    setState(onReader(card));
    const Json rec = read("?cardImg=1");
    EXPECT_EQ(rec["retcode"], "0x90 0x1") << name;
    EXPECT_EQ(rec["name"], name);
    EXPECT_TRUE(qor::image::jpegInfo(decoded(rec["photobase64"]))) << name;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file() && e.path().extension() == ".wlt") {
        EXPECT_EQ(e.path().parent_path(), dataDir());
      }
    }
  }
  // The compressed photo is named name_cardno.wlt, and a Chinese name appears in the file name as
  // it is.
  EXPECT_THAT(dataFiles(), ::testing::Contains("欧阳娜娜_110101199001011234.wlt"));
}

TEST_F(ReadMsg, SetPort) {
  qor::m_iPort = 1001;
  // The ends of the accepted ranges are 1 and 16 and 1001 and 1016, plus 9999; each reply echoes
  // the port it set.
  for (int good : {1, 16, 1001, 1016, 9999}) {
    const Json rec = http_->record("/api/SetPort?port=" + std::to_string(good));
    EXPECT_EQ(rec,
              Json({{"retcode", "0x00"}, {"retmsg", "操作成功端口设置为:" + std::to_string(good)}, {"errmsg", ""}}));
    EXPECT_EQ(qor::m_iPort.load(), good);
  }
  // Values just outside each range and non-numbers are refused, and the port stays at the last
  // accepted value, 9999 from the loop above.
  for (const char* bad : {"0", "17", "1000", "1017", "9998", "10000", "-1", "abc", "", "99999999999"}) {
    const Json rec = http_->record(std::string("/api/SetPort?port=") + bad);
    EXPECT_EQ(rec, Json({{"retcode", "0x01"},
                         {"retmsg", "打开端口失败/端口号不合法端口设置失败，仍然使用端口:9999"},
                         {"errmsg", ""}}))
        << bad;
    EXPECT_EQ(qor::m_iPort.load(), 9999);
  }
  // The new port is the one the next read uses.
  setState(onReader(resident(), 3));
  http_->get("/api/SetPort?port=3");
  EXPECT_EQ(read("?NoPhoto=1")["code"], "0");
  EXPECT_EQ(callLines().front(), "SDT_OpenPort(3) = 144");
}

TEST_F(ReadMsg, GetImageAnswersWithoutTheReaderLock) {
  // The test thread holds readerMutex, so the request could only answer if GetImage never takes
  // that lock.
  std::unique_lock lock(qor::readerMutex);
  const Json rec = http_->record("/api/GetImage");
  EXPECT_EQ(
      rec,
      Json({{"retcode", "此接口已弃用，请使用/api/ReadMsg?cardImg=1来获取图像"}, {"frontImg", ""}, {"backImg", ""}}));
}

TEST_F(ReadMsg, ReplyForms) {
  // Port 0 forces a failure reply to check the wrappers: callback wraps the JSON in cb(...) served
  // as JavaScript, and ie=1 switches the type to text/html.
  setState({{"reader", {{"port", 0}}}});
  const auto jsonp = http_->get("/api/ReadMsg?callback=cb");
  EXPECT_EQ(jsonp.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(jsonp.body.rfind("cb({\"code\":\"-1\"", 0), 0u);
  EXPECT_EQ(http_->get("/api/ReadMsg?ie=1").header("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
