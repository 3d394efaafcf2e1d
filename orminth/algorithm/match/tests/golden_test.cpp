// Golden results: a fixed list of comparisons whose result codes and scores must come out bit for bit
// as recorded, so that work on the matcher's speed cannot change a single result unnoticed.
//
// Every input is built with integer steps only (std::mt19937 gives one sequence everywhere, the
// rotation uses the matcher's own tables), so the list is the same in every build and platform.
//
// Set QOR_GOLDEN_DUMP=1 to print the table of the current results (after a deliberate change).
#include "../CFtrMatch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../MatchTables.h"
#include "cmake/tests/SyntheticPrints.h"

namespace ridIZA {
namespace {

using namespace synthetic;

struct GoldenCase {
  std::string name;
  FtrRecord a, b;
  std::int32_t mode = 0;
};

struct GoldenResult {
  std::int32_t code;
  std::uint32_t bits;
};

class Builder {
 public:
  int Uniform(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<std::uint32_t>(hi - lo + 1)); }

  FtrRecord Print(int n, int spacing = 14) {
    FtrRecord r = EmptyTemplateRecord();
    for (int tries = 0; r.minutiaCount < n && tries < 100000; ++tries) {
      const int x = Uniform(16, 239), y = Uniform(16, 343);
      bool clear = true;
      for (int k = 0; k < r.minutiaCount && clear; ++k) {
        const int dx = r.minutiae[k].x - x, dy = r.minutiae[k].y - y;
        clear = dx * dx + dy * dy >= spacing * spacing;
      }
      if (clear) AddMinutia(r, x, y, Uniform(0, 239), Uniform(10, 60));
    }
    return r;
  }

  // Turned by `steps` about (128, 180) with the matcher's tables, shifted, disturbed, thinned, with
  // spurious minutiae, and cropped to the frame.
  FtrRecord Impression(const FtrRecord& in, int steps, int dx, int dy, int pixels, int turn, int drop, int add) {
    FtrRecord r = in;
    r.minutiaCount = 0;
    const int rot = Mod240(steps);
    for (int k = 0; k < in.minutiaCount; ++k) {
      const FtrMinutia& m = in.minutiae[k];
      const int u = m.x - 128, v = m.y - 180;
      const int x = 128 + RotateX(u, v, rot) + dx + (pixels ? Uniform(-pixels, pixels) : 0);
      const int y = 180 + RotateY(u, v, rot) + dy + (pixels ? Uniform(-pixels, pixels) : 0);
      if (x < 0 || x > 255 || y < 0 || y > 359 || (drop && Uniform(0, 99) < drop)) continue;
      AddMinutia(r, x, y, m.direction + steps + (turn ? Uniform(-turn, turn) : 0), m.quality);
    }
    for (int e = 0; e < add && r.minutiaCount < kMaxMinutiae; ++e)
      AddMinutia(r, Uniform(10, 245), Uniform(10, 349), Uniform(0, 239), Uniform(10, 60));
    for (int k = r.minutiaCount; k < kMaxMinutiae; ++k)
      r.minutiae[k] = FtrMinutia{0, 0, kNoDirection, 0, kNoMinutiaType, 0};
    return r;
  }

  // As extraction leaves a record: status 4, a smooth block orientation field, a core, a delta and
  // ridge counts to the nearest minutiae.
  FtrRecord Extracted(const FtrRecord& in, int turn) {
    FtrRecord r = in;
    r.status = 4;
    const int cx = Uniform(90, 160), cy = Uniform(140, 220);
    for (int row = 0; row < r.blockRows; ++row)
      for (int col = 0; col < r.blockCols; ++col) {
        FtrBlockCell& c = r.blockCells[row][col];
        c.field[0] = static_cast<std::uint8_t>(Uniform(0, 9) == 0 ? 0 : Uniform(1, 200));
        c.field[1] = static_cast<std::uint8_t>((col * 7 + row * 5 + turn / 2 + 120) % 120);
        c.field[5] = static_cast<std::uint8_t>(Uniform(0, 15));
      }
    r.coreCount = 1;
    r.cores[0] = {static_cast<std::int16_t>(cx),
                  static_cast<std::int16_t>(cy),
                  static_cast<std::uint8_t>(Mod240(60 + turn)),
                  static_cast<std::uint8_t>(Uniform(20, 90)),
                  0,
                  0};
    r.deltaCount = 1;
    r.deltas[0] = {static_cast<std::int16_t>(cx + 40),
                   static_cast<std::int16_t>(cy + 70),
                   {static_cast<std::uint8_t>(Mod240(10 + turn)), static_cast<std::uint8_t>(Mod240(90 + turn)),
                    static_cast<std::uint8_t>(Mod240(170 + turn))},
                   static_cast<std::uint8_t>(Uniform(20, 90)),
                   1,
                   0};
    for (int p = 0; p < r.minutiaCount; ++p) {
      FtrNeighbourhood& nb = r.neighbourhoods[p];
      int s = 0;
      for (int q = 0; q < r.minutiaCount && s < kNeighbours; ++q) {
        const int dx = r.minutiae[q].x - r.minutiae[p].x, dy = r.minutiae[q].y - r.minutiae[p].y;
        const int d2 = dx * dx + dy * dy;
        if (q == p || d2 > 70 * 70) continue;
        nb.index[s] = static_cast<std::uint8_t>(q);
        nb.ridgeCount[s] = static_cast<std::uint8_t>(std::min(14, d2 / 110 + Uniform(0, 1)));
        ++s;
      }
    }
    return r;
  }

  // A damaged or foreign record, as in the bounds test.
  FtrRecord Arbitrary(int trial) {
    FtrRecord r = Print(10 + Uniform(0, 149));
    r.status = Uniform(1, 4);
    r.templateParam = static_cast<std::uint8_t>(Uniform(0, 2));
    r.imageWidth = static_cast<std::int16_t>(trial % 3 == 0 ? Uniform(-32768, 32767) : 256 + Uniform(0, 255) * 8);
    r.imageHeight = static_cast<std::int16_t>(trial % 3 == 0 ? Uniform(-32768, 32767) : 360 + Uniform(0, 255) * 8);
    r.blockCols = static_cast<std::uint8_t>(Uniform(0, 255));
    r.blockRows = static_cast<std::uint8_t>(Uniform(0, 255));
    r.coreCount = static_cast<std::uint8_t>(Uniform(0, 255));
    r.deltaCount = static_cast<std::uint8_t>(Uniform(0, 255));
    for (FtrCore& c : r.cores)
      c = {static_cast<std::int16_t>(Uniform(-512, 511)), static_cast<std::int16_t>(Uniform(-512, 511)),
           static_cast<std::uint8_t>(Uniform(0, 255)),    static_cast<std::uint8_t>(Uniform(0, 255)),
           static_cast<std::uint8_t>(Uniform(0, 2)),      static_cast<std::uint8_t>(Uniform(0, 1))};
    for (FtrDelta& d : r.deltas)
      d = {static_cast<std::int16_t>(Uniform(-512, 511)),
           static_cast<std::int16_t>(Uniform(-512, 511)),
           {static_cast<std::uint8_t>(Uniform(0, 255)), static_cast<std::uint8_t>(Uniform(0, 255)),
            static_cast<std::uint8_t>(Uniform(0, 255))},
           static_cast<std::uint8_t>(Uniform(0, 255)),
           static_cast<std::uint8_t>(Uniform(0, 2)),
           static_cast<std::uint8_t>(Uniform(0, 1))};
    for (int k = 0; k < r.minutiaCount; ++k) {
      FtrMinutia& m = r.minutiae[k];
      m.quality = static_cast<std::uint8_t>(Uniform(0, 255));
      m.type = static_cast<std::uint8_t>(Uniform(0, 255));
      m.direction = static_cast<std::uint8_t>(Uniform(0, 255));
      if (trial % 4 == 1) {
        m.x = static_cast<std::int16_t>(Uniform(-32768, 32767));
        m.y = static_cast<std::int16_t>(Uniform(-32768, 32767));
      }
    }
    for (auto& row : r.blockCells)
      for (FtrBlockCell& cell : row)
        for (std::uint8_t& f : cell.field) f = static_cast<std::uint8_t>(Uniform(0, 255));
    for (FtrNeighbourhood& nb : r.neighbourhoods)
      for (int s = 0; s < kNeighbours; ++s) {
        nb.index[s] = static_cast<std::uint8_t>(Uniform(0, 255));
        nb.ridgeCount[s] = static_cast<std::uint8_t>(Uniform(0, 15));
      }
    return r;
  }

 private:
  std::mt19937 rng_{0x601DE2u};
};

std::vector<GoldenCase> GoldenCases() {
  Builder g;
  std::vector<GoldenCase> cases;
  auto add = [&cases](std::string name, const FtrRecord& a, const FtrRecord& b, int mode = 0) {
    cases.push_back({std::move(name), a, b, mode});
  };
  // Format-3 records: genuine impressions of every size up to the worst case, and impostors.
  const int sizes[] = {8, 15, 25, 36, 45, 60, 80, 100, 120};
  const int steps[] = {0, 5, -9, 14, -20, 20, 21, 3};
  for (int n : sizes) {
    const FtrRecord a = g.Print(n);
    add("self/" + std::to_string(n), a, a);
    for (int v = 0; v < 8; ++v) {
      const FtrRecord b = g.Impression(a, steps[v], g.Uniform(-40, 40), g.Uniform(-40, 40), 2 + v % 4, 2 + v % 3,
                                       30 + v * 6, 4 + v * 3);
      add("genuine/" + std::to_string(n) + "/" + std::to_string(v), a, b);
    }
    for (int v = 0; v < 4; ++v)
      add("impostor/" + std::to_string(n) + "/" + std::to_string(v), a, g.Print(std::max(4, n + g.Uniform(-20, 20))));
  }
  // Records as extraction leaves them: orientation field, cores, deltas, ridge counts.
  for (int n : {20, 36, 50, 120}) {
    const FtrRecord base = g.Print(n);
    const FtrRecord a = g.Extracted(base, 0);
    for (int v = 0; v < 6; ++v) {
      const int s = steps[v + 1];
      const FtrRecord b =
          g.Extracted(g.Impression(base, s, g.Uniform(-30, 30), g.Uniform(-30, 30), v % 3 + 1, 2, v * 6, v), s);
      add("extracted/" + std::to_string(n) + "/" + std::to_string(v), a, b);
    }
    add("extracted-impostor/" + std::to_string(n), a, g.Extracted(g.Print(n), 0));
  }
  // Every matching mode and the templateParam role swap.
  {
    const FtrRecord base = g.Print(40);
    const FtrRecord a = g.Extracted(base, 0);
    const FtrRecord b = g.Extracted(g.Impression(base, -7, 12, -15, 2, 2, 15, 4), -7);
    const FtrRecord c = g.Extracted(g.Print(42), 0);
    for (int mode = 0; mode <= 3; ++mode) {
      add("mode/" + std::to_string(mode), a, b, mode);
      add("mode-impostor/" + std::to_string(mode), a, c, mode);
      FtrRecord p = b;
      p.templateParam = 1;
      add("mode-param1/" + std::to_string(mode), a, p, mode);
      add("mode-param1-swapped/" + std::to_string(mode), p, a, mode);
    }
  }
  // Damaged and foreign records, half of them against a disturbed copy so that later stages run.
  for (int trial = 0; trial < 40; ++trial) {
    const FtrRecord a = g.Arbitrary(trial);
    const FtrRecord b = trial % 2 == 0 ? g.Impression(a, 0, 0, 0, 2, 2, 0, 0) : g.Arbitrary(trial + 1);
    add("arbitrary/" + std::to_string(trial), a, b);
  }
  // Too few and empty.
  add("too-few", g.Print(2), g.Print(30));
  add("empty", EmptyTemplateRecord(), g.Print(30));
  return cases;
}

#include "CFtrMatchGolden.inc"

TEST(FtrMatchGoldenTest, ResultsAreBitForBitTheRecordedOnes) {
  const std::vector<GoldenCase> cases = GoldenCases();
  auto matcher = std::make_unique<CFtrMatch>();
  std::vector<GoldenResult> got;
  for (const GoldenCase& c : cases) {
    matcher->SetMatchParams(EngineMatchParams(c.mode));
    MatchResult r;
    r.score = -1.0f;
    const std::int32_t code = matcher->Match(&c.a, &c.b, &r);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &r.score, sizeof bits);
    got.push_back({code, bits});
  }
  if (const char* dump = std::getenv("QOR_GOLDEN_DUMP"); dump && *dump == '1') {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      float s = 0;
      std::memcpy(&s, &got[k].bits, sizeof s);
      std::printf("    {%d, 0x%08xu},  // %s %.6f\n", got[k].code, got[k].bits, cases[k].name.c_str(), s);
    }
  }
  ASSERT_EQ(cases.size(), std::size(kGolden));
  int scored = 0, top = 0, zero = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    float want = 0, have = 0;
    std::memcpy(&want, &kGolden[k].bits, sizeof want);
    std::memcpy(&have, &got[k].bits, sizeof have);
    EXPECT_EQ(got[k].code, kGolden[k].code) << cases[k].name;
    EXPECT_EQ(got[k].bits, kGolden[k].bits) << cases[k].name << ": " << have << " recorded " << want;
    scored += got[k].bits != 0 && got[k].bits != 0x461c3c00u;  // neither 0 nor 9999
    top += got[k].bits == 0x461c3c00u;
    zero += got[k].bits == 0;
  }
  // The list must reach the final formula's middle range, the top and the zero alike.
  EXPECT_GT(scored, 20);
  EXPECT_GT(top, 10);
  EXPECT_GT(zero, 10);
}

// The same comparisons once more on a matcher that has already done every other one, in reverse.
TEST(FtrMatchGoldenTest, ResultsDoNotDependOnEarlierComparisons) {
  const std::vector<GoldenCase> cases = GoldenCases();
  ASSERT_EQ(cases.size(), std::size(kGolden));
  auto matcher = std::make_unique<CFtrMatch>();
  for (std::size_t n = cases.size(); n-- > 0;) {
    const GoldenCase& c = cases[n];
    matcher->SetMatchParams(EngineMatchParams(c.mode));
    MatchResult r;
    const std::int32_t code = matcher->Match(&c.a, &c.b, &r);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &r.score, sizeof bits);
    EXPECT_EQ(code, kGolden[n].code) << c.name;
    EXPECT_EQ(bits, kGolden[n].bits) << c.name;
  }
}

// MatchReverse after Match of the same records gives what a matcher that never saw the forward
// comparison gives for the exchanged arguments, in every mode and on every failure path.
TEST(FtrMatchGoldenTest, ReverseComparisonEqualsAFreshOne) {
  const std::vector<GoldenCase> cases = GoldenCases();
  auto matcher = std::make_unique<CFtrMatch>();
  auto fresh = std::make_unique<CFtrMatch>();
  int exchanged = 0;
  for (const GoldenCase& c : cases) {
    matcher->SetMatchParams(EngineMatchParams(c.mode));
    fresh->SetMatchParams(EngineMatchParams(c.mode));
    MatchResult forward, reverse, want;
    matcher->Match(&c.a, &c.b, &forward);
    const std::int32_t code = matcher->MatchReverse(&c.b, &c.a, &reverse);
    const std::int32_t wantCode = fresh->Match(&c.b, &c.a, &want);
    EXPECT_EQ(code, wantCode) << c.name;
    EXPECT_EQ(std::memcmp(&reverse.score, &want.score, sizeof want.score), 0)
        << c.name << ": " << reverse.score << " fresh " << want.score;
    exchanged += (c.a.templateParam == 1) == (c.b.templateParam == 1);
  }
  // Most cases exchange the roles; the others repeat the forward comparison.
  EXPECT_GT(exchanged, 100);
  // A reverse call that does not follow a Match of the same records is an ordinary Match.
  const GoldenCase& c = cases.front();
  matcher->SetMatchParams(EngineMatchParams(c.mode));
  MatchResult alone, want;
  EXPECT_EQ(matcher->MatchReverse(&c.a, &c.b, &alone), fresh->Match(&c.a, &c.b, &want));
  EXPECT_EQ(std::memcmp(&alone.score, &want.score, sizeof want.score), 0);
}

}  // namespace
}  // namespace ridIZA
