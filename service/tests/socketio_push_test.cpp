// Push reading in the running service against the real socket.io 2.x client under node (polling,
// websocket and the upgrade) and the stand-in reader: one loop, every page in the room, readOnce,
// a second page's disconnect, isReading, no reader, the CORS headers, and the tray's stop and start;
// a websocket that leaves right after its upgrade; and the port under abuse with its real limits:
// pages that read nothing, a handshake flood, a client dripping its headers, idle connections
// beyond the cap.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <utility>  // Boost 1.74 with g++ 12 in C++20 needs it before Asio
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include "platform/gui/gui.h"
#include "cmake/tests/HttpClient.h"
#include "platform/image/image.h"
#include "service/QorCard.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/winusb.h"
#include "cmake/tests/ChildProcess.h"
#include "cmake/tests/Eventually.h"
#include "cmake/tests/TempFolder.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using qor::testsupport::eventually;

// The node program that drives the clients (tools/node/sio_agent.js): commands on its input, one
// JSON line per event on its output, each stamped with its arrival.
class Agent {
 public:
  struct Line {
    Json j;
    Clock::time_point at;
  };

  Agent()
      : node_(qor::testsupport::startChild({"node", std::string(QOR_SOURCE_DIR) + "/tools/node/sio_agent.js"},
                                           {.pipeInput = true})) {
    if (node_.started()) reader_ = std::thread([this] { readLoop(); });
  }
  ~Agent() {
    send({{"op", "quit"}});
    node_.stop(1s);  // the reader sees the end of its output then
    if (reader_.joinable()) reader_.join();
  }

  void send(const Json& cmd) {
    const std::string text = cmd.dump() + "\n";
    if (node_.input() >= 0) (void)!write(node_.input(), text.data(), text.size());
  }
  void connect(const std::string& name, std::uint16_t port, Json opts = Json::object()) {
    send({{"op", "connect"}, {"name", name}, {"url", "http://127.0.0.1:" + std::to_string(port)}, {"opts", opts}});
  }
  void emit(const std::string& name, const std::string& event, const std::string& arg = "") {
    send({{"op", "emit"}, {"name", name}, {"event", event}, {"args", Json::array({arg})}});
  }
  // The acknowledgement's arguments, or null after the time limit.
  Json ack(const std::string& name, const std::string& event) {
    const std::string tag = "t" + std::to_string(++tags_);
    send({{"op", "ack"}, {"name", name}, {"event", event}, {"args", Json::array({""})}, {"tag", tag}});
    Json got;
    waitFor([&](const Json& j) {
      if (j.value("ack", "") != tag) return false;
      got = j["args"];
      return true;
    });
    return got;
  }
  void closeClient(const std::string& name) { send({{"op", "close"}, {"name", name}}); }

  // Waits for a line that matches; true when one came.
  template <typename P>
  bool waitFor(P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return pred(l.j); });
    });
  }
  bool waitEvent(const std::string& name, const std::string& event, std::size_t count = 1,
                 std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(name, event) >= count; });
  }
  std::vector<Line> events(const std::string& name, const std::string& event) {
    std::lock_guard lock(m_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.j.value("name", "") == name && l.j.value("event", "") == event) out.push_back(l);
    }
    return out;
  }
  std::size_t count(const std::string& name, const std::string& event) {
    std::lock_guard lock(m_);
    return countLocked(name, event);
  }
  std::string dump() {
    std::lock_guard lock(m_);
    std::string s;
    for (const auto& l : lines_) {
      std::string line = l.j.dump();
      if (line.size() > 160) line = line.substr(0, 160) + "...";
      s += line + "\n";
    }
    return s;
  }

 private:
  std::size_t countLocked(const std::string& name, const std::string& event) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.j.value("name", "") == name && l.j.value("event", "") == event;
    });
  }
  void readLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(node_.output(), chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        Json j = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        {
          std::lock_guard lock(m_);
          lines_.push_back({std::move(j), Clock::now()});
        }
        cv_.notify_all();
      }
    }
  }

  qor::testsupport::Child node_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  int tags_ = 0;
};

// Watches the stand-in's call log: the time each cycle's port open was seen, and each cycle's calls.
class CallWatch {
 public:
  explicit CallWatch(stdfs::path log) : log_(std::move(log)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  ~CallWatch() {
    stop_ = true;
    thread_.join();
  }
  struct Cycle {
    Clock::time_point at;
    std::vector<std::string> calls;
  };
  std::vector<Cycle> cycles() {
    std::lock_guard lock(m_);
    return cycles_;
  }
  std::vector<Cycle> cyclesSince(Clock::time_point t) {
    std::vector<Cycle> out;
    for (auto& c : cycles()) {
      if (c.at >= t) out.push_back(c);
    }
    return out;
  }

 private:
  void scan() {
    std::ifstream in(log_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      const std::string name = line.substr(0, line.find('('));
      std::lock_guard lock(m_);
      if (name == "SDT_OpenPort") cycles_.push_back({Clock::now(), {}});
      if (!cycles_.empty()) cycles_.back().calls.push_back(name);
    }
  }
  stdfs::path log_;
  std::size_t offset_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Cycle> cycles_;
};

Json decodeCard(const Json& eventLine) {
  const auto bytes = qor::image::base64Decode(eventLine["args"][0].get<std::string>());
  if (!bytes) return nullptr;
  return Json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
}

class PushService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stdfs::exists(stdfs::path(QOR_SOURCE_DIR) / "tools/node/node_modules/socket.io-client"))
        << "the socket.io client is missing: run ./setup.sh";
    root =
        temp.emplace("qor_push_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name())).path();
    stdfs::create_directories(root / "app" / "Qoravint");
    stdfs::create_directories(root / "work" / "asset");
    stdfs::create_directories(root / "sim");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", root / "work" / "main.ico");
    std::ofstream(root / "work" / "asset" / "index.html") << "<p>asset</p>";
    std::ofstream(root / "app" / "Qoravint" / "config.ini")
        << "[Ports]\nwebapiPort: " << qor::testing::freePort() << "\nsocketioPort: " << qor::testing::freePort()
        << "\n[Https]\nwebapiPort: " << qor::testing::freePort()
        << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";
    setenv("APPDATA", (root / "app").c_str(), 1);
    setenv("QORSIM_DIR", (root / "sim").c_str(), 1);
    card = Json::parse(std::ifstream(stdfs::path(QOR_SOURCE_DIR) / "sim" / "samples" / "resident.json"));
    card["card"]["present"] = false;
    plug(card);
    oldCwd = stdfs::current_path();
    stdfs::current_path(root / "work");
    qor::startUsbWatch();
    runner = std::thread([this] { code = qor::runQorCard(); });
    ASSERT_TRUE(eventually([] { return qor::trayIcon() != nullptr && qor::socketioListenPort() != 0; }));
    tray = qor::trayIcon();
    port = qor::socketioListenPort();
    ASSERT_TRUE(eventually([] { return qor::m_iPort.load() == 1001; })) << "discovery finds the stand-in";
  }
  void TearDown() override {
    agent.reset();
    if (runner.joinable()) {
      qor::gui::Application::instance().quit(0);
      runner.join();
    }
    qor::stopUsbWatch();
    qor::readOnce = true;
    qor::readFp = false;
    stdfs::current_path(oldCwd);
    temp.reset();
  }

  void plug(const Json& state) {
    std::ofstream(root / "sim" / "state.json.tmp") << state.dump();
    stdfs::rename(root / "sim" / "state.json.tmp", root / "sim" / "state.json");
  }
  void layCard(bool present) {
    card["card"]["present"] = present;
    plug(card);
  }
  bool connectAll(const std::vector<std::pair<std::string, Json>>& clients) {
    for (const auto& [name, opts] : clients) agent->connect(name, port, opts);
    for (const auto& [name, opts] : clients) {
      if (!agent->waitEvent(name, "connect")) return false;
    }
    return true;
  }
  // Every gap between two cycles' port opens: one loop never opens sooner than its pause.
  static std::chrono::milliseconds shortestGap(const std::vector<CallWatch::Cycle>& cycles) {
    auto best = std::chrono::milliseconds::max();
    for (std::size_t i = 1; i < cycles.size(); ++i) {
      best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(cycles[i].at - cycles[i - 1].at));
    }
    return best;
  }

  std::optional<qor::testsupport::TempFolder> temp;
  stdfs::path root, oldCwd;
  Json card;
  std::thread runner;
  int code = -1;
  qor::gui::TrayIcon* tray = nullptr;
  std::uint16_t port = 0;
  std::unique_ptr<Agent> agent = std::make_unique<Agent>();
};

const Json kPolling = {{"transports", {"polling"}}};
const Json kWebsocket = {{"transports", {"websocket"}}};

TEST_F(PushService, OneLoopPushesEachCardToEveryPageOverEveryTransport) {
  ASSERT_TRUE(connectAll({{"poll", kPolling}, {"ws", kWebsocket}, {"up", Json::object()}})) << agent->dump();
  ASSERT_TRUE(agent->waitEvent("up", "upgrade")) << "the default client moves to the websocket";
  EXPECT_EQ(agent->events("poll", "connect")[0].j["transport"], "polling");
  EXPECT_EQ(agent->events("ws", "connect")[0].j["transport"], "websocket");

  CallWatch watch(root / "sim" / "calls.log");
  layCard(true);
  agent->emit("poll", "startRead", "1");
  agent->emit("poll", "startRead", "2");
  agent->emit("ws", "startRead", "3");
  for (const char* page : {"poll", "ws", "up"}) {
    ASSERT_TRUE(agent->waitEvent(page, "card message", 3)) << page << "\n" << agent->dump();
  }
  EXPECT_EQ(agent->ack("up", "isReading"), Json::array({true}));
  // A stop and a start within one pause: still one loop.
  agent->emit("ws", "stopRead");
  agent->emit("ws", "startRead");
  const auto restarted = Clock::now();
  ASSERT_TRUE(agent->waitEvent("ws", "card message", 6)) << agent->dump();
  agent->emit("up", "stopRead");
  EXPECT_EQ(agent->ack("up", "isReading"), Json::array({false}));
  std::this_thread::sleep_for(1200ms);

  const auto cycles = watch.cycles();  // all ended: the loop has stopped
  ASSERT_GE(cycles.size(), 6u);
  EXPECT_GE(shortestGap(cycles), 480ms) << "two loops would open the port sooner";
  EXPECT_GE(watch.cyclesSince(restarted).size(), 2u);
  const std::vector<std::string> kCycle = {"SDT_OpenPort", "SDT_StartFindIDCard", "SDT_SelectIDCard",
                                           "SDT_ReadBaseMsg"};
  for (const auto& c : cycles) {
    ASSERT_GE(c.calls.size(), 5u);
    EXPECT_TRUE(std::equal(kCycle.begin(), kCycle.end(), c.calls.begin()));
    EXPECT_EQ(c.calls.back(), "SDT_ClosePort");
  }
  // Stopped: the cycle that was running was the last.
  EXPECT_LE(watch.cyclesSince(Clock::now() - 600ms).size(), 0u);

  for (const char* page : {"poll", "ws", "up"}) {
    const Json rec = decodeCard(agent->events(page, "card message").back().j);
    EXPECT_EQ(rec.value("code", ""), "0") << page;
    EXPECT_EQ(rec.value("retcode", ""), "0x90 0x1") << page;
    EXPECT_EQ(rec.value("name", ""), "林晓梅") << page;
    EXPECT_FALSE(rec.value("photobase64", "").empty()) << page;
    EXPECT_EQ(rec.value("frontImg", "x"), "") << page;
    EXPECT_EQ(rec.value("FpData", "x"), "") << page;
  }
}

TEST_F(PushService, ReadOnceFingerprintsAndASecondPagesDisconnect) {
  ASSERT_TRUE(connectAll({{"a", kPolling}, {"b", kWebsocket}})) << agent->dump();
  CallWatch watch(root / "sim" / "calls.log");
  // The card lies there but the search reports nothing: read-once ends each cycle.
  card["results"] = {{"SDT_StartFindIDCard", 0x80}};
  layCard(true);
  agent->emit("a", "startRead");
  ASSERT_TRUE(eventually([&] { return watch.cycles().size() >= 3; }));
  EXPECT_EQ(agent->count("a", "card message"), 0u);
  auto done = watch.cycles();
  done.pop_back();  // may still run
  for (const auto& c : done) {
    EXPECT_EQ(c.calls, (std::vector<std::string>{"SDT_OpenPort", "SDT_StartFindIDCard", "SDT_ClosePort"}));
  }
  // Without read-once the card is read every cycle; with "readFp" its fingerprints too.
  agent->emit("a", "readOnce", "false");
  agent->emit("b", "readFp", "true");
  ASSERT_TRUE(agent->waitEvent("b", "card message", 2)) << agent->dump();
  EXPECT_FALSE(decodeCard(agent->events("b", "card message").back().j).value("FpData", "").empty());
  EXPECT_FALSE(qor::readOnce);
  agent->emit("a", "readOnce", "True");  // case-sensitive: still off
  agent->emit("b", "readFp", "no");
  EXPECT_TRUE(eventually([] { return !qor::readFp; }));
  EXPECT_FALSE(qor::readOnce);

  // The second page goes away: the loop that the first started stops.
  agent->closeClient("b");
  EXPECT_TRUE(eventually([] { return !qor::reading; }));
  EXPECT_EQ(agent->ack("a", "isReading"), Json::array({false}));
  std::this_thread::sleep_for(700ms);
  const auto before = watch.cycles().size();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(watch.cycles().size(), before);
}

// One cycle's outcome by what the reader answers, in read-once mode: a search result of 0 counts
// as found and the card is pushed; a failed base read pushes nothing and still closes the port.
TEST_F(PushService, WhatACycleReadsAndPushes) {
  ASSERT_TRUE(connectAll({{"a", kWebsocket}})) << agent->dump();
  const struct {
    const char* what;
    Json results;
    bool pushed;
    std::vector<std::string> calls;  // the first calls of each cycle; a pushed card's cycle has more
  } cases[] = {
      {"search 0",
       {{"SDT_StartFindIDCard", 0}},
       true,
       {"SDT_OpenPort", "SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseMsg"}},
      {"base read fails",
       {{"SDT_ReadBaseMsg", 0x41}},
       false,
       {"SDT_OpenPort", "SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseMsg", "SDT_ClosePort"}},
  };
  ASSERT_TRUE(qor::readOnce);
  for (const auto& c : cases) {
    card["results"] = c.results;
    layCard(true);
    const std::size_t cards = agent->count("a", "card message");
    std::ofstream(root / "sim" / "calls.log", std::ios::trunc).close();  // no loop runs: this case's cycles only
    CallWatch watch(root / "sim" / "calls.log");
    agent->emit("a", "startRead");
    ASSERT_TRUE(eventually([&] { return watch.cycles().size() >= 3; })) << c.what;
    agent->emit("a", "stopRead");
    ASSERT_TRUE(eventually([] { return !qor::reading; })) << c.what;
    std::this_thread::sleep_for(700ms);  // the last cycle ends
    for (const auto& cycle : watch.cycles()) {
      ASSERT_GE(cycle.calls.size(), c.calls.size()) << c.what;
      EXPECT_TRUE(std::equal(c.calls.begin(), c.calls.end(), cycle.calls.begin())) << c.what;
      EXPECT_EQ(cycle.calls.back(), "SDT_ClosePort") << c.what;
      if (!c.pushed) {
        EXPECT_EQ(cycle.calls.size(), c.calls.size()) << c.what;
      }
    }
    EXPECT_EQ(agent->count("a", "error message"), 0u) << c.what;
    if (!c.pushed) {
      EXPECT_EQ(agent->count("a", "card message"), cards) << c.what;
      continue;
    }
    ASSERT_GT(agent->count("a", "card message"), cards) << c.what;
    const Json rec = decodeCard(agent->events("a", "card message").back().j);
    EXPECT_EQ(rec.value("retcode", ""), "0x90 0x1") << c.what;
    EXPECT_EQ(rec.value("retmsg", ""), "操作成功||相片解码解码正确") << c.what;
  }
}

TEST_F(PushService, NoReaderSendsAnErrorAboutOnceASecond) {
  card["results"] = {{"SDT_OpenPort", 1}};
  plug(card);
  ASSERT_TRUE(connectAll({{"a", kPolling}})) << agent->dump();
  // A raw polling session beside it sees the frame as the client's decoder must read it.
  const auto hs = qor::testing::get(port, "/socket.io/?EIO=3&transport=polling&t=1&b64=1");
  const auto sidAt = hs.body.find("\"sid\":\"");
  ASSERT_NE(sidAt, std::string::npos) << hs.body;
  const std::string sid = hs.body.substr(sidAt + 7, 20);

  // The pace is timed where the loop runs, by its port opens (one error each): the page's own
  // arrival times also carry its polling client's delays, which a loaded machine stretches.
  std::ofstream(root / "sim" / "calls.log", std::ios::trunc).close();  // no loop runs yet
  CallWatch watch(root / "sim" / "calls.log");
  agent->emit("a", "startRead");
  ASSERT_TRUE(agent->waitEvent("a", "error message", 4, 8s)) << agent->dump();
  const auto errors = agent->events("a", "error message");
  for (const auto& e : errors) EXPECT_EQ(e.j["args"], Json::array({"打开端口错误"}));
  ASSERT_TRUE(eventually([&] { return watch.cycles().size() >= 4; }));  // the watch may lag the page
  const auto cycles = watch.cycles();
  EXPECT_GE(shortestGap(cycles), 900ms);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(cycles.back().at - cycles.front().at);
  EXPECT_LE(span / (cycles.size() - 1), 1300ms) << "cycles: " << cycles.size() << ", span " << span.count() << " ms";
  std::string raw;
  for (int i = 0; i < 5 && raw.find("error message") == std::string::npos; ++i) {
    raw += qor::testing::get(port, "/socket.io/?EIO=3&transport=polling&sid=" + sid).body;
  }
  EXPECT_NE(raw.find(R"(28:42["error message","打开端口错误"])"), std::string::npos) << raw;
}

TEST_F(PushService, EchoesTheOriginAndServesTheAssetFolder) {
  qor::testing::Client c(port);
  boost::beast::http::request<boost::beast::http::empty_body> req{boost::beast::http::verb::get,
                                                                  "/socket.io/?EIO=3&transport=polling&t=1", 11};
  // The test client sends no Origin; a raw request does.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), port});
  req.set(boost::beast::http::field::host, "127.0.0.1");
  req.set(boost::beast::http::field::origin, "http://page.example:8080");
  boost::beast::http::write(s, req);
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[boost::beast::http::field::access_control_allow_origin], "http://page.example:8080");
  EXPECT_EQ(res[boost::beast::http::field::access_control_allow_credentials], "true");

  const auto plain = qor::testing::get(port, "/socket.io/?EIO=3&transport=polling&sid=nope");
  EXPECT_EQ(plain.status, 400);
  EXPECT_TRUE(plain.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(plain.header("Access-Control-Allow-Credentials"), "true");

  EXPECT_EQ(qor::testing::get(port, "/").body, "<p>asset</p>");
  EXPECT_EQ(qor::testing::get(port, "/%2e%2e/main.ico").status, 404);
}

TEST_F(PushService, TrayStopKeepsWebsocketsAndStartServesAgain) {
  ASSERT_TRUE(connectAll({{"poll", kPolling}, {"ws", kWebsocket}})) << agent->dump();
  layCard(true);
  agent->emit("ws", "startRead");
  ASSERT_TRUE(agent->waitEvent("poll", "card message")) << agent->dump();

  ASSERT_TRUE(tray->trigger("停止服务"));
  ASSERT_TRUE(eventually([&] { return tray->isEnabled("启动服务"); }));
  EXPECT_FALSE(qor::reading);
  // The polling page loses its server; the websocket stays and can read again.
  ASSERT_TRUE(agent->waitEvent("poll", "disconnect")) << agent->dump();
  const std::size_t before = agent->count("ws", "card message");
  agent->emit("ws", "startRead");
  ASSERT_TRUE(agent->waitEvent("ws", "card message", before + 2)) << agent->dump();
  EXPECT_EQ(agent->count("ws", "disconnect"), 0u);
  agent->connect("late", port, kPolling);
  EXPECT_TRUE(agent->waitEvent("late", "connect_error")) << "no new connections";
  EXPECT_EQ(qor::testing::get(port, "/").status, 0);

  ASSERT_TRUE(tray->trigger("启动服务"));
  ASSERT_TRUE(agent->waitEvent("poll", "reconnect")) << agent->dump();
  ASSERT_TRUE(agent->waitEvent("late", "connect")) << agent->dump();
  agent->emit("poll", "startRead");
  const std::size_t pollBefore = agent->count("poll", "card message");
  EXPECT_TRUE(agent->waitEvent("poll", "card message", pollBefore + 1)) << agent->dump();
  EXPECT_EQ(qor::testing::get(port, "/").body, "<p>asset</p>");
}

// ---- abuse of the port, with the service's real limits (the counts scaled down) ---------------

// A websocket client that reads nothing after its handshake, with a small receive buffer so the
// kernel holds little of what the service sends.
class DeafWebsocket {
 public:
  explicit DeafWebsocket(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.open(boost::asio::ip::tcp::v4(), ec);
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(4096), ec);
    socket_.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    const std::string upgrade =
        "GET /socket.io/?EIO=3&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!ec) boost::asio::write(socket_, boost::asio::buffer(upgrade), ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// Pages that take nothing of what is pushed to them: each session is closed once what waits for
// it passes its cap, which counts as a disconnection; a subscribed page that asks again keeps
// receiving cards.
class DeafPages : public PushService, public testing::WithParamInterface<bool> {};

TEST_P(DeafPages, AreClosedAtTheirQueueCapWhileASubscribedPageReceives) {
  const bool websocket = GetParam();
  constexpr int kPages = 5;
  ASSERT_TRUE(connectAll({{"sub", Json::object()}})) << agent->dump();
  agent->emit("sub", "readOnce", "false");
  layCard(true);
  std::vector<std::unique_ptr<DeafWebsocket>> sockets;
  std::vector<std::string> sids;
  for (int i = 0; i < kPages; ++i) {
    if (websocket) {
      sockets.push_back(std::make_unique<DeafWebsocket>(port));
      continue;
    }
    const auto hs = qor::testing::get(port, "/socket.io/?EIO=3&transport=polling&t=1&b64=1");
    const auto at = hs.body.find("\"sid\":\"");
    ASSERT_NE(at, std::string::npos) << hs.body;
    sids.push_back(hs.body.substr(at + 7, 20));
  }
  ASSERT_TRUE(eventually([] { return qor::socketioSessions() == kPages + 1; }));
  // The subscribed page asks for reading every second: each closed session stops the loop.
  const auto limit = Clock::now() + 150s;
  std::size_t cardsAtLastClose = 0;
  while (qor::socketioSessions() > 1 && Clock::now() < limit) {
    agent->emit("sub", "startRead");
    for (const auto& sid : sids) {  // the pings keep a polling session alive; it never polls
      (void)qor::testing::Client(port).request("POST", "/socket.io/?EIO=3&transport=polling&sid=" + sid, "1:2");
    }
    cardsAtLastClose = agent->count("sub", "card message");
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(qor::socketioSessions(), 1u) << "every deaf page was closed";
  agent->emit("sub", "startRead");
  EXPECT_TRUE(agent->waitEvent("sub", "card message", cardsAtLastClose + 2)) << agent->dump();
  EXPECT_EQ(agent->count("sub", "disconnect"), 0u);
  for (const auto& sid : sids) {
    EXPECT_EQ(qor::testing::get(port, "/socket.io/?EIO=3&transport=polling&sid=" + sid).status, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, DeafPages, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Websocket" : "Polling"; });

// A handshake flood fills the session cap: beyond it handshakes are refused with engine.io's
// error, not reset; once the flood's sessions have not polled for the grace they make room, so a
// new page is served again, and the page in use stays.
TEST_F(PushService, AHandshakeFloodBeyondTheSessionCapIsRefusedThenMakesRoom) {
  ASSERT_TRUE(connectAll({{"sub", Json::object()}})) << agent->dump();
  const qor::http::Limits limits = qor::http::socketioLimits();
  constexpr int kBurst = 1200;
  std::vector<std::thread> senders;
  std::atomic<int> answered{0}, refused{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      qor::testing::Client c(port);
      for (int i = 0; i < kBurst / 4; ++i) {
        const auto r = c.get("/socket.io/?EIO=3&transport=polling&b64=1");
        answered += r.status == 200;
        refused += r.status == 503 && r.body.find("\"code\"") != std::string::npos;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_GE(answered, static_cast<int>(limits.sessions) - 1);
  EXPECT_EQ(answered + refused, kBurst) << "every handshake answered";
  agent->connect("late", port, kPolling);
  EXPECT_TRUE(agent->waitEvent("late", "connect", 1, limits.firstPollGrace + 10s)) << agent->dump();
  layCard(true);
  agent->emit("late", "startRead");
  EXPECT_TRUE(agent->waitEvent("sub", "card message")) << agent->dump();
  EXPECT_EQ(agent->count("sub", "disconnect"), 0u);
}

// A websocket that goes right after its 101, by a FIN or a reset, is a page's disconnection: the
// loop that another page started stops, and its session is gone.
TEST_F(PushService, AWebsocketThatLeavesRightAfterItsUpgradeStopsTheLoop) {
  ASSERT_TRUE(connectAll({{"sub", kPolling}})) << agent->dump();
  for (int i = 0; i < 8; ++i) {
    agent->emit("sub", "startRead");
    ASSERT_TRUE(eventually([] { return qor::reading.load(); })) << i;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(
        s, boost::asio::buffer(std::string(
               "GET /socket.io/?EIO=3&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n")));
    std::string got;
    boost::asio::async_read_until(s, boost::asio::dynamic_buffer(got), "\r\n\r\n",
                                  [](boost::system::error_code, std::size_t) {});
    io.run_for(10s);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
    if (i % 2 == 1) s.set_option(boost::asio::socket_base::linger(true, 0));
    s.close();
    EXPECT_TRUE(eventually([] { return !qor::reading; })) << i;
    EXPECT_TRUE(eventually([] { return qor::socketioSessions() == 1; })) << i;
  }
  EXPECT_EQ(agent->count("sub", "disconnect"), 0u);
}

// A client dripping its headers is cut by the shared header time-out, and idle connections
// beyond the port's connection cap make room: meanwhile a handshake still answers.
TEST_F(PushService, SlowHeadersAreCutAndIdleConnectionsMakeRoomWhileAHandshakeAnswers) {
  auto handshake = [&] { return qor::testing::get(port, "/socket.io/?EIO=3&transport=polling&b64=1").status; };
  qor::testing::RawConnection slow(port);
  ASSERT_TRUE(slow.send("GET /socket.io/?EIO=3&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto start = Clock::now();
  bool cut = false;
  int handshakes = 0, answered = 0;
  while (!cut && Clock::now() - start < qor::http::kHeaderTimeout + 15s) {
    (void)slow.send("X");
    ++handshakes;
    answered += handshake() == 200;
    cut = slow.closedWithin(1s);
  }
  EXPECT_TRUE(cut) << "the slow client was not cut";
  EXPECT_GE(Clock::now() - start, qor::http::kHeaderTimeout - 1s);
  EXPECT_EQ(answered, handshakes);

  std::vector<std::unique_ptr<qor::testing::RawConnection>> idle;
  for (std::size_t i = 0; i < qor::http::kSocketioConnections + 20; ++i) {
    idle.push_back(std::make_unique<qor::testing::RawConnection>(port));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(handshake(), 200) << i;
  std::size_t closed = 0;
  for (auto& c : idle) closed += c->closedWithin(0ms);
  EXPECT_GE(closed, 20u) << "the oldest idle connections made room";
}

}  // namespace
