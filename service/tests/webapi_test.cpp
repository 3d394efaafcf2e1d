/*
 * Tests the web API router from qor::getWebApiEcho. The version route's reply (plain JSON, HTML or
 * a script wrapping) follows the ie and callback query parameters. Wrong targets or methods get
 * plain-text 404 or 405 answers with no CORS header, and the front end is served from files under
 * the working folder. Other tests check the JSON encoding of the reply records (key order and
 * escaping), copies into the shared image buffer, and the whole-second rule of WaitClock. Each
 * router test builds its own Context, dispatches it, then reads status, headers and body back from
 * it.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/json/json.h"
#include "service/Messages.h"
#include "service/QorCard.h"
#include "service/ReaderWebapi.h"
#include "service/WaitClock.h"

namespace {

using qor::http::Context;

// One query string on /api/Version and the reply it must give; name labels the generated test, and
// PrintTo prints only that name.
struct FormCase {
  const char* name;
  std::string query;
  std::string contentType;
  bool jsonp;  // body is cb(...); with the callback below
  std::string callback;
  bool allowHeaders;  // Access-Control-Allow-Headers: Content-Type present
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

// The version reply's body; a wrapped reply must be exactly callback + "(" + this + ");".
const std::string kVersionJson = R"({"retcode":"0","retmsg":"v3.2.2","errmsg":""})";
// A 128-character callback name (one a, then 127 b), which the cases expect to be wrapped; tooLong
// adds one more character and expects plain JSON.
const std::string kLongName = "a" + std::string(127, 'b');

class ReplyForms : public testing::TestWithParam<FormCase> {};

// Every form keeps status 200, the wildcard origin and nosniff; only the content type, the
// allow-headers header and the body change with the query.
TEST_P(ReplyForms, OfTheVersionRoute) {
  const FormCase& t = GetParam();
  auto router = qor::getWebApiEcho();
  Context c("GET", "/api/Version" + t.query, {}, {});
  router->dispatch(c);
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.responseHeader("Content-Type"), t.contentType);
  EXPECT_EQ(c.responseHeader("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(c.responseHeader("X-Content-Type-Options"), "nosniff");
  // Script replies carry no Access-Control-Allow-Headers, and the test expects an empty string for
  // an absent header.
  EXPECT_EQ(c.responseHeader("Access-Control-Allow-Headers"), t.allowHeaders ? "Content-Type" : "");
  EXPECT_EQ(c.responseBody(), t.jsonp ? t.callback + "(" + kVersionJson + ");" : kVersionJson);
}

// Expected content types: JSON by default, HTML for ie=1, script when a valid callback wraps the
// body.
const std::string kJson = "application/json; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
const std::string kScript = "application/javascript; charset=utf-8";

// The cases trace the rules: ie=1 alone gives HTML, ie=2 or 11 gives JSON; a valid callback wins
// over ie=1; an empty callback is ignored, so ie=1 still gives HTML; the first of two callbacks is
// used; dots, underscores, $ and digits after the first character are accepted; an invalid name
// falls back to plain JSON even together with ie=1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyForms,
    testing::Values(FormCase{"plain", "", kJson, false, "", true},
                    FormCase{"callback", "?callback=cb", kScript, true, "cb", false},
                    FormCase{"ie1", "?ie=1", kHtml, false, "", true}, FormCase{"ie2", "?ie=2", kJson, false, "", true},
                    FormCase{"ie11", "?ie=11", kJson, false, "", true},
                    FormCase{"both", "?ie=1&callback=cb", kScript, true, "cb", false},
                    FormCase{"emptyCallback", "?callback=&ie=1", kHtml, false, "", true},
                    FormCase{"firstCallbackCounts", "?callback=one&callback=two", kScript, true, "one", false},
                    FormCase{"namePath", "?callback=jQuery3_1.cb$0", kScript, true, "jQuery3_1.cb$0", false},
                    FormCase{"longestName", "?callback=" + kLongName, kScript, true, kLongName, false},
                    // Anything that is not a name gets the plain JSON reply.
                    FormCase{"script", "?callback=alert(document.cookie)//", kJson, false, "", true},
                    FormCase{"tag", "?callback=%3Cscript%3E", kJson, false, "", true},
                    FormCase{"blank", "?callback=a+b", kJson, false, "", true},
                    FormCase{"digitFirst", "?callback=1cb", kJson, false, "", true},
                    FormCase{"tooLong", "?callback=" + kLongName + "c", kJson, false, "", true},
                    FormCase{"hostileWithIe", "?callback=x;y&ie=1", kJson, false, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// One request that no route answers, with the status and body it must get.
struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }
};

class Unrouted : public testing::TestWithParam<RouteCase> {};

// Unanswered requests get plain text and no Access-Control-Allow-Origin, unlike the version route.
TEST_P(Unrouted, AnswersPlainTextWithoutCors) {
  auto router = qor::getWebApiEcho();
  Context c(GetParam().method, GetParam().target, {}, {});
  router->dispatch(c);
  EXPECT_EQ(c.status(), GetParam().status);
  EXPECT_EQ(c.responseBody(), GetParam().body);
  EXPECT_EQ(c.responseHeader("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(c.responseHeader("Content-Type"), "text/plain; charset=utf-8");
}

// Matching is exact and case-sensitive: a lower-case or upper-case path or a trailing slash gives
// 404; POST or OPTIONS on the right path gives 405, so no preflight is answered; a .. path under
// /static is not resolved to a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unrouted,
    testing::Values(
        RouteCase{.method = "GET", .target = "/api/version", .status = 404, .body = "Not Found"},
        RouteCase{.method = "GET", .target = "/API/Version", .status = 404, .body = "Not Found"},
        RouteCase{.method = "GET", .target = "/api/Version/", .status = 404, .body = "Not Found"},
        RouteCase{.method = "POST", .target = "/api/Version", .status = 405, .body = "Method Not Allowed"},
        RouteCase{.method = "OPTIONS", .target = "/api/Version", .status = 405, .body = "Method Not Allowed"},
        RouteCase{.method = "GET", .target = "/static/../../etc/passwd", .status = 404, .body = "Not Found"}));

// The front end is read from vue/QorCardFrontEnd/dist relative to the current directory, so the
// test moves into a per-process temporary folder. The router is built before the files exist, and
// the 404 followed by 200 shows that files are read at request time.
TEST(FrontEnd, ServedFromTheWorkingFolder) {
  const auto old = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() / ("qor_webapi_frontend_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "vue/QorCardFrontEnd/dist/static/js");
  std::filesystem::current_path(dir);
  auto router = qor::getWebApiEcho();

  Context missing("GET", "/", {}, {});
  router->dispatch(missing);
  EXPECT_EQ(missing.status(), 404);

  // Each std::ofstream temporary is closed at the end of its statement, so the content is on disk
  // before the next dispatch.
  std::ofstream("vue/QorCardFrontEnd/dist/index.html") << "<html>";
  std::ofstream("vue/QorCardFrontEnd/dist/static/js/app.js") << "1;";
  Context home("GET", "/", {}, {});
  router->dispatch(home);
  EXPECT_EQ(home.status(), 200);
  EXPECT_EQ(home.responseBody(), "<html>");
  EXPECT_EQ(home.responseHeader("Access-Control-Allow-Origin"), "");
  // /static/... is served from dist/static/....
  Context js("GET", "/static/js/app.js", {}, {});
  router->dispatch(js);
  EXPECT_EQ(js.responseBody(), "1;");

  // The directory is restored before the folder is removed; a failed EXPECT does not leave the
  // function, so this still runs.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

// Every record writes all its keys, in field order, also when empty.
TEST(ReplyRecords, KeysInFieldOrder) {
  // CardMsg keys mix lower-case and mixed-case names exactly as written here, so renaming or
  // reordering a field changes the encoding.
  EXPECT_EQ(qor::json::encode(qor::CardMsg{}),
            R"({"code":"","retcode":"","retmsg":"","errmsg":"","name":"","sex":"","nation":"","born":"",)"
            R"("address":"","cardno":"","userlifeb":"","userlifee":"","police":"","CardType":"","EngName":"",)"
            R"("CertVol":"","PassID":"","IssuesTimes":"","FpDescribe":"","FpData":"","photobase64":"",)"
            R"("frontImg":"","backImg":""})");
  EXPECT_EQ(qor::json::encode(qor::RetMsg{}), R"({"retcode":"","retmsg":"","errmsg":""})");
  EXPECT_EQ(qor::json::encode(qor::RetCardMsg{}), R"({"code":"","retcode":"","retmsg":"","errmsg":""})");
  // RetImageMsg carries no retmsg or errmsg.
  EXPECT_EQ(qor::json::encode(qor::RetImageMsg{}), R"({"retcode":"","frontImg":"","backImg":""})");
  EXPECT_EQ(qor::json::encode(qor::RetM1Msg{}),
            R"({"retcode":"","retmsg":"","errmsg":"","CardSn1":"","CardSn2":"","Size":"","data":""})");
  EXPECT_EQ(qor::json::encode(qor::FpMsg{}),
            R"({"retcode":"","retmsg":"","errmsg":"","score":"","FpBmpImg":"","FpFeature":""})");
  EXPECT_EQ(qor::json::encode(qor::FpMatchMsg{}),
            R"({"retcode":"","retmsg":"","errmsg":"","ScanScore":"","score":"","Finger":""})");
  EXPECT_EQ(qor::json::encode(qor::FaceMatchRet{}), R"({"retcode":"","retmsg":"","Score":"","CamImg":""})");
}

TEST(ReplyRecords, TextIsEscapedForPages) {
  qor::RetMsg m{"-1", "读卡失败<b>&", std::string("bad\xC3", 4)};
  EXPECT_EQ(qor::json::encode(m), R"({"retcode":"-1","retmsg":"读卡失败\u003cb\u003e\u0026","errmsg":"bad\ufffd"})");
}

// imgUint8Buf has a fixed size. An image 10 bytes longer is cut to that size (its last byte is
// still 7), and a 2-byte copy overwrites only the first two bytes, leaving the older bytes beyond
// them.
TEST(ImageStore, CopiesAtMostWhatItHolds) {
  std::vector<std::uint8_t> image(qor::imgUint8Buf.size() + 10, 7);
  image[0] = 1;
  qor::convertBytes2Uint8s(image.data(), image.size());
  EXPECT_EQ(qor::imgUint8Buf.front(), 1);
  EXPECT_EQ(qor::imgUint8Buf.back(), 7);
  const std::uint8_t two[] = {9, 9};
  qor::convertBytes2Uint8s(two, 2);
  EXPECT_EQ(qor::imgUint8Buf[1], 9);
  EXPECT_EQ(qor::imgUint8Buf[2], 7);  // the rest stays
}

// Offsets are counted from a point exactly 1000 s into the steady clock, so arrival and now can
// fall on either side of a whole second.
TEST(WaitClock, CountsWholeSecondsSinceArrival) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds arrival, now;  // after a whole second of the steady clock
    std::chrono::seconds waitTime;
    bool up;
  };
  // Up means the whole second of now minus that of arrival reaches waitTime. For 900 ms to 1000 ms
  // that is 1001 − 1000 = 1, so it is up for 1 s. For 500 ms to 2999 ms it is 1002 − 1000 = 2, so
  // it is not up for 3 s. With waitTime 0 it is up at once.
  const Case cases[] = {
      {0ms, 0ms, 0s, true},                                  // waitTime 0: one attempt
      {900ms, 999ms, 1s, false}, {900ms, 1000ms, 1s, true},  // 0.1 s after arrival: the second has turned
      {0ms, 999ms, 1s, false},                               // not a whole second on the count
      {0ms, 1000ms, 1s, true},   {500ms, 2999ms, 3s, false},
      {500ms, 3000ms, 3s, true},  // 2.5 s, between waitTime - 1 and waitTime
      {999ms, 3000ms, 3s, true},  // 2.001 s
  };
  const qor::WaitClock::Clock::time_point second(1000s);
  for (const Case& t : cases) {
    const qor::WaitClock arrival(second + t.arrival);
    // The streamed text names the failing case, since all cases share one test.
    EXPECT_EQ(arrival.isUp(t.waitTime, second + t.now), t.up)
        << t.arrival.count() << " ms to " << t.now.count() << " ms, waitTime " << t.waitTime.count();
  }
}

}  // namespace
