// Velatrix: a whole capture (command packets, both image halves, post-processing) against the
// simulated scanner, and the post-processing of one image alone (target: under 0.5 ms).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/scanner/ScannerBus.h"
#include "velatrix/Image.h"
#include "velatrix/Transport.h"
#include "velatrix/Velatrix.h"

#ifdef QOR_HAVE_PRINTS
#include "sim/scanner/Prints.h"
#endif

namespace {

// Uses the shared print when it loads and otherwise builds a kImageBytes pattern whose value is 40
// + 12 × ((i % 256 + 2 × (i / 256)) % 16), giving 16 grey levels from 40 to 220. For example, i =
// 257 gives (1 + 2) % 16 = 3 and a value of 76, and i = 0 gives 40.
std::vector<std::uint8_t> benchImage() {
#ifdef QOR_HAVE_PRINTS
  if (auto p = qor::sim::loadPrint(std::string(QOR_SOURCE_DIR) + "/../shared/data/fvc2002-db2b/101_1.tif")) return *p;
#endif
  std::vector<std::uint8_t> img(qor::velatrix::kImageBytes);
  for (std::size_t i = 0; i < img.size(); ++i)
    img[i] = static_cast<std::uint8_t>(40 + (i % 256 + 2 * (i / 256)) % 16 * 12);
  return img;
}

// The bus is local, so it is installed as the transport before LIVESCAN_Init. It is removed again
// on both exits, so that nothing later reaches a destroyed bus.
void BM_Capture(benchmark::State& state) {
  qor::sim::ScannerBus bus;
  qor::sim::ScannerSpec spec;
  spec.image = benchImage();
  bus.plug(spec);
  qor::velatrix::setTransport(&bus);
  if (LIVESCAN_Init() != 1) {
    state.SkipWithError("LIVESCAN_Init failed");
    qor::velatrix::setTransport(nullptr);
    return;
  }
  std::vector<unsigned char> raw(qor::velatrix::kImageBytes);
  // Each iteration is one whole capture, from begin through raw data to end.
  for (auto _ : state) {
    LIVESCAN_BeginCapture(0);
    benchmark::DoNotOptimize(LIVESCAN_GetFPRawData(0, raw.data()));
    LIVESCAN_EndCapture(0);
  }
  LIVESCAN_Close();
  qor::velatrix::setTransport(nullptr);
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

void BM_PostProcess(benchmark::State& state) {
  const auto source = benchImage();
  std::vector<std::uint8_t> img(source.size());
  for (auto _ : state) {
    // SmoothImage and AdjustBrightContrast change the image in place, so each round restores the
    // source first. The copy is kept out of the timing, and without it later rounds would work on
    // an already processed image.
    state.PauseTiming();
    img = source;
    state.ResumeTiming();
    qor::velatrix::SmoothImage(img.data(), 256, 360);
    qor::velatrix::AdjustBrightContrast(img.data(), 256, 360, 95, 125);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PostProcess)->Unit(benchmark::kMicrosecond);

void BM_BuildBmp(benchmark::State& state) {
  const auto source = benchImage();
  std::vector<std::uint8_t> buf(qor::velatrix::BmpFileSize(256, 360));
  for (auto _ : state) {
    // BuildBmp also works in place on a buffer of BmpFileSize(256, 360) bytes. Unlike the
    // post-processing benchmark, the pixel copy to the start of the buffer is timed here.
    std::copy(source.begin(), source.end(), buf.begin());
    qor::velatrix::BuildBmp(buf.data(), 256, 360);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildBmp)->Unit(benchmark::kMicrosecond);

}  // namespace
