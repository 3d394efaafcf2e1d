// The server over raw HTTP: the handshake, the protocol's error replies, JSONP, the browser's
// binary framing with attachments, acknowledgements, a payload's packets in order, handlers beside
// routes that wait, the ping time-out, the session cap under floods, websocket upgrades cut short,
// a websocket message over the limit, and the listener's close and restart.
#include <utility>  // before Asio

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "cmake/tests/Eventually.h"
#include "platform/http/handler_pool.h"
#include "platform/socketio/codec.h"
#include "platform/socketio/socketio.h"

namespace qor::sio {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Reply {
  int status = 0;  // 0: no reply (connection closed or refused)
  std::string body;
  bhttp::fields headers;
  std::string header(const char* n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// One HTTP/1.1 connection that can be kept across requests.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    ok_ = !ec;
  }
  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply r;
    if (!ok_) return r;
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(socket_, req, ec);
    if (ec) return r;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res, ec);
    if (ec) return r;
    r.status = res.result_int();
    r.body = res.body();
    r.headers = res.base();
    return r;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool ok_ = false;
};

Reply req(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
          std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Conn(port).request(method, target, body, std::move(headers));
}

using qor::testsupport::eventually;
using Clock = std::chrono::steady_clock;

// The session of a polling handshake's reply; empty when refused.
std::string sidOf(const Reply& r) {
  const auto packets = decodeTextPayload(r.body);
  if (r.status != 200 || !packets || packets->size() != 2) return {};
  const Json open = Json::parse((*packets)[0].data, nullptr, false);
  return open.is_object() ? open.value("sid", "") : "";
}

const std::vector<std::pair<std::string, std::string>> kUpgrade = {{"Upgrade", "websocket"},
                                                                   {"Connection", "Upgrade"},
                                                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                   {"Sec-WebSocket-Version", "13"}};

// A page with its transport open that reads nothing: a poll held on a connection of its own, or
// a websocket.
class OpenPage {
 public:
  OpenPage(std::uint16_t port, bool websocket) : ws_(io()) {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return;
    if (websocket) {
      ws_.handshake("127.0.0.1", "/socket.io/?EIO=3&transport=websocket", ec);
      boost::beast::flat_buffer open;
      if (!ec) ws_.read(open, ec);
      const std::string text = boost::beast::buffers_to_string(open.data());
      const Json j = Json::parse(text.empty() ? text : text.substr(1), nullptr, false);
      if (!ec && j.is_object()) sid = j.value("sid", "");
      return;
    }
    sid = sidOf(req(port, "GET", "/socket.io/?EIO=3&transport=polling&b64=1"));
    const std::string poll =
        "GET /socket.io/?EIO=3&transport=polling&b64=1&sid=" + sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!sid.empty()) asio::write(ws_.next_layer(), asio::buffer(poll), ec);
  }
  // The page goes: its connection closes.
  void leave() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }
  std::string sid;

 private:
  // One context for every page: a thousand of them, each with its own, exhaust a 32-bit process.
  static asio::io_context& io() {
    static asio::io_context shared;
    return shared;
  }
  websocket::stream<tcp::socket> ws_;
};

// The listener that carries the engine, made before the engine and ended after it.
struct CarryingListener {
  std::unique_ptr<http::Server> listener;
};

// The engine on a listener of its own that serves the engine.io path alone, as its owner carries
// it: the engine ends first, while the websockets still run on the listener's threads.
class Carried : CarryingListener, public Server {
 public:
  explicit Carried(Options o = {}) : Server(std::move(o)) {
    auto router = std::make_shared<http::Router>();
    const Endpoint engine = endpoint();
    router->Prefix("/socket.io/", engine.request, http::Run::Inline);
    router->Upgrade("/socket.io/", engine.upgrade);
    http::ServerOptions options;
    options.name = "socket.io";
    options.limits = listenerLimits();
    listener = std::make_unique<http::Server>(router, options);
  }
  ~Carried() { close(); }
  std::error_code start(std::string_view address, std::string* why = nullptr) { return listener->start(address, why); }
  void close() { listener->shutdown(0ms); }
  bool listening() const { return listener->running(); }
  std::uint16_t port() const { return listener->port(); }
};

class SioServer : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void TearDown() override { server.reset(); }
  void make(Options o) {
    server.reset();
    {
      std::lock_guard lock(m);
      events.clear();
      opened.clear();
      ended.clear();
    }
    server = std::make_unique<Carried>(std::move(o));
    server->onConnection([this](Socket& s) {
      {
        std::lock_guard lock(m);
        opened.push_back(s.id());
      }
      s.join("room");
      s.on("echo", [](const Json& args, const Socket::Ack& ack) {
        if (ack) ack(args);
      });
      s.on("size", [this](const Json& args, const Socket::Ack&) {
        std::lock_guard lock(m);
        for (const auto& a : args)
          events.push_back(a.is_binary() ? "bin:" + std::to_string(a.get_binary().size()) : a.dump());
      });
      s.onDisconnect([this, id = s.id()](const std::string& reason) {
        std::lock_guard lock(m);
        events.push_back("disconnect:" + reason);
        ended.push_back(id);
      });
    });
    ASSERT_FALSE(server->start("127.0.0.1:0"));
    port = server->port();
  }
  std::string handshake(const std::string& extra = "&b64=1") {
    return sidOf(req(port, "GET", "/socket.io/?EIO=3&transport=polling&t=1" + extra));
  }
  std::string base(const std::string& sid) const { return "/socket.io/?EIO=3&transport=polling&sid=" + sid; }
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return events;
  }

  std::unique_ptr<Carried> server;
  std::uint16_t port = 0;
  std::mutex m;
  std::vector<std::string> events;
  std::vector<std::string> opened, ended;  // the sockets announced to the handler, and those that ended
};

TEST_F(SioServer, HandshakeOpensASessionWithItsCookieAndSettings) {
  const Reply r = req(port, "GET", "/socket.io/?EIO=3&transport=polling&t=N1&b64=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
  const auto packets = decodeTextPayload(r.body);
  ASSERT_TRUE(packets && packets->size() == 2) << r.body;
  EXPECT_EQ((*packets)[0].type, EioType::Open);
  const Json open = Json::parse((*packets)[0].data);
  EXPECT_EQ(open["upgrades"], Json::array({"websocket"}));
  EXPECT_EQ(open["pingInterval"], 25000);
  EXPECT_EQ(open["pingTimeout"], 60000);
  EXPECT_EQ(r.header("Set-Cookie"), "io=" + open["sid"].get<std::string>() + "; Path=/; HttpOnly");
  EXPECT_EQ((*packets)[1], (EioPacket{EioType::Message, false, "0"}));  // the default namespace
  EXPECT_EQ(server->sessions(), 1u);
  EXPECT_TRUE(eventually([&] { return server->roomSize("room") == 1; }));
}

TEST_F(SioServer, AnswersTheProtocolErrors) {
  const std::string sid = handshake();
  ASSERT_FALSE(sid.empty());
  struct Case {
    std::string method, target;
    int status;
    int code;
    std::string key = "-";  // a websocket upgrade with this Sec-WebSocket-Key ("-": no upgrade)
  };
  const std::string ws = "/socket.io/?EIO=3&transport=websocket";
  const Case cases[] = {
      {"GET", "/socket.io/?EIO=3&transport=polling&sid=nope", 400, 1},
      {"GET", "/socket.io/?EIO=3&transport=flash", 400, 0},
      {"POST", "/socket.io/?EIO=3&transport=polling", 400, 2},
      {"GET", "/socket.io/?EIO=4&transport=polling", 400, 5},
      {"GET", "/socket.io/?transport=polling", 400, 5},
      {"GET", "/socket.io/?EIO=3&transport=polling&j=abc", 400, 3},
      {"GET", "/socket.io/?EIO=3&transport=polling&j=1;alert(1)", 400, 3},
      {"GET", ws, 400, 3},  // no upgrade header
      {"PUT", "/socket.io/?EIO=3&transport=polling&sid=" + sid, 400, 3},
      // The key must be 16 bytes in base64, on a new session and on a probe alike.
      {"GET", ws, 400, 3, ""},
      {"GET", ws, 400, 3, "abc"},
      {"GET", ws, 400, 3, "AAAAAAAAAAAAAAAAAAAA"},      // 15 bytes
      {"GET", ws, 400, 3, "AAAAAAAAAAAAAAAAAAAAAAA="},  // 17 bytes
      {"GET", ws, 400, 3, "dGhlIHNhbXBsZSBub25j*Q=="},
      {"GET", ws, 400, 3, "dGhlIHNhbXBsZSBub25jZQAA"},  // 18 bytes
      {"GET", ws + "&sid=" + sid, 400, 3, ""},
      {"GET", ws + "&sid=nope", 400, 1, "dGhlIHNhbXBsZSBub25jZQ=="},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.key != "-") {
      headers = {{"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", c.key},
                 {"Sec-WebSocket-Version", "13"}};
    }
    const Reply r = req(port, c.method, c.target, {}, headers);
    EXPECT_EQ(r.status, c.status) << c.target << " key " << c.key;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
    EXPECT_FALSE(r.header("Date").empty()) << c.target << " key " << c.key;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("code", -1), c.code) << c.target << " " << r.body;
  }
  EXPECT_EQ(server->sessions(), 1u) << "a refused upgrade makes no session";
  EXPECT_EQ(req(port, "GET", "/other").status, 404);
  // A malformed payload ends the session.
  EXPECT_EQ(req(port, "POST", base(sid), "5:4[\"x", {{"Content-Type", "text/plain;charset=UTF-8"}}).status, 400);
  EXPECT_TRUE(eventually([&] { return server->sessions() == 0; }));
  EXPECT_EQ(req(port, "GET", base(sid)).status, 400);
}

TEST_F(SioServer, PingsAcknowledgementsAndBrowserBinaryFraming) {
  const std::string sid = handshake("");  // a browser: no b64
  ASSERT_FALSE(sid.empty());
  // A text payload with a ping and an event that asks for an acknowledgement.
  ASSERT_EQ(req(port, "POST", base(sid),
                encodeTextPayload({{EioType::Ping, false, ""}, {EioType::Message, false, R"(21["echo","打",1])"}}))
                .body,
            "ok");
  Reply r = req(port, "GET", base(sid));
  std::string all = r.body;
  if (all.find("431") == std::string::npos) all += req(port, "GET", base(sid)).body;
  EXPECT_NE(all.find("1:3"), std::string::npos) << all;
  EXPECT_NE(all.find(R"(431["打",1])"), std::string::npos) << all;

  // The XHR2 framing: a binary event and its attachment, as a browser posts them.
  const std::string body =
      encodeBinaryPayload({{EioType::Message, false, R"(51-["size",{"_placeholder":true,"num":0},"x"])"},
                           {EioType::Message, true, std::string("\x00\x01\x02\xff", 4)}});
  ASSERT_EQ(req(port, "POST", base(sid), body, {{"Content-Type", "application/octet-stream"}}).body, "ok");
  // The node client's form: the attachment as base64 in a text payload.
  ASSERT_EQ(req(port, "POST", base(sid),
                encodeTextPayload({{EioType::Message, false, R"(51-["size",{"_placeholder":true,"num":0}])"},
                                   {EioType::Message, true, "abc"}}))
                .body,
            "ok");
  EXPECT_TRUE(eventually([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"bin:4", "\"x\"", "bin:3"}));
}

// A page that leaves sends its last events and the close packet at once (one polling payload, or
// websocket messages back to back), right after its handshake: each event runs, in order, before
// the disconnection.
TEST_F(SioServer, EveryEventBeforeTheClosePacketRunsInOrder) {
  const std::string a = R"(2["size","a"])", b = R"(2["size","b"])";  // socket.io events
  for (const bool overWebsocket : {false, true}) {
    SCOPED_TRACE(overWebsocket ? "websocket" : "polling");
    for (int i = 0; i < 20; ++i) {
      const std::size_t before = seen().size();
      if (overWebsocket) {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws.handshake("127.0.0.1", "/socket.io/?EIO=3&transport=websocket");
        for (const std::string& m : {"4" + a, "4" + b, std::string("1")}) ws.write(asio::buffer(m));
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (!ec) ws.read(buffer, ec);  // until the server closes
      } else {
        const std::string sid = handshake();
        ASSERT_FALSE(sid.empty());
        ASSERT_EQ(req(port, "POST", base(sid),
                      encodeTextPayload(
                          {{EioType::Message, false, a}, {EioType::Message, false, b}, {EioType::Close, false, {}}}))
                      .body,
                  "ok");
      }
      ASSERT_TRUE(eventually([&] { return seen().size() >= before + 3; })) << i << ": " << seen().size() - before;
      const auto all = seen();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                (std::vector<std::string>{"\"a\"", "\"b\"", "disconnect:transport close"}))
          << i;
    }
  }
}

// The handlers share the process's handler pool with the routes: with every route thread held by
// a route that waits and the routes' queue full, a socket's connection and event handlers still
// run and its acknowledgement comes back.
TEST_F(SioServer, HandlersRunWhileEveryRouteThreadWaitsAndTheRouteQueueIsFull) {
  auto& pool = http::HandlerPool::instance();
  qor::testsupport::Gate gate;
  std::atomic<int> running{0}, queued{0}, done{0};
  auto route = [&] {
    ++running;
    gate.pass();
    ++done;
  };
  const qor::testsupport::AtExit release{[&] {
    gate.open();
    eventually([&] { return done == queued; });
  }};
  // Every route thread taken first: until a thread has taken its route, the route holds a place
  // in the queue.
  for (int i = 0; i < http::kHandlerThreads; ++i) queued += pool.submit(route, [] { return false; });
  ASSERT_TRUE(eventually([&] { return running == http::kHandlerThreads; }));
  while (pool.submit(route, [] { return false; })) ++queued;
  ASSERT_EQ(queued, http::kHandlerThreads + static_cast<int>(http::kHandlerQueue));

  const std::string sid = handshake();
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return server->roomSize("room") == 1; }));  // the connection handler ran
  ASSERT_EQ(req(port, "POST", base(sid), encodeTextPayload({{EioType::Message, false, R"(27["echo","x"])"}})).body,
            "ok");
  std::string all;
  for (int i = 0; i < 3 && all.find("437") == std::string::npos; ++i) all += req(port, "GET", base(sid)).body;
  EXPECT_NE(all.find(R"(437["x"])"), std::string::npos) << all;
}

TEST_F(SioServer, JsonpPollingWrapsAndReadsForms) {
  Reply r = req(port, "GET", "/socket.io/?EIO=3&transport=polling&t=1&b64=1&j=0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=UTF-8");
  ASSERT_TRUE(r.body.starts_with("___eio[0](\"") && r.body.ends_with("\");")) << r.body;
  const auto sidAt = r.body.find("sid\\\":\\\"");
  ASSERT_NE(sidAt, std::string::npos) << r.body;
  const std::string sid = r.body.substr(sidAt + 8, 20);

  const std::string payload = encodeTextPayload({{EioType::Message, false, "22[\"echo\",\"a\\nb\"]"}});
  // The client's form: %-encoded, a written "\n" doubled.
  std::string form = "d=";
  for (char c : payload) {
    if (c == '\\')
      form += "%5C%5C";
    else if (std::isalnum(static_cast<unsigned char>(c)))
      form += c;
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      form += buf;
    }
  }
  r = req(port, "POST", base(sid) + "&j=0", form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.body, "ok");
  r = req(port, "GET", base(sid) + "&j=0");
  EXPECT_EQ(r.body, R"(___eio[0]("11:432[\"a\\nb\"]");)");
}

// The real interval and time-out: a session that is not heard from for both ends at about 85 s.
TEST_F(SioServer, PingTimeOutClosesTheSocket) {
  const Options o;
  const auto silence = o.limits.pingInterval + o.limits.pingTimeout;
  const std::string sid = handshake();
  ASSERT_FALSE(sid.empty());
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return server->sessions() == 0; }, silence + 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, silence - 1s);
  EXPECT_TRUE(eventually([&] { return !seen().empty(); }));
  EXPECT_EQ(seen(), std::vector<std::string>{"disconnect:ping timeout"});
  EXPECT_EQ(server->roomSize("room"), 0u);
}

// The real cap and grace. A page holds a poll or a websocket all the time but for a moment
// between two polls: at the cap only a session with neither that has not been heard from for the
// grace (a page gone, a flood) makes room, the one left longest first, and its end is a
// disconnection as any other; a page in use never does, however long it has been there. With none
// to make room a new page is refused with engine.io's error, and no session ends for it; a page
// that leaves makes room at once.
TEST_F(SioServer, AtTheSessionCapOnlySessionsLeftForTheGraceMakeRoom) {
  const Options o;
  const std::size_t cap = o.limits.sessions;
  ASSERT_EQ(cap, 1000u);
  const auto grace = o.limits.idleGrace;
  Conn keep(port);
  auto open = [&] { return sidOf(keep.request("GET", "/socket.io/?EIO=3&transport=polling&b64=1")); };
  auto refused = [&] {
    const Reply polling = keep.request("GET", "/socket.io/?EIO=3&transport=polling&b64=1");
    const Reply upgrade = req(port, "GET", "/socket.io/?EIO=3&transport=websocket", {}, kUpgrade);
    const Json error = Json::parse(polling.body, nullptr, false);
    return polling.status == 503 && polling.header("Content-Type") == "application/json" && error.is_object() &&
           error.value("message", "") == "Too many connections" && upgrade.status == 503 &&
           upgrade.body == polling.body && !polling.header("Date").empty() && !upgrade.header("Date").empty();
  };
  auto endedOnes = [&] {
    std::lock_guard lock(m);
    return std::set<std::string>(ended.begin(), ended.end());
  };
  std::vector<std::unique_ptr<OpenPage>> pages;
  auto admit = [&](bool websocket) {
    pages.push_back(std::make_unique<OpenPage>(port, websocket));
    return !pages.back()->sid.empty();
  };

  // Pages in use, half polling and half websocket, then sessions that only shook hands.
  constexpr std::size_t kIdle = 10;
  for (std::size_t i = 0; i < cap - kIdle; ++i) ASSERT_TRUE(admit(i % 2 == 1)) << i;
  std::vector<std::string> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(open());
  ASSERT_EQ(server->sessions(), cap);
  EXPECT_TRUE(refused()) << "every session young or in use";
  EXPECT_EQ(keep.request("POST", base(idle[0]), "1:1").body, "ok");  // a page leaves
  const std::string left = idle[0];
  idle[0] = open();
  ASSERT_FALSE(idle[0].empty());
  EXPECT_TRUE(eventually([&] { return endedOnes() == std::set<std::string>{left}; }));

  // Past the grace each idle session makes room, the one left longest first; then none.
  std::this_thread::sleep_for(grace + 200ms);
  ASSERT_TRUE(admit(false));
  EXPECT_TRUE(eventually([&] { return endedOnes().count(idle[1]); })) << "the one left longest went first";
  for (std::size_t i = 1; i < kIdle; ++i) EXPECT_TRUE(admit(i % 2 == 1)) << i;
  EXPECT_TRUE(refused()) << "the pages in use stay, however long they have been there";
  std::set<std::string> gone(idle.begin(), idle.end());
  gone.insert(left);
  EXPECT_TRUE(eventually([&] { return endedOnes() == gone; }));

  // A websocket that goes makes room at once; a polling page whose poll went, after the grace.
  pages[1]->leave();
  gone.insert(pages[1]->sid);
  ASSERT_TRUE(eventually([&] { return server->sessions() < cap; }));
  EXPECT_TRUE(admit(true));
  pages[0]->leave();
  EXPECT_TRUE(refused());
  std::this_thread::sleep_for(grace + 200ms);
  EXPECT_TRUE(admit(false));
  gone.insert(pages[0]->sid);
  EXPECT_TRUE(eventually([&] { return endedOnes() == gone; }));
  EXPECT_TRUE(refused());
  EXPECT_EQ(endedOnes(), gone) << "no page in use ended";
}

// The raw client of an upgrade, cut short where a case says, by a FIN or a reset.
class CutUpgrade {
 public:
  enum class At { InRequest, AfterRequest, In101, After101, AfterOpen, AfterProbe, AfterUpgrade };

  CutUpgrade(std::uint16_t port, const std::string& sid, At at, bool reset, std::mt19937& rng) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return;
    const std::string request = "GET /socket.io/?EIO=3&transport=websocket" + (sid.empty() ? "" : "&sid=" + sid) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const auto headersDone = [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; };
    if (at == At::InRequest) {
      asio::write(socket_, asio::buffer(request.substr(0, 1 + rng() % (request.size() - 1))), ec);
    } else {
      asio::write(socket_, asio::buffer(request), ec);
    }
    if (at == At::In101) {
      const std::size_t part = 1 + rng() % 30;
      readUntil([&](const std::string& got) { return got.size() >= part; });
    }
    if (at >= At::After101) readUntil(headersDone);
    if (at == At::AfterOpen) readUntil([](const std::string& got) { return got.find("\"sid\"") != std::string::npos; });
    if (at >= At::AfterProbe) {
      asio::write(socket_, asio::buffer(maskedText("2probe")), ec);
      readUntil([](const std::string& got) { return got.find("3probe") != std::string::npos; });
    }
    if (at == At::AfterUpgrade) asio::write(socket_, asio::buffer(maskedText("5")), ec);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

 private:
  // A client's text frame; a zero mask leaves the payload as it is.
  static std::string maskedText(std::string_view payload) {
    std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    return frame.append(payload);
  }
  template <typename Done>
  void readUntil(Done done) {
    char buf[512];
    while (!done(got_)) {
      boost::system::error_code ec;
      std::size_t n = 0;
      bool finished = false;
      socket_.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, std::size_t k) {
        ec = e;
        n = k;
        finished = true;
      });
      io_.restart();
      io_.run_for(2s);
      if (!finished) {
        socket_.cancel(ec);
        io_.restart();
        io_.run();
        return;
      }
      if (ec) return;
      got_.append(buf, n);
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string got_;
};

// Upgrades cut at every moment, on new sessions and on probes of polling ones, from several
// clients at once: every socket announced to the handler ends exactly once, and none is left.
TEST_F(SioServer, AWebsocketCutAtAnyMomentOfItsUpgradeEndsOnce) {
  using At = CutUpgrade::At;
  struct Case {
    At at;
    bool pollingFirst;
  };
  std::vector<Case> cases;
  for (At at : {At::InRequest, At::AfterRequest, At::In101, At::After101, At::AfterOpen}) cases.push_back({at, false});
  for (At at : {At::InRequest, At::AfterRequest, At::In101, At::After101, At::AfterProbe, At::AfterUpgrade}) {
    cases.push_back({at, true});
  }
  constexpr int kTries = 12;  // of each case and way of closing
  std::atomic<int> polling{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = t; i < kTries * 2; i += 4) {
        for (const Case& c : cases) {
          const std::string sid = c.pollingFirst ? handshake() : std::string();
          polling += !sid.empty();
          CutUpgrade(port, sid, c.at, i % 2 == 1, rng);
          // What a cut probe leaves, a polling session, leaves as its page would.
          if (!sid.empty()) req(port, "POST", base(sid), "1:1");
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(eventually([&] { return server->sessions() == 0; })) << server->sessions() << " sessions left";
  auto count = [&](const std::vector<std::string>& v) {
    std::lock_guard lock(m);
    return v.size();
  };
  EXPECT_TRUE(eventually([&] { return count(ended) >= count(opened); }));
  std::this_thread::sleep_for(100ms);  // a second end of one of them would show now
  std::lock_guard lock(m);
  EXPECT_GE(opened.size(), static_cast<std::size_t>(polling.load()));
  std::sort(opened.begin(), opened.end());
  std::sort(ended.begin(), ended.end());
  std::vector<std::string> notOnce;  // announced and never ended, ended twice, or ended unannounced
  std::set_symmetric_difference(opened.begin(), opened.end(), ended.begin(), ended.end(), std::back_inserter(notOnce));
  EXPECT_TRUE(notOnce.empty()) << notOnce.size() << " of " << opened.size() << " did not end exactly once";
  EXPECT_EQ(server->roomSize("room"), 0u);
}

// One upgrade at a time per session, and a probe ends with its session.
TEST_F(SioServer, AnUpgradeIsTriedOnceAtATimeAndEndsWithItsSession) {
  const std::string sid = handshake();
  ASSERT_FALSE(sid.empty());
  const std::string target = "/socket.io/?EIO=3&transport=websocket&sid=" + sid;
  asio::io_context io;
  websocket::stream<tcp::socket> probe(io);
  probe.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  probe.handshake("127.0.0.1", target);
  const Reply second = req(port, "GET", target, {},
                           {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(second.status, 400);
  const Json error = Json::parse(second.body, nullptr, false);
  EXPECT_EQ(error.is_object() ? error.value("code", -1) : -1, 3) << second.body;

  EXPECT_EQ(req(port, "POST", base(sid), "1:1").body, "ok");
  boost::beast::flat_buffer buffer;
  std::optional<boost::system::error_code> ec;
  probe.async_read(buffer, [&](boost::system::error_code e, std::size_t) { ec = e; });
  io.run_for(10s);
  ASSERT_TRUE(ec) << "the probe was not closed with its session";
  EXPECT_EQ(*ec, websocket::error::closed) << ec->message();
  EXPECT_TRUE(eventually([&] { return server->sessions() == 0; }));

  // Two upgrades of one session sent at once: one is taken, the other refused.
  for (int i = 0; i < 100; ++i) {
    const std::string session = handshake();
    ASSERT_FALSE(session.empty());
    const std::string upgrade = "GET /socket.io/?EIO=3&transport=websocket&sid=" + session +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::io_context pairIo;
    std::array<tcp::socket, 2> pair{tcp::socket(pairIo), tcp::socket(pairIo)};
    for (auto& s : pair) s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    for (auto& s : pair) asio::write(s, asio::buffer(upgrade));
    std::array<std::string, 2> got;
    for (int k = 0; k < 2; ++k) {
      asio::async_read_until(pair[k], asio::dynamic_buffer(got[k]), "\r\n\r\n",
                             [](boost::system::error_code, std::size_t) {});
    }
    pairIo.run_for(10s);
    const int taken = got[0].starts_with("HTTP/1.1 101") + got[1].starts_with("HTTP/1.1 101");
    const int refused = got[0].starts_with("HTTP/1.1 400") + got[1].starts_with("HTTP/1.1 400");
    ASSERT_TRUE(taken == 1 && refused == 1) << i << ":\n" << got[0] << "\n" << got[1];
    EXPECT_EQ(req(port, "POST", base(session), "1:1").body, "ok");
  }
  EXPECT_TRUE(eventually([&] { return server->sessions() == 0; }));
}

// What a flood leaves of each of its sessions: a page that polled once (its ping answered the
// poll) and went, or a probe cut right after its 101.
enum class Flood { PollOnce, ProbeCut };

// `count` handshakes as fast as 8 clients make them, each session left as `kind` says; those the
// cap refuses count too.
void flood(std::uint16_t port, Flood kind, std::size_t count) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> clients;
  for (unsigned t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(t);
      Conn c(port);
      while (next++ < count) {
        const std::string sid = sidOf(c.request("GET", "/socket.io/?EIO=3&transport=polling&b64=1"));
        if (sid.empty()) continue;
        const std::string base = "/socket.io/?EIO=3&transport=polling&b64=1&sid=" + sid;
        if (kind == Flood::PollOnce) {
          c.request("POST", base, "1:2");
          c.request("GET", base);
        } else {
          CutUpgrade(port, sid, CutUpgrade::At::After101, rng() % 2 == 1, rng);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
}

// The real cap, grace and ping: a flood beyond the cap keeps new pages out for about the grace,
// not for the ping's 85 s. A new page is served within 15 s of its end, and the pages in use (a
// poll held, a websocket) stay.
TEST_F(SioServer, AfterAFloodANewPageIsServedWithinFifteenSeconds) {
  const std::size_t cap = Options{}.limits.sessions;
  for (const Flood kind : {Flood::PollOnce, Flood::ProbeCut}) {
    SCOPED_TRACE(kind == Flood::PollOnce ? "polled once" : "probe cut after its 101");
    make({});
    OpenPage polling(port, false), ws(port, true);
    ASSERT_FALSE(polling.sid.empty() || ws.sid.empty());
    flood(port, kind, cap + 100);
    ASSERT_EQ(server->sessions(), cap) << "the flood filled the cap";
    const auto flooded = Clock::now();
    bool served = false;
    while (!served && Clock::now() - flooded < 15s) {
      served = !handshake().empty();
      if (!served) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(served);
    std::lock_guard lock(m);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), polling.sid) + std::count(ended.begin(), ended.end(), ws.sid), 0);
  }
}

// A flood every 10 s never keeps a page out for more than 15 s at a time: over three floods, a
// page tries twice a second, and leaves as soon as it is served to try again.
TEST_F(SioServer, AFloodEveryTenSecondsKeepsNoPageOutForMoreThanFifteenSeconds) {
  const std::size_t cap = Options{}.limits.sessions;
  std::thread flooder([&] {
    for (int round = 0; round < 3; ++round) {
      const auto next = Clock::now() + 10s;
      flood(port, Flood::PollOnce, cap + 100);
      std::this_thread::sleep_until(next);
    }
  });
  const auto end = Clock::now() + 30s;
  auto tryingSince = Clock::now();
  Clock::duration longest{};
  int served = 0;
  while (Clock::now() < end) {
    const std::string sid = handshake();
    const auto now = Clock::now();
    longest = std::max(longest, now - tryingSince);
    if (!sid.empty()) {
      ++served;
      req(port, "POST", base(sid), "1:1");
      tryingSince = now;
    }
    std::this_thread::sleep_for(500ms);
  }
  flooder.join();
  EXPECT_LE(longest, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_GE(served, 3);
}

// A message over the payload limit gets the closing frame 1009 while its sender still sends:
// the rest is read until the peer closes, so no reset overtakes the frame.
TEST_F(SioServer, AMessageOverTheLimitGetsItsClosingFrame) {
  const std::string message = "4" + std::string(Options{}.limits.payloadLimit + 3 * 1024 * 1024, 'x');
  constexpr int kClients = 12;
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      boost::system::error_code ec;
      ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      if (!ec) ws.handshake("127.0.0.1", "/socket.io/?EIO=3&transport=websocket", ec);
      if (!ec) ws.write(asio::buffer(message), ec);
      boost::beast::flat_buffer buffer;
      while (!ec) ws.read(buffer, ec);  // the open and connect packets, then the close
      if (ec == websocket::error::closed && ws.reason().code == websocket::close_code::too_big) return;
      std::lock_guard lock(failuresMutex);
      failures.push_back(ec.message() + " (close code " + std::to_string(ws.reason().code) + ")");
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kClients << ", the first: " << failures[0];
  EXPECT_TRUE(eventually([&] { return server->sessions() == 0; }));
}

// A peer that takes nothing costs at most the queue cap: then its session closes.
TEST_F(SioServer, APeerThatTakesNothingIsClosedAtTheQueueCap) {
  const std::size_t cap = Options{}.limits.maxQueued;
  const std::string chunk(32 * 1024, 'x');
  struct Case {
    const char* name;
    bool websocket;
  };
  for (const Case c : {Case{"polling", false}, Case{"websocket", true}}) {
    SCOPED_TRACE(c.name);
    make({});
    asio::io_context io;
    tcp::socket raw(io);
    raw.open(tcp::v4());
    raw.set_option(asio::socket_base::receive_buffer_size(4096));  // the kernel takes little of it
    raw.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    boost::beast::websocket::stream<tcp::socket> ws(std::move(raw));
    if (c.websocket) {
      ws.handshake("127.0.0.1", "/socket.io/?EIO=3&transport=websocket");
    } else {
      ASSERT_FALSE(handshake().empty());
    }
    ASSERT_TRUE(eventually([&] { return server->roomSize("room") == 1; }));
    std::size_t sent = 0;
    while (server->sessions() == 1 && sent < 64 * cap) {
      server->broadcastTo("room", "card", Json::array({chunk}));
      sent += chunk.size();
      if (c.websocket) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(eventually([&] { return server->sessions() == 0; })) << sent << " bytes pushed";
    if (!c.websocket) {
      EXPECT_LE(sent, cap + chunk.size());
    }
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<std::string>{"disconnect:transport error"}; }));
    EXPECT_EQ(server->roomSize("room"), 0u);
  }
}

TEST_F(SioServer, ClosedListenerAnswersNothingAndStartsAgain) {
  const std::string sid = handshake();
  ASSERT_FALSE(sid.empty());
  Conn idle(port);
  ASSERT_EQ(idle.request("GET", "/socket.io/?EIO=3&transport=polling&sid=nope").status, 400);
  Reply held;
  std::thread poll([&] { held = req(port, "GET", base(sid)); });
  std::this_thread::sleep_for(100ms);

  server->close();
  server->close();  // a second close returns at once
  poll.join();
  EXPECT_EQ(held.status, 0) << "a held poll ends without a reply";
  EXPECT_EQ(idle.request("GET", base(sid)).status, 0) << "a further request gets an empty reply";
  EXPECT_EQ(req(port, "GET", base(sid)).status, 0) << "no new connection";
  EXPECT_EQ(server->sessions(), 1u) << "the session stays";

  ASSERT_FALSE(server->start("127.0.0.1:" + std::to_string(port)));
  server->broadcastTo("room", "hello", Json::array({1}));
  EXPECT_EQ(req(port, "GET", base(sid)).body, R"(13:42["hello",1])");
}

TEST(Listener, ClosingWhatNeverListenedReturnsAtOnce) {
  Carried taken;
  ASSERT_FALSE(taken.start("127.0.0.1:0"));
  Carried s;
  std::string why;
  EXPECT_TRUE(s.start("127.0.0.1:" + std::to_string(taken.port()), &why));  // the port is taken
  EXPECT_NE(why.find("listen tcp"), std::string::npos) << why;
  const auto t0 = std::chrono::steady_clock::now();
  s.close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE(s.listening());
}

}  // namespace
}  // namespace qor::sio
