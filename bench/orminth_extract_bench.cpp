// FP_FeatureExtract and FP_GetQualityScore on the shared prints, one thread, one image per
// iteration in turn. Extraction waits a fixed 5 ms by design: its CPU time is the computation
// (targets: extraction under 8 ms, quality under 2 ms), its real time includes the pause, and
// BM_FixedPause measures the pause alone. BM_EngineMemory reports the heap one thread's engine
// takes (target: about 8.5 MB at most).
//
//   cmake --preset release && cmake --build --preset release --target orminth_extract_bench
//   build/release/bin/orminth_extract_bench --benchmark_repetitions=5   (see the _median rows)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orminth/Orminth.h"
#include "cmake/tests/GreyImageFile.h"

namespace {

const std::vector<std::vector<std::uint8_t>>& Prints() {
  static const std::vector<std::vector<std::uint8_t>> prints = [] {
    std::vector<std::vector<std::uint8_t>> out;
    const std::string dir = std::string(QOR_SOURCE_DIR) + "/../shared/data";
    for (int f = 101; f <= 110; ++f)
      for (int i = 1; i <= 8; ++i) {
        auto img =
            orminth_tools::LoadWorkImage(dir, "fvc2002-db2b", std::to_string(f) + "_" + std::to_string(i) + ".tif");
        if (!img.empty()) out.push_back(std::move(img));
      }
    return out;
  }();
  return prints;
}

void BM_FP_FeatureExtract(benchmark::State& state) {
  const auto& prints = Prints();
  if (prints.empty()) {
    state.SkipWithError("no prints in ../shared/data/fvc2002-db2b");
    return;
  }
  FP_Begin();
  unsigned char tmpl[512];
  std::size_t k = 0;
  for (auto _ : state) {
    FP_FeatureExtract(0x2E, 1, prints[k].data(), tmpl);
    benchmark::DoNotOptimize(tmpl[19]);
    k = (k + 1) % prints.size();
  }
  FP_End();
}
BENCHMARK(BM_FP_FeatureExtract)->Unit(benchmark::kMillisecond);

void BM_FP_GetQualityScore(benchmark::State& state) {
  const auto& prints = Prints();
  if (prints.empty()) {
    state.SkipWithError("no prints in ../shared/data/fvc2002-db2b");
    return;
  }
  FP_Begin();
  unsigned char q = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    FP_GetQualityScore(prints[k].data(), &q);
    benchmark::DoNotOptimize(q);
    k = (k + 1) % prints.size();
  }
  FP_End();
}
BENCHMARK(BM_FP_GetQualityScore)->Unit(benchmark::kMillisecond);

void BM_FixedPause(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_FixedPause)->Unit(benchmark::kMillisecond);

void BM_EngineMemory(benchmark::State& state) {
  double bytes = 0;
  for (auto _ : state) {
    std::thread t([&] {
      const auto before = mallinfo2();
      FP_Begin();
      const auto after = mallinfo2();
      bytes = static_cast<double>(after.uordblks + after.hblkhd) - static_cast<double>(before.uordblks + before.hblkhd);
      FP_End();
    });
    t.join();
  }
  state.counters["engine_MB"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_EngineMemory)->Iterations(1);

}  // namespace
