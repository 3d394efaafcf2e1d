#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/tests/client.h"

namespace {

using qor::http::Context;
using qor::http::Router;
using qor::http::Server;
using qor::testing::Client;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct QueryCase {
  const char* query;
  Pairs want;
  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << '"' << c.query << '"'; }
};

class ParseQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseQuery, Decodes) { EXPECT_EQ(qor::http::parseQuery(GetParam().query), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, ParseQuery,
                         testing::Values(QueryCase{"a=1&b=x+y&a=2", {{"a", "1"}, {"b", "x y"}, {"a", "2"}}},
                                         QueryCase{"%41=%42%2b", {{"A", "B+"}}},
                                         QueryCase{"bad=%zz&ok=1&cut=%4", {{"ok", "1"}}},
                                         QueryCase{"flag&&e=", {{"flag", ""}, {"e", ""}}},
                                         QueryCase{"cb=%E8%AF%BB&x=a=b", {{"cb", "读"}, {"x", "a=b"}}},
                                         QueryCase{"", {}}));

Context request(std::string method, std::string target) { return Context(std::move(method), std::move(target), {}, {}); }

class Files : public testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("qor_http_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "dist/static/sub");
    write(root / "dist/index.html", "<p>home</p>");
    write(root / "dist/static/app.js", "var a;");
    write(root / "dist/static/sub/index.html", "sub index");
    write(root / "dist/secret.txt", "secret");
    std::filesystem::create_symlink(root / "dist/secret.txt", root / "dist/static/link");
    router.GET("/api/x", [](Context& c) { c.string(200, "x:" + c.query("v")); });
    router.File("/", root / "dist/index.html");
    router.Static("/static", root / "dist/static");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  std::filesystem::path root;
  Router router;
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;  // nullptr: not checked
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }
};

class Routes : public Files, public testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, Answer) {
  const RouteCase& t = GetParam();
  Context c = request(t.method, t.target);
  router.dispatch(c);
  EXPECT_EQ(c.status(), t.status) << t.method << " " << t.target;
  if (t.body) {
    EXPECT_EQ(c.responseBody(), t.body) << t.target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    testing::Values(RouteCase{"GET", "/api/x?v=1", 200, "x:1"}, RouteCase{"POST", "/api/x", 405, "Method Not Allowed"},
                    RouteCase{"OPTIONS", "/api/x", 405, "Method Not Allowed"},
                    RouteCase{"GET", "/api/X", 404, "Not Found"}, RouteCase{"GET", "/nothing", 404, "Not Found"},
                    RouteCase{"GET", "/", 200, "<p>home</p>"}, RouteCase{"GET", "/static/app.js", 200, "var a;"},
                    RouteCase{"GET", "/static/sub", 200, "sub index"},
                    RouteCase{"GET", "/static/sub/", 200, "sub index"},
                    RouteCase{"GET", "/static", 404, "Not Found"},  // the folder has no index.html
                    RouteCase{"GET", "/static/missing.js", 404, nullptr},
                    RouteCase{"GET", "/staticx", 404, nullptr},
                    RouteCase{"POST", "/static/app.js", 405, nullptr},
                    // Nothing outside the folder, however the path is written.
                    RouteCase{"GET", "/static/../secret.txt", 404, nullptr},
                    RouteCase{"GET", "/static/sub/../../secret.txt", 404, nullptr},
                    RouteCase{"GET", "/static/%2e%2e/secret.txt", 404, nullptr},
                    RouteCase{"GET", "/static/..%2fsecret.txt", 404, nullptr},
                    RouteCase{"GET", "/static/%2fetc%2fpasswd", 404, nullptr},
                    RouteCase{"GET", "/static//etc/passwd", 404, nullptr},
                    RouteCase{"GET", "/static/link", 404, nullptr},
                    RouteCase{"GET", "/static/app.js%00.html", 404, nullptr},
                    RouteCase{"GET", "/static/a%zz", 400, nullptr}));

TEST_F(Files, StaticFilesCarryTheirTypeAndMissingFileRouteIs404) {
  Context c = request("GET", "/static/app.js");
  router.dispatch(c);
  EXPECT_EQ(c.responseHeader("content-type"), "text/javascript; charset=utf-8");

  std::filesystem::remove(root / "dist/index.html");
  Context home = request("GET", "/");
  router.dispatch(home);
  EXPECT_EQ(home.status(), 404);
}

// A server on a free loopback port with routes that tests can hold open.
class Live : public testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->GET("/hello", [](Context& c) { c.string(200, "hi " + c.query("n")); });
    r->POST("/echo", [](Context& c) { c.string(200, c.body()); });
    r->GET("/throw", [](Context&) { throw std::runtime_error("boom"); });
    r->GET("/hold", [this](Context& c) {
      std::unique_lock lock(m);
      ++held;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
      c.string(200, "released");
    });
    qor::http::ServerOptions o;
    o.bodyLimit = 1024;
    o.console = [this](std::string_view s) {
      std::lock_guard lock(m);
      console += s;
    };
    o.errorLog = [this](std::string_view s) {
      std::lock_guard lock(m);
      errors += std::string(s) + "\n";
    };
    router = r;
    server = std::make_unique<Server>(r, o);
  }
  void TearDown() override {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    server.reset();
  }
  std::string consoleText() {
    std::lock_guard lock(m);
    return console;
  }

  std::shared_ptr<Router> router;
  std::unique_ptr<Server> server;
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  std::string console, errors;
};

TEST_F(Live, ServesKeepAliveRequestsAndLimitsBodies) {
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(consoleText(), " \u21db http server started on 127.0.0.1:" + std::to_string(port) + "\n");

  Client c(port);
  for (int i = 0; i < 3; ++i) {
    const auto r = c.get("/hello?n=" + std::to_string(i));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi " + std::to_string(i));
  }
  EXPECT_EQ(c.request("POST", "/echo", std::string(1024, 'a')).body, std::string(1024, 'a'));
  Client big(port);
  EXPECT_EQ(big.request("POST", "/echo", std::string(1025, 'a')).status, 413);

  const auto head = c.request("HEAD", "/hello");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.get("/hello?n=after").body, "hi after");

  EXPECT_EQ(qor::testing::get(port, "/throw").status, 500);
  std::lock_guard lock(m);
  EXPECT_NE(errors.find("boom"), std::string::npos);
}

TEST_F(Live, AnEmptyHostListensOnEveryInterface) {
  ASSERT_FALSE(server->start(":0"));
  EXPECT_NE(consoleText().find("started on 0.0.0.0:"), std::string::npos) << consoleText();
  EXPECT_EQ(qor::testing::get(server->port(), "/hello?n=all").body, "hi all");
}

TEST_F(Live, FailedBindReportsAndWritesNoStartLine) {
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  Server other(router, {});
  std::string why;
  EXPECT_TRUE(other.start("127.0.0.1:" + std::to_string(server->port()), &why));
  EXPECT_NE(why.find("listen tcp 127.0.0.1:"), std::string::npos) << why;
  EXPECT_FALSE(other.running());

  std::string bad;
  Server third(router, {});
  EXPECT_TRUE(third.start("127.0.0.1:http", &bad));
  EXPECT_TRUE(third.start("127.0.0.1:", &bad));
  EXPECT_EQ(consoleText().find("started"), consoleText().rfind("started"));  // one start line only
}

TEST_F(Live, ShutdownIsBoundedAndTheSamePortServesAgain) {
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();
  Client idle(port);
  ASSERT_EQ(idle.get("/hello").status, 200);

  std::thread holder([&] { qor::testing::get(port, "/hold"); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return held == 1; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->shutdown(std::chrono::milliseconds(300)));  // the held request outlives the grace
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(server->running());
  EXPECT_EQ(qor::testing::get(port, "/hello").status, 0);
  EXPECT_EQ(idle.get("/hello").status, 0);
  EXPECT_FALSE(server->waitHandlers(std::chrono::milliseconds(10)));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(server->waitHandlers(std::chrono::seconds(5)));

  ASSERT_FALSE(server->start("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(qor::testing::get(port, "/hello?n=again").body, "hi again");
  EXPECT_TRUE(server->shutdown(std::chrono::seconds(1)));
  EXPECT_NE(consoleText().find("http server shutdown initiated"), std::string::npos);
}

class Tls : public Live {
 protected:
  void SetUp() override {
    Live::SetUp();
    dir = std::filesystem::temp_directory_path() / ("qor_tls_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    if (!qor::testing::makeTestCertificate((dir / "server.crt").string(), (dir / "server.key").string())) {
      GTEST_SKIP() << "the openssl tool could not make a test certificate";
    }
  }
  void TearDown() override {
    Live::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(Tls, ServesOverTlsWithHttp11Only) {
  ASSERT_FALSE(server->startTls("localhost:0", dir / "server.crt", dir / "server.key"));
  EXPECT_NE(consoleText().find(" \u21db https server started on 127.0.0.1:"), std::string::npos);
  Client c(server->port(), true);
  std::string alpn;
  const auto r = c.request("GET", "/hello?n=tls", {}, &alpn);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi tls");
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_EQ(c.get("/hello?n=2").body, "hi 2");  // kept alive

  // A plain-text client fails its handshake; the server logs it and goes on.
  EXPECT_EQ(qor::testing::get(server->port(), "/hello").status, 0);
  EXPECT_EQ(qor::testing::get(server->port(), "/hello?n=3", true).body, "hi 3");
}

TEST_F(Tls, MissingOrInvalidFilesFailToStart) {
  Server s(router, {});
  std::string why;
  EXPECT_TRUE(s.startTls("127.0.0.1:0", dir / "nope.crt", dir / "server.key", &why));
  EXPECT_NE(why.find("nope.crt"), std::string::npos) << why;
  std::ofstream(dir / "bad.crt") << "not a certificate";
  EXPECT_TRUE(s.startTls("127.0.0.1:0", dir / "bad.crt", dir / "server.key", &why));
  EXPECT_FALSE(s.running());
}

}  // namespace
