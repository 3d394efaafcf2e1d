// /api/ReadMsg of whole QorCard programs, one build folder after the other in one run (say the
// main branch's build as "before" and this one's as "after"): 1 client, then 8 clients reading
// back to back on kept connections (each sends its next request as soon as its reply is in),
// against the stand-in reader with the sample resident card. Per request: the latency p50, p99 and
// max, and the service's CPU time. A queue in arrival order gives each of 8 clients about seven
// reads of wait, and no client much more than another.
// Run: build/release/bin/readmsg_clients [requests per client] <build folder>...
//   e.g. build/release/bin/readmsg_clients 30 /work/main/build/release build/release
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cmake/tests/HttpClient.h"
#include "cmake/tests/ReadFile.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Service {
  pid_t pid = -1;
  std::uint16_t port = 0;
  stdfs::path root;
};

// QorCard of the build in a data and working folder of its own, answering on a free port.
bool startService(const stdfs::path& build, Service& s) {
  s.root = stdfs::temp_directory_path() / ("qor_readmsg_clients_" + std::to_string(::getpid()));
  stdfs::remove_all(s.root);
  stdfs::create_directories(s.root / "app" / "Qoravint");
  stdfs::create_directories(s.root / "work");
  stdfs::create_directories(s.root / "sim");
  stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", s.root / "work" / "main.ico");
  std::string card = qor::testsupport::readFile(stdfs::path(QOR_SOURCE_DIR) / "sim" / "samples" / "resident.json");
  card.insert(card.rfind('}'), ",\n  \"log\": false\n");  // no call log growing under the load
  std::ofstream(s.root / "sim" / "state.json") << card;
  s.port = qor::testing::freePort();
  std::ofstream(s.root / "app" / "Qoravint" / "config.ini")
      << "[Ports]\nwebapiPort: " << s.port << "\nsocketioPort: " << qor::testing::freePort()
      << "\n[Https]\nwebapiPort: " << qor::testing::freePort() << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";

  const std::string exe = (build / "bin" / "QorCard").string();
  std::fflush(stdout);  // not written twice by the child
  s.pid = fork();
  if (s.pid == 0) {
    const std::string log = (s.root / "qorcard.log").string();
    if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(120);
    if (chdir((s.root / "work").c_str()) != 0) _exit(120);
    setenv("APPDATA", (s.root / "app").c_str(), 1);
    setenv("QORSIM_DIR", (s.root / "sim").c_str(), 1);
    setenv("LD_LIBRARY_PATH", (build / "sim").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  // Up, and through the reader discovery of its start, which uses the reader without the lock.
  for (int i = 0; i < 200; ++i) {
    if (qor::testing::get(s.port, "/api/Version").status == 200 &&
        qor::testsupport::readFile(s.root / "qorcard.log").find("读卡器连接") != std::string::npos) {
      return qor::testing::get(s.port, "/api/SetPort?port=1001").body.find("\"0x00\"") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void stopService(Service& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
  std::error_code ec;
  stdfs::remove_all(s.root, ec);
}

// User and system CPU time of the process so far.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string f;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += text[i];
    }
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  double p50 = 0, p99 = 0, max = 0, cpuPerRequest = 0;
  std::size_t requests = 0, failed = 0;
};

Result run(const Service& s, int clients, int perClient) {
  std::vector<std::vector<double>> ms(static_cast<std::size_t>(clients));
  std::vector<std::size_t> failed(static_cast<std::size_t>(clients));
  const double cpu0 = cpuMs(s.pid);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      qor::testing::Client client(s.port);
      for (int i = 0; i < perClient; ++i) {
        const auto t0 = Clock::now();
        const auto reply = client.get("/api/ReadMsg");
        ms[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (reply.status != 200 || reply.body.find("\"retcode\":\"0x90 0x1\"") == std::string::npos) {
          if (failed[static_cast<std::size_t>(c)]++ == 0) {
            std::fprintf(stderr, "failed: %d %.200s\n", reply.status, reply.body.c_str());
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Result r;
  std::vector<double> all;
  for (std::size_t c = 0; c < ms.size(); ++c) {
    all.insert(all.end(), ms[c].begin(), ms[c].end());
    r.failed += failed[c];
  }
  std::sort(all.begin(), all.end());
  r.requests = all.size();
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  r.p50 = at(0.50);
  r.p99 = at(0.99);
  r.max = all.back();
  r.cpuPerRequest = (cpuMs(s.pid) - cpu0) / static_cast<double>(all.size());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int perClient = 30;
  std::vector<stdfs::path> builds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!a.empty() && std::all_of(a.begin(), a.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      perClient = std::max(1, std::atoi(a.c_str()));
    } else {
      builds.push_back(stdfs::absolute(a));
    }
  }
  if (builds.empty()) builds.emplace_back(QOR_BINARY_DIR);
  std::printf("%-40s %7s %8s %8s %8s %8s %11s %6s\n", "build", "clients", "requests", "p50 ms", "p99 ms", "max ms",
              "cpu ms/req", "failed");
  int status = 0;
  for (const auto& build : builds) {
    Service s;
    if (!startService(build, s)) {
      std::printf("%-40s QorCard did not answer\n", build.string().c_str());
      stopService(s);
      status = 1;
      continue;
    }
    run(s, 1, 3);  // warm-up: libraries, photo decoder, connections
    for (int clients : {1, 8}) {
      const Result r = run(s, clients, perClient);
      std::printf("%-40s %7d %8zu %8.0f %8.0f %8.0f %11.2f %6zu\n", build.string().c_str(), clients, r.requests, r.p50,
                  r.p99, r.max, r.cpuPerRequest, r.failed);
      std::fflush(stdout);
    }
    stopService(s);
  }
  return status;
}
