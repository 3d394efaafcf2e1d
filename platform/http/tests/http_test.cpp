#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <future>

#include "platform/http/http.h"
#include "cmake/tests/Eventually.h"
#include "cmake/tests/HttpClient.h"
#include "platform/http/tests/h2client.h"
#include "platform/http/upgrade.h"

#include <boost/beast/websocket.hpp>

namespace {

using qor::http::Context;
using qor::http::Router;
using qor::http::Server;
using qor::testing::Client;
using qor::testing::H2Client;
using qor::testing::RawConnection;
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

Context request(std::string method, std::string target) {
  return Context(std::move(method), std::move(target), {}, {});
}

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
    testing::Values(
        RouteCase{"GET", "/api/x?v=1", 200, "x:1"}, RouteCase{"POST", "/api/x", 405, "Method Not Allowed"},
        RouteCase{"OPTIONS", "/api/x", 405, "Method Not Allowed"}, RouteCase{"GET", "/api/X", 404, "Not Found"},
        RouteCase{"GET", "/nothing", 404, "Not Found"}, RouteCase{"GET", "/", 200, "<p>home</p>"},
        RouteCase{"GET", "/static/app.js", 200, "var a;"}, RouteCase{"GET", "/static/sub", 200, "sub index"},
        RouteCase{"GET", "/static/sub/", 200, "sub index"},
        RouteCase{"GET", "/static", 404, "Not Found"},  // the folder has no index.html
        RouteCase{"GET", "/static/missing.js", 404, nullptr}, RouteCase{"GET", "/staticx", 404, nullptr},
        RouteCase{"POST", "/static/app.js", 405, nullptr},
        // Nothing outside the folder, however the path is written.
        RouteCase{"GET", "/static/../secret.txt", 404, nullptr},
        RouteCase{"GET", "/static/sub/../../secret.txt", 404, nullptr},
        RouteCase{"GET", "/static/%2e%2e/secret.txt", 404, nullptr},
        RouteCase{"GET", "/static/..%2fsecret.txt", 404, nullptr},
        RouteCase{"GET", "/static/%2fetc%2fpasswd", 404, nullptr},
        RouteCase{"GET", "/static//etc/passwd", 404, nullptr}, RouteCase{"GET", "/static/link", 404, nullptr},
        RouteCase{"GET", "/static/app.js%00.html", 404, nullptr}, RouteCase{"GET", "/static/a%zz", 400, nullptr}));

// The one lookup of a request gives both where it runs and what answers it.
struct MatchCase {
  const char* method;
  const char* target;
  qor::http::Run run;
  int status;
  const char* body;
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.method << " " << c.target; }
};

class Match : public Files, public testing::WithParamInterface<MatchCase> {
 protected:
  void SetUp() override {
    Files::SetUp();
    router.GET(
        "/api/inline", [](Context& c) { c.string(200, "inline"); }, qor::http::Run::Inline);
    router.Prefix("/p", [](Context& c) { c.string(200, "p"); });
    router.Prefix(
        "/p/q", [](Context& c) { c.string(200, "p/q"); }, qor::http::Run::Inline);
    router.Prefix("/static/deep", [](Context& c) { c.string(200, "deep"); });
  }
};

TEST_P(Match, RunsWhereItsRouteSaysAndAnswersAsDispatch) {
  const MatchCase& t = GetParam();
  Context c = request(t.method, t.target);
  const Router::Match m = router.match(c);
  EXPECT_EQ(m.run, t.run);
  m.answer(c);
  EXPECT_EQ(c.status(), t.status);
  EXPECT_EQ(c.responseBody(), t.body);
}

using qor::http::Run;
INSTANTIATE_TEST_SUITE_P(Cases, Match,
                         testing::Values(MatchCase{"GET", "/api/x?v=2", Run::Pool, 200, "x:2"},
                                         MatchCase{"GET", "/api/inline", Run::Inline, 200, "inline"},
                                         MatchCase{"POST", "/api/inline", Run::Inline, 405, "Method Not Allowed"},
                                         MatchCase{"GET", "/static/app.js", Run::Inline, 200, "var a;"},
                                         // A static folder wins over a longer prefix below it.
                                         MatchCase{"GET", "/static/deep/x", Run::Inline, 404, "Not Found"},
                                         MatchCase{"GET", "/p", Run::Pool, 200, "p"},
                                         MatchCase{"PUT", "/p/z", Run::Pool, 200, "p"},
                                         MatchCase{"DELETE", "/p/q/r", Run::Inline, 200, "p/q"},  // the longest prefix
                                         MatchCase{"GET", "/px", Run::Inline, 404, "Not Found"},
                                         MatchCase{"GET", "/nothing", Run::Inline, 404, "Not Found"},
                                         MatchCase{"GET", "http://host/p", Run::Inline, 400, "Bad Request"},
                                         MatchCase{"GET", "/p%zz", Run::Inline, 400, "Bad Request"}));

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
    auto hold = [this](Context& c) {
      std::unique_lock lock(m);
      ++held;
      cv.notify_all();
      cv.wait_for(lock, holdFor, [&] { return release; });
      c.string(200, "released");
    };
    r->GET("/hold", hold);
    r->POST("/hold", hold);  // with its body held meanwhile
    r->GET(
        "/quick", [](Context& c) { c.string(200, "quick"); }, qor::http::Run::Inline);
    r->GET(
        "/later",
        [this](Context& c) {
          auto reply = c.defer();
          reply->onCancel([this] {
            std::lock_guard lock(m);
            ++cancels;
            cv.notify_all();
          });
          std::lock_guard lock(m);
          deferred.push_back(reply);
          cv.notify_all();
        },
        qor::http::Run::Inline);
    r->GET("/len", [](Context& c) { c.string(200, std::to_string(c.query("q").size())); });
    r->GET("/big", [](Context& c) { c.string(200, std::string(200 * 1024, 'b')); });
    r->GET("/headers", [](Context& c) { c.string(200, c.header("host") + "|" + c.header("x-test")); });
    qor::http::ServerOptions& o = options;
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
  std::string errorText() {
    std::lock_guard lock(m);
    return errors;
  }
  // Waits until the error log holds the text.
  bool logged(const std::string& text) {
    return qor::testsupport::eventually(
        [&] {
          std::lock_guard lock(m);
          return errors.find(text) != std::string::npos;
        },
        std::chrono::seconds(2));
  }
  // Waits until the held request has started its handler `n` times in all.
  bool heldReaches(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held >= n; });
  }
  void releaseHeld() {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  }

  // Waits until `n` deferred requests have arrived in all and returns the last one.
  std::shared_ptr<qor::http::Responder> deferredReaches(std::size_t n) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return deferred.size() >= n; })) return nullptr;
    return deferred[n - 1];
  }
  bool cancelsReach(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return cancels >= n; });
  }

  qor::http::ServerOptions options;
  std::shared_ptr<Router> router;
  std::unique_ptr<Server> server;
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  // How long a held request waits for its release at most: a test that ends early still ends.
  std::chrono::milliseconds holdFor = std::chrono::seconds(5);
  std::vector<std::shared_ptr<qor::http::Responder>> deferred;
  int cancels = 0;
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
  const std::string largest(qor::http::kBodyLimit, 'a');
  EXPECT_EQ(c.request("POST", "/echo", largest).body, largest);
  Client big(port);
  EXPECT_EQ(big.request("POST", "/echo", largest + 'a').status, 413);
  // One that sends all of its body before it reads, after the refusal went out, still reads it.
  RawConnection raw(port);
  ASSERT_TRUE(
      raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(largest.size() + 1) + "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(raw.send(largest + 'a'));
  EXPECT_TRUE(raw.closedWithin(std::chrono::seconds(10)));
  EXPECT_EQ(raw.received().rfind("HTTP/1.1 413 ", 0), 0u) << raw.received().substr(0, 100);

  const auto head = c.request("HEAD", "/hello");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.get("/hello?n=after").body, "hi after");

  EXPECT_EQ(qor::testing::get(port, "/throw").status, 500);
  std::lock_guard lock(m);
  EXPECT_NE(errors.find("boom"), std::string::npos);
}

// A request whose framing is broken or ambiguous is answered, 400 (505 for a version the server
// does not speak, 501 for a coding it does not decode), with Connection: close, and its connection
// ends there: the request hidden behind it, in its body or after it, is never answered.
struct FramingCase {
  const char* name;
  std::string request;  // the hidden request follows it
  int status;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public Live, public testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, IsAnsweredThenTheConnectionEnds) {
  const auto& t = GetParam();
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const std::string hidden = "GET /hello?n=hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection raw(server->port());
  ASSERT_TRUE(raw.send(t.request + hidden));
  EXPECT_TRUE(raw.closedWithin(std::chrono::seconds(10)));
  const std::string& got = raw.received();
  EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(t.status) + " ", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("hi hidden"), std::string::npos) << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only\n" << got;
}

const std::string kPost = "POST /echo HTTP/1.1\r\nHost: x\r\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        FramingCase{"chunkedThenIdentity", kPost + "Transfer-Encoding: chunked, identity\r\nContent-Length: 41\r\n\r\n",
                    400},
        FramingCase{"gzipWithLength", kPost + "Transfer-Encoding: gzip\r\nContent-Length: 41\r\n\r\n", 400},
        FramingCase{"identityAlone", kPost + "Transfer-Encoding: identity\r\n\r\n", 400},
        FramingCase{"gzipThenChunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        FramingCase{"lengthAndChunked", kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    400},
        FramingCase{"twoLengths", kPost + "Content-Length: 5\r\nContent-Length: 50\r\n\r\nhello", 400},
        FramingCase{"lengthList", kPost + "Content-Length: 5, 50\r\n\r\nhello", 400},
        FramingCase{"plusLength", kPost + "Content-Length: +5\r\n\r\nhello", 400},
        FramingCase{"negativeLength", kPost + "Content-Length: -1\r\n\r\n", 400},
        FramingCase{"lengthPast64Bits", kPost + "Content-Length: 18446744073709551621\r\n\r\nhello", 400},
        FramingCase{"chunkPast64Bits", kPost + "Transfer-Encoding: chunked\r\n\r\n10000000000000001\r\nhello\r\n", 400},
        FramingCase{"hexPrefixedChunk", kPost + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", 400},
        FramingCase{"spaceBeforeColon", kPost + "Content-Length : 5\r\n\r\nhello", 400},
        FramingCase{"foldedTransferEncoding", kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
        FramingCase{"bareLf", "GET /hello HTTP/1.1\nHost: x\n\n", 400},
        FramingCase{"bareCr", "GET /hello HTTP/1.1\rHost: x\r\n\r\n", 400},
        FramingCase{"nulInField", std::string("GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 42), 400},
        FramingCase{"controlInField", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", 400},
        FramingCase{"spaceInTarget", "GET /hel lo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        FramingCase{"http20", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        FramingCase{"http99", "GET /hello HTTP/9.9\r\nHost: x\r\n\r\n", 505}),
    [](const auto& info) { return std::string(info.param.name); });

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

// With the service's own time-outs (header 30 s, body 60 s, idle 120 s): the connections wait
// side by side, each checked at its own due time.
TEST_F(Live, TimeOutsCloseSilentSlowAndIdleConnectionsButNeverARunningRequest) {
  using clock = std::chrono::steady_clock;
  using qor::http::kBodyTimeout;
  using qor::http::kHeaderTimeout;
  using qor::http::kIdleTimeout;
  holdFor = kIdleTimeout + std::chrono::seconds(60);
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();

  std::thread holder([&] {
    const auto r = Client(port, false, holdFor).get("/hold");
    EXPECT_EQ(r.body, "released");
  });
  ASSERT_TRUE(heldReaches(1));

  struct Waiting {
    const char* name;
    std::unique_ptr<RawConnection> conn;
    std::chrono::milliseconds due;
    clock::time_point since;  // after what it sent on opening: its time-out runs at least that long
    std::optional<clock::time_point> closed;
  };
  std::vector<Waiting> waiting;
  auto open = [&](const char* name, std::chrono::milliseconds due, std::string_view send) {
    auto conn = std::make_unique<RawConnection>(port);
    EXPECT_TRUE(send.empty() || conn->send(send)) << name;
    waiting.push_back({name, std::move(conn), due, clock::now(), {}});
  };
  open("silent", kHeaderTimeout, {});
  open("slow", kHeaderTimeout, "GET /hello HTTP/1.1\r\n");  // one header byte at a time, never their end
  open("body", kBodyTimeout, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  open("idle", kIdleTimeout, "GET /hello?n=k HTTP/1.1\r\nHost: x\r\n\r\n");  // answered, then idle
  RawConnection& slow = *waiting[1].conn;

  const auto deadline = clock::now() + kIdleTimeout + std::chrono::seconds(15);
  auto anyOpen = [&] { return std::any_of(waiting.begin(), waiting.end(), [](auto& w) { return !w.closed; }); };
  while (anyOpen() && clock::now() < deadline) {
    if (!waiting[1].closed) slow.send("X");
    for (auto& w : waiting) {
      if (!w.closed && w.conn->closedWithin(std::chrono::milliseconds(0))) w.closed = clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& w : waiting) {
    ASSERT_TRUE(w.closed) << w.name;
    EXPECT_GE(*w.closed - w.since, w.due - std::chrono::milliseconds(200)) << w.name;
    EXPECT_LT(*w.closed - w.since, w.due + std::chrono::seconds(5)) << w.name;
  }
  EXPECT_NE(waiting[3].conn->received().find("hi k"), std::string::npos);

  // The held request has outlived every limit; it still gets its reply.
  releaseHeld();
  holder.join();
  EXPECT_TRUE(logged("request body from 127.0.0.1:"));
  const std::string errors = errorText();
  const auto first = errors.find("request headers from 127.0.0.1:");
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find("request headers from", first + 1), std::string::npos) << "logged once a minute\n" << errors;
  EXPECT_NE(errors.find("not complete within 30 s; closed"), std::string::npos) << errors;
  EXPECT_NE(errors.find("not complete within 60 s; closed"), std::string::npos) << errors;
}

// What the process holds of request bodies has a ceiling. With running requests' bodies at it, a
// new body waits for room, nothing of it read, and is answered 503 with Retry-After when none
// comes within the body time-out (60 s: the test waits that long, beside the others); room given
// back admits a waiting body at once. A request without a body does not wait.
TEST_F(Live, RequestBodiesWaitForRoomUnderTheProcessCeiling) {
  using clock = std::chrono::steady_clock;
  using qor::http::kBodyTimeout;
  holdFor = kBodyTimeout + std::chrono::seconds(30);
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();
  const std::string largest(qor::http::kBodyLimit, 'a');
  std::vector<std::jthread> holders;
  const auto count = static_cast<int>(qor::http::kBodyCeiling / qor::http::kBodyLimit);
  for (int i = 0; i < count; ++i) {
    holders.emplace_back([&] {
      EXPECT_EQ(Client(port, false, holdFor + std::chrono::seconds(10)).request("POST", "/hold", largest).body,
                "released");
    });
  }
  ASSERT_TRUE(heldReaches(count));
  EXPECT_EQ(qor::testing::get(port, "/quick").body, "quick");

  const std::string small = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  RawConnection refused(port);
  ASSERT_TRUE(refused.send(small));
  const auto t0 = clock::now();
  EXPECT_FALSE(refused.closedWithin(std::chrono::seconds(1)));
  EXPECT_EQ(refused.received(), "");
  EXPECT_TRUE(logged("request bodies held reach the process's ceiling of 256 MiB")) << errorText();
  EXPECT_TRUE(refused.closedWithin(kBodyTimeout + std::chrono::seconds(10)));
  EXPECT_GE(clock::now() - t0, kBodyTimeout - std::chrono::seconds(1));
  EXPECT_EQ(refused.received().rfind("HTTP/1.1 503 ", 0), 0u) << refused.received();
  EXPECT_NE(refused.received().find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.received();
  EXPECT_TRUE(logged("(request bodies held at their ceiling); answered 503")) << errorText();

  RawConnection admitted(port);
  ASSERT_TRUE(admitted.send(small));
  EXPECT_FALSE(admitted.closedWithin(std::chrono::milliseconds(500)));
  releaseHeld();
  holders.clear();
  ASSERT_TRUE(qor::testsupport::eventually(
      [&] {
        admitted.closedWithin(std::chrono::milliseconds(0));
        return admitted.received().find("\r\n\r\nabc") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << admitted.received();
}

// At the real cap a new connection closes the one that has waited longest with nothing in
// progress (not yet through its headers, or idle keep-alive); one busy with a request stays.
TEST_F(Live, AtTheCapTheOldestConnectionWithNothingInProgressMakesRoom) {
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();
  const std::size_t cap = qor::http::kMaxConnections;
  RawConnection busy(port);  // oldest of all, but its request is in progress
  ASSERT_TRUE(busy.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(deferredReaches(1));
  std::vector<std::unique_ptr<RawConnection>> open;
  open.push_back(std::make_unique<RawConnection>(port));
  ASSERT_TRUE(open.back()->send("GET /hello?n=k HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?n=j HTTP/1.1\r\n"));
  ASSERT_TRUE(qor::testsupport::eventually(
      [&] {
        open[0]->closedWithin(std::chrono::milliseconds(0));  // takes in what has come
        return open[0]->received().find("hi k") != std::string::npos;
      },
      std::chrono::seconds(2)))
      << open[0]->received();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));                           // its reply is written through
  while (open.size() < cap - 2) open.push_back(std::make_unique<RawConnection>(port));  // silent
  Client kept(port);
  ASSERT_EQ(kept.get("/hello?n=0").body, "hi 0");  // the cap is reached here

  // open[0] is through one request and inside the next one's headers: still reclaimable.
  std::vector<std::unique_ptr<Client>> newer;  // kept open, so that each one needs room
  for (std::size_t i = 0; i < 3; ++i) {
    newer.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(newer.back()->get("/hello?n=1").body, "hi 1");
    EXPECT_TRUE(open[i]->closedWithin(std::chrono::seconds(2))) << i;
  }
  EXPECT_FALSE(open[3]->closedWithin(std::chrono::milliseconds(0)));
  EXPECT_FALSE(busy.closedWithin(std::chrono::milliseconds(0)));
  deferredReaches(1)->send(200, {}, "late");
  EXPECT_EQ(kept.get("/hello?n=2").body, "hi 2");
  EXPECT_EQ(errorText().find("refused"), std::string::npos) << errorText();
}

// A request whose peer went gives its place in the handler queue back at once: after a burst of
// abandoned requests behind busy handlers, a new request waits for a thread instead of 503.
TEST_F(Live, AbandonedRequestsGiveTheirQueuePlacesBackAtOnce) {
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::jthread> holders;  // joined also when an assertion ends the test early
  for (int i = 0; i < qor::http::kHandlerThreads; ++i) {
    holders.emplace_back([&] { EXPECT_EQ(Client(port).get("/hold").body, "released"); });
  }
  ASSERT_TRUE(heldReaches(qor::http::kHandlerThreads));
  std::vector<std::unique_ptr<RawConnection>> abandoned;
  for (std::size_t i = 0; i < qor::http::kHandlerQueue; ++i) {
    abandoned.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(abandoned.back()->send(hold));
  }
  // Each reply here is 503 or nothing (the request waits): the request that gets 503 shows the
  // queue is full; the one that waits has been taken in.
  auto waits = [&](RawConnection& r) {
    EXPECT_TRUE(r.send("GET /hello?n=q HTTP/1.1\r\nHost: x\r\n\r\n"));
    r.closedWithin(std::chrono::milliseconds(300));
    if (r.received().empty()) return true;
    EXPECT_NE(r.received().find(" 503 "), std::string::npos) << r.received();
    return false;
  };
  std::vector<std::unique_ptr<RawConnection>> early;  // read before the last abandoned ones
  for (;;) {
    auto r = std::make_unique<RawConnection>(port);
    if (!waits(*r)) break;
    early.push_back(std::move(r));
    ASSERT_LT(early.size(), 20u);
  }
  abandoned.clear();

  std::unique_ptr<RawConnection> taken;
  for (int i = 0; i < 5 && !taken; ++i) {
    auto r = std::make_unique<RawConnection>(port);
    if (waits(*r)) taken = std::move(r);
  }
  ASSERT_TRUE(taken) << "503 while the queue held only abandoned requests";
  releaseHeld();
  for (auto& t : holders) t.join();
  auto answered = [](RawConnection& r) {
    for (int i = 0; i < 200 && r.received().find("hi q") == std::string::npos; ++i) {
      r.closedWithin(std::chrono::milliseconds(10));
    }
    return r.received().find("hi q") != std::string::npos;
  };
  EXPECT_TRUE(answered(*taken));
  std::lock_guard lock(m);
  EXPECT_EQ(held, qor::http::kHandlerThreads);  // no abandoned request ran
}

// A deferred reply is sent later from another thread; a peer that closes first cancels it.
TEST_F(Live, DeferredRepliesAreSentLaterOrCancelledWhenThePeerGoes) {
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();
  auto answer = std::async(std::launch::async, [&] { return Client(port).get("/later"); });
  auto first = deferredReaches(1);
  ASSERT_TRUE(first);
  std::thread([first] { first->send(201, {{"X-Late", "1"}}, "late"); }).join();
  const auto r = answer.get();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("X-Late"), "1");
  EXPECT_EQ(r.body, "late");
  EXPECT_FALSE(first->send(200, {}, "again"));

  auto gone = std::make_unique<RawConnection>(port);
  ASSERT_TRUE(gone->send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = deferredReaches(2);
  ASSERT_TRUE(second);
  gone.reset();
  EXPECT_TRUE(cancelsReach(1));
  EXPECT_TRUE(second->cancelled());
  EXPECT_FALSE(second->send(200, {}, "nobody"));
  EXPECT_EQ(qor::testing::get(port, "/hello?n=x").body, "hi x");
}

// The upgrade route takes the connection; the websocket holds its place until it ends, and a
// shutdown asks its owner to close it.
TEST_F(Live, WebsocketUpgradeHandsTheStreamOverAndShutdownClosesIt) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  struct Echo : std::enable_shared_from_this<Echo> {
    explicit Echo(std::unique_ptr<qor::http::UpgradedStream> up)
        : socket(std::move(up->stream)), slot(std::move(up->slot)), request(std::move(up->request)) {}
    ws::stream<beast::tcp_stream> socket;
    std::unique_ptr<qor::http::ConnectionSlot> slot;
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    void start() {
      slot->onStop([self = shared_from_this()] { beast::get_lowest_layer(self->socket).close(); });
      socket.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
    void read() {
      socket.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->socket.text(true);
        self->socket.async_write(self->buffer.data(), [self](beast::error_code e, std::size_t) {
          self->buffer.clear();
          if (!e) self->read();
        });
      });
    }
  };
  std::atomic<int> upgrades{0};
  router->Upgrade("/ws/", [&](Context& c, std::unique_ptr<qor::http::UpgradedStream> up) {
    EXPECT_EQ(c.query("a"), "1");
    ++upgrades;
    std::make_shared<Echo>(std::move(up))->start();
  });
  router->GET("/ws/plain", [](Context& c) { c.string(200, "plain"); });
  ASSERT_FALSE(server->start("127.0.0.1:0"));
  const auto port = server->port();

  boost::asio::io_context io;
  ws::stream<boost::asio::ip::tcp::socket> client(io);
  client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  client.handshake("127.0.0.1", "/ws/plain?a=1");
  client.write(boost::asio::buffer(std::string("ping")));
  beast::flat_buffer got;
  client.read(got);
  EXPECT_EQ(beast::buffers_to_string(got.data()), "ping");
  EXPECT_EQ(upgrades, 1);
  EXPECT_EQ(qor::testing::get(port, "/ws/plain").body, "plain");  // no upgrade asked

  EXPECT_TRUE(server->shutdown(std::chrono::seconds(5)));
  beast::error_code ec;
  client.read(got, ec);
  EXPECT_TRUE(ec);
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

// The same request over HTTP/1.1 and over HTTP/2 gets the same status, type and body.
TEST_F(Tls, OffersHttp2BesideHttp11AndBothAnswerAlike) {
  ASSERT_FALSE(server->startTls("localhost:0", dir / "server.crt", dir / "server.key"));
  EXPECT_NE(consoleText().find(" \u21db https server started on 127.0.0.1:"), std::string::npos);
  const auto port = server->port();
  Client c(port, true);
  std::string alpn;
  const auto r = c.request("GET", "/hello?n=tls", {}, &alpn);
  EXPECT_EQ(r.body, "hi tls");
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_EQ(c.get("/hello?n=2").body, "hi 2");  // kept alive

  H2Client h2(port);
  ASSERT_TRUE(h2.connect(&alpn)) << alpn;
  EXPECT_EQ(alpn, "h2");
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {{"GET", "/hello?n=%E8%AF%BB", ""},
                                   {"POST", "/echo", std::string(qor::http::kBodyLimit, 'a')},
                                   {"POST", "/echo", std::string(qor::http::kBodyLimit + 1, 'a')},
                                   {"GET", "/nothing", ""},
                                   {"POST", "/hello", ""},
                                   {"GET", "/throw", ""},
                                   {"GET", "/big", ""},
                                   {"GET", "/static/../x", ""}};
  std::vector<std::int32_t> ids;
  for (const auto& t : cases) ids.push_back(h2.submit(t.method, t.target, t.body));
  const auto extra = h2.submit("GET", "/headers", {}, {{"x-test", "v"}});
  ASSERT_TRUE(h2.pumpAll());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& t = cases[i];
    const auto one = Client(port, true).request(t.method, t.target, t.body);
    const auto& two = h2.reply(ids[i]);
    EXPECT_NE(one.status, 0) << t.target;
    EXPECT_EQ(two.status, one.status) << t.method << " " << t.target;
    EXPECT_EQ(two.header("content-type"), one.header("Content-Type")) << t.target;
    EXPECT_EQ(two.header("content-length"), one.header("Content-Length")) << t.target;
    EXPECT_EQ(two.body, one.body) << t.target;
  }
  EXPECT_EQ(h2.reply(extra).body, "127.0.0.1:" + std::to_string(port) + "|v");

  // A plain-text client fails its handshake; the server logs it and goes on.
  EXPECT_EQ(qor::testing::get(port, "/hello").status, 0);
  EXPECT_EQ(qor::testing::get(port, "/hello?n=3", true).body, "hi 3");
}

// HEAD gets GET's status and header fields, Content-Length included, and no content: over
// HTTP/1.1 the next request on the connection is read right after it, over HTTP/2 the HEADERS
// end the stream.
TEST_F(Tls, HeadIsAnsweredAsGetWithoutTheContent) {
  std::filesystem::create_directories(dir / "site");
  std::ofstream(dir / "site" / "a.js", std::ios::binary) << "var a = 1;";
  router->Prefix("/site/", qor::http::staticFolder("/site/", dir / "site", {.listing = true}));
  router->Prefix("/any/", [](Context& c) { c.blob(200, "application/json", "{\"from\":\"a handler\"}"); });
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  auto plain = std::make_unique<Server>(router, options);
  ASSERT_FALSE(plain->start("127.0.0.1:0"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/site/a.js", 200, "var a = 1;"}, {"/any/x", 200, "{\"from\":\"a handler\"}"}, {"/nothing", 404, "Not Found"}};
  Client c(plain->port());
  H2Client h2(server->port());
  ASSERT_TRUE(h2.connect());
  std::vector<std::pair<std::int32_t, std::int32_t>> streams;
  for (const auto& t : cases) streams.emplace_back(h2.submit("GET", t.target), h2.submit("HEAD", t.target));
  ASSERT_TRUE(h2.pumpAll());
  // The GET as the case says, the HEAD with the same status, type and length and no content;
  // either protocol's replies (field names in lower case match over both).
  auto alike = [](const Case& t, const auto& get, const auto& head) {
    const std::string length = std::to_string(t.body.size());
    EXPECT_EQ(get.status, t.status);
    EXPECT_EQ(get.body, t.body);
    EXPECT_EQ(get.header("content-length"), length);
    EXPECT_EQ(head.status, t.status);
    EXPECT_EQ(head.header("content-length"), length);
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
    EXPECT_EQ(head.body, "");
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& t = cases[i];
    SCOPED_TRACE(t.target);
    const auto get = c.get(t.target);
    {
      SCOPED_TRACE("HTTP/1.1");
      alike(t, get, c.request("HEAD", t.target));
    }
    // Had content followed the HEAD reply, it would be read as the start of this one.
    const auto again = c.get(t.target);
    EXPECT_EQ(again.status, t.status);
    EXPECT_EQ(again.body, t.body);

    SCOPED_TRACE("HTTP/2");
    alike(t, h2.reply(streams[i].first), h2.reply(streams[i].second));
    EXPECT_EQ(h2.reply(streams[i].second).error, 0u);  // ended by its HEADERS, not reset
  }
}

TEST_F(Tls, Http2StreamsGoOnWhileOneHandlerBlocks) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port());
  ASSERT_TRUE(h2.connect());
  const auto hold = h2.submit("GET", "/hold");
  ASSERT_TRUE(h2.pump([&] {
    std::lock_guard lock(m);
    return held == 1;
  }));
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(h2.submit("GET", "/hello?n=" + std::to_string(i)));
  ASSERT_TRUE(
      h2.pump([&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return h2.reply(id).closed; }); }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h2.reply(ids[i]).body, "hi " + std::to_string(i));
  EXPECT_EQ(h2.reply(hold).status, 0);
  releaseHeld();
  ASSERT_TRUE(h2.pumpAll());
  EXPECT_EQ(h2.reply(hold).body, "released");
}

// Over HTTP/2 a deferred reply goes out on its stream; a reset stream cancels its request.
TEST_F(Tls, DeferredHttp2RepliesAndResetStreams) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port());
  ASSERT_TRUE(h2.connect());
  const auto kept = h2.submit("GET", "/later");
  ASSERT_TRUE(h2.send());  // before the wait for its handler, which holds up the pump
  ASSERT_TRUE(h2.pump([&] { return deferredReaches(1) != nullptr; }));
  const auto dropped = h2.submit("GET", "/later");
  ASSERT_TRUE(h2.pump([&] {
    std::lock_guard lock(m);
    return deferred.size() == 2;
  }));
  h2.reset(dropped);
  ASSERT_TRUE(h2.pump([&] {
    std::lock_guard lock(m);
    return cancels == 1;
  }));
  EXPECT_FALSE(deferredReaches(2)->send(200, {}, "nobody"));
  deferredReaches(1)->send(200, {{"Content-Type", "text/plain"}}, "late");
  ASSERT_TRUE(h2.pump([&] { return h2.reply(kept).closed; }));
  EXPECT_EQ(h2.reply(kept).body, "late");
}

// An HTTP/2 connection's streams hold at most two bodies at the limit: a third body gets no window
// until they are given back, and is answered 503 with Retry-After, its stream ended, when that
// does not happen within the body time-out (60 s: the test waits that long, beside the others).
// Another connection's bodies do not wait for it.
TEST_F(Tls, AnHttp2ConnectionsBodiesWaitForRoomUnderItsCeiling) {
  using clock = std::chrono::steady_clock;
  using qor::http::kBodyTimeout;
  holdFor = kBodyTimeout + std::chrono::seconds(30);
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port(), holdFor + std::chrono::seconds(10));
  ASSERT_TRUE(h2.connect());
  const auto count = qor::http::kConnectionBodyCeiling / qor::http::kBodyLimit;
  std::vector<std::int32_t> holding;
  for (std::size_t i = 0; i < count; ++i) {
    holding.push_back(h2.submit("POST", "/hold", std::string(qor::http::kBodyLimit, 'a')));
  }
  ASSERT_TRUE(h2.pump([&] {
    std::lock_guard lock(m);
    return held == static_cast<int>(count);
  }));
  const auto waiting = h2.submit("POST", "/echo", "abc");
  const auto t0 = clock::now();
  h2.pump([&] { return h2.reply(waiting).status != 0 || clock::now() - t0 > std::chrono::seconds(1); });
  EXPECT_EQ(h2.reply(waiting).status, 0);
  EXPECT_TRUE(logged("request bodies held reach its HTTP/2 connection's ceiling of 32 MiB")) << errorText();
  {
    H2Client other(server->port());
    ASSERT_TRUE(other.connect());
    const auto id = other.submit("POST", "/echo", "xyz");
    ASSERT_TRUE(other.pumpAll());
    EXPECT_EQ(other.reply(id).body, "xyz");
  }
  ASSERT_TRUE(h2.pump([&] { return h2.reply(waiting).closed; }));
  EXPECT_GE(clock::now() - t0, kBodyTimeout - std::chrono::seconds(1));
  EXPECT_EQ(h2.reply(waiting).status, 503);
  EXPECT_EQ(h2.reply(waiting).header("retry-after"), "5");
  releaseHeld();
  ASSERT_TRUE(h2.pumpAll());
  for (const auto id : holding) EXPECT_EQ(h2.reply(id).body, "released");
  const auto after = h2.submit("POST", "/echo", "after");
  ASSERT_TRUE(h2.pumpAll());
  EXPECT_EQ(h2.reply(after).body, "after");
}

// Between the test's client and the server: what the server sends passes at `rate` bytes a
// second, until fast(); what the client sends passes as it comes. One connection.
class SlowLink {
 public:
  SlowLink(std::uint16_t server, std::size_t rate) : rate_(rate) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listen_, 1) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this, server] { run(server); });
  }
  ~SlowLink() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  void fast() { fast_ = true; }

 private:
  void run(std::uint16_t server) {
    const int client = ::accept(listen_, nullptr, nullptr);
    if (client < 0) return;
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer: what the link has not passed on stays with the server.
    const int small = 16 * 1024;
    ::setsockopt(up, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pass(client, up);
    ::close(up);
    ::close(client);
  }
  void pass(int client, int up) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t down = 0;
    char buf[16 * 1024];
    auto copy = [&](int from, int to, std::size_t most) {
      const auto n = ::read(from, buf, std::min(most, sizeof buf));
      if (n <= 0) return false;
      for (ssize_t done = 0; done < n;) {
        const auto w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return false;
        done += w;
      }
      if (from == up) down += static_cast<std::size_t>(n);
      return true;
    };
    while (!stop_) {
      const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto due = static_cast<std::size_t>(secs * static_cast<double>(rate_));
      const std::size_t allowed = fast_ ? sizeof buf : due - std::min(down, due);
      pollfd fds[2] = {{client, POLLIN, 0}, {up, static_cast<short>(allowed > 0 ? POLLIN : 0), 0}};
      if (::poll(fds, 2, 5) < 0) return;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !copy(client, up, sizeof buf)) return;
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !copy(up, client, allowed)) return;
    }
  }

  std::size_t rate_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, fast_{false};
  std::thread thread_;
};

// Replies that the peer gives plenty of window for but a slow link delivers slowly: 100 streams
// of a 63 kB script, 1 MiB of window each and 1 GiB for the connection, with the service's own
// time-outs. Through 80 kB/s the transfer takes more than twice the send time-out (30 s), and one
// write can wait longer than that for room in the kernel's send buffer while bytes flow: every
// reply comes whole, none reset. Through 20 kB/s the replies are still going out past the idle
// time-out (120 s): the connection is not cut as idle, and the rest comes once the link is fast.
class SlowLinks : public Tls {
 protected:
  // Through `rate` bytes a second to the end, or until `fastAfter` and then at full speed.
  void repliesGoThrough(std::size_t rate, std::optional<std::chrono::seconds> fastAfter);
};

void SlowLinks::repliesGoThrough(std::size_t rate, std::optional<std::chrono::seconds> fastAfter) {
  using clock = std::chrono::steady_clock;
  constexpr std::size_t kScript = 63 * 1024;
  router->GET("/script", [](Context& c) { c.string(200, std::string(kScript, 's')); });
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  SlowLink link(server->port(), rate);
  H2Client h2(link.port(), std::chrono::seconds(200));
  ASSERT_TRUE(h2.connect(nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}}));
  h2.connectionWindow(1 << 30);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(h2.submit("GET", "/script"));
  auto all = [&](auto f) { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return f(h2.reply(id)); }); };
  auto noReset = [](const qor::testing::H2Reply& r) { return r.error == 0; };
  auto done = [](const qor::testing::H2Reply& r) { return r.closed; };
  const auto t0 = clock::now();
  if (fastAfter) {
    const auto slowUntil = t0 + *fastAfter;
    h2.pump([&] { return clock::now() >= slowUntil || !all(noReset) || h2.goAway(); });
    EXPECT_TRUE(all(noReset)) << errorText();
    EXPECT_FALSE(h2.goAway());
    EXPECT_FALSE(all(done)) << "the link was not slow enough to show anything";
    link.fast();
  }
  ASSERT_TRUE(h2.pumpAll()) << errorText();
  if (!fastAfter) {
    EXPECT_GT(clock::now() - t0, 2 * qor::http::kSendTimeout) << "the link was not slow enough";
  }
  EXPECT_TRUE(all([&](const auto& r) { return r.status == 200 && r.error == 0 && r.body.size() == kScript; }));
  EXPECT_FALSE(h2.goAway());
  EXPECT_EQ(errorText().find("no flow-control window"), std::string::npos) << errorText();
}

TEST_F(SlowLinks, At80kBsEveryReplyComesWhole) { repliesGoThrough(80 * 1000, std::nullopt); }

TEST_F(SlowLinks, At20kBsRepliesStillGoingOutPastTheIdleTimeOutAreNotCut) {
  repliesGoThrough(20 * 1000, qor::http::kIdleTimeout + std::chrono::seconds(10));
}

// A peer that gives window but stops reading its socket is still cut by the send time-out: once
// the kernel's buffers on both sides are full, nothing more is acknowledged.
TEST_F(Tls, AnHttp2PeerThatStopsReadingIsCutAfterTheSendTimeOut) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port());
  ASSERT_TRUE(h2.connect(nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}}));
  h2.connectionWindow(1 << 30);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(h2.submit("GET", "/big"));  // 20 MB, more than the buffers hold
  ASSERT_TRUE(h2.send());
  std::this_thread::sleep_for(2 * qor::http::kSendTimeout + std::chrono::seconds(10));
  EXPECT_TRUE(h2.endedWithin(std::chrono::seconds(10)));
  EXPECT_FALSE(std::all_of(ids.begin(), ids.end(), [&](auto id) { return h2.reply(id).closed; }));
}

// A reply that ends its TLS connection (HTTP/1.0, Connection: close, a refusal) ends it with the
// server's close_notify, so that the peer knows it has it all.
TEST_F(Tls, RepliesThatEndTheConnectionSendCloseNotify) {
  namespace asio = boost::asio;
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /hello?n=a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
      {"GET /hello?n=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
      {"GET /hello?n=c HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 "}};
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
    boost::system::error_code ec;
    tls.next_layer().connect({asio::ip::address_v4::loopback(), server->port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    tls.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::write(tls, asio::buffer(request), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string got;
    while (!ec) {
      char buf[4096];
      got.append(buf, tls.read_some(asio::buffer(buf), ec));
    }
    EXPECT_EQ(ec, asio::error::eof) << ec.message() << "\n" << got;  // not a bare TCP close
    EXPECT_EQ(got.rfind(status, 0), 0u) << got;
  }
}

// A body over the limit is refused as soon as that is known, by its declared length or by what
// has come, and its stream is ended there: the rest is not read. The connection goes on.
TEST_F(Tls, Http2BodiesOverTheLimitAreRefusedAndTheirStreamsEnded) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port(), std::chrono::seconds(20));
  ASSERT_TRUE(h2.connect());
  // One declares more than the limit and sends nothing yet; the other declares nothing and
  // sends four times the limit.
  const auto declared = h2.open("POST", "/echo", qor::http::kBodyLimit + 1);
  const std::size_t large = 4 * qor::http::kBodyLimit;
  const auto undeclared = h2.submit("POST", "/echo", std::string(large, 'a'), {}, false);
  // The first never ends its body: only the server's reset closes its stream.
  ASSERT_TRUE(h2.pump([&] { return h2.reply(declared).closed && h2.reply(undeclared).closed; }));
  EXPECT_LT(h2.bodySent(undeclared), large / 2);
  for (const auto id : {declared, undeclared}) {
    EXPECT_EQ(h2.reply(id).status, 413) << id;
    EXPECT_EQ(h2.reply(id).body, "Request Entity Too Large") << id;
  }
  const auto after = h2.submit("GET", "/hello?n=after");
  ASSERT_TRUE(h2.pump([&] { return h2.reply(after).closed; }));
  EXPECT_EQ(h2.reply(after).body, "hi after");
}
// A query up to the request-line limit reaches its handler over HTTP/1.1; the header fields keep
// their own, smaller limit. Over HTTP/2 libnghttp2's header decoder takes at most 64 KiB a field,
// so a path there passes up to that size.
TEST_F(Tls, LongUrlsPassAndLongHeadersAnswer431) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  const auto port = server->port();
  const std::size_t longest = qor::http::kRequestLineLimit - 64, h2Longest = 60 * 1024;
  struct Case {
    std::string target;
    Pairs headers;
    int status;
    std::string body;
    bool h2;
  };
  const std::string tooLarge = "Request Header Fields Too Large";
  const std::vector<Case> cases = {
      {"/len?q=" + std::string(longest, 'q'), {}, 200, std::to_string(longest), false},
      {"/len?q=" + std::string(qor::http::kRequestLineLimit, 'q'), {}, 431, tooLarge, false},
      {"/len?q=" + std::string(h2Longest, 'q'), {}, 200, std::to_string(h2Longest), true},
      {"/len?q=1", {{"x-big", std::string(qor::http::kHeaderLimit, 'h')}}, 431, tooLarge, false},
  };
  auto plain = std::make_unique<Server>(router, options);
  ASSERT_FALSE(plain->start("127.0.0.1:0"));
  H2Client h2(port);
  ASSERT_TRUE(h2.connect());
  for (const auto& t : cases) {
    std::string raw = "GET " + t.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& [k, v] : t.headers) raw += k + ": " + v + "\r\n";
    RawConnection one(plain->port());
    ASSERT_TRUE(one.send(raw + "\r\n"));
    EXPECT_TRUE(one.closedWithin(std::chrono::seconds(10)));
    EXPECT_EQ(one.received().substr(0, 12), "HTTP/1.1 " + std::to_string(t.status)) << t.target.size();
    EXPECT_NE(one.received().find("\r\n\r\n" + t.body), std::string::npos) << t.target.size();
    if (!t.h2) continue;
    const auto id = h2.submit("GET", t.target, {}, t.headers);
    ASSERT_TRUE(h2.pump([&] { return h2.reply(id).closed; })) << t.target.size();
    EXPECT_EQ(h2.reply(id).status, t.status) << t.target.size();
    EXPECT_EQ(h2.reply(id).body, t.body) << t.target.size();
  }
}

// Streams reset as soon as they are opened make work without end: past the stream limit of
// resets beyond the replies sent the connection is ended.
TEST_F(Tls, AConnectionThatResetsStreamsFasterThanTheyCompleteIsEnded) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port());
  ASSERT_TRUE(h2.connect());
  const int opened = 3 * static_cast<int>(qor::http::kMaxConcurrentStreams);
  for (int i = 0; i < opened && h2.send(); ++i) {
    const auto id = h2.submit("GET", "/hold");
    h2.send();  // the request goes out before its reset
    h2.reset(id);
  }
  EXPECT_TRUE(h2.pump([&] { return h2.ended(); }));
  releaseHeld();
  {
    std::lock_guard lock(m);
    EXPECT_LE(held, 2 * static_cast<int>(qor::http::kMaxConcurrentStreams));  // the rest never ran
  }
  // Not under `m`: the released handlers need it to return, and /hello may wait for their threads.
  EXPECT_EQ(qor::testing::get(server->port(), "/hello?n=after", true).body, "hi after");
}

// A request whose body comes a byte at a time, over HTTP/1.1 or HTTP/2; made once the server has
// its headers (HTTP/1.1: its 100 Continue, HTTP/2: a PING answered after them).
class Dripper {
 public:
  Dripper(std::uint16_t port, bool h2) {
    if (!h2) {
      raw_ = std::make_unique<RawConnection>(port);
      ok_ = raw_->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
      for (int i = 0; ok_ && i < 1000 && raw_->received().find(" 100 ") == std::string::npos; ++i) {
        ok_ = !raw_->closedWithin(std::chrono::milliseconds(10));
      }
      ok_ = ok_ && raw_->received().find(" 100 ") != std::string::npos;
      return;
    }
    h2_ = std::make_unique<H2Client>(port, std::chrono::seconds(10));
    ok_ = h2_->connect() && (id_ = h2_->open("POST", "/echo", 1000)) > 0 && h2_->ping();
  }
  bool ok() const { return ok_; }
  // One byte, then (HTTP/2) a PING answered: the server has it.
  bool drip() { return h2_ ? h2_->sendData(id_, "a") && h2_->ping() : raw_->send("a"); }
  bool closedWithin(std::chrono::milliseconds limit) {
    return h2_ ? h2_->endedWithin(limit) : raw_->closedWithin(limit);
  }

 private:
  std::unique_ptr<RawConnection> raw_;
  std::unique_ptr<H2Client> h2_;
  std::int32_t id_ = 0;
  bool ok_ = false;
};

// A connection still sending its request body has no request running: at the real cap, after
// the connections with nothing in progress, the one heard from least recently makes room; one
// whose request runs stays. HTTP/1.1 and HTTP/2 alike.
TEST_F(Tls, AtTheCapConnectionsStillSendingABodyMakeRoomLeastRecentFirst) {
  const std::size_t cap = qor::http::kMaxConnections;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    server = std::make_unique<Server>(router, options);
    ASSERT_FALSE(h2 ? server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key")
                    : server->start("127.0.0.1:0"));
    const auto port = server->port();
    std::size_t running = 0;
    {
      std::lock_guard lock(m);
      running = deferred.size();
    }
    // Connections whose request /later runs until the end of the test; the first is the oldest.
    std::vector<std::unique_ptr<RawConnection>> rawBusy;
    std::vector<std::unique_ptr<H2Client>> h2Busy;
    auto openBusy = [&] {
      if (h2) {
        h2Busy.push_back(std::make_unique<H2Client>(port));
        auto& c = *h2Busy.back();
        if (!c.connect()) return false;
        c.submit("GET", "/later");
        c.send();
      } else {
        rawBusy.push_back(std::make_unique<RawConnection>(port));
        if (!rawBusy.back()->send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
      }
      return deferredReaches(++running) != nullptr;
    };
    ASSERT_TRUE(openBusy());
    std::vector<std::unique_ptr<Dripper>> drippers;
    while (drippers.size() < cap - 2) {
      drippers.push_back(std::make_unique<Dripper>(port, h2));
      ASSERT_TRUE(drippers.back()->ok()) << drippers.size();
    }
    RawConnection silent(port);  // the newest, but with nothing in progress
    // The first opened is heard from again: the second and third are now the ones heard from
    // least recently.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(drippers[0]->drip());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // HTTP/1.1: until the server has it

    ASSERT_TRUE(openBusy());
    EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(2)));
    EXPECT_FALSE(drippers[1]->closedWithin(std::chrono::milliseconds(0)));
    EXPECT_FALSE(drippers[2]->closedWithin(std::chrono::milliseconds(0)));
    ASSERT_TRUE(openBusy());
    ASSERT_TRUE(openBusy());
    EXPECT_TRUE(drippers[1]->closedWithin(std::chrono::seconds(2)));
    EXPECT_TRUE(drippers[2]->closedWithin(std::chrono::seconds(2)));
    EXPECT_FALSE(drippers[0]->closedWithin(std::chrono::milliseconds(0)));
    EXPECT_FALSE(drippers[3]->closedWithin(std::chrono::milliseconds(0)));
    if (h2) {
      EXPECT_FALSE(h2Busy[0]->endedWithin(std::chrono::milliseconds(0)));
    } else {
      EXPECT_FALSE(rawBusy[0]->closedWithin(std::chrono::milliseconds(0)));
    }
    {
      std::lock_guard lock(m);
      for (auto& d : deferred) d->send(200, {}, "done");
    }
    drippers.clear();
    server.reset();
  }
  EXPECT_EQ(errorText().find("refused"), std::string::npos) << errorText();
}

// Over HTTP/2 a body not complete within the body time-out resets its stream alone, each stream
// on its own time; the connection and its other streams go on. With the service's own body
// time-out (60 s): the test waits that long, beside the others.
TEST_F(Tls, Http2BodiesNotCompleteInTimeResetTheirStreamsOnly) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port(), qor::http::kBodyTimeout + std::chrono::seconds(15));
  ASSERT_TRUE(h2.connect());
  using clock = std::chrono::steady_clock;
  const auto first = h2.open("POST", "/echo", 10);
  ASSERT_TRUE(h2.ping() && h2.sendData(first, "abc"));
  const auto t0 = clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = h2.open("POST", "/echo", 10);
  ASSERT_TRUE(h2.ping() && h2.sendData(second, "abc"));
  const auto t1 = clock::now();
  const auto whole = h2.submit("POST", "/echo", "whole");
  std::optional<clock::time_point> end0, end1;
  ASSERT_TRUE(h2.pump([&] {
    if (!end0 && h2.reply(first).closed) end0 = clock::now();
    if (!end1 && h2.reply(second).closed) end1 = clock::now();
    return end0 && end1 && h2.reply(whole).closed;
  }));
  EXPECT_GE(*end0 - t0, qor::http::kBodyTimeout - std::chrono::milliseconds(50));
  EXPECT_GE(*end1 - t1, qor::http::kBodyTimeout - std::chrono::milliseconds(50));
  for (const auto id : {first, second}) {
    EXPECT_EQ(h2.reply(id).status, 0);
    EXPECT_EQ(h2.reply(id).error, NGHTTP2_CANCEL);
  }
  EXPECT_EQ(h2.reply(whole).body, "whole");
  const auto after = h2.submit("GET", "/hello?n=after");
  ASSERT_TRUE(h2.pump([&] { return h2.reply(after).closed; }));
  EXPECT_EQ(h2.reply(after).body, "hi after");
  EXPECT_TRUE(logged(": request body from 127.0.0.1:")) << errorText();
  EXPECT_NE(errorText().find("not complete within 60 s; stream reset"), std::string::npos) << errorText();
}

// A reply the peer gives no flow-control window for is reset after the send time-out, as one it
// does not read; the connection goes on, and a peer that opens its window gets its replies.
// With the service's own send time-out (30 s): the test waits that long, beside the others.
TEST_F(Tls, ARepliesThePeerGivesNoWindowForIsResetAfterTheSendTimeOut) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client h2(server->port(), qor::http::kSendTimeout + std::chrono::seconds(15));
  ASSERT_TRUE(h2.connect(nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
  const auto t0 = std::chrono::steady_clock::now();
  const auto starved = h2.submit("GET", "/big");
  ASSERT_TRUE(h2.pump([&] { return h2.reply(starved).closed; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, qor::http::kSendTimeout - std::chrono::seconds(1));
  EXPECT_EQ(h2.reply(starved).status, 200);  // its headers went out, no byte of its body
  EXPECT_EQ(h2.reply(starved).body, "");
  EXPECT_EQ(h2.reply(starved).error, NGHTTP2_CANCEL);
  EXPECT_TRUE(logged("not taken within 30 s (no flow-control window); stream reset")) << errorText();

  h2.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}});
  const auto next = h2.submit("GET", "/big");
  ASSERT_TRUE(h2.pump([&] { return h2.reply(next).closed; }));
  EXPECT_EQ(h2.reply(next).error, 0u);
  EXPECT_EQ(h2.reply(next).body.size(), 200u * 1024);
  EXPECT_FALSE(h2.ended());
}

// At the real cap, connections whose every stream waits for window the peer does not give make
// room for new ones, the oldest first: they hold nothing the server is doing.
TEST_F(Tls, AtTheCapConnectionsWaitingOnlyForThePeersWindowMakeRoom) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  const auto port = server->port();
  std::vector<std::unique_ptr<H2Client>> starved;
  while (starved.size() < qor::http::kMaxConnections) {
    starved.push_back(std::make_unique<H2Client>(port, std::chrono::seconds(10)));
    auto& c = *starved.back();
    ASSERT_TRUE(c.connect(nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}})) << starved.size();
    const auto id = c.submit("GET", "/big");
    ASSERT_TRUE(c.pump([&] { return c.reply(id).status == 200; })) << starved.size();
  }
  EXPECT_EQ(Client(port, true, std::chrono::seconds(5)).get("/hello?n=new").body, "hi new");
  EXPECT_TRUE(starved[0]->endedWithin(std::chrono::seconds(2)));
  EXPECT_FALSE(starved[1]->endedWithin(std::chrono::milliseconds(0)));
  EXPECT_EQ(errorText().find("refused"), std::string::npos) << errorText();
}

// Frames that carry nothing cost a read and a parse each: past a small budget beyond the streams
// completed the connection is told GOAWAY and ended; within it, it is served.
TEST_F(Tls, AConnectionSendingFramesThatCarryNothingIsEndedPastABudget) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  const auto port = server->port();
  // Sends the i-th frame on a connection whose POST `id` is open.
  using Send = std::function<bool(H2Client&, std::int32_t id, int i)>;
  const std::vector<std::pair<const char*, Send>> cases = {
      {"empty DATA", [](H2Client& h2, std::int32_t id, int) { return h2.rawFrame(NGHTTP2_DATA, 0, id); }},
      {"PRIORITY", [](H2Client& h2, std::int32_t id,
                      int) { return h2.rawFrame(NGHTTP2_PRIORITY, 0, id, std::string("\0\0\0\0\x10", 5)); }},
      {"header fields without a name",
       [](H2Client& h2, std::int32_t, int i) {
         if (i % 2) return true;  // two a request, which stays open
         h2.submit("GET", "/later", {}, {{"", "x"}, {"", "y"}});
         return h2.send();
       }},
      {"empty CONTINUATION",
       [](H2Client& h2, std::int32_t, int i) {
         // GET https / without END_HEADERS on a stream of its own, then nothing.
         return (i > 0 || h2.rawFrame(NGHTTP2_HEADERS, 0, 1001, "\x82\x87\x84")) &&
                h2.rawFrame(NGHTTP2_CONTINUATION, 0, 1001);
       }},
  };
  const int budget = static_cast<int>(qor::http::kEmptyFrameBudget);
  for (const auto& [name, send] : cases) {
    SCOPED_TRACE(name);
    H2Client h2(port, std::chrono::seconds(5));
    ASSERT_TRUE(h2.connect());
    const auto id = h2.open("POST", "/echo", 4);
    int i = 0;
    for (; i < budget / 2; ++i) ASSERT_TRUE(send(h2, id, i));
    if (std::string_view(name) != "empty CONTINUATION") {  // a header block in progress takes no PING
      EXPECT_TRUE(h2.ping());
      EXPECT_FALSE(h2.goAway());
    }
    // Up to the first frame past the budget and no further: the server reads all it was sent
    // before it closes, so its GOAWAY is not lost to a reset.
    for (; i <= budget && send(h2, id, i); ++i) {
    }
    EXPECT_TRUE(h2.pump([&] { return h2.goAway() && h2.ended(); }));
    EXPECT_EQ(h2.goAwayError(), NGHTTP2_ENHANCE_YOUR_CALM);
  }
  EXPECT_TRUE(logged("frames that carry nothing; connection ended")) << errorText();
  // Each stream completed earns one more: a long-lived connection is not cut for a few a request.
  H2Client h2(port);
  ASSERT_TRUE(h2.connect());
  for (int round = 0; round < 10; ++round) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < budget / 5; ++i) {
      ids.push_back(h2.open("POST", "/echo", 2));
      ASSERT_TRUE(h2.rawFrame(NGHTTP2_DATA, 0, ids.back()));
      ASSERT_TRUE(h2.rawFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, ids.back(), "ok"));
    }
    // The client's own session never ended these streams: their replies are all there is, and
    // it closes them on its side.
    ASSERT_TRUE(h2.pump(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return h2.reply(id).body == "ok"; }); }));
    for (const auto id : ids) h2.reset(id);
  }
  EXPECT_FALSE(h2.goAway());
}

// Every reply, over HTTP/1.1 and HTTP/2, whatever its status, carries the time it was made.
TEST_F(Tls, EveryReplyCarriesTheDate) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  auto plain = std::make_unique<Server>(router, options);
  ASSERT_FALSE(plain->start("127.0.0.1:0"));
  // The date of a second around now, as the reply must give it.
  auto near = [](const std::string& date) {
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 2; t <= now + 1; ++t) {
      std::tm tm{};
      gmtime_r(&t, &tm);
      char text[40];
      std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      if (date == text) return true;
    }
    return false;
  };
  for (const char* target : {"/hello", "/nothing", "/throw"}) {
    const auto one = qor::testing::get(plain->port(), target);
    EXPECT_TRUE(near(one.header("Date"))) << target << ": " << one.header("Date");
  }
  const auto big = Client(plain->port()).request("POST", "/echo", std::string(qor::http::kBodyLimit + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(near(big.header("Date"))) << big.header("Date");
  H2Client h2(server->port());
  ASSERT_TRUE(h2.connect());
  const auto ok = h2.submit("GET", "/hello"), missing = h2.submit("GET", "/nothing");
  ASSERT_TRUE(h2.pumpAll());
  EXPECT_TRUE(near(h2.reply(ok).header("date"))) << h2.reply(ok).header("date");
  EXPECT_TRUE(near(h2.reply(missing).header("date"))) << h2.reply(missing).header("date");
}

TEST_F(Tls, ShutdownSendsGoAwayAndLetsRunningStreamsFinish) {
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  H2Client idle(server->port()), busy(server->port());
  ASSERT_TRUE(idle.connect());
  const auto first = idle.submit("GET", "/hello");
  ASSERT_TRUE(idle.pumpAll());
  EXPECT_EQ(idle.reply(first).status, 200);
  ASSERT_TRUE(busy.connect());
  const auto hold = busy.submit("GET", "/hold");
  ASSERT_TRUE(busy.pump([&] {
    std::lock_guard lock(m);
    return held == 1;
  }));

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    releaseHeld();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->shutdown(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  releaser.join();
  EXPECT_TRUE(idle.pump([&] { return idle.goAway() && idle.ended(); }));
  EXPECT_TRUE(busy.pump([&] { return busy.reply(hold).closed && busy.ended(); }));
  EXPECT_TRUE(busy.goAway());
  EXPECT_EQ(busy.reply(hold).body, "released");
}

// With the service's own time-outs (TLS handshake 10 s, idle 120 s), side by side.
TEST_F(Tls, HandshakeAndHttp2IdleTimeOuts) {
  using clock = std::chrono::steady_clock;
  using qor::http::kIdleTimeout;
  using qor::http::kTlsHandshakeTimeout;
  const auto margin = std::chrono::milliseconds(200);
  ASSERT_FALSE(server->startTls("127.0.0.1:0", dir / "server.crt", dir / "server.key"));
  RawConnection silent(server->port());
  const auto t0 = clock::now();

  H2Client h2(server->port(), kIdleTimeout + std::chrono::seconds(15));
  ASSERT_TRUE(h2.connect());
  const auto id = h2.submit("GET", "/hello?n=1");
  ASSERT_TRUE(h2.pumpAll());
  EXPECT_EQ(h2.reply(id).body, "hi 1");
  const auto t1 = clock::now();

  EXPECT_TRUE(silent.closedWithin(kTlsHandshakeTimeout + std::chrono::seconds(5)));
  EXPECT_GE(clock::now() - t0, kTlsHandshakeTimeout - margin);
  // The server closes on the time-out before it logs it.
  EXPECT_TRUE(logged("TLS handshake from 127.0.0.1:")) << errorText();
  EXPECT_NE(errorText().find("not done within 10 s; closed"), std::string::npos) << errorText();

  EXPECT_FALSE(h2.ended());
  EXPECT_TRUE(h2.pump([&] { return h2.goAway() && h2.ended(); }));
  EXPECT_GE(clock::now() - t1, kIdleTimeout - margin);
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
