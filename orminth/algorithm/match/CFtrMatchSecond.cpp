// Second stage: recordB moved into recordA's frame, the pair scores of the aligned records, their
// optimal one-to-one pairing and the area both prints share.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ConvexHull.h"
#include "CFtrMatch.h"
#include "HungarianSolver.h"
#include "MatchTables.h"
#include "orminth/algorithm/FixedMath.h"

#include "orminth/algorithm/Sse2.h"

namespace ridIZA {

namespace {

// Moves recordB's singular points, minutiae and block data into recordA's frame, then rescores
// each aligned pair and pairs them one-to-one. MovePoint supplies every moved point: its offset
// from alignState's pivot is rotated by the global rotation, then the shift stored in shiftField
// for the point's block is added. TransformAlignedRecord fills alignedRecord's points,
// MoveBlockShift carries block shifts onto recordA's grid, and AlignedBlockCells takes such a grid
// to pull recordB's block cells across. ScoreAlignedPairs fills assignState.finalPairScore and
// calls AssignPairs, whose assignB table MarkOverlap reads afterwards. A shift cell counts as
// filled only when its weight exceeds kUsed.
constexpr float kUsed = 0.01f;

// Truncates to 16 bits for the int16 coordinate fields of alignedRecord.
inline std::int16_t ToInt16(int v) { return static_cast<std::int16_t>(v); }

#if QOR_USE_SSE2
// ScoreAlignedPairs' scan: each row i of scores cleared over the countA columns, then
// scorePair(i, j) for the recordA minutiae j (of a) within the window (tx, ty) of aligned
// minutia i, eight at a time in 16-bit rows, for windows of 1..32,767 (saturating differences:
// a difference beyond 16 bits is outside them too).
template <typename ScorePair>
void ScanAlignedPairsSse2(const FtrRecord& aligned, int countB, const FtrRecord& a, int countA, int tx, int ty,
                          std::int32_t (*scores)[kPairSide], ScorePair scorePair) {
  // Eight spare zeroed lanes past countA keep the last 8-lane load inside the arrays; the lanes
  // they feed are masked off below.
  std::int16_t ax[kPairSide + 8] = {}, ay[kPairSide + 8] = {};
  for (int j = 0; j < countA; ++j) {
    ax[j] = a.minutiae[j].x;
    ay[j] = a.minutiae[j].y;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i limX = _mm_set1_epi16(static_cast<std::int16_t>(tx)),
                limY = _mm_set1_epi16(static_cast<std::int16_t>(ty));
  for (int i = 0; i < countB; ++i) {
    // Clearing the row first leaves zero for every pair that scorePair rejects.
    std::memset(scores[i], 0, sizeof(std::int32_t) * static_cast<std::size_t>(countA));
    const FtrMinutia& m = aligned.minutiae[i];
    const __m128i mx = _mm_set1_epi16(m.x), my = _mm_set1_epi16(m.y);
    for (int j0 = 0; j0 < countA; j0 += 8) {
      const __m128i dx = _mm_subs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ax + j0)), mx);
      const __m128i dy = _mm_subs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ay + j0)), my);
      // Absolute value as max(d, 0 - d) with saturation: a difference pinned at -32768 becomes
      // 32767, which no limit of at most 32,767 passes.
      const __m128i adx = _mm_max_epi16(dx, _mm_subs_epi16(zero, dx));
      const __m128i ady = _mm_max_epi16(dy, _mm_subs_epi16(zero, dy));
      const __m128i in = _mm_and_si128(_mm_cmplt_epi16(adx, limX), _mm_cmplt_epi16(ady, limY));
      // Packing the 16-bit masks to bytes leaves one movemask bit per lane in the low eight bits,
      // bit t for column j0 + t.
      unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(in, zero))) & 0xFFu;
      // Example: countA = 13 and j0 = 8 keep the low five bits, columns 8 to 12.
      if (j0 + 8 > countA) bits &= (1u << (countA - j0)) - 1;
      // Visits in-window columns in ascending order, clearing the lowest set bit each time;
      // scorePair repeats the full tests, so this only skips pairs.
      for (; bits; bits &= bits - 1) scorePair(i, j0 + __builtin_ctz(bits));
    }
  }
}
#endif

// The same scan over every pair, scorePair testing the window itself.
template <typename ScorePair>
void ScanAlignedPairsScalar(int countB, int countA, std::int32_t (*scores)[kPairSide], ScorePair scorePair) {
  for (int i = 0; i < countB; ++i) {
    std::memset(scores[i], 0, sizeof(std::int32_t) * static_cast<std::size_t>(countA));
    for (int j = 0; j < countA; ++j) scorePair(i, j);
  }
}

// The rows and the columns of a score table that hold a nonzero score: their numbers.
struct UsedLines {
  // How many leading entries of rowsUsed and colsUsed the scan filled.
  int rows = 0;
  int columns = 0;
};

#if QOR_USE_SSE2
// AssignPairs' used rows and columns of scores (rows x columns), ascending, in one pass over the
// rows, four columns at a time (the rows are 200 wide, so the last group stays inside its row).
UsedLines UsedLinesSse2(const std::int32_t (*scores)[kPairSide], int rows, int columns, int* rowsUsed, int* colsUsed) {
  UsedLines used;
  // Per column, all-ones once any row has a nonzero score there.
  std::int32_t colAny[kPairSide] = {};
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < rows; ++i) {
    unsigned rowAny = 0;
    for (int j0 = 0; j0 < columns; j0 += 4) {
      // All-ones in each lane whose score is nonzero: the equality-to-zero mask inverted.
      __m128i nz = _mm_andnot_si128(
          _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scores[i] + j0)), zero), _mm_set1_epi32(-1));
      // In a partial last group, lanes at or past columns are cleared: with columns - j0 = 2 only
      // lanes 0 and 1 survive.
      if (j0 + 4 > columns)
        nz = _mm_and_si128(nz, _mm_cmpgt_epi32(_mm_set1_epi32(columns - j0), _mm_setr_epi32(0, 1, 2, 3)));
      rowAny |= static_cast<unsigned>(_mm_movemask_epi8(nz));
      __m128i* col = reinterpret_cast<__m128i*>(colAny + j0);
      _mm_storeu_si128(col, _mm_or_si128(_mm_loadu_si128(col), nz));
    }
    // Rows are listed in ascending order as the scan reaches them.
    if (rowAny) rowsUsed[used.rows++] = i;
  }
  for (int j = 0; j < columns; ++j)
    if (colAny[j]) colsUsed[used.columns++] = j;
  return used;
}
#else
// The same, one cell at a time.
UsedLines UsedLinesScalar(const std::int32_t (*scores)[kPairSide], int rows, int columns, int* rowsUsed,
                          int* colsUsed) {
  // Two passes, rows then columns, each stopping at the first nonzero cell; both lists come out
  // ascending, as in the SSE2 path.
  UsedLines used;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j)
      if (scores[i][j] != 0) {
        rowsUsed[used.rows++] = i;
        break;
      }
  for (int j = 0; j < columns; ++j)
    for (int i = 0; i < rows; ++i)
      if (scores[i][j] != 0) {
        colsUsed[used.columns++] = j;
        break;
      }
  return used;
}
#endif

}  // namespace

// Maps a recordB point into recordA's frame: its offset from alignState's pivot is rotated by
// globalRotation, and the shift of the recordB block holding it is added; that block's own
// rotation is handed back so callers can turn directions.
void CFtrMatch::MovePoint(int x, int y, std::int16_t* outX, std::int16_t* outY, int* shiftRotation) const {
  int col = 0, row = 0;
  BlockOf(x, y, &col, &row, blockColsB, blockRowsB);
  const ShiftCell& cell = shiftField.blockShift[row][col];
  const int ex = static_cast<int>(cell.dx), ey = static_cast<int>(cell.dy);
  *shiftRotation = static_cast<int>(cell.rotation);
  const int u = x - alignState.pivotX, v = y - alignState.pivotY;
  *outX = ToInt16(alignState.pivotX + RotateX(u, v, alignState.globalRotation) + ex);
  *outY = ToInt16(alignState.pivotY + RotateY(u, v, alignState.globalRotation) + ey);
}

// Fills alignedRecord from recordB point by point, each direction turned by the global rotation
// plus its block's rotation and wrapped by Mod240. Always returns 0.
std::int32_t CFtrMatch::TransformAlignedRecord() {
  auto turn = [&](int direction, int dr) {
    // Directions of singular points may be absent (255); they stay absent.
    return direction == kNoDirection ? direction : Mod240(direction + alignState.globalRotation + dr);
  };
  for (int k = 0; k < std::min<int>(recordB.coreCount, kMaxCores); ++k) {
    const FtrCore& src = recordB.cores[k];
    // Cores of kind 20 are skipped and their alignedRecord slots stay as they were; deltas below
    // are handled the same way.
    if (src.kind == 20) continue;
    FtrCore& dst = alignedRecord.cores[k];
    int dr = 0;
    MovePoint(src.x, src.y, &dst.x, &dst.y, &dr);
    dst.direction = static_cast<std::uint8_t>(turn(src.direction, dr));
  }
  for (int k = 0; k < std::min<int>(recordB.deltaCount, kMaxDeltas); ++k) {
    const FtrDelta& src = recordB.deltas[k];
    if (src.kind == 20) continue;
    FtrDelta& dst = alignedRecord.deltas[k];
    int dr = 0;
    MovePoint(src.x, src.y, &dst.x, &dst.y, &dr);
    // All three delta directions get the same turn.
    for (int t = 0; t < 3; ++t) dst.direction[t] = static_cast<std::uint8_t>(turn(src.direction[t], dr));
  }
  for (int i = 0; i < countB; ++i) {
    const FtrMinutia& src = recordB.minutiae[i];
    FtrMinutia& dst = alignedRecord.minutiae[i];
    int dr = 0;
    MovePoint(src.x, src.y, &dst.x, &dst.y, &dr);
    // Minutia directions get no absent check, unlike those of cores and deltas.
    dst.direction = static_cast<std::uint8_t>(Mod240(src.direction + alignState.globalRotation + dr));
  }
  return 0;
}

// Projects recordB's block shifts onto recordA's block grid, then fills gaps from nearby projected
// cells. Each cell ends as a projected cell with weight 1, a copy of a nearby projected cell, or
// empty with weight -1. Always returns 0.
std::int32_t CFtrMatch::MoveBlockShift(ShiftCell (*destination)[kBlockGrid]) {
  // Setting -1 marks every recordA cell empty before projection.
  for (int r = 0; r < blockRowsA; ++r)
    for (int c = 0; c < blockColsA; ++c) destination[r][c].weight = -1.0f;
  for (int r = 0; r < blockRowsB; ++r)
    for (int c = 0; c < blockColsB; ++c) {
      const ShiftCell& cell = shiftField.blockShift[r][c];
      if (!(cell.weight > kUsed)) continue;
      // Block centre relative to the pivot; blocks are 32 wide, so column 2 has centre x 80.
      const int u = 32 * c + 16 - alignState.pivotX, v = 32 * r + 16 - alignState.pivotY;
      const int x = static_cast<int>(cell.dx) + RotateX(u, v, alignState.globalRotation) + alignState.pivotX;
      const int y = static_cast<int>(cell.dy) + RotateY(u, v, alignState.globalRotation) + alignState.pivotY;
      // When two recordB blocks land in one recordA block, the later one in the scan wins.
      const int c2 = x / 32, r2 = y / 32;
      if (c2 >= 0 && c2 < blockColsA && r2 >= 0 && r2 < blockRowsA) {
        destination[r2][c2] = cell;
        // Weight 1 marks a projected cell whatever the source weight was.
        destination[r2][c2].weight = 1.0f;
      }
    }

  ShiftCell copy[kBlockGrid][kBlockGrid];
  // Filling reads from this snapshot, so a filled gap never becomes the source for another gap.
  std::memcpy(copy, destination, sizeof copy);
  for (int r = 0; r < blockRowsA; ++r)
    for (int c = 0; c < blockColsA; ++c) {
      if (copy[r][c].weight > kUsed) continue;
      int best = 1 << 30, br = -1, bc = -1;
      // Searches up to three blocks each way, clipped to the grid, for the filled cell closest by
      // DistTable; ties keep the first one in row-major order.
      for (int rr = std::max(r - 3, 0); rr <= std::min(r + 3, blockRowsA - 1); ++rr)
        for (int cc = std::max(c - 3, 0); cc <= std::min(c + 3, blockColsA - 1); ++cc) {
          if (!(copy[rr][cc].weight >= kUsed)) continue;
          const int d = DistTable(std::abs(r - rr), std::abs(c - cc));
          if (d < best) {
            best = d;
            br = rr;
            bc = cc;
          }
        }
      // A gap with no filled cell within reach keeps weight -1.
      if (br >= 0) destination[r][c] = copy[br][bc];
    }
  return 0;
}

// Pulls recordB's block cells into recordA's grid: each filled cell of moved is traced back to a
// recordB block by subtracting its shift and applying the inverse rotation, and that block's cell
// is copied. Cells that are empty or land off recordB's grid stay zero. Always returns 0.
std::int32_t CFtrMatch::AlignedBlockCells(const ShiftCell (*moved)[kBlockGrid]) {
  FtrBlockCell cells[kBlockGrid][kBlockGrid];
  std::memset(cells, 0, sizeof cells);
  // Inverse turn on the 240 circle: 60 is undone by 180, and 0 stays 0 instead of becoming 240.
  const int inverse = alignState.globalRotation == 0 ? 0 : 240 - alignState.globalRotation;
  for (int r = 0; r < blockRowsA; ++r)
    for (int c = 0; c < blockColsA; ++c) {
      const ShiftCell& m = moved[r][c];
      if (!(m.weight > kUsed)) continue;
      // Reverses MoveBlockShift's mapping: the cell centre less its shift, rotated back about the
      // pivot.
      const int u = 32 * c - static_cast<int>(m.dx) + 16 - alignState.pivotX;
      const int v = 32 * r - static_cast<int>(m.dy) + 16 - alignState.pivotY;
      const int x = alignState.pivotX + RotateX(u, v, inverse), y = alignState.pivotY + RotateY(u, v, inverse);
      const int c2 = x / 32, r2 = y / 32;
      if (c2 < 0 || c2 >= blockColsB || r2 < 0 || r2 >= blockRowsB) continue;
      FtrBlockCell cell = recordB.blockCells[r2][c2];
      // Only when field[0] is nonzero and field[1] is below 120 is field[1] turned by the block
      // and global rotation and wrapped at 120; other cells are copied unchanged.
      if (cell.field[0] != 0 && cell.field[1] < 120)
        cell.field[1] = static_cast<std::uint8_t>(
            (cell.field[1] + Mod240(static_cast<int>(m.rotation) + alignState.globalRotation)) % 120);
      cells[r][c] = cell;
    }
  // The whole grid is written, so cells outside recordA's rows and columns are cleared too.
  std::memcpy(alignedRecord.blockCells, cells, sizeof cells);
  alignedRecord.blockRows = recordA.blockRows;
  alignedRecord.blockCols = recordA.blockCols;
  return 0;
}

// Product of the three tolerance weights divided by 8192, the same 2^13 scale that
// ScoreAlignedPairs removes from its position weight by shifting.
std::int32_t CFtrMatch::TripleWeight(int dx, int dy, int da, int tx, int ty, int ta) {
  return toleranceWeight(tx, dx) * toleranceWeight(ty, dy) * toleranceWeight(ta, da) / 8192;
}

// Scores each pair of aligned recordB minutia i and recordA minutia j into finalPairScore as the
// mean of the stored pair similarity, a neighbourhood score and a position weight, then assigns
// pairs one-to-one. Returns kMatchScored when at most two pairs pass the window or at most two are
// assigned; otherwise these scores replace pairTable's and kMatchContinue is returned.
std::int32_t CFtrMatch::ScoreAlignedPairs(const Tolerance& pair, const Tolerance& neighbour) {
  const int tx = pair.x, ty = pair.y, ta = pair.angle;
  const int tx2 = neighbour.x, ty2 = neighbour.y, ta2 = neighbour.angle;
  int tested = 0;
  const auto& dist = GetFixedTables().dist;
  auto scorePair = [&](int i, int j) {
    const FtrMinutia& m = alignedRecord.minutiae[i];
    const FtrMinutia& b = recordB.minutiae[i];
    const LocalStructure& lb = localTables.neighboursB[i];
    const FtrMinutia& a = recordA.minutiae[j];
    const int ddx = std::abs(a.x - m.x), ddy = std::abs(a.y - m.y);
    // Besides the per-axis window, the tabled distance must be under the neighbour tolerance.
    if (ddx >= tx || ddy >= ty || dist[ddy][ddx] >= tx2) return;
    const int dang = AngleDiff(a.direction, m.direction);
    if (dang >= ta) return;
    ++tested;
    const int position = (toleranceWeight(ta, dang) * toleranceWeight(ty, ddy) * toleranceWeight(tx, ddx)) >> 13;
    // Rotation between the prints for this pair: the one stored with a scored pairTable entry,
    // otherwise the pair's direction difference.
    const int r =
        pairTables.pairTable[i][j].score > 0 ? pairTables.pairTable[i][j].rotation : Turn240(a.direction - b.direction);

    std::int64_t local = 0;
    const int e = AngleDiff(a.direction, Turn240(b.direction + r));
    // The pair's own direction agreement counts once at a 128 x 128 scale, times both qualities.
    if (e < ta2) local = static_cast<std::int64_t>((toleranceWeight(ta2, e) * 128 * 128) >> 13) * b.quality * a.quality;
    // A blank pair's entries are all -1.
    const int entries = pairTables.pairNeighboursBlank[i][j] ? 0 : lb.count;
    for (int k = 0; k < entries; ++k) {
      const PairNeighbour& pn = pairTables.pairNeighbours[i][j][k];
      // A neighbour slot with a negative index holds no pair.
      if (pn.b < 0 || pn.a < 0) continue;
      const FtrMinutia& nk = alignedRecord.minutiae[pn.b];
      const FtrMinutia& na = recordA.minutiae[pn.a];
      // Both neighbours must also fall in the pair window after alignment before their relative
      // geometry counts.
      if (std::abs(na.x - nk.x) >= tx || std::abs(na.y - nk.y) >= ty || AngleDiff(na.direction, nk.direction) >= ta)
        continue;
      const FtrMinutia& kb = recordB.minutiae[pn.b];
      const int u = kb.x - b.x, v = kb.y - b.y;
      // The recordB neighbour's offset from b, turned by r, is compared with the recordA
      // neighbour's offset from a.
      const int dx = std::abs((na.x - a.x) - RotateX(u, v, r));
      const int dy = std::abs((na.y - a.y) - RotateY(u, v, r));
      const int da = AngleDiff(na.direction, Turn240(kb.direction + r));
      if (dx < tx2 && dy < ty2 && da < ta2)
        local += static_cast<std::int64_t>(TripleWeight(dx, dy, da, tx2, ty2, ta2)) * kb.quality * na.quality;
    }
    const int normB = lb.norm, normA = localTables.neighboursA[j].norm;
    // A zero norm leaves the pair's score at zero instead of dividing by it.
    if (normB == 0 || normA == 0) return;
    // 32-bit divisions while the values fit (they do for the usual qualities): the same
    // quotients without 64-bit divisions on 32-bit builds.
    const std::int64_t quotient =
        local >= 0 && local <= INT32_MAX ? static_cast<std::int32_t>(local) / normB / normA : local / normB / normA;
    const std::int64_t total = pairTables.pairSimilarity[i][j] + quotient + position;
    // Dividing the three-term sum by 3 averages it: similarity 300, quotient 120 and position 90
    // give 170.
    assignState.finalPairScore[i][j] = total >= INT32_MIN && total <= INT32_MAX ? static_cast<std::int32_t>(total) / 3
                                                                                : static_cast<std::int32_t>(total / 3);
  };
#if QOR_USE_SSE2
  // The SSE2 prefilter needs windows that fit a 16-bit lane; other tolerances take the scalar
  // scan.
  if (tx >= 1 && tx <= 32767 && ty >= 1 && ty <= 32767)
    ScanAlignedPairsSse2(alignedRecord, countB, recordA, countA, tx, ty, assignState.finalPairScore, scorePair);
  else
    ScanAlignedPairsScalar(countB, countA, assignState.finalPairScore, scorePair);
#else
  ScanAlignedPairsScalar(countB, countA, assignState.finalPairScore, scorePair);
#endif
  // With at most two pairs tested, no assignment is attempted.
  if (tested <= 2) return kMatchScored;
  AssignPairs();
  if (assignState.assignedCount <= 2) return kMatchScored;
  // Copied only after the whole scan, because scorePair reads pairTable scores to pick its
  // rotation.
  for (int i = 0; i < countB; ++i)
    for (int j = 0; j < countA; ++j) pairTables.pairTable[i][j].score = assignState.finalPairScore[i][j];
  return kMatchContinue;
}

// Pairs recordB and recordA minutiae one-to-one over finalPairScore with the Hungarian solver,
// setting assignB[i] to the recordA index and score, or to -1 and -1, and counting pairs in
// assignedCount. Always returns 0.
std::int32_t CFtrMatch::AssignPairs() {
  int rowsUsed[kPairSide], colsUsed[kPairSide];
#if QOR_USE_SSE2
  const UsedLines used = UsedLinesSse2(assignState.finalPairScore, countB, countA, rowsUsed, colsUsed);
#else
  const UsedLines used = UsedLinesScalar(assignState.finalPairScore, countB, countA, rowsUsed, colsUsed);
#endif
  const int nr = used.rows, nc = used.columns;
  // Rows and columns holding only zeros are dropped, so the solver works on an nr x nc table
  // stored at row stride kPairSide in scratch.
  std::int32_t(*compact)[kPairSide] = scratch.compact;
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c) compact[r][c] = assignState.finalPairScore[rowsUsed[r]][colsUsed[c]];

  std::int32_t solution[kPairSide];
  HungarianSolver solver;
  solver.Setup(&compact[0][0], kPairSide, nr, nc);
  solver.HungarianAssign();
  solver.Extract(solution, nr, nc);
  solver.Release();

  for (int i = 0; i < countB; ++i) assignState.assignB[i] = {-1, -1};
  assignState.assignedCount = 0;
  for (int r = 0; r < nr; ++r) {
    // A negative entry means the row got no column.
    if (solution[r] < 0) continue;
    // Compact indices are mapped back to minutia indices.
    const int i = rowsUsed[r], j = colsUsed[solution[r]];
    assignState.assignB[i] = {j, assignState.finalPairScore[i][j]};
    ++assignState.assignedCount;
  }
  return 0;
}

// Flags how far each minutia lies from the hull of the other print's minutiae, using
// DistanceToHull's signed distance, which is negative inside: 2 at or below the smaller bound, 1
// up to the larger, 0 beyond, and at least 1 for every assigned pair. Example: bounds 10 and -5
// give d = -8 flag 2, d = 3 flag 1, d = 12 flag 0. Always returns 0.
std::int32_t CFtrMatch::MarkOverlap(int bound1, int bound2) {
  const int lo = std::min(bound1, bound2), hi = std::max(bound1, bound2);
  std::int32_t ys[kPairSide], xs[kPairSide], hy[kHullMaxPoints], hx[kHullMaxPoints];
  int h = 0;
  auto flag = [&](std::int32_t d) -> std::uint8_t { return d <= lo ? 2 : (d <= hi ? 1 : 0); };

  for (int j = 0; j < countA; ++j) {
    ys[j] = recordA.minutiae[j].y;
    xs[j] = recordA.minutiae[j].x;
  }
  // Hull of recordA's minutiae; recordB's aligned minutiae are measured against it.
  ConvexHull(ys, xs, countA, hy, hx, &h);
  for (int i = 0; i < countB; ++i) {
    std::int32_t d = 0;
    DistanceToHull(hy, hx, h, alignedRecord.minutiae[i].y, alignedRecord.minutiae[i].x, &d);
    assignState.hullFlagsB[i] = flag(d);
  }

  // ys and xs are reused for the aligned recordB points.
  for (int i = 0; i < countB; ++i) {
    ys[i] = alignedRecord.minutiae[i].y;
    xs[i] = alignedRecord.minutiae[i].x;
  }
  ConvexHull(ys, xs, countB, hy, hx, &h);
  for (int j = 0; j < countA; ++j) {
    std::int32_t d = 0;
    DistanceToHull(hy, hx, h, recordA.minutiae[j].y, recordA.minutiae[j].x, &d);
    assignState.hullFlagsA[j] = flag(d);
  }

  for (int i = 0; i < countB; ++i) {
    const int j = assignState.assignB[i].aIndex;
    if (j < 0) continue;
    assignState.hullFlagsB[i] = std::max<std::uint8_t>(assignState.hullFlagsB[i], 1);
    assignState.hullFlagsA[j] = std::max<std::uint8_t>(assignState.hullFlagsA[j], 1);
  }
  return 0;
}

}  // namespace ridIZA
