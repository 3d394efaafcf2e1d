// The per-thread engine behind the FP_ exports.
//
// Each calling thread owns one engine in a thread-local slot: a CFtrEngine facade over a
// CFtrEngineImpl that holds the validated FtrParams, the extractor, the matcher and the template
// codec. The engine's three entries (extraction, matching, quality) catch CLogicError, rebuild the
// component that failed and hand back the error's code with a neutral result. Any other exception
// also rebuilds the failed component (so its pooled buffers go back) and is passed on.
//
// The extractor (algorithm/extract/CNidFtrExtract.h) and the matcher
// (algorithm/match/CFtrMatch.h) are held through pointers to incomplete types, so that this
// header stays free of them.
#pragma once

#include <cstdint>
#include <memory>

#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/algorithm/FtrParams.h"
#include "orminth/algorithm/FtrRecord.h"

namespace ridIZA {

class CNidFtrExtract;
class CFtrMatch;

struct ComponentDeleter {
  void operator()(CNidFtrExtract* p) const noexcept;
  void operator()(CFtrMatch* p) const noexcept;
};

// The components SetParams builds; a caller names the ones it asks for.
struct EngineComponents {
  bool extractor = false;
  bool matcher1 = false;  // either matcher flag builds the one matcher
  bool matcher2 = false;
  bool unused = false;
  bool segmenter = false;  // no configuration of this library asks for one
};

class CFtrEngineImpl {
 public:
  CFtrEngineImpl();  // default parameters, no components
  ~CFtrEngineImpl();
  CFtrEngineImpl(const CFtrEngineImpl&) = delete;
  CFtrEngineImpl& operator=(const CFtrEngineImpl&) = delete;

  // Checks and takes the block in three groups (extraction, matching, extractor levels); the
  // first group out of range raises CLogicError 20, the groups before it stay taken.
  void ValidateParams(const FtrParams& block);
  // Builds the components asked for (a matcher for either matcher flag) and always a new codec.
  void CreateComponents(const EngineComponents& components);

  int ExtractTemplate(const std::uint8_t* image, std::uint8_t* tmpl, std::uint8_t fingerCode, const std::uint8_t* mask);
  int MatchTemplates(const std::uint8_t* a, const std::uint8_t* b, float& score);
  // The similarity rule of FP_FeatureMatch (CombineSimilarity over MatchTemplates in both
  // directions), with each template decoded once and the reverse comparison taking over what
  // the matcher built for each record.
  float MatchSimilarity(const std::uint8_t* a, const std::uint8_t* b);
  int ComputeQuality(const std::uint8_t* image, std::uint8_t& score, std::uint8_t fingerCode, const std::uint8_t* mask);

  const FtrParams& Params() const noexcept { return m_params; }
  bool HasMatcher() const noexcept { return m_matcher != nullptr; }
  bool HasCodec() const noexcept { return m_codec != nullptr; }

 private:
  int DecodeForMatch(const std::uint8_t* tmpl, FtrRecord& record);
  void RebuildExtractor();
  void RebuildMatcher();
  void RebuildExtractorQuietly() noexcept;
  void RebuildMatcherQuietly() noexcept;

  FtrParams m_params;
  std::unique_ptr<CNidFtrExtract, ComponentDeleter> m_extractor;
  std::unique_ptr<CFtrMatch, ComponentDeleter> m_matcher;
  std::unique_ptr<CTemplateCodec> m_codec;
};

class CFtrEngine {
 public:
  CFtrEngine() : m_impl(std::make_unique<CFtrEngineImpl>()) {}
  ~CFtrEngine() { m_impl.reset(); }

  int ExtractTemplate(const std::uint8_t* image, std::uint8_t* tmpl, std::uint8_t fingerCode,
                      const std::uint8_t* mask) {
    return m_impl->ExtractTemplate(image, tmpl, fingerCode, mask);
  }
  int MatchTemplates(const std::uint8_t* a, const std::uint8_t* b, float& score) {
    return m_impl->MatchTemplates(a, b, score);
  }
  float MatchSimilarity(const std::uint8_t* a, const std::uint8_t* b) { return m_impl->MatchSimilarity(a, b); }
  int ComputeQuality(const std::uint8_t* image, std::uint8_t& score, std::uint8_t fingerCode,
                     const std::uint8_t* mask) {
    return m_impl->ComputeQuality(image, score, fingerCode, mask);
  }
  // Copies the engine's block (the angle in its kept 1.5-degree units).
  int GetParams(FtrParams& out) const {
    out = m_impl->Params();
    return 0;
  }
  int SetParams(const FtrParams& block, const EngineComponents& components) {
    m_impl->ValidateParams(block);
    m_impl->CreateComponents(components);
    return 0;
  }
  CFtrEngineImpl& Impl() noexcept { return *m_impl; }

 private:
  std::unique_ptr<CFtrEngineImpl> m_impl;
};

// Writes the fixed configuration (256 x 360 at 500 dpi, format 3, at most 120 minutiae) into
// block and applies it to the engine.
bool ApplyFixedConfiguration(CFtrEngine& engine, FtrParams& block);

struct ThreadEngineSlot {
  std::unique_ptr<CFtrEngine> engine;
  std::unique_ptr<FtrParams> params;
};

// The calling thread's slot, made on first use; null when none can be had. The slot is freed by
// ReleaseThreadEngine or when the thread ends.
ThreadEngineSlot* GetThreadEngine() noexcept;
void ReleaseThreadEngine() noexcept;
// Whether the calling thread holds an engine (for tests and diagnostics).
bool HasThreadEngine() noexcept;
// Number of engines that exist in the process.
int LiveEngineCount() noexcept;

// The similarity of two templates from the matcher's scores in both directions: the first score
// when above 8000, else the larger of both; divided by 10,000 in double precision.
template <class MatchFn>
float CombineSimilarity(MatchFn match) {
  float s1 = match(false);
  if (!(s1 > 8000.0f)) {
    const float s2 = match(true);
    if (s2 > s1) s1 = s2;
  }
  return static_cast<float>(static_cast<double>(s1) / 10000.0);
}

}  // namespace ridIZA
