// The fingerprint routes over HTTP, through the real Orminth and Velatrix libraries and the
// simulated scanner that Velatrix reaches through its transport module.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/algorithm/FtrRecord.h"
#include "platform/image/image.h"
#include "service/Orminth_Dll.h"
#include "service/ReaderDll.h"
#include "service/tests/FpSim.h"
#include "service/tests/ServiceHttp.h"
#include "service/tests/SimFixture.h"

namespace qortest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the named sample state from the source tree's sim/samples folder, so sample("resident")
// parses sim/samples/resident.json; the file is read again on every call, so each caller gets its
// own copy to change.
Json sample(const char* name) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/sim/samples/" + name + ".json");
  return Json::parse(in);
}

// Fixture for the fingerprint routes: every test starts on the simulated scanner, with the
// resident sample card on the reader and the one print 1_1.pgm on the scanner, and talks to the
// service through the http member.
class FpRoutes : public SimTest {
 protected:
  void SetUp() override {
    // The base set-up runs first; the scanner and the state are chosen only after it.
    SimTest::SetUp();
    useSimulatedScanner();
    useScanner({"1_1.pgm"});
  }
  // The sample resident card on the reader and the given prints on the scanner.
  void useScanner(const std::vector<std::string>& prints) {
    // Only the scanner part of the sample state is replaced, and the whole state is then set in
    // one step; an empty list of prints means no finger on the scanner.
    Json state = sample("resident");
    state["scanner"] = scannerWith(prints);
    setState(state);
  }
  void init() {
    // On a failed initialisation the assertion returns from this helper only, with the reply
    // dumped. On success the recorded calls are cleared, so captures() counts only what the test
    // itself caused.
    const Json r = http.record("/api/InitFP");
    ASSERT_EQ(r.value("retcode", ""), "1") << r.dump();
    clearCalls();
  }
  // Captures that the scanner served since the last clearCalls.
  int captures() const {
    int n = 0;
    // rfind with position 0 is a prefix test; the bool adds 1 for each line that begins with
    // "Scanner.capture(".
    for (const auto& l : callLines()) n += l.rfind("Scanner.capture(", 0) == 0;
    return n;
  }
  // A template as hex for the given finger and finger code. The tests join two of them for a card
  // with two templates, each 1024 digits long, as the substr(0, 1024 * templates) below relies on.
  static std::string hex(unsigned finger, int code) { return fpTemplateHex(finger, code); }

  ServiceHttp http;
};

TEST_F(FpRoutes, CloseWithoutInitAndCaptureBeforeInitAttemptOnce) {
  // Closing is answered as a success even though nothing was initialised, and again on the second
  // try.
  for (int i = 0; i < 2; ++i) {
    const Json r = http.record("/api/CloseFP");
    EXPECT_EQ(r.value("retcode", ""), "0");
    EXPECT_EQ(r.value("retmsg", ""), "关闭指纹仪成功");
  }
  clearCalls();
  const auto start = Clock::now();
  const Json r = http.record("/api/GetFPData?waitTime=3");
  // The capture must not wait out its waitTime of 3 s: without an initialisation it answers -5 at
  // once.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(r.value("retcode", ""), "-5");
  EXPECT_EQ(r.value("retmsg", ""), "采集指纹未初始化");
  EXPECT_EQ(r.value("score", ""), "0");
  EXPECT_EQ(r.value("FpBmpImg", "x"), "");
  const Json m = http.record("/api/GetFPMatch?waitTime=3&FpFeature=" + hex(1, 11));
  EXPECT_EQ(m.value("retcode", ""), "-5");
  EXPECT_EQ(m.value("ScanScore", ""), "0");
  // Neither route reached the scanner.
  EXPECT_EQ(captures(), 0);
}

TEST_F(FpRoutes, InitTwiceReportsTheScannerBothTimes) {
  for (int i = 0; i < 2; ++i) {
    const Json r = http.record("/api/InitFP");
    EXPECT_EQ(r.value("retcode", ""), "1");
    // The text reports the simulated scanner's channel count, brightness, contrast and image size.
    EXPECT_EQ(r.value("retmsg", ""), "通道数 1 亮度 125 对比度 95 图像宽度 256 图像高度 360");
  }
  int desc = 0;
  // One "descStr=" log line per initialisation shows that the scanner's description is read again
  // on the second initialisation too.
  for (const auto& l : logLines()) desc += l.rfind("descStr=", 0) == 0;
  EXPECT_EQ(desc, 2);
}

TEST_F(FpRoutes, CaptureGivesTheBmpOfThePixelsAndALibraryTemplate) {
  init();
  const Json r = http.record("/api/GetFPData");
  ASSERT_EQ(r.value("retcode", ""), "1") << r.dump();
  EXPECT_EQ(r.value("retmsg", ""), "采集成功");
  EXPECT_GE(std::stoi(r.value("score", "0")), 50);
  EXPECT_EQ(captures(), 1);

  const auto bmp = qor::image::base64Decode(r.value("FpBmpImg", ""));
  ASSERT_TRUE(bmp);
  // 14-byte file header, 40-byte info header and a 256-entry palette of four bytes each make 1078,
  // plus 256 × 360 one-byte pixels (92160) gives 93238.
  ASSERT_EQ(bmp->size(), 93238u);
  EXPECT_EQ(*bmp, qor::fpBmpFile(qor::fpDataRaw.data()));
  const std::uint8_t header[] = {'B', 'M', 0x36, 0x6C, 0x01, 0, 0, 0, 0, 0, 0x36, 0x04, 0, 0, 40, 0, 0,    0,    0,
                                 1,   0,   0,    0x68, 0x01, 0, 0, 1, 0, 8, 0,    0,    0, 0, 0,  0, 0x68, 0x01, 0};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), bmp->begin()));
  const auto img = qor::image::readBmp(*bmp);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 256);
  EXPECT_EQ(img->height, 360);
  EXPECT_EQ(img->channels, 1);
  // The picture's pixels are the raw buffer the driver filled, unchanged.
  EXPECT_TRUE(std::equal(img->pixels.begin(), img->pixels.end(), qor::fpDataRaw.begin()));
  EXPECT_EQ(img->pixels[0], 0xFD);  // the driver's marker bytes: the driver's own picture

  const std::string feature = r.value("FpFeature", "");
  // 1024 hex digits are a 512-byte template, written in lower case.
  ASSERT_EQ(feature.size(), 1024u);
  EXPECT_EQ(feature, qor::ByteToHex(qor::fpFeature));
  EXPECT_EQ(feature.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Decoding the template back from the hex shows it is a real library template: at least 10
  // minutiae and finger code 1.
  const auto bytes = qor::HexToBye(feature);
  auto record = std::make_unique<ridIZA::FtrRecord>();
  EXPECT_EQ(ridIZA::DecodeTemplate(bytes.data(), record.get()), 0);
  EXPECT_GE(record->minutiaCount, 10);
  EXPECT_EQ(record->fingerCode, 1);
}

// One capture loop: the prints the scanner serves in turn, the query, the expected reply, and
// bounds on the captures served and on the time taken.
struct LoopCase {
  const char* name;
  std::vector<std::string> prints;  // empty: no finger
  std::string query;
  std::string retcode, retmsg;
  bool picture;
  int minCaptures, maxCaptures;
  std::chrono::milliseconds minTime, maxTime;
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class FpLoop : public FpRoutes, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(FpLoop, RetriesAsTheParametersSay) {
  const LoopCase& c = GetParam();
  init();
  // The scanner is swapped after init(), so captures() counts only this request.
  useScanner(c.prints);
  const auto start = Clock::now();
  const Json r = http.record("/api/GetFPData?" + c.query);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.value("retcode", ""), c.retcode) << r.dump().substr(0, 200);
  EXPECT_EQ(r.value("retmsg", ""), c.retmsg);
  // A picture and a 1024-digit feature come together, and only on success.
  EXPECT_EQ(r.value("FpBmpImg", "").empty(), !c.picture);
  EXPECT_EQ(r.value("FpFeature", "").size(), c.picture ? 1024u : 0u);
  if (!c.picture) {
    EXPECT_EQ(r.value("score", ""), "0");
  }
  EXPECT_GE(captures(), c.minCaptures);
  EXPECT_LE(captures(), c.maxCaptures);
  EXPECT_GE(took, c.minTime);
  EXPECT_LE(took, c.maxTime);
}

// Generous bounds: the debug build extracts slowly, and tests run side by side.
constexpr auto kQuick = 10000ms;
// An empty scanner is read twice per attempt.
INSTANTIATE_TEST_SUITE_P(
    Capture, FpLoop,
    ::testing::Values(
        LoopCase{"PoorPrintNoWait", {"poor.pgm", "1_1.pgm"}, "", "1", "采集成功", true, 1, 1, 0ms, kQuick},
        LoopCase{"PoorThenGoodWithWait",
                 {"poor.pgm", "poor.pgm", "1_1.pgm"},
                 "waitTime=5",
                 "1",
                 "采集成功",
                 true,
                 3,
                 3,
                 200ms,
                 kQuick},
        LoopCase{"PoorUntilTheTime", {"poor.pgm"}, "waitTime=2", "1", "采集成功", true, 2, 40, 1000ms, 12000ms},
        LoopCase{"EmptyScannerWithWait", {}, "waitTime=3", "-1", "采集指纹失败", false, 4, 80, 2000ms, 6000ms},
        LoopCase{"EmptyScannerNoWait", {}, "", "-1", "采集指纹失败", false, 2, 2, 0ms, kQuick},
        LoopCase{"WaitTime61IsZero", {}, "waitTime=61", "-1", "采集指纹失败", false, 2, 2, 0ms, kQuick},
        LoopCase{"WaitTimeNegativeIsZero", {}, "waitTime=-1", "-1", "采集指纹失败", false, 2, 2, 0ms, kQuick},
        LoopCase{"ScoreAboveQualityRetries",
                 {"1_1.pgm"},
                 "waitScanScore=100&waitTime=2",
                 "1",
                 "采集成功",
                 true,
                 2,
                 40,
                 1000ms,
                 12000ms},
        LoopCase{
            "WaitScanScore0Is10", {"1_1.pgm"}, "waitScanScore=0&waitTime=2", "1", "采集成功", true, 1, 1, 0ms, kQuick},
        LoopCase{"WaitScanScore101Is10",
                 {"1_1.pgm"},
                 "waitScanScore=101&waitTime=2",
                 "1",
                 "采集成功",
                 true,
                 1,
                 1,
                 0ms,
                 kQuick},
        LoopCase{"WaitScanScoreTextIs10",
                 {"1_1.pgm"},
                 "waitScanScore=abc&waitTime=2",
                 "1",
                 "采集成功",
                 true,
                 1,
                 1,
                 0ms,
                 kQuick}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FpRoutes, AFingerLaidOnMidWaitIsCaptured) {
  // The scanner starts empty; 700 ms into the wait a thread writes a finger straight into the
  // simulator's state.json.
  init();
  useScanner({});
  std::thread later([&] {
    std::this_thread::sleep_for(700ms);
    Json state = sample("resident");
    state["scanner"] = scannerWith({"1_1.pgm"});
    std::ofstream(simDir() / "state.json") << state.dump();
  });
  const auto start = Clock::now();
  const Json r = http.record("/api/GetFPData?waitTime=5");
  later.join();
  EXPECT_EQ(r.value("retcode", ""), "1");
  // At least 700 ms and well under the 5 s waitTime: the loop reads the scanner again while
  // waiting and stops at the first good print.
  EXPECT_GE(Clock::now() - start, 700ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(FpRoutes, WaitingForTheLockCountsAgainstWaitTime) {
  init();
  useScanner({});
  // The lock is held past the waitTime: the first attempt is the last (an empty scanner is read
  // twice per attempt).
  for (const char* route : {"/api/GetFPData", "/api/GetFPMatch"}) {
    clearCalls();
    const std::string target = std::string(route) + "?waitTime=2&FpFeature=" + hex(1, 11);
    const Json r = Json::parse(getBehindTheLock(target, 3s));
    EXPECT_EQ(r.value("retmsg", ""), "采集指纹失败") << route;
    EXPECT_EQ(captures(), 2) << route;
  }
}

TEST_F(FpRoutes, TheSampleCardMatchesItsFingerAndAnotherCardDoesNot) {
  init();
  const Json card = http.record("/api/ReadMsg?Fp=1");
  // The card carries two 512-byte templates, 2048 hex digits; the whole FpData is sent as the
  // feature.
  ASSERT_EQ(card.value("FpData", "").size(), 2048u) << card.dump().substr(0, 300);
  const Json ok = http.record("/api/GetFPMatch?FpFeature=" + card.value("FpData", ""));
  EXPECT_EQ(ok.value("retcode", ""), "1");
  EXPECT_EQ(ok.value("retmsg", ""), "核验成功");
  // The matching template is the one with finger code 11, and the similarity is above 0.6.
  EXPECT_EQ(ok.value("Finger", ""), qor::fingerName(11));
  EXPECT_GT(std::stof(ok.value("score", "0")), 0.6f);
  EXPECT_NE(ok.value("ScanScore", "0"), "0");

  // A different sample card with the same print on the scanner: still retcode 1, but "核验失败", no
  // finger name and a score below 0.6.
  Json other = sample("hmt");
  other["scanner"] = scannerWith({"1_1.pgm"});
  setState(other);
  const Json theirs = http.record("/api/ReadMsg?Fp=1");
  const Json no = http.record("/api/GetFPMatch?FpFeature=" + theirs.value("FpData", ""));
  EXPECT_EQ(no.value("retcode", ""), "1");
  EXPECT_EQ(no.value("retmsg", ""), "核验失败");
  EXPECT_EQ(no.value("Finger", "x"), "");
  EXPECT_LT(std::stof(no.value("score", "1")), 0.6f);
}

struct MatchCase {
  const char* name;
  std::string query;                           // after FpFeature
  // Each pair becomes one template in the feature, in order; the scanner holds 1_1.pgm, so finger
  // 1 matches it and the others do not.
  std::vector<std::pair<unsigned, int>> card;  // templates: finger, finger code
  std::string retmsg, finger;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class FpMatch : public FpRoutes, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(FpMatch, ComparesWithTheCardTemplates) {
  const MatchCase& c = GetParam();
  init();
  std::string feature;
  for (const auto& [finger, code] : c.card) feature += hex(finger, code);
  const Json r = http.record("/api/GetFPMatch?FpFeature=" + feature + c.query);
  EXPECT_EQ(r.value("retcode", ""), "1");
  EXPECT_EQ(r.value("retmsg", ""), c.retmsg);
  EXPECT_EQ(r.value("Finger", ""), c.finger);
  // The score has exactly six digits after its decimal point.
  EXPECT_EQ(r.value("score", "").find('.') + 7, r.value("score", "").size()) << "six decimals";
}

INSTANTIATE_TEST_SUITE_P(
    Templates, FpMatch,
    ::testing::Values(
        MatchCase{"TieGoesToTheFirst", "", {{1, 12}, {1, 11}}, "核验成功", qor::fingerName(12)},
        MatchCase{"SecondWins", "", {{3, 12}, {1, 17}}, "核验成功", qor::fingerName(17)},
        MatchCase{"OtherFingerDefaultThreshold", "", {{3, 12}}, "核验失败", ""},
        MatchCase{"ThresholdNegativeAcceptsAnything", "&threshold=-1", {{3, 12}}, "核验成功", qor::fingerName(12)},
        MatchCase{"ThresholdTextIsDefault", "&threshold=abc", {{3, 12}, {2, 13}}, "核验失败", ""},
        MatchCase{"ThresholdAboveTheScore", "&threshold=0.99995", {{1, 11}}, "核验失败", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FpRoutes, FeatureParameterErrorsCaptureNothing) {
  init();
  const std::string full = hex(1, 11);
  // A missing or empty FpFeature gets the first message; 1022 digits (511 bytes) and 2050 digits
  // (1025 bytes) get the length message.
  const struct {
    std::string query, retmsg;
  } cases[] = {
      {"", "参数错误，需要传入指纹特征值FpFeature"},
      {"FpFeature=", "参数错误，需要传入指纹特征值FpFeature"},
      {"FpFeature=" + full.substr(0, 1022), "参数错误，需要传入指纹特征值FpFeature长度需为512或1024字节"},
      {"FpFeature=" + full + full + "00", "参数错误，需要传入指纹特征值FpFeature长度需为512或1024字节"},
  };
  for (const auto& c : cases) {
    const Json r = http.record("/api/GetFPMatch?" + c.query);
    EXPECT_EQ(r.value("retcode", ""), "-1") << c.query.size();
    EXPECT_EQ(r.value("retmsg", ""), c.retmsg);
  }
  // No parameter error reached the scanner.
  EXPECT_EQ(captures(), 0);
  // A trailing single digit is dropped: 1,025 digits are 512 bytes.
  const Json r = http.record("/api/GetFPMatch?FpFeature=" + full + "7");
  // 1024 digits plus "7" are decoded as the 512 bytes of the full template, so the match still
  // succeeds.
  EXPECT_EQ(r.value("retmsg", ""), "核验成功");
}

TEST_F(FpRoutes, EmptyScannerInAMatchReportsTheCaptureFailure) {
  init();
  useScanner({});
  const Json r = http.record("/api/GetFPMatch?FpFeature=" + hex(1, 11));
  EXPECT_EQ(r.value("retcode", ""), "-1");
  EXPECT_EQ(r.value("retmsg", ""), "采集指纹失败");
  EXPECT_EQ(r.value("ScanScore", ""), "0");
  // With no comparison made, the score is "0.0" rather than a six-decimal value.
  EXPECT_EQ(r.value("score", ""), "0.0");
}

// Failures the real libraries do not give on demand, with one entry replaced for the test; each
// counts its calls. A failed attempt other than an empty scanner ends the capture loop at once.
int g_calls = 0;
// Stands in for the scanner's capture start: counts the call and fails with -3.
int QOR_CALL failingBeginCapture(int) {
  ++g_calls;
  return -3;
}
// Stands in for feature extraction: counts the call and fails with -4.
int QOR_CALL failingExtract(unsigned char, unsigned char, const unsigned char*, unsigned char*) {
  ++g_calls;
  return -4;
}

struct FailureCase {
  const char* name;
  bool extract;  // else the capture's start fails
  std::string route, retcode, retmsg;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FpFailure : public FpRoutes, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FpFailure, RepliesWithTheStatusText) {
  const FailureCase& c = GetParam();
  init();
  const std::string feature = hex(1, 11);
  // The real entries are saved so that they can be put back right after the request, before any
  // expectation, and later tests see the real libraries.
  const qor::FpFnChannel realBegin = qor::_LIVESCAN_BeginCapture;
  const qor::FpFnExtract realExtract = qor::_FP_FeatureExtract;
  g_calls = 0;
  if (c.extract)
    qor::_FP_FeatureExtract = failingExtract;
  else
    qor::_LIVESCAN_BeginCapture = failingBeginCapture;
  const Json r = http.record(c.route + "?waitTime=3&FpFeature=" + feature);
  qor::_LIVESCAN_BeginCapture = realBegin;
  qor::_FP_FeatureExtract = realExtract;
  // A single call shows that a failure other than an empty scanner ends the loop although
  // waitTime=3 leaves time for more attempts.
  EXPECT_EQ(g_calls, 1);  // one attempt, whatever waitTime says
  EXPECT_EQ(r.value("retcode", ""), c.retcode);
  EXPECT_EQ(r.value("retmsg", ""), c.retmsg);
  // Match replies give ScanScore "0" and an empty score; a data reply whose extraction failed
  // keeps the capture's quality as score, and one whose capture never started gives "0".
  if (c.route == "/api/GetFPMatch") {
    EXPECT_EQ(r.value("ScanScore", ""), "0");
    EXPECT_EQ(r.value("score", "?"), "");
  } else if (c.extract) {
    EXPECT_GT(std::stoi(r.value("score", "0")), 0);  // the capture's quality
  } else {
    EXPECT_EQ(r.value("score", ""), "0");
  }
  EXPECT_EQ(r.value("FpBmpImg", ""), "");  // no picture
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FpFailure,
    ::testing::Values(
        FailureCase{"BeginCaptureData", false, "/api/GetFPData", "-3", "开始采集指纹失败:" + qor::GetErrorMag(-3)},
        FailureCase{"BeginCaptureMatch", false, "/api/GetFPMatch", "-3", "开始采集指纹失败:" + qor::GetErrorMag(-3)},
        FailureCase{"ExtractData", true, "/api/GetFPData", "-4", "提取特征值失败，ret=-4, " + qor::GetErrorMag(-4)},
        FailureCase{"ExtractMatch", true, "/api/GetFPMatch", "-4", "提取特征值失败，ret=-4, " + qor::GetErrorMag(-4)}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns 0 from the engine start; the test expects the service to take that as "FP_Begin失败".
int QOR_CALL failingFpBegin() { return 0; }
qor::FpFnVoid g_realClose = nullptr;
// Counts the close and still closes the scanner through the saved real entry.
int QOR_CALL countedClose() {
  ++g_calls;
  return g_realClose();
}

// The scanner opened by the initialisation is closed again when the engine does not start.
TEST_F(FpRoutes, InitClosesTheScannerWhenTheEngineFails) {
  // The first initialisation binds the libraries, so the entries exist to be replaced.
  const Json loaded = http.record("/api/InitFP");  // binds the libraries
  ASSERT_EQ(loaded.value("retcode", ""), "1") << loaded.dump();
  const qor::FpFnVoid realBegin = qor::_FP_Begin;
  g_realClose = qor::_LIVESCAN_Close;
  g_calls = 0;
  qor::_FP_Begin = failingFpBegin;
  qor::_LIVESCAN_Close = countedClose;
  const Json r = http.record("/api/InitFP");
  qor::_FP_Begin = realBegin;
  qor::_LIVESCAN_Close = g_realClose;
  EXPECT_EQ(r.value("retcode", ""), "-2");
  EXPECT_EQ(r.value("retmsg", ""), "FP_Begin失败");
  // The scanner that the failed initialisation opened was closed exactly once.
  EXPECT_EQ(g_calls, 1);
  const Json d = http.record("/api/GetFPData");
  // After the failed initialisation, capture answers as if not initialised.
  EXPECT_EQ(d.value("retcode", ""), "-5");
}

// Outcomes the real matcher does not give on demand: a similarity of exactly the threshold and a
// failing second comparison, with the match entry replaced for the test.
int g_matchCalls = 0;
std::vector<std::pair<int, float>> g_matchScript;
int QOR_CALL scriptedMatch(const unsigned char*, const unsigned char*, float* similarity) {
  // Results come from the script in order; once past its end, every further call gets its last
  // entry. Each call is counted.
  const auto& [result, value] = g_matchScript[std::min<std::size_t>(g_matchCalls++, g_matchScript.size() - 1)];
  *similarity = value;
  return result;
}

TEST_F(FpRoutes, ScriptedComparisons) {
  init();
  const qor::FpFnMatch real = qor::_FP_FeatureMatch;
  const struct {
    std::vector<std::pair<int, float>> script;
    int templates;
    std::string retmsg, score, finger;
  } cases[] = {
      {{{1, 0.6f}}, 1, "核验失败", "0.600000", ""},
      {{{1, 0.61f}}, 1, "核验成功", "0.610000", qor::fingerName(11)},
      {{{1, 0.9f}, {-3, 0.0f}}, 2, qor::GetErrorMag(-3), "0.0", ""},
      {{{-3, 0.0f}}, 1, qor::GetErrorMag(-3), "0.0", ""},
      {{{-3, 0.0f}, {1, 0.7f}}, 2, "核验成功", "0.700000", qor::fingerName(17)},
      {{{1, 0.8f}, {1, 0.8f}}, 2, "核验成功", "0.800000", qor::fingerName(11)},
  };
  // Finger 1 with code 11, then finger 2 with code 17; a case with one template takes only the
  // first.
  const std::string card = hex(1, 11) + hex(2, 17);
  for (const auto& c : cases) {
    g_matchScript = c.script;
    g_matchCalls = 0;
    qor::_FP_FeatureMatch = scriptedMatch;
    const Json r = http.record("/api/GetFPMatch?FpFeature=" + card.substr(0, 1024 * c.templates));
    qor::_FP_FeatureMatch = real;
    // Every scripted case, failures included, answers with retcode 1.
    EXPECT_EQ(r.value("retcode", ""), "1");
    EXPECT_EQ(r.value("retmsg", ""), c.retmsg) << c.score;
    EXPECT_EQ(r.value("score", ""), c.score);
    EXPECT_EQ(r.value("Finger", ""), c.finger) << c.score;
    // One comparison per template on the card, whatever the first one gave.
    EXPECT_EQ(g_matchCalls, c.templates);
  }
}

}  // namespace
}  // namespace qortest
