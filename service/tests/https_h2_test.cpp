// The service's routes on the HTTPS server over HTTP/2 and over HTTP/1.1: curl agrees on "h2"
// by ALPN, every reply form is the same over both, and a card read that waits does not hold up
// the other streams of its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "cmake/tests/HttpClient.h"
#include "cmake/tests/ReadFile.h"
#include "platform/http/tests/h2client.h"
#include "service/QorCard.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using Clock = std::chrono::steady_clock;

struct CurlReply {
  std::string version;  // "2" or "1.1"
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

using qor::testsupport::readFile;

class Https : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    dir_ = root_ / "https";
    stdfs::create_directories(dir_ / "work/vue/QorCardFrontEnd/dist/static/js");
    std::ofstream(dir_ / "work/vue/QorCardFrontEnd/dist/index.html") << "<html>";
    std::ofstream(dir_ / "work/vue/QorCardFrontEnd/dist/static/js/app.js") << "1;";
    if (!qor::testing::makeTestCertificate((dir_ / "server.crt").string(), (dir_ / "server.key").string())) {
      GTEST_SKIP() << "the openssl tool could not make a test certificate";
    }
    oldCwd_ = stdfs::current_path();
    stdfs::current_path(dir_ / "work");
    qor::http::ServerOptions o;
    o.name = "https";
    server_ = std::make_unique<qor::http::Server>(qor::getWebApiEcho(), o);
    ASSERT_FALSE(server_->startTls("127.0.0.1:0", dir_ / "server.crt", dir_ / "server.key"));
  }
  void TearDown() override {
    if (server_) server_->shutdown(std::chrono::seconds(1));
    server_.reset();
    if (!oldCwd_.empty()) stdfs::current_path(oldCwd_);
    SimTest::TearDown();
  }

  // curl with the protocol option ("--http2" or "--http1.1"); extra options before the URL.
  CurlReply curl(const std::string& protocol, const std::string& target, const std::string& extra = {}) {
    const auto head = dir_ / "head.txt", body = dir_ / "body.bin";
    const std::string cmd =
        "curl -sk --path-as-is " + protocol + " " + extra + " -D '" + head.string() + "' -o '" + body.string() +
        "' -w '%{http_version}' 'https://localhost:" + std::to_string(server_->port()) + target + "' 2>/dev/null";
    CurlReply r;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) r.version += buf;
      pclose(p);
    }
    std::istringstream lines(readFile(head));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        const auto sp = line.find(' ');
        if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
        if (r.status != 100) r.headers.clear();
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    r.body = readFile(body);
    return r;
  }
  // The same request over HTTP/2 with the test's own client. curl 7.88 drops a reply whose stream
  // the server resets after it (a 413 sent whole, then RST_STREAM(NO_ERROR) ends the upload, as
  // HTTP/2 allows) and reports a failed transfer; browsers and nghttp show the reply.
  CurlReply h2(const std::string& method, const std::string& target, const std::string& body, const std::string& type) {
    qor::testing::H2Client c(server_->port());
    CurlReply r;
    if (!c.connect()) return r;
    const auto id = c.submit(method, target, body, {{"content-type", type}});
    c.pump([&] { return c.reply(id).closed; });
    const auto& got = c.reply(id);
    r.version = "2";
    r.status = got.status;
    for (const auto& [k, v] : got.headers) r.headers[k] = v;
    r.body = got.body;
    return r;
  }

  stdfs::path dir_, oldCwd_;
  std::unique_ptr<qor::http::Server> server_;
};

TEST_F(Https, CurlAgreesOnH2AndGetsTheSameVersionBytes) {
  const auto two = curl("--http2", "/api/Version");
  const auto one = curl("--http1.1", "/api/Version");
  EXPECT_EQ(two.version, "2");
  EXPECT_EQ(one.version, "1.1");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, R"({"retcode":"0","retmsg":"v3.2.2","errmsg":""})");
  EXPECT_EQ(two.body, one.body);
}

TEST_F(Https, EveryReplyFormIsTheSameOverHttp2AndHttp11) {
  const auto big = dir_ / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(qor::http::Limits{}.bodyLimit + 1, 'x');
  }
  struct Case {
    const char* name;
    std::string target, extra;
    int status;
    // A body posted over HTTP/2 by the test's client in place of curl (the row whose stream the
    // server resets after its reply).
    std::string h2Post = {};
  };
  const std::vector<Case> cases = {
      {"plain JSON", "/api/Version", "", 200},
      {"JSONP", "/api/Version?callback=cb", "", 200},
      {"ie=1", "/api/Version?ie=1", "", 200},
      {"ie=11", "/api/Version?ie=11", "", 200},
      {"404", "/api/version", "", 404},
      {"405", "/api/Version", "-X POST", 405},
      {"OPTIONS", "/api/Version", "-X OPTIONS", 405},
      {"index", "/", "", 200},
      {"static file", "/static/js/app.js", "", 200},
      {"static traversal", "/static/../../../etc/passwd", "", 404},
      {"413", "/api/FaceMatch", "-H 'Content-Type: application/octet-stream' --data-binary @'" + big.string() + "'",
       413, readFile(big)},
  };
  for (const auto& t : cases) {
    auto two = t.h2Post.empty() ? curl("--http2", t.target, t.extra)
                                : h2("POST", t.target, t.h2Post, "application/octet-stream");
    auto one = curl("--http1.1", t.target, t.extra);
    EXPECT_EQ(two.version, "2") << t.name;
    EXPECT_EQ(two.status, t.status) << t.name;
    EXPECT_EQ(two.status, one.status) << t.name;
    EXPECT_EQ(two.body, one.body) << t.name;
    for (const char* h : {"content-type", "content-length", "access-control-allow-origin",
                          "access-control-allow-headers", "x-content-type-options"}) {
      EXPECT_EQ(two.headers[h], one.headers[h]) << t.name << ": " << h;
    }
  }
  EXPECT_EQ(curl("--http2", "/api/Version?callback=cb").headers["content-type"],
            "application/javascript; charset=utf-8");
  EXPECT_EQ(curl("--http2", "/static/js/app.js").body, "1;");
}

TEST_F(Https, TwentyStreamsCompleteWhileOneWaitsForACard) {
  setState({{"reader", {{"port", 1001}}}});  // a reader without a card: the read waits its full time
  qor::testing::H2Client h2(server_->port());
  ASSERT_TRUE(h2.connect());
  const auto t0 = Clock::now();
  // waitTime 4 ends more than three seconds after arrival.
  const auto read = h2.submit("GET", "/api/ReadMsg?waitTime=4");
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(h2.submit("GET", "/api/Version?callback=cb" + std::to_string(i)));
  ASSERT_TRUE(
      h2.pump([&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return h2.reply(id).closed; }); }));
  const auto versionsDone = Clock::now() - t0;
  EXPECT_FALSE(h2.reply(read).closed);
  EXPECT_LT(versionsDone, std::chrono::milliseconds(2500));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(h2.reply(ids[i]).body, "cb" + std::to_string(i) + R"(({"retcode":"0","retmsg":"v3.2.2","errmsg":""});)");
  }
  ASSERT_TRUE(h2.pumpAll());
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(h2.reply(read).status, 200);
  EXPECT_NE(h2.reply(read).body.find(R"("code":"-1")"), std::string::npos) << h2.reply(read).body;
}

}  // namespace
