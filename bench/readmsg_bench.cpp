// The service's own cost of one /api/ReadMsg (HTTP, reader calls, decoding, photo to JPEG and
// base64) beside the two fixed 25 ms pauses of every read. Target: own cost under 10 % of them.
// Run: build/release/bin/readmsg_bench (it puts the stand-ins on the library search path itself).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http/http.h"
#include "cmake/tests/HttpClient.h"
#include "bench/SimBenchMain.h"
#include "service/Log.h"
#include "service/ReaderDll.h"
#include "service/QorCard.h"

namespace {

namespace stdfs = std::filesystem;
constexpr double kPausesMs = 50.0;

// A data folder and a stand-in reader holding the sample resident card, for one benchmark.
struct Bench {
  Bench() : root(stdfs::temp_directory_path() / ("qor_readmsg_bench_" + std::to_string(::getpid()))) {
    stdfs::create_directories(root / "sim");
    stdfs::create_directories(root / "appdata");
    // The sample resident card, without the call log.
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/sim/samples/resident.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.insert(text.rfind('}'), ",\n  \"log\": false\n");
    std::ofstream(root / "sim" / "state.json") << text;
    ::setenv("QORSIM_DIR", (root / "sim").c_str(), 1);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    qor::log::setSink([](const std::string&) {});
    qor::LoadSdtApi();
    qor::LoadQorDll();
    qor::LoadWltRS();
    qor::m_iPort = 1001;
  }
  ~Bench() {
    qor::freeLibs();
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path root;
};

void ReadMsgWithPhoto(benchmark::State& state) {
  Bench bench;
  qor::http::Server server(qor::getWebApiEcho(), {});
  server.start("127.0.0.1:0");
  qor::testing::Client client(server.port());
  double totalMs = 0;
  std::size_t bad = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = client.get("/api/ReadMsg");
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (reply.status != 200 || reply.body.find("\"retcode\":\"0x90 0x1\"") == std::string::npos) ++bad;
  }
  const double perRead = totalMs / static_cast<double>(state.iterations());
  state.counters["own_ms"] = perRead - kPausesMs;
  state.counters["own_per_pauses"] = (perRead - kPausesMs) / kPausesMs;
  state.counters["failed"] = static_cast<double>(bad);
  server.shutdown(std::chrono::seconds(1));
}

// The same reader steps and photo without HTTP and without the pauses: where the own cost goes.
void ReaderStepsWithoutPauses(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    qor::OpenPort(1001);
    qor::StartFindIDCard(1001);
    qor::SelectIDCard(1001);
    qor::ReadBaseMsg(1001);
    benchmark::DoNotOptimize(qor::GetPhoto(100));
    qor::ClosePort(1001);
  }
}

void PhotoOnly(benchmark::State& state) {
  Bench bench;
  qor::ReadBaseMsg(1001);
  for (auto _ : state) benchmark::DoNotOptimize(qor::GetPhoto(100));
}

BENCHMARK(ReadMsgWithPhoto)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ReaderStepsWithoutPauses)->Unit(benchmark::kMillisecond);
BENCHMARK(PhotoOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWithSimLibraryPath(argc, argv); }
