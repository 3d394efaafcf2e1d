/*
 * Checks and stores the engine's parameters, builds its extractor and matcher from them, and runs
 * extraction, matching and quality scoring. Each of these entries turns a CLogicError into its
 * code after rebuilding the component that raised it. Each entry first recreates any missing
 * component it needs, so an engine whose rebuild failed recovers on its next call. A process-wide
 * thread-local index, allocated once, gives each thread its own engine with the fixed
 * configuration, and a counter tracks how many engine implementations exist.
 */
#include "orminth/CFtrEngine.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "orminth/support/CLogicError.h"
#include "platform/threadlocal/threadlocal.h"

#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "orminth/algorithm/match/CFtrMatch.h"

namespace ridIZA {

using imgStd::CLogicError;

// Both deleters are defined here, where the component types are complete, so the header can keep
// them behind pointers to incomplete types.
void ComponentDeleter::operator()(CNidFtrExtract* p) const noexcept { delete p; }

void ComponentDeleter::operator()(CFtrMatch* p) const noexcept { delete p; }

namespace {

std::atomic<int> g_liveEngines{0};

bool InRange(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

[[noreturn]] void BadParameter() { imgStd::RaiseLogicError(imgStd::err::kParameter); }

}  // namespace

CFtrEngineImpl::CFtrEngineImpl() { ++g_liveEngines; }

CFtrEngineImpl::~CFtrEngineImpl() { --g_liveEngines; }

void CFtrEngineImpl::ValidateParams(const FtrParams& p) {
  // The extraction group is checked as a whole before any field is copied, so a failure here
  // leaves m_params untouched.
  if (!InRange(p.templateFormat, 0, 7) || !InRange(p.encodeMode, 2, 4) || !InRange(p.templateParam, 1, 25) ||
      !InRange(p.param3, 0, 8) || !InRange(p.extractOption, 0, 2) || !InRange(p.imageWidth, 75, 2048) ||
      !InRange(p.imageHeight, 75, 2048) || !InRange(p.xResolution, 250, 1024) || !InRange(p.yResolution, 250, 1024) ||
      !InRange(p.maxMinutiae, 3, 200) || !InRange(p.minutiaLimit, 3, 200))
    BadParameter();
  m_params.templateFormat = p.templateFormat;
  m_params.encodeMode = p.encodeMode;
  m_params.templateParam = p.templateParam;
  m_params.param3 = p.param3;
  m_params.extractOption = p.extractOption;
  m_params.imageWidth = p.imageWidth;
  m_params.imageHeight = p.imageHeight;
  m_params.xResolution = p.xResolution;
  m_params.yResolution = p.yResolution;
  m_params.maxMinutiae = p.maxMinutiae;
  m_params.minutiaLimit = p.minutiaLimit;

  // The flags need bit 2 or bit 3 set: 0x04 or 0x08 passes, 0x03 raises.
  if (!InRange(p.matchMode, 0, 4) || (p.matchFlags & 0x0C) == 0 || !InRange(p.matchLevel, 0, 9) ||
      !InRange(p.angleTolerance, 0, 119) || !InRange(p.matchRangeX, 75, 2047) || !InRange(p.matchRangeY, 75, 2047) ||
      !InRange(p.matchMaxMinutiae, 3, 200) || !InRange(p.matchMinutiaLimit, 3, 199))
    BadParameter();
  m_params.matchMode = p.matchMode;
  m_params.matchFlags = p.matchFlags;
  m_params.matchLevel = p.matchLevel;
  m_params.angleTolerance = p.angleTolerance;
  m_params.matchRangeX = p.matchRangeX;
  m_params.matchRangeY = p.matchRangeY;
  m_params.matchMaxMinutiae = p.matchMaxMinutiae;
  m_params.matchMinutiaLimit = p.matchMinutiaLimit;
  // Match ranges are kept below the image size: a range of 300 on a 256-wide image becomes 224.
  if (m_params.matchRangeX >= m_params.imageWidth) m_params.matchRangeX = m_params.imageWidth - 32;
  if (m_params.matchRangeY >= m_params.imageHeight) m_params.matchRangeY = m_params.imageHeight - 32;
  if (m_params.matchMaxMinutiae > m_params.maxMinutiae) m_params.matchMaxMinutiae = m_params.maxMinutiae;
  if (m_params.matchMinutiaLimit > m_params.minutiaLimit) m_params.matchMinutiaLimit = m_params.minutiaLimit;
  // Stored in 1.5-degree units with integer division: 30 degrees becomes 20, and 119 becomes 79.
  m_params.angleTolerance = m_params.angleTolerance * 120 / 180;

  if (!InRange(p.extractLevelA, 0, 9) || !InRange(p.extractLevelB, 0, 9)) BadParameter();
  m_params.extractLevelA = p.extractLevelA;
  m_params.extractLevelB = p.extractLevelB;
}

// Only the two matcher flags and the extractor flag are read here; unused and segmenter have no
// effect. The codec is replaced on every call, even with no flag set.
void CFtrEngineImpl::CreateComponents(const EngineComponents& components) {
  if (components.extractor) RebuildExtractor();
  if (components.matcher1 || components.matcher2) RebuildMatcher();
  m_codec = std::make_unique<CTemplateCodec>();
}

// The old component goes first, so that its pooled buffers are released even when the new one
// cannot be made.
void CFtrEngineImpl::RebuildExtractor() {
  m_extractor.reset();
  std::unique_ptr<CNidFtrExtract, ComponentDeleter> fresh(new CNidFtrExtract());
  // If construction or Configure throws, m_extractor stays null, and the next extraction or
  // quality call rebuilds it through its lazy check.
  fresh->Configure(m_params);
  m_extractor = std::move(fresh);
}

void CFtrEngineImpl::RebuildMatcher() {
  m_matcher.reset();
  std::unique_ptr<CFtrMatch, ComponentDeleter> fresh(new CFtrMatch());
  fresh->SetMatchParams({.mode = m_params.matchMode,
                         .flags = m_params.matchFlags,
                         .level = m_params.matchLevel,
                         .angle = m_params.angleTolerance,
                         .rangeX = m_params.matchRangeX,
                         .rangeY = m_params.matchRangeY,
                         .maxMinutiae = m_params.matchMaxMinutiae,
                         .minutiaLimit = m_params.matchMinutiaLimit});
  m_matcher = std::move(fresh);
}

// After a failure that is not an algorithm error: the old component is gone in any case; when a
// new one cannot be made now, the next entry call tries again.
void CFtrEngineImpl::RebuildExtractorQuietly() noexcept {
  try {
    RebuildExtractor();
  } catch (...) {
  }
}

void CFtrEngineImpl::RebuildMatcherQuietly() noexcept {
  try {
    RebuildMatcher();
  } catch (...) {
  }
}

int CFtrEngineImpl::ExtractTemplate(const std::uint8_t* image, std::uint8_t* tmpl, std::uint8_t fingerCode,
                                    const std::uint8_t* mask) {
  // The record starts empty so that, on an algorithm error, encoding writes only what extraction
  // had filled in.
  FtrRecord record = MakeEmptyFtrRecord();
  // This is made before the try, so a failed allocation here propagates without disturbing the
  // extractor.
  if (!m_codec) m_codec = std::make_unique<CTemplateCodec>();
  try {
    if (!m_extractor) RebuildExtractor();
    m_extractor->SetImage(image, fingerCode, mask);
    m_extractor->ExtractMinutiae(record);
    return m_codec->EncodeTemplate(&record, m_params.encodeMode, m_params.templateFormat, tmpl);
  } catch (const CLogicError& e) {
    // The code is taken before re-encoding, and an error raised by that encoding is dropped, so
    // this code is what the caller gets.
    const int code = e.Code();
    try {
      m_codec->EncodeTemplate(&record, m_params.encodeMode, m_params.templateFormat, tmpl);
    } catch (const CLogicError&) {
    }
    // This is not the quiet variant: an exception from this rebuild leaves the handler in place of
    // the returned code.
    RebuildExtractor();
    return code;
  } catch (...) {
    // Not an algorithm error: still give the extractor's buffers back and start it afresh.
    RebuildExtractorQuietly();
    throw;
  }
}

int CFtrEngineImpl::MatchTemplates(const std::uint8_t* a, const std::uint8_t* b, float& score) {
  score = 0.0f;
  FtrRecord first;
  FtrRecord second;
  if (!m_codec) m_codec = std::make_unique<CTemplateCodec>();
  try {
    // A nonzero decode code is returned as is, without building or rebuilding the matcher.
    int rc = DecodeForMatch(a, first);
    if (rc != 0) return rc;
    rc = DecodeForMatch(b, second);
    if (rc != 0) return rc;
    if (!m_matcher) RebuildMatcher();
    MatchResult result{};
    rc = m_matcher->Match(&first, &second, &result);
    score = result.score;
    return rc;
  } catch (const CLogicError& e) {
    score = 0.0f;
    const int code = e.Code();
    RebuildMatcher();
    return code;
  } catch (...) {
    score = 0.0f;
    RebuildMatcherQuietly();
    throw;
  }
}

namespace {

const FtrRecord& EmptyRecord() {
  static const FtrRecord empty = MakeEmptyFtrRecord();
  return empty;
}

}  // namespace

// The matcher reads the block cells of a record only from status 3 on and its neighbourhoods
// only from status 4 on (CFtrMatch::CopyRecordParts); a record of lower status needs only the
// part before them reset. Decoding is repeated on a fully reset record for the others.
int CFtrEngineImpl::DecodeForMatch(const std::uint8_t* tmpl, FtrRecord& record) {
  std::memcpy(&record, &EmptyRecord(), offsetof(FtrRecord, blockCells));
  int rc = m_codec->DecodeTemplate(tmpl, &record);
  // The layout-3 reader leaves status at 0 or 2, so such templates are decoded once; only readers
  // that reach status 3 or more cost a second, fully reset decode.
  if (rc == 0 && record.status >= 3) {
    record = EmptyRecord();
    rc = m_codec->DecodeTemplate(tmpl, &record);
  }
  return rc;
}

float CFtrEngineImpl::MatchSimilarity(const std::uint8_t* a, const std::uint8_t* b) {
  // The forward comparison as MatchTemplates(a, b) makes it, keeping both decoded records.
  FtrRecord first;
  FtrRecord second;
  if (!m_codec) m_codec = std::make_unique<CTemplateCodec>();
  bool decoded = false;
  float s1 = 0.0f;
  try {
    // A decode code other than 0 raises no exception: decoded stays false and s1 stays 0, and the
    // reverse direction then goes through MatchTemplates.
    if (DecodeForMatch(a, first) == 0 && DecodeForMatch(b, second) == 0) {
      if (!m_matcher) RebuildMatcher();
      // This is set before Match, so a nonzero match code still counts as decoded; only a
      // CLogicError clears it again.
      decoded = true;
      MatchResult result{};
      m_matcher->Match(&first, &second, &result);
      s1 = result.score;
    }
  } catch (const CLogicError&) {
    decoded = false;
    s1 = 0.0f;
    RebuildMatcher();
  } catch (...) {
    RebuildMatcherQuietly();
    throw;
  }
  // A forward score above 8000 decides alone, as in CombineSimilarity: 9000 returns 0.9 and the
  // reverse direction is skipped.
  if (s1 > 8000.0f) return static_cast<float>(static_cast<double>(s1) / 10000.0);

  float s2 = 0.0f;
  // When decoding failed, the reverse MatchTemplates(b, a) runs with its code ignored, and a
  // failure there leaves s2 at 0.
  if (!decoded) {
    // A template that could not be read: the reverse direction tries again, as the rule has it.
    MatchTemplates(b, a, s2);
  } else {
    // Decoding the same bytes again gives the same records, so the reverse direction uses them.
    try {
      MatchResult result{};
      // The arguments are swapped (second, first), and the records decoded above are reused, so
      // neither template is decoded twice.
      m_matcher->MatchReverse(&second, &first, &result);
      s2 = result.score;
    } catch (const CLogicError&) {
      s2 = 0.0f;
      RebuildMatcher();
    } catch (...) {
      RebuildMatcherQuietly();
      throw;
    }
  }
  // The larger score wins: s1 of 5000 and s2 of 7000 give 0.7.
  if (s2 > s1) s1 = s2;
  return static_cast<float>(static_cast<double>(s1) / 10000.0);
}

int CFtrEngineImpl::ComputeQuality(const std::uint8_t* image, std::uint8_t& score, std::uint8_t fingerCode,
                                   const std::uint8_t* mask) {
  score = 0;
  try {
    if (!m_extractor) RebuildExtractor();
    m_extractor->SetImage(image, fingerCode, mask);
    return m_extractor->QualityScore(score);
  } catch (const CLogicError& e) {
    const int code = e.Code();
    score = 0;
    RebuildExtractor();
    return code;
  } catch (...) {
    score = 0;
    RebuildExtractorQuietly();
    throw;
  }
}

// Starts from the engine's current block, so fields not set here keep their present values; it
// returns true or lets an exception from SetParams propagate.
bool ApplyFixedConfiguration(CFtrEngine& engine, FtrParams& block) {
  engine.GetParams(block);
  block.maxMinutiae = 120;
  block.matchMaxMinutiae = 120;
  block.templateParam = 2;
  block.templateFormat = 3;
  block.imageWidth = 256;
  block.imageHeight = 360;
  block.xResolution = 500;
  block.yResolution = 500;
  block.extractLevelA = 3;
  block.extractLevelB = 3;
  // The angle is set in degrees each time, because the block read by GetParams holds the converted
  // 1.5-degree value and ValidateParams converts whatever it is given.
  block.angleTolerance = 30;
  block.matchRangeX = 192;
  block.matchRangeY = 270;
  engine.SetParams(block, {.extractor = true, .matcher1 = true});
  return true;
}

// ---- the thread-local slot ----

namespace {

void DestroySlot(void* value) { delete static_cast<ThreadEngineSlot*>(value); }

// The process-wide slot index, made once by the first engine-using call of any thread and
// freed when the library is unloaded. Engines still held are not destroyed then.
class EngineIndex {
 public:
  ~EngineIndex() {
    if (m_allocated.exchange(false)) qor::threadlocal::free(m_slot);
  }

  // Double-checked: the acquire load skips the mutex once the index exists, and the release store
  // below publishes m_slot to threads taking that fast path.
  bool Ensure() noexcept {
    if (m_allocated.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(m_once);
    if (m_allocated.load(std::memory_order_relaxed)) return true;
    // A failed allocation leaves the flag clear, so a later call tries again.
    if (!qor::threadlocal::alloc(m_slot, DestroySlot)) return false;
    m_allocated.store(true, std::memory_order_release);
    return true;
  }

  bool Allocated() const noexcept { return m_allocated.load(std::memory_order_acquire); }
  qor::threadlocal::Slot Slot() const noexcept { return m_slot; }

 private:
  std::mutex m_once;
  std::atomic<bool> m_allocated{false};
  qor::threadlocal::Slot m_slot;
};

EngineIndex g_index;

}  // namespace

ThreadEngineSlot* GetThreadEngine() noexcept {
  if (!g_index.Ensure()) return nullptr;
  if (void* value = qor::threadlocal::get(g_index.Slot())) return static_cast<ThreadEngineSlot*>(value);
  try {
    // The slot stays owned by unique_ptr until set succeeds, so a throwing allocation or
    // configuration, or a failed set, deletes it and yields null.
    auto slot = std::make_unique<ThreadEngineSlot>();
    slot->engine = std::make_unique<CFtrEngine>();
    slot->params = std::make_unique<FtrParams>();
    if (!ApplyFixedConfiguration(*slot->engine, *slot->params)) return nullptr;
    if (!qor::threadlocal::set(g_index.Slot(), slot.get())) return nullptr;
    return slot.release();
  } catch (...) {
    // The function is noexcept, so any exception while building becomes a null result, which
    // FP_Begin reports as failure.
    return nullptr;
  }
}

void ReleaseThreadEngine() noexcept {
  if (!g_index.Allocated()) return;
  void* value = qor::threadlocal::get(g_index.Slot());
  if (!value) return;
  // The slot is cleared before destruction, so it does not point at the freed engine, and a later
  // GetThreadEngine on this thread builds a fresh one.
  qor::threadlocal::set(g_index.Slot(), nullptr);
  DestroySlot(value);
}

bool HasThreadEngine() noexcept { return g_index.Allocated() && qor::threadlocal::get(g_index.Slot()) != nullptr; }

int LiveEngineCount() noexcept { return g_liveEngines.load(); }

}  // namespace ridIZA
