// FP_FeatureMatch, one thread: comparisons per second on the shared test prints, on a mix of
// synthetic genuine and impostor pairs, and in the worst case of 120 minutiae on both sides; and
// the first direction alone (the engine's MatchTemplates), with the share of pairs that the first
// direction decides by itself (forward_only: a first score above 8000). Target: at least 20,000
// comparisons per second on the test prints.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "orminth/CFtrEngine.h"
#include "orminth/Orminth.h"
#include "orminth/algorithm/FtrParams.h"
#include "orminth/algorithm/CTemplateCodec.h"
#include "cmake/tests/SyntheticPrints.h"

#if ORMINTH_BENCH_IMAGES
#include "cmake/tests/GreyImageFile.h"
#endif

namespace {

using namespace ridIZA;
using namespace ridIZA::synthetic;
using Template = std::array<unsigned char, kTemplateSize>;
using Pairs = std::vector<std::pair<Template, Template>>;

Template Write(FtrRecord r) {
  r.status = 4;
  Template t{};
  EncodeTemplate(&r, 4, 3, t.data());
  return t;
}

// Half genuine pairs (moved, jittered copies with minutiae lost and added), half impostors.
Pairs SyntheticPairs(int minutiae, int count, int spacing) {
  std::mt19937 rng(99);
  Pairs pairs;
  for (int k = 0; k < count; ++k) {
    const FtrRecord a = RandomPrint(rng, minutiae, spacing, 8);
    FtrRecord b;
    if (k % 2 == 0)
      b = Crop(Jitter(Add(Drop(Translate(Rotate(a, static_cast<int>(rng() % 31) - 15), 10, -6), rng, minutiae / 8), rng,
                          minutiae / 8),
                      rng, 3, 3));
    else
      b = RandomPrint(rng, minutiae, spacing, 8);
    pairs.emplace_back(Write(a), Write(b));
  }
  return pairs;
}

// The share of pairs whose first direction scores above 8000, so that the second is not run.
double ForwardOnlyShare(const Pairs& pairs) {
  CFtrEngine engine;
  FtrParams params;
  ApplyFixedConfiguration(engine, params);
  int decided = 0;
  for (const auto& [a, b] : pairs) {
    float s = 0;
    engine.MatchTemplates(a.data(), b.data(), s);
    decided += s > 8000.0f;
  }
  return pairs.empty() ? 0.0 : static_cast<double>(decided) / static_cast<double>(pairs.size());
}

void Run(benchmark::State& state, const Pairs& pairs) {
  if (pairs.empty()) {
    state.SkipWithError("no templates");
    return;
  }
  FP_Begin();
  size_t k = 0;
  for (auto _ : state) {
    float s = 0;
    FP_FeatureMatch(pairs[k].first.data(), pairs[k].second.data(), &s);
    benchmark::DoNotOptimize(s);
    if (++k == pairs.size()) k = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["forward_only"] = ForwardOnlyShare(pairs);
  FP_End();
}

// The first direction alone, as the engine's MatchTemplates makes it.
void RunForward(benchmark::State& state, const Pairs& pairs) {
  if (pairs.empty()) {
    state.SkipWithError("no templates");
    return;
  }
  CFtrEngine engine;
  FtrParams params;
  ApplyFixedConfiguration(engine, params);
  size_t k = 0;
  for (auto _ : state) {
    float s = 0;
    engine.MatchTemplates(pairs[k].first.data(), pairs[k].second.data(), s);
    benchmark::DoNotOptimize(s);
    if (++k == pairs.size()) k = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FeatureMatchSynthetic(benchmark::State& state) {
  static const Pairs pairs = SyntheticPairs(45, 64, 14);
  Run(state, pairs);
}
BENCHMARK(BM_FeatureMatchSynthetic);

void BM_FeatureMatchWorstCase(benchmark::State& state) {
  static const Pairs pairs = SyntheticPairs(120, 16, 9);
  Run(state, pairs);
}
BENCHMARK(BM_FeatureMatchWorstCase);

#if ORMINTH_BENCH_IMAGES
// Templates of every impression of the shared test prints; pairs alternate genuine and impostor.
Pairs RealPairs(const std::string& set, int fingers, int firstFinger) {
  const std::string dir = std::string(QOR_SOURCE_DIR) + "/../shared/data";
  std::vector<std::vector<Template>> prints(fingers);
  for (int f = 0; f < fingers; ++f)
    for (int i = 1; i <= 8; ++i) {
      const auto image =
          orminth_tools::LoadWorkImage(dir, set, std::to_string(firstFinger + f) + "_" + std::to_string(i) + ".tif");
      if (image.empty()) return {};
      Template t{};
      FP_FeatureExtract(2, 11, image.data(), t.data());
      prints[f].push_back(t);
    }
  FP_End();
  Pairs pairs;
  for (int f = 0; f < fingers; ++f)
    for (int i = 0; i < 8; ++i)
      for (int j = i + 1; j < 8; ++j) {
        pairs.emplace_back(prints[f][i], prints[f][j]);
        const int g = (f + 1 + i) % fingers;
        pairs.emplace_back(prints[f][i], prints[g][j]);
      }
  return pairs;
}

const Pairs& RealPairsOf(const std::string& set) {
  static const Pairs db2b = RealPairs("fvc2002-db2b", 10, 101);
  static const Pairs db4b = RealPairs("fvc-db4b", 10, 101);
  return set == "fvc2002-db2b" ? db2b : db4b;
}

void BM_FeatureMatchRealPrints(benchmark::State& state, const char* set) { Run(state, RealPairsOf(set)); }
BENCHMARK_CAPTURE(BM_FeatureMatchRealPrints, fvc2002_db2b, "fvc2002-db2b");
BENCHMARK_CAPTURE(BM_FeatureMatchRealPrints, fvc_db4b, "fvc-db4b");

void BM_ForwardRealPrints(benchmark::State& state, const char* set) { RunForward(state, RealPairsOf(set)); }
BENCHMARK_CAPTURE(BM_ForwardRealPrints, fvc2002_db2b, "fvc2002-db2b");
BENCHMARK_CAPTURE(BM_ForwardRealPrints, fvc_db4b, "fvc-db4b");
#endif

}  // namespace

BENCHMARK_MAIN();
