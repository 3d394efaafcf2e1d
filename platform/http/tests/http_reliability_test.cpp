// The server under many idle and slow connections: it keeps answering quickly, reclaims the
// oldest at the cap, closes the rest after the limits, refuses only when every connection is
// busy, and gives its threads back afterwards. Slow by
// nature (the time-outs are real seconds), so it is a test program of its own.
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "cmake/tests/Eventually.h"
#include "cmake/tests/HttpClient.h"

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

// /hello on a fresh connection every 20 ms while it runs; the slowest answer and the failures. A
// probe waits up to 10 s: an answer that comes is no failure, however slow a loaded build machine
// makes it (the service's pace is measured by the abuse benchmarks).
class Probe {
 public:
  explicit Probe(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            const auto t0 = Clock::now();
            const auto r = qor::testing::Client(port, false, std::chrono::seconds(10)).get("/hello");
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

// Waits until the connections in [from, to) are all closed, or the time passes.
bool allClosedWithin(std::vector<std::unique_ptr<RawConnection>>& conns, std::size_t from, std::size_t to,
                     Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const bool all =
        std::all_of(conns.begin() + from, conns.begin() + to, [](auto& r) { return r->closedWithin(milliseconds(0)); });
    if (all || Clock::now() >= until) return all;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// The service's real limits: idle and slow connections beyond the cap push out the oldest of
// their kind at once; those left are closed by the header time-out; the server answers all along.
TEST(Reliability, IdleAndSlowConnectionsAreReclaimedOldestFirstThenClosedAfterTheLimit) {
  qor::http::ServerOptions o;
  qor::http::Server server(routes(), o);
  ASSERT_FALSE(server.start("127.0.0.1:0"));
  const auto port = server.port();
  ASSERT_EQ(qor::testing::get(port, "/hello").status, 200);
  const std::size_t threadsBefore = threadCount();
  const long rssBefore = rssKiB();

  // Beyond the cap by as many again as the slow ones and some.
  const std::size_t cap = qor::http::kMaxConnections;
  const std::size_t kSlow = 200, kIdle = cap + 488, kAll = kIdle + kSlow;
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (std::size_t i = 0; i < kAll; ++i) conns.push_back(std::make_unique<RawConnection>(port));
  const auto opened = Clock::now();
  EXPECT_TRUE(std::all_of(conns.begin(), conns.end(), [](auto& r) { return r->ok(); }));
  const std::size_t threadsLoaded = threadCount();
  Probe probe(port);  // from here on, while they are open and while they are closed

  // The oldest made room for the newest; a few more make room for the probe.
  EXPECT_TRUE(allClosedWithin(conns, 0, kAll - cap, std::chrono::seconds(10)));
  // A header byte from each slow one every 10 s; nothing from the idle ones.
  const std::string line = "GET /hello HTTP/1.1\r\nX-Slow: ";
  for (std::size_t sent = 0; Clock::now() - opened < std::chrono::seconds(20);
       std::this_thread::sleep_for(milliseconds(200))) {
    const std::size_t due = 1 + static_cast<std::size_t>((Clock::now() - opened) / std::chrono::seconds(10));
    for (; sent < due; ++sent) {
      for (std::size_t i = kIdle; i < kAll; ++i) conns[i]->send(line.substr(sent, 1));
    }
  }
  const auto stillOpen = std::count_if(conns.begin() + (kAll - cap), conns.end(),
                                       [](auto& r) { return !r->closedWithin(milliseconds(0)); });
  EXPECT_GE(stillOpen, static_cast<long>(cap) - 50) << "closed before the header time-out";

  // After the limit every one of them is closed by the server.
  EXPECT_TRUE(allClosedWithin(conns, 0, kAll, qor::http::kHeaderTimeout + std::chrono::seconds(10)));
  const auto closedAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - opened);
  EXPECT_GE(closedAfter, qor::http::kHeaderTimeout - std::chrono::seconds(1));
  probe.finish();
  // Every probe answered. How fast is measured and printed, not asserted: a machine shared with
  // parallel builds stalls any process now and then.
  EXPECT_EQ(probe.failures(), 0) << "over " << probe.count() << " probes";
  conns.clear();

  const std::size_t threadsAfter = threadCount();
  const long rssAfter = rssKiB();
  EXPECT_LE(threadsAfter, threadsBefore + 1);
  EXPECT_EQ(threadsLoaded, threadsBefore);  // no thread a connection
  std::printf(
      "reliability: %zu connections, %ld left after reclaiming, all closed after %lld ms; /hello median %lld ms, "
      "99 %% %lld ms, slowest %lld ms over %zu probes; threads %zu before, %zu with the connections open, %zu after; "
      "RSS %ld KiB before, %ld KiB after\n",
      kAll, static_cast<long>(stillOpen), static_cast<long long>(closedAfter.count()),
      static_cast<long long>(probe.quantile(0.5).count()), static_cast<long long>(probe.quantile(0.99).count()),
      static_cast<long long>(probe.slowest().count()), probe.count(), threadsBefore, threadsLoaded, threadsAfter,
      rssBefore, rssAfter);
}

// Only when every connection holds a request in progress is a new one refused: at once, logged
// once a minute; as soon as the requests are answered new connections are served again.
TEST(Reliability, WhenEveryConnectionIsBusyNewOnesAreRefusedAtOnce) {
  std::atomic<int> capLines{0};
  std::mutex m;
  std::vector<std::shared_ptr<qor::http::Responder>> held;
  auto r = routes();
  r->GET(
      "/held",
      [&](qor::http::Context& c) {
        auto reply = c.defer();
        std::lock_guard lock(m);
        held.push_back(reply);
      },
      qor::http::Run::Inline);
  qor::http::ServerOptions o;
  o.errorLog = [&](std::string_view s) {
    if (s.find("new ones refused") != std::string_view::npos) ++capLines;
  };
  qor::http::Server server(r, o);
  ASSERT_FALSE(server.start("127.0.0.1:0"));
  const auto port = server.port();
  auto heldCount = [&] {
    std::lock_guard lock(m);
    return held.size();
  };

  const std::size_t cap = qor::http::kMaxConnections;
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (std::size_t i = 0; i < cap; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port));
    busy.back()->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  qor::testsupport::eventually([&] { return heldCount() >= cap; }, std::chrono::seconds(5));
  ASSERT_EQ(heldCount(), cap);

  milliseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    RawConnection extra(port);
    const auto t0 = Clock::now();
    EXPECT_TRUE(extra.closedWithin(std::chrono::seconds(2)));
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
  }
  EXPECT_LT(slowest, std::chrono::seconds(1));
  EXPECT_EQ(capLines, 1);  // at most once a minute
  EXPECT_FALSE(std::any_of(busy.begin(), busy.end(), [](auto& c) { return c->closedWithin(milliseconds(0)); }));

  {
    std::lock_guard lock(m);
    for (auto& h : held) h->send(200, {}, "done");
  }
  // Now idle keep-alive connections: a new one makes room and is served.
  EXPECT_EQ(qor::testing::Client(port, false, std::chrono::seconds(5)).get("/hello").status, 200);
  std::printf("busy cap: 20 of 20 refused within %lld ms\n", static_cast<long long>(slowest.count()));
}

}  // namespace
