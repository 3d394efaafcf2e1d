// WSQ compression (level 5, 2.25 bits per pixel, as FP_Compress's first attempt) and
// decompression of a 256 x 360 print; also the whole record export. Targets: compression and
// decompression under 5 ms each.
//
//   cmake --preset release && cmake --build --preset release --target orminth_wsq_bench
//   build/release/bin/orminth_wsq_bench --benchmark_repetitions=5   (see the _median rows)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orminth/algorithm/CompressedImage.h"
#include "cmake/tests/GreyImageFile.h"

namespace {

const std::vector<std::uint8_t>& Print() {
  static const std::vector<std::uint8_t> img =
      orminth_tools::LoadWorkImage(std::string(QOR_SOURCE_DIR) + "/../shared/data", "fvc2002-db2b", "101_1.tif");
  return img;
}

void BM_WsqCompress(benchmark::State& state) {
  if (Print().empty()) return state.SkipWithError("no print in ../shared/data/fvc2002-db2b");
  int length = 0;
  for (auto _ : state) {
    unsigned char* stream = nullptr;
    ridIZA::WsqCompressImage(Print().data(), 256, 360, 500, 5, &stream, &length, nullptr);
    ridIZA::FreeAndClear(&stream);
  }
  state.counters["bytes"] = length;
}
BENCHMARK(BM_WsqCompress)->Unit(benchmark::kMillisecond);

void BM_WsqDecompress(benchmark::State& state) {
  if (Print().empty()) return state.SkipWithError("no print in ../shared/data/fvc2002-db2b");
  unsigned char* stream = nullptr;
  int length = 0;
  ridIZA::WsqCompressImage(Print().data(), 256, 360, 500, 5, &stream, &length, nullptr);
  for (auto _ : state) {
    int w = 0, h = 0;
    unsigned char* px = nullptr;
    ridIZA::WsqDecompressImage(stream, length, &w, &h, nullptr, &px, nullptr);
    ridIZA::FreeAndClear(&px);
  }
  ridIZA::FreeAndClear(&stream);
}
BENCHMARK(BM_WsqDecompress)->Unit(benchmark::kMillisecond);

// The record export at level 7, where this print fits at the first attempt.
void BM_CompressRecord(benchmark::State& state) {
  if (Print().empty()) return state.SkipWithError("no print in ../shared/data/fvc2002-db2b");
  std::vector<unsigned char> record(ridIZA::kRecordSize);
  for (auto _ : state) benchmark::DoNotOptimize(ridIZA::CompressToRecord(1, 2, 3, Print().data(), 7, record.data()));
}
BENCHMARK(BM_CompressRecord)->Unit(benchmark::kMillisecond);

}  // namespace
