/*
 * Tests the feature engine: the default FtrParams values and their layout, the per-group range
 * checks in ValidateParams and what they leave in the stored parameters, the matcher adjustments,
 * ApplyFixedConfiguration, the two-direction similarity rule, scoring of unreadable templates, and
 * the per-thread engine slot. Failures arrive as CLogicError codes (20 for a rejected parameter or
 * unrecognised template, 21 for a failed integrity test), which ValidateCode and MatchTemplates
 * turn into plain ints. The thread-slot tests share the calling thread's engine, so the fixture
 * releases it after each test to keep LiveEngineCount baselines honest.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "orminth/CFtrEngine.h"
#include "orminth/support/CLogicError.h"

using namespace ridIZA;

namespace {

// Returns the CLogicError code, or 0 when ValidateParams returns normally; any other exception
// escapes and fails the test.
int ValidateCode(CFtrEngineImpl& impl, const FtrParams& p) {
  try {
    impl.ValidateParams(p);
  } catch (const imgStd::CLogicError& e) {
    return e.Code();
  }
  return 0;
}

TEST(FtrParams, DefaultsInOrder) {
  const FtrParams p;
  // memcmp reads sizeof p bytes against 21 int32 values in declaration order, so the test assumes
  // FtrParams is exactly those 21 int32 fields with no padding; adding, removing or reordering a
  // field breaks it.
  const std::array<std::int32_t, 21> want = {6, 4, 2, 0, 0, 2048, 2048, 500, 500, 200, 3,
                                             3, 5, 0, 8, 3, 64,   512,  512, 200, 3};
  EXPECT_EQ(std::memcmp(&p, want.data(), sizeof p), 0);
}

TEST(ValidateParams, RangesPerGroup) {
  struct Case {
    const char* what;
    void (*edit)(FtrParams&);
    int group;  // the group that fails, 0 = none
  };
  // Each case changes one field from its default, except "all edges", which shows that width 75,
  // height 2048 and extractLevelA 9 still pass; "matchFlags 4" passes while 3 fails, so not every
  // value in a span is accepted.
  const Case cases[] = {
      {"format 8", [](FtrParams& p) { p.templateFormat = 8; }, 1},
      {"encodeMode 1", [](FtrParams& p) { p.encodeMode = 1; }, 1},
      {"templateParam 26", [](FtrParams& p) { p.templateParam = 26; }, 1},
      {"width 74", [](FtrParams& p) { p.imageWidth = 74; }, 1},
      {"height 2049", [](FtrParams& p) { p.imageHeight = 2049; }, 1},
      {"xResolution 249", [](FtrParams& p) { p.xResolution = 249; }, 1},
      {"minutiaLimit 201", [](FtrParams& p) { p.minutiaLimit = 201; }, 1},
      {"matchMode 5", [](FtrParams& p) { p.matchMode = 5; }, 2},
      {"matchFlags 3", [](FtrParams& p) { p.matchFlags = 3; }, 2},
      {"matchFlags 4", [](FtrParams& p) { p.matchFlags = 4; }, 0},
      {"angle 120", [](FtrParams& p) { p.angleTolerance = 120; }, 2},
      {"rangeY 2048", [](FtrParams& p) { p.matchRangeY = 2048; }, 2},
      {"matchMinutiaLimit 200", [](FtrParams& p) { p.matchMinutiaLimit = 200; }, 2},
      {"levelB 10", [](FtrParams& p) { p.extractLevelB = 10; }, 3},
      {"levelA -1", [](FtrParams& p) { p.extractLevelA = -1; }, 3},
      {"all edges",
       [](FtrParams& p) {
         p.imageWidth = 75;
         p.imageHeight = 2048;
         p.extractLevelA = 9;
       },
       0},
  };
  // The three markers are non-default values, one per group, so the stored parameters show which
  // groups were reset after a failure.
  for (const Case& c : cases) {
    CFtrEngineImpl impl;
    FtrParams p;
    p.param3 = 7;         // group 1 marker
    p.matchLevel = 8;     // group 2 marker
    p.extractLevelA = 1;  // group 3 marker
    c.edit(p);
    // Every failing group reports the same code 20, so the group is told apart only through the
    // markers checked below.
    EXPECT_EQ(ValidateCode(impl, p), c.group ? 20 : 0) << c.what;
    // Reading the checks: a group 1 failure resets param3 to 0 and matchLevel to 3, a group 2
    // failure resets matchLevel but keeps param3 at 7, and any failure leaves a stored
    // extractLevelA different from the value passed.
    EXPECT_EQ(impl.Params().param3, c.group == 1 ? 0 : 7) << c.what;
    EXPECT_EQ(impl.Params().matchLevel, c.group == 1 || c.group == 2 ? 3 : 8) << c.what;
    EXPECT_EQ(impl.Params().extractLevelA == p.extractLevelA, c.group == 0) << c.what;
  }
}

TEST(ValidateParams, AdjustmentsOfTheMatcherValues) {
  CFtrEngineImpl impl;
  FtrParams p;
  p.imageWidth = 256;
  p.imageHeight = 360;
  p.matchRangeX = 256;
  p.matchRangeY = 359;
  p.maxMinutiae = 100;
  p.matchMaxMinutiae = 150;
  p.minutiaLimit = 10;
  p.matchMinutiaLimit = 20;
  p.angleTolerance = 64;
  ASSERT_EQ(ValidateCode(impl, p), 0);
  // Traced: matchRangeX 256 with width 256 becomes 224, matchRangeY 359 below height 360 stays,
  // matchMaxMinutiae 150 drops to maxMinutiae 100, matchMinutiaLimit 20 drops to minutiaLimit 10,
  // and angleTolerance 64 becomes 42.
  EXPECT_EQ(impl.Params().matchRangeX, 224);
  EXPECT_EQ(impl.Params().matchRangeY, 359);
  EXPECT_EQ(impl.Params().matchMaxMinutiae, 100);
  EXPECT_EQ(impl.Params().matchMinutiaLimit, 10);
  EXPECT_EQ(impl.Params().angleTolerance, 42);
}

TEST(ApplyFixedConfiguration, FixedValuesInEngineAndBlock) {
  CFtrEngine engine;
  FtrParams block;
  ASSERT_TRUE(ApplyFixedConfiguration(engine, block));
  FtrParams kept;
  engine.GetParams(kept);
  // The engine and the block get the same fixed values except angleTolerance, which is 30 in the
  // caller's block and 20 in the engine's own copy.
  EXPECT_EQ(block.angleTolerance, 30);
  EXPECT_EQ(kept.angleTolerance, 20);
  for (const FtrParams* p : {&block, &kept}) {
    EXPECT_EQ(p->templateFormat, 3);
    EXPECT_EQ(p->templateParam, 2);
    EXPECT_EQ(p->imageWidth, 256);
    EXPECT_EQ(p->imageHeight, 360);
    EXPECT_EQ(p->maxMinutiae, 120);
    EXPECT_EQ(p->matchMaxMinutiae, 120);
    EXPECT_EQ(p->extractLevelB, 3);
    EXPECT_EQ(p->matchRangeX, 192);
    EXPECT_EQ(p->matchRangeY, 270);
    EXPECT_EQ(p->encodeMode, 4);
    EXPECT_EQ(p->matchFlags, 8);
  }
  EXPECT_TRUE(engine.Impl().HasCodec());
}

TEST(Similarity, DirectionRule) {
  struct Case {
    float s1, s2;
    int calls;
    float similarity;
  };
  // A forward score above 8000 is returned alone after one call; otherwise the reversed score is
  // also taken and the larger of the two over 10000 is returned, e.g. 5000 and 4000 give 0.5 and
  // 8000 and 9000 give 0.9.
  for (const Case& c : {Case{8001, 9999, 1, 0.8001f}, Case{8000, 8000, 2, 0.8f}, Case{8000, 9000, 2, 0.9f},
                        Case{5000, 4000, 2, 0.5f}, Case{0, 0, 2, 0.0f}, Case{9999, 0, 1, 0.9999f}}) {
    int calls = 0;
    // The callback's argument says which direction is asked for; the counter shows whether the
    // reverse comparison ran.
    const float s = CombineSimilarity([&](bool reversed) {
      ++calls;
      return reversed ? c.s2 : c.s1;
    });
    EXPECT_EQ(calls, c.calls) << c.s1;
    EXPECT_EQ(s, c.similarity) << c.s1;
  }
}

TEST(MatchTemplates, UnreadableTemplatesScoreZero) {
  CFtrEngine engine;
  FtrParams block;
  ApplyFixedConfiguration(engine, block);
  std::array<std::uint8_t, 512> zero{};
  float score = 1.0f;
  // An all-zero template is not recognised (20) and the score is still set to 0, so the caller
  // never sees the 1.0 left in it.
  EXPECT_EQ(engine.MatchTemplates(zero.data(), zero.data(), score), 20);
  EXPECT_EQ(score, 0.0f);
  score = 1.0f;
  EXPECT_EQ(engine.MatchTemplates(nullptr, zero.data(), score), 20);
  EXPECT_EQ(score, 0.0f);
  std::array<std::uint8_t, 512> bad{};
  // A format 3 empty template with a count of 3 and no resealed CRC fails the integrity test with
  // 21; the matcher exists afterwards even though no comparison ran.
  InitTemplateFormat3(bad.data());
  bad[19] = 3;  // minutiae, wrong CRC
  EXPECT_EQ(engine.MatchTemplates(bad.data(), zero.data(), score), 21);
  EXPECT_EQ(score, 0.0f);
  EXPECT_TRUE(engine.Impl().HasMatcher());
}

// ---- per-thread life cycle ----

class ThreadEngine : public ::testing::Test {
 protected:
  // Drops the calling thread's engine so the next test starts without one.
  void TearDown() override { ReleaseThreadEngine(); }
};

TEST_F(ThreadEngine, OnePerThreadUntilReleased) {
  // Released first so the baseline count excludes an engine left on this thread by an earlier
  // test.
  ReleaseThreadEngine();
  const int before = LiveEngineCount();
  ThreadEngineSlot* slot = GetThreadEngine();
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(slot->engine, nullptr);
  ASSERT_NE(slot->params, nullptr);
  // The slot's params hold the block side of the fixed configuration (30), while the engine itself
  // keeps 20.
  EXPECT_EQ(slot->params->angleTolerance, 30);
  EXPECT_EQ(GetThreadEngine(), slot);
  EXPECT_EQ(LiveEngineCount(), before + 1);
  ReleaseThreadEngine();
  EXPECT_FALSE(HasThreadEngine());
  EXPECT_EQ(LiveEngineCount(), before);
  ReleaseThreadEngine();  // twice is harmless
  ASSERT_NE(GetThreadEngine(), nullptr);
  EXPECT_TRUE(HasThreadEngine());
}

TEST_F(ThreadEngine, FreedWhenItsThreadEnds) {
  const int before = LiveEngineCount();
  std::atomic<ThreadEngineSlot*> other{nullptr};
  // The other thread never calls ReleaseThreadEngine; the count returning to its baseline after
  // join shows the engine is freed at thread exit.
  std::thread([&] {
    other = GetThreadEngine();
    EXPECT_EQ(LiveEngineCount(), before + 1);
  }).join();
  EXPECT_NE(other.load(), nullptr);
  EXPECT_EQ(LiveEngineCount(), before);
}

TEST_F(ThreadEngine, FirstCallsFromEightThreadsAtOnce) {
  const int before = LiveEngineCount();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::atomic<bool> finish{false};
  std::vector<ThreadEngineSlot*> slots(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // ready and go line the threads up so their first GetThreadEngine calls overlap; done and
      // finish keep every thread alive until all eight engines are counted.
      ++ready;
      while (!go) std::this_thread::yield();
      slots[i] = GetThreadEngine();
      if (slots[i]) {
        FtrParams p;
        slots[i]->engine->GetParams(p);
        EXPECT_EQ(p.angleTolerance, 20);
      }
      EXPECT_EQ(GetThreadEngine(), slots[i]);
      ++done;
      while (!finish) std::this_thread::yield();
      if (i % 2) ReleaseThreadEngine();  // half end explicitly, half at thread exit
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  while (done < kThreads) std::this_thread::yield();
  // Eight live engines at once show each thread got its own, not a shared one.
  EXPECT_EQ(LiveEngineCount(), before + kThreads);
  finish = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(slots[i], nullptr) << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(slots[i], slots[j]);
  }
  EXPECT_EQ(LiveEngineCount(), before);
}

}  // namespace
