/*
 * Tests HungarianSolver as a maximising one-to-one pairing of rows with columns in a strided int32
 * matrix. Zero cells never form pairs, and unpaired rows read -1. Every case runs Solve, which
 * keeps the call order Setup, HungarianAssign, Extract, Release. A random sweep checks the total
 * against exhaustive search.
 */
#include "../HungarianSolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace ridIZA {
namespace {

std::vector<std::int32_t> Solve(const std::vector<std::int32_t>& m, int rows, int cols, int stride) {
  HungarianSolver solver;
  solver.Setup(m.data(), stride, rows, cols);
  solver.HungarianAssign();
  // Prefilled with 7, which is never a valid column here (there are at most 7 columns), so a row
  // that Extract leaves unwritten fails the checks.
  std::vector<std::int32_t> out(rows, 7);
  solver.Extract(out.data(), rows, cols);
  solver.Release();
  return out;
}

// Best total over every one-to-one pairing of rows with columns (rows may stay unpaired).
std::int64_t BruteForce(const std::vector<std::int32_t>& m, int rows, int cols, int stride) {
  // A row whose permuted index is at least cols stays unpaired, so permuting max(rows, cols)
  // indexes covers every partial pairing; that is at most 7! = 5040 orders.
  std::vector<int> perm(std::max(rows, cols));
  std::iota(perm.begin(), perm.end(), 0);
  std::int64_t best = 0;
  do {
    std::int64_t total = 0;
    for (int r = 0; r < rows; ++r)
      if (perm[r] < cols) total += m[r * stride + perm[r]];
    best = std::max(best, total);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(HungarianSolver, TiedOptimaPickRowZeroWithColumnZero) {
  // Row 0 with column 0 gives 5, and so does row 0 with column 1 plus row 1 with column 0 (1 + 4).
  const std::vector<std::int32_t> m = {5, 1, 0, 4, 0, 0};
  EXPECT_EQ(Solve(m, 2, 3, 3), (std::vector<std::int32_t>{0, -1}));
}

TEST(HungarianSolver, RowOfZerosStaysUnpaired) {
  const std::vector<std::int32_t> m = {3, 0, 0, 0, 0, 2};
  EXPECT_EQ(Solve(m, 3, 2, 2), (std::vector<std::int32_t>{0, -1, 1}));
}

TEST(HungarianSolver, EmptyProblemsAreHandled) {
  const std::vector<std::int32_t> none;
  EXPECT_TRUE(Solve(none, 0, 0, 1).empty());
  EXPECT_TRUE(Solve(none, 0, 4, 4).empty());
  const std::vector<std::int32_t> zeros(6, 0);
  EXPECT_EQ(Solve(zeros, 2, 3, 3), (std::vector<std::int32_t>{-1, -1}));
}

TEST(HungarianSolver, HonoursTheRowStride) {
  // Only the first two columns of each 4-wide row belong to the problem.
  const std::vector<std::int32_t> m = {1, 9, 100, 100, 8, 2, 100, 100};
  // Row 0 with column 1 and row 1 with column 0 give 9 + 8 = 17, against 1 + 2 = 3.
  EXPECT_EQ(Solve(m, 2, 2, 4), (std::vector<std::int32_t>{1, 0}));
}

TEST(HungarianSolver, MatchesBruteForceOnRandomMatrices) {
  std::mt19937 rng(20261216);
  for (int trial = 0; trial < 600; ++trial) {
    const int rows = 1 + static_cast<int>(rng() % 7);
    const int cols = 1 + static_cast<int>(rng() % 7);
    const int stride = cols + static_cast<int>(rng() % 3);
    // Narrow ranges force many ties and zero cells; wide ones test the label arithmetic.
    const int range = trial % 3 == 0 ? 3 : (trial % 3 == 1 ? 20 : 5000);
    std::vector<std::int32_t> m(static_cast<std::size_t>(rows) * stride, -1);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) m[r * stride + c] = static_cast<std::int32_t>(rng() % range);

    const auto out = Solve(m, rows, cols, stride);
    std::vector<bool> used(cols, false);
    std::int64_t total = 0;
    for (int r = 0; r < rows; ++r) {
      if (out[r] < 0) {
        ASSERT_EQ(out[r], -1);
        continue;
      }
      ASSERT_LT(out[r], cols);
      ASSERT_FALSE(used[out[r]]) << "column paired twice, trial " << trial;
      used[out[r]] = true;
      ASSERT_NE(m[r * stride + out[r]], 0) << "zero cell reported as a pair";
      total += m[r * stride + out[r]];
    }
    // Totals, not assignments, are compared, since ties allow several optimal pairings.
    ASSERT_EQ(total, BruteForce(m, rows, cols, stride)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace ridIZA
