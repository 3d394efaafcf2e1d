/*
 * Solves a maximum-weight one-to-one assignment on a square problem, padded from the given rows
 * and columns, using a label for each row and each column. Setup copies the weights into the top
 * half of one 2n x n matrix; the bottom half holds each cell's edge state. HungarianAssign sets
 * the first labels and matches greedily. It then alternates Search, which augments along equality
 * edges, with UpdateLabels, which shifts labels until new equality edges appear. Extract reads the
 * matched cells afterwards, so calls go Setup, HungarianAssign, Extract; Release or the next Setup
 * frees every buffer.
 */
#include "HungarianSolver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "orminth/algorithm/Sse2.h"

namespace ridIZA {

// Negative sizes count as zero, and the shorter side is padded so the problem is square: 3 rows by
// 5 columns give n = 5 with two padding rows. Only rows x columns weights are copied, row r read
// from offset r * stride. Every row and column starts unmatched (-1).
void HungarianSolver::Setup(const std::int32_t* weights, int stride, int rows, int columns) {
  Release();
  rows = std::max(rows, 0);
  columns = std::max(columns, 0);
  n = std::max(rows, columns);
  matrix.Allocate(2 * n, n);
  rowLabel.Allocate(n);
  colLabel.Allocate(n);
  // Each step of Search adds two cells to a path of at most 2n - 1 cells, so n x n cells always
  // suffice.
  pathRows.Allocate(n, n);
  pathCols.Allocate(n, n);
  pathLength = 0;
  coveredRow.Allocate(n);
  coveredCol.Allocate(n);
  visitedRow.Allocate(n);
  rowMatch.Allocate(n);
  colMatch.Allocate(n);
  std::fill_n(rowMatch.Data(), n, -1);
  std::fill_n(colMatch.Data(), n, -1);
  for (int r = 0; r < rows; ++r)
    std::copy(weights + static_cast<std::size_t>(r) * stride, weights + static_cast<std::size_t>(r) * stride + columns,
              &Weight(r, 0));
}

// With n at 0, HungarianAssign returns at once until the next Setup.
void HungarianSolver::Release() {
  n = 0;
  pathLength = 0;
  matrix.Free();
  pathRows.Free();
  pathCols.Free();
  for (auto* v : {&rowLabel, &colLabel, &rowMatch, &colMatch}) v->Free();
  for (auto* v : {&coveredRow, &coveredCol, &visitedRow}) v->Free();
}

// Cell rule: 1 where rowLabel + colLabel equals the weight and the cell held 0; unchanged where it
// was already nonzero, so a matched 2 stays matched; 0 where the sum differs.
void HungarianSolver::BuildEqualityGraph() {
#if QOR_USE_SSE2
  // With every label inside +-2^30 a label sum is exact in 32 bits: four cells at a time, an
  // equality edge 1 where there was none, matched edges kept, 0 elsewhere.
  std::int32_t lo = 0, hi = 0;
  for (int k = 0; k < n; ++k) {
    lo = std::min({lo, rowLabel[k], colLabel[k]});
    hi = std::max({hi, rowLabel[k], colLabel[k]});
  }
  // lo and hi start at 0, so the range always includes zero. Labels inside (-2^30, 2^30) keep
  // every sum inside int32, so the vector adds cannot wrap; otherwise the scalar loop handles all
  // columns with a 64-bit sum.
  const bool narrow = lo > -(1 << 30) && hi < (1 << 30);
#else
  [[maybe_unused]] const bool narrow = false;
#endif
  for (int r = 0; r < n; ++r) {
    int c = 0;
#if QOR_USE_SSE2
    if (narrow) {
      const __m128i rl = _mm_set1_epi32(rowLabel[r]);
      const __m128i one = _mm_set1_epi32(1);
      const std::int32_t* weight = &Weight(r, 0);
      std::int32_t* edge = &Edge(r, 0);
      for (; c + 4 <= n; c += 4) {
        const __m128i sum = _mm_add_epi32(rl, _mm_loadu_si128(reinterpret_cast<const __m128i*>(colLabel.Data() + c)));
        const __m128i equal = _mm_cmpeq_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + c)));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(edge + c));
        // raised is e where e is nonzero and 1 where e is 0; ANDing it with the equality mask
        // zeroes the cells whose sum differs.
        const __m128i raised = _mm_or_si128(e, _mm_and_si128(_mm_cmpeq_epi32(e, _mm_setzero_si128()), one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(edge + c), _mm_and_si128(equal, raised));
      }
    }
#endif
    // Finishes the n mod 4 columns the vector loop left, or every column when it did not run.
    for (; c < n; ++c) {
      std::int32_t& e = Edge(r, c);
      if (static_cast<std::int64_t>(rowLabel[r]) + colLabel[c] == Weight(r, c)) {
        if (e == 0) e = 1;
      } else {
        e = 0;
      }
    }
  }
}

void HungarianSolver::HungarianAssign() {
  if (n == 0) return;
  // Each row starts at its largest weight, never below 0, and every column at 0, so each label sum
  // starts at or above its cell's weight.
  for (int r = 0; r < n; ++r) {
    std::int32_t best = 0;
    for (int c = 0; c < n; ++c) best = std::max(best, Weight(r, c));
    rowLabel[r] = best;
  }
  std::fill_n(colLabel.Data(), n, 0);
  BuildEqualityGraph();

  // Greedy start: each row takes its first equality edge to a still-free column.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      if (Edge(r, c) == 1 && colMatch[c] < 0) {
        Edge(r, c) = 2;
        rowMatch[r] = c;
        colMatch[c] = r;
        break;
      }

  // Augments while Search finds paths; when it fails, labels change and the search repeats, until
  // UpdateLabels finds no positive slack.
  for (;;) {
    if (Search()) continue;
    if (!UpdateLabels()) break;
  }
}

void HungarianSolver::Push(int r, int c) {
  pathRows.Data()[pathLength] = r;
  pathCols.Data()[pathLength] = c;
  ++pathLength;
}

// Depth-first search for an augmenting path from the free columns; on failure the rows reached
// are covered and the columns matched to the other rows.
bool HungarianSolver::Search() {
  // Visited marks last for this whole call, so a row entered from one start is not entered again
  // from a later one.
  std::fill_n(visitedRow.Data(), n, 0);
  std::fill_n(coveredRow.Data(), n, 0);
  pathLength = 0;

  for (int c = 0; c < n; ++c) {
    if (colMatch[c] >= 0) continue;
    for (int r = 0; r < n; ++r) {
      if (Edge(r, c) != 1 || visitedRow[r]) continue;
      pathLength = 0;
      // The first cell is the equality edge from free column c to row r. After it, cells come in
      // pairs: the current row's matched cell, then another row's equality edge into that matched
      // column.
      Push(r, c);
      int cur = r;
      int from = 0;
      for (;;) {
        const int matched = rowMatch[cur];
        // A free row ends the path. Even positions are equality edges and odd ones matched edges,
        // so flipping them all and rematching along the even positions adds one pair. Example:
        // cells (0,1),(0,0),(1,0), with row 0 on column 0, leave row 0 on column 1 and row 1 on
        // column 0.
        if (matched < 0) {
          // Augment: equality edges become matched and matched ones equality edges.
          for (int k = 0; k < pathLength; ++k) {
            std::int32_t& e = Edge(pathRows.Data()[k], pathCols.Data()[k]);
            e = e == 1 ? 2 : 1;
          }
          for (int k = 0; k < pathLength; k += 2) {
            rowMatch[pathRows.Data()[k]] = pathCols.Data()[k];
            colMatch[pathCols.Data()[k]] = pathRows.Data()[k];
          }
          return true;
        }
        visitedRow[cur] = 1;
        int next = -1;
        for (int r2 = from; r2 < n; ++r2)
          if (!visitedRow[r2] && Edge(r2, matched) == 1) {
            next = r2;
            break;
          }
        if (next >= 0) {
          Push(cur, matched);
          Push(next, matched);
          cur = next;
          from = 0;
          continue;
        }
        // Dead end: the row is covered. With only the starting cell left, that start is given up.
        // Otherwise the last pair is dropped and the previous row resumes after the abandoned row.
        coveredRow[cur] = 1;
        if (pathLength < 3) break;
        const int abandoned = pathRows.Data()[pathLength - 1];
        pathLength -= 2;
        cur = pathRows.Data()[pathLength - 1];
        from = abandoned + 1;
      }
    }
  }

  // A matched column is covered unless its row was covered at a dead end.
  for (int c = 0; c < n; ++c) coveredCol[c] = colMatch[c] >= 0 && !coveredRow[colMatch[c]] ? 1 : 0;
  return false;
}

// Example: weights {5,3},{4,1} with row 0 on column 0 cover column 0. The uncovered slacks 2 and 3
// give d = 2, so the labels become {3,2} and {2,0}. The new equality edges (0,1) and (1,0) let
// Search reach a total of 7.
bool HungarianSolver::UpdateLabels() {
  std::int64_t d = std::numeric_limits<std::int64_t>::max();
  for (int r = 0; r < n; ++r) {
    if (coveredRow[r]) continue;
    for (int c = 0; c < n; ++c) {
      if (coveredCol[c]) continue;
      const std::int64_t slack = static_cast<std::int64_t>(rowLabel[r]) + colLabel[c] - Weight(r, c);
      if (slack > 0 && slack < d) d = slack;
    }
  }
  // Cells with zero slack are skipped; with no positive slack among uncovered cells, false ends
  // HungarianAssign.
  if (d == std::numeric_limits<std::int64_t>::max()) return false;
  const auto step = static_cast<std::int32_t>(d);
  for (int r = 0; r < n; ++r)
    if (!coveredRow[r]) rowLabel[r] -= step;
  for (int c = 0; c < n; ++c)
    if (coveredCol[c]) colLabel[c] += step;
  BuildEqualityGraph();
  return true;
}

// out needs rows entries. Rows past n, pairings in padding columns and pairings on zero-weight
// cells all give -1.
void HungarianSolver::Extract(std::int32_t* out, int rows, int columns) const {
  columns = std::min(columns, n);
  for (int r = 0; r < rows; ++r) {
    out[r] = -1;
    if (r >= n) continue;
    for (int c = 0; c < columns; ++c)
      if (Edge(r, c) == 2 && Weight(r, c) != 0) {
        out[r] = c;
        break;
      }
  }
}

}  // namespace ridIZA
