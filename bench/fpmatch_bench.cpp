// The service's own cost of one /api/GetFPMatch with two card templates (HTTP, capture through
// the real Velatrix and the simulated scanner, quality, extraction, two matches; the capture
// route's BMP and base64 measured apart) beside the extraction's fixed 5 ms pause.
// Target: own cost under 25 ms.
// Run: build/release/bin/fpmatch_bench (it puts the stand-ins on the library search path itself).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "cmake/tests/HttpClient.h"
#include "platform/image/image.h"
#include "bench/SimBenchMain.h"
#include "service/Log.h"
#include "service/Orminth_Dll.h"
#include "service/QorCard.h"
#include "sim/fpprints/SyntheticPrint.h"

namespace {

namespace stdfs = std::filesystem;
constexpr double kPauseMs = 5.0;

// The sample resident card's templates and its finger on the scanner, without the call log.
struct Bench {
  Bench() : root(stdfs::temp_directory_path() / ("qor_fpmatch_bench_" + std::to_string(::getpid()))) {
    stdfs::create_directories(root / "sim" / "prints");
    stdfs::create_directories(root / "appdata");
    qor::sim::writePgm((root / "sim" / "prints" / "1_1.pgm").string(), qor::sim::syntheticPrint({1, 1}),
                       qor::sim::kPrintWidth, qor::sim::kPrintHeight);
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/sim/samples/resident.json");
    nlohmann::json state = nlohmann::json::parse(in);
    state["log"] = false;
    for (const auto& fp : state["card"]["fingerprints"]) card += fp["hex"].get<std::string>();
    std::ofstream(root / "sim" / "state.json") << state.dump();
    ::setenv("QORSIM_DIR", (root / "sim").c_str(), 1);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("QOR_VELATRIX_TRANSPORT", "QorScannerSim.dll", 1);
    qor::log::setSink([](const std::string&) {});
  }
  ~Bench() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path root;
  std::string card;
};

void GetFPMatchTwoTemplates(benchmark::State& state) {
  Bench bench;
  qor::http::Server server(qor::getWebApiEcho(), {});
  server.start("127.0.0.1:0");
  qor::testing::Client client(server.port());
  if (client.get("/api/InitFP").body.find("\"retcode\":\"1\"") == std::string::npos) {
    state.SkipWithError("InitFP failed");
    return;
  }
  const std::string target = "/api/GetFPMatch?FpFeature=" + bench.card;
  double totalMs = 0;
  std::size_t bad = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = client.get(target);
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (reply.status != 200 || reply.body.find("核验成功") == std::string::npos) ++bad;
  }
  const double perMatch = totalMs / static_cast<double>(state.iterations());
  state.counters["own_ms"] = perMatch - kPauseMs;
  state.counters["failed"] = static_cast<double>(bad);
  client.get("/api/CloseFP");
  server.shutdown(std::chrono::seconds(1));
}

// What a capture reply adds: the BMP form of the picture and its base64.
void CaptureBmpAndBase64(benchmark::State& state) {
  const auto img = qor::sim::syntheticPrint({1, 1});
  for (auto _ : state) benchmark::DoNotOptimize(qor::image::base64Encode(qor::fpBmpFile(img.data())));
}

BENCHMARK(GetFPMatchTwoTemplates)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(CaptureBmpAndBase64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWithSimLibraryPath(argc, argv); }
