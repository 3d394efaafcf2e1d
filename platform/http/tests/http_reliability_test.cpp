// The server under many idle and slow connections: it keeps answering quickly, closes them after
// the limits, refuses what is beyond the cap, and gives its threads back afterwards. Slow by
// nature (the time-outs are real seconds), so it is a test program of its own.
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/tests/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor::testing::RawConnection;
using std::chrono::milliseconds;

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Resident memory after the allocator has given back what it can.
long rssKiB() {
  malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// /hello on a fresh connection every 20 ms while it runs; the slowest answer and the failures.
class Probe {
 public:
  explicit Probe(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            const auto t0 = Clock::now();
            const auto r = qor::testing::Client(port, false, std::chrono::seconds(2)).get("/hello");
            const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
            if (r.status != 200) ++failures_;
            std::lock_guard lock(m_);
            times_.push_back(took);
            std::this_thread::sleep_for(milliseconds(20));
          }
        }) {}
  ~Probe() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  milliseconds slowest() { return quantile(1.0); }
  // The time that `q` of the answers took at most.
  milliseconds quantile(double q) {
    std::lock_guard lock(m_);
    if (times_.empty()) return milliseconds(0);
    auto sorted = times_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return times_.size();
  }
  int failures() const { return failures_; }

 private:
  std::mutex m_;
  std::vector<milliseconds> times_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

std::shared_ptr<qor::http::Router> routes() {
  auto r = std::make_shared<qor::http::Router>();
  r->GET("/hello", [](qor::http::Context& c) { c.string(200, "hi"); });
  return r;
}

TEST(Reliability, IdleAndSlowConnectionsDoNotStopTheServerAndAreClosedAfterTheLimit) {
  qor::http::ServerOptions o;
  o.limits.headerTimeout = std::chrono::seconds(15);
  o.limits.maxConnections = 2000;  // this part is about time-outs; the cap has its own test below
  qor::http::Server server(routes(), o);
  ASSERT_FALSE(server.start("127.0.0.1:0"));
  const auto port = server.port();
  ASSERT_EQ(qor::testing::get(port, "/hello").status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // handler threads of the warm-up retire
  const std::size_t threadsBefore = threadCount();
  const long rssBefore = rssKiB();

  std::vector<std::unique_ptr<RawConnection>> idle, slow;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  for (int i = 0; i < 200; ++i) slow.push_back(std::make_unique<RawConnection>(port));
  const auto opened = Clock::now();
  EXPECT_TRUE(std::all_of(idle.begin(), idle.end(), [](auto& r) { return r->ok(); }));
  EXPECT_TRUE(std::all_of(slow.begin(), slow.end(), [](auto& r) { return r->ok(); }));
  const std::size_t threadsLoaded = threadCount();
  Probe probe(port);  // from here on, while they are open and while they are closed

  // A header byte from each slow one every 10 s; nothing from the idle ones.
  const std::string line = "GET /hello HTTP/1.1\r\nX-Slow: ";
  for (std::size_t sent = 0; Clock::now() - opened < std::chrono::seconds(12);
       std::this_thread::sleep_for(milliseconds(200))) {
    const std::size_t due = 1 + static_cast<std::size_t>((Clock::now() - opened) / std::chrono::seconds(10));
    for (; sent < due; ++sent) {
      for (auto& r : slow) r->send(line.substr(sent, 1));
    }
  }
  const auto stillOpen =
      std::count_if(idle.begin(), idle.end(), [](auto& r) { return !r->closedWithin(milliseconds(0)); });
  EXPECT_EQ(stillOpen, 1000) << "closed before the header time-out";

  // After the limit every one of them is closed by the server.
  bool allClosed = false;
  while (!allClosed && Clock::now() - opened < std::chrono::seconds(25)) {
    std::this_thread::sleep_for(milliseconds(250));
    allClosed = std::all_of(idle.begin(), idle.end(), [](auto& r) { return r->closedWithin(milliseconds(0)); }) &&
                std::all_of(slow.begin(), slow.end(), [](auto& r) { return r->closedWithin(milliseconds(0)); });
  }
  const auto closedAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - opened);
  EXPECT_TRUE(allClosed);
  EXPECT_GE(closedAfter, std::chrono::seconds(14));
  probe.finish();
  // Every probe answered (each within its 2 s limit). How fast is measured and printed, not
  // asserted: a machine shared with parallel builds stalls any process now and then.
  EXPECT_EQ(probe.failures(), 0) << "over " << probe.count() << " probes";
  idle.clear();
  slow.clear();

  std::size_t threadsAfter = threadCount();
  for (int i = 0; i < 100 && threadsAfter > threadsBefore; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    threadsAfter = threadCount();
  }
  const long rssAfter = rssKiB();
  EXPECT_LE(threadsAfter, threadsBefore);
  std::printf(
      "reliability: 1200 connections, all closed after %lld ms; /hello median %lld ms, 99 %% %lld ms, slowest %lld ms "
      "over %zu probes; "
      "threads %zu before, %zu with the connections open, %zu after; RSS %ld KiB before, %ld KiB after\n",
      static_cast<long long>(closedAfter.count()), static_cast<long long>(probe.quantile(0.5).count()),
      static_cast<long long>(probe.quantile(0.99).count()), static_cast<long long>(probe.slowest().count()),
      probe.count(), threadsBefore, threadsLoaded, threadsAfter, rssBefore, rssAfter);
}

TEST(Reliability, BeyondTheCapConnectionsAreRefusedWhileTheServerKeepsAnswering) {
  std::atomic<int> capLines{0};
  qor::http::ServerOptions o;
  o.errorLog = [&](std::string_view s) {
    if (s.find("new ones refused") != std::string_view::npos) ++capLines;
  };
  qor::http::Server server(routes(), o);
  ASSERT_FALSE(server.start("127.0.0.1:0"));
  const auto port = server.port();
  qor::testing::Client kept(port);
  ASSERT_EQ(kept.get("/hello").status, 200);

  std::vector<std::unique_ptr<RawConnection>> conns;
  for (std::size_t i = 0; i < qor::http::kMaxConnections + 100; ++i) {
    conns.push_back(std::make_unique<RawConnection>(port));
  }
  std::vector<bool> refused(conns.size(), false);
  std::size_t count = 0;
  for (int round = 0; round < 50 && count < 101; ++round) {
    std::this_thread::sleep_for(milliseconds(100));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!refused[i] && conns[i]->closedWithin(milliseconds(0))) {
        refused[i] = true;
        ++count;
      }
    }
  }
  EXPECT_EQ(count, 101u);  // the kept connection counts too
  EXPECT_TRUE(
      std::none_of(refused.begin(), refused.begin() + qor::http::kMaxConnections - 1, [](bool b) { return b; }));
  milliseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(kept.get("/hello").status, 200);
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
  }
  std::printf("cap: %zu of %zu refused; the kept connection answered in at most %lld ms\n", count, conns.size(),
              static_cast<long long>(slowest.count()));
  EXPECT_EQ(capLines, 1);  // at most once a minute

  conns.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = qor::testing::get(port, "/hello").status == 200;
    if (!served) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(served);
}

}  // namespace
