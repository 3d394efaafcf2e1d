// First stage, second half: relaxation of the candidate pairs, the choice of the alignment and
// the block shift field that models the remaining distortion.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orminth/algorithm/Sse2.h"

#include "CFtrMatch.h"
#include "MatchTables.h"
#include "orminth/algorithm/FixedMath.h"

namespace ridIZA {

namespace {

// The blocks within a radius of a block: on each row offset dr, the column offsets up to
// halfWidth[dr] (-1: none). The table distance grows with the column offset, so they are one run.
struct BlockDisk {
  int halfWidth[kBlockGrid];
  explicit BlockDisk(int radius) {
    for (int dr = 0; dr < kBlockGrid; ++dr) {
      int w = -1;
      while (w + 1 < kBlockGrid && DistTable(dr, w + 1) < radius) ++w;
      halfWidth[dr] = w;
    }
  }
};

// Adds one pair's deviation to every block within `radius` of its own (the blocks of `disk`),
// each weighted by weightOf(distance); the weights are summed in `grid`.
template <typename WeightOf>
void SpreadDeviation(ShiftCell (*cells)[kBlockGrid], std::int32_t (*grid)[kBlockGrid], int row, int col, int rows,
                     int cols, int radius, const BlockDisk& disk, float rot, const ShiftCell& d, WeightOf weightOf) {
  // Block distances within the grid are at most 44; the weight of each one below the radius.
  constexpr int kMaxBlockDistance = 45;
  const int reach = std::min(radius, kMaxBlockDistance);
  int weights[kMaxBlockDistance];
#if QOR_USE_SSE2
  // A cell is four floats: (weight, rotation, dx, dy) gain w x (0, rot, dx, dy), the products
  // and sums rounded per lane as the scalar code does; the weight lane stays 0 + 0.
  static_assert(sizeof(ShiftCell) == 4 * sizeof(float));
  const __m128 deviation = _mm_setr_ps(0.0f, rot, d.dx, d.dy);
  __m128 gains[kMaxBlockDistance];
  for (int k = 0; k < reach; ++k) {
    weights[k] = weightOf(k);
    gains[k] = _mm_mul_ps(_mm_set1_ps(static_cast<float>(weights[k])), deviation);
  }
#else
  for (int k = 0; k < reach; ++k) weights[k] = weightOf(k);
#endif
  for (int r = std::max(row - radius, 0); r <= std::min(row + radius, rows - 1); ++r) {
    const int dr = std::abs(r - row), halfWidth = disk.halfWidth[dr];
    for (int c = std::max(col - halfWidth, 0); c <= std::min(col + halfWidth, cols - 1); ++c) {
      const int dist = DistTable(dr, std::abs(c - col));
      ShiftCell& cell = cells[r][c];
#if QOR_USE_SSE2
      float* lanes = &cell.weight;
      _mm_storeu_ps(lanes, _mm_add_ps(_mm_loadu_ps(lanes), gains[dist]));
#else
      const float w = static_cast<float>(weights[dist]);
      cell.rotation = cell.rotation + w * rot;
      cell.dx = cell.dx + w * d.dx;
      cell.dy = cell.dy + w * d.dy;
#endif
      grid[r][c] += weights[dist];
    }
  }
}

// Turns the weighted sums into means; fewer than two blocks with support end the stage.
std::int32_t NormaliseBlockShift(ShiftCell (*cells)[kBlockGrid], const std::int32_t (*grid)[kBlockGrid], int rows,
                                 int cols) {
  int count = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      if (grid[r][c] == 0) continue;
      ShiftCell& cell = cells[r][c];
      const float g = static_cast<float>(grid[r][c]);
      cell.rotation = cell.rotation / g;
      cell.dx = cell.dx / g;
      cell.dy = cell.dy / g;
      cell.weight = g;
      ++count;
    }
  return count < 2 ? kMatchScored : 0;
}

// Clears the first rows x cols cells of a block table: the part a comparison uses.
template <typename T>
void ClearRegion(T (*table)[kBlockGrid], int rows, int cols) {
  rows = std::clamp(rows, 0, kBlockGrid);
  cols = std::clamp(cols, 0, kBlockGrid);
  for (int r = 0; r < rows; ++r) std::memset(table[r], 0, sizeof(T) * static_cast<std::size_t>(cols));
}

constexpr float kUsed = 0.01f;

inline bool Used(const ShiftCell& c) { return c.weight > kUsed; }

}  // namespace

std::int32_t CFtrMatch::RelaxPairs(const Tolerance& t, int passes) {
  const int tx = t.x, ty = t.y, ta = t.angle;
  // Only the candidate pairs (positive score) can change or count, and their set only shrinks,
  // so each pass visits them through a list instead of the whole matrix. Every other cell keeps
  // its score, which is not positive. Only the neighbour entries with support can add to a pair.
  RelaxCell* cells = relaxCells.get();
  const int ncells = SupportNeighbours(tx, ty, ta, cells);

  // Cells outside the list stay 0 in the snapshot.
  std::int32_t(*snap)[kPairSide] = scratch.snapshot;
  for (int i = 0; i < countB; ++i) std::memset(snap[i], 0, sizeof(std::int32_t) * static_cast<std::size_t>(countA));
  for (int c = 0; c < ncells; ++c) snap[cells[c].i][cells[c].j] = pairTables.pairSimilarity[cells[c].i][cells[c].j];
  for (int pass = 0; pass < passes; ++pass) {
    std::int32_t m = 0;
    for (int c = 0; c < ncells; ++c) {
      const int i = cells[c].i, j = cells[c].j;
      const std::int32_t pij = snap[i][j];
      if (pij <= 0) continue;
      const int qi = recordB.minutiae[i].quality;
      const int normB = localTables.neighboursB[i].norm;
      const int qj = recordA.minutiae[j].quality;
      // 64-bit products before the float conversion: outside templates may carry large qualities.
      float acc = static_cast<float>(static_cast<std::int64_t>(pij) * 128 * qi * qj);
      for (unsigned mask = cells[c].supported; mask != 0; mask &= mask - 1) {
        const PairNeighbour& e = pairTables.pairNeighbours[i][j][std::countr_zero(mask)];
        const std::int32_t pba = snap[e.b][e.a];
        if (pba <= 0) continue;
        const std::int64_t qq =
            static_cast<std::int64_t>(recordA.minutiae[e.a].quality) * recordB.minutiae[e.b].quality;
        acc = acc + static_cast<float>(qq * (static_cast<std::int64_t>(pba) * e.support));
      }
      const int normA = localTables.neighboursA[j].norm;
      std::int32_t value = 0;
      if (normB != 0 && normA != 0)
        value = static_cast<std::int32_t>(acc / static_cast<float>(normB) / static_cast<float>(normA));
      pairTables.pairSimilarity[i][j] = value;
      m = std::max(m, value);
    }
    // The cells not computed kept a value of at most 0, so m is the largest cell (at least 0).
    // The normalised values are the next pass's snapshot.
    for (int c = 0; c < ncells; ++c) {
      const int i = cells[c].i, j = cells[c].j;
      std::int32_t& v = pairTables.pairSimilarity[i][j];
      if (v > 0) v = static_cast<std::int32_t>(static_cast<std::int64_t>(v) * 512 / m);
      snap[i][j] = v;
    }
  }
  return 0;
}

std::int32_t CFtrMatch::ChooseAlignment() {
  pairTables.pairCount = 0;
  GreedyAssign(&pairTables.pairSimilarity[0][0], kPairSide, countB, countA, alignState.assignment,
               &pairTables.pairCount);

  const int k = std::min(pairTables.pairCount, kProbeHypotheses);
  std::int32_t keptB[kProbeHypotheses], keptA[kProbeHypotheses], keptValues[kProbeHypotheses];
  int kept = 0;
  for (int i = 0; i < countB && k > 0; ++i) {
    if (alignState.assignment[i].aIndex < 0) continue;
    const std::int32_t v = alignState.assignment[i].value;
    if (kept < k) {
      keptB[kept] = i;
      keptA[kept] = alignState.assignment[i].aIndex;
      keptValues[kept] = v;
      ++kept;
      continue;
    }
    int lowest = 0;
    for (int t = 1; t < kept; ++t)
      if (keptValues[t] < keptValues[lowest]) lowest = t;
    if (v > keptValues[lowest]) {
      keptB[lowest] = i;
      keptA[lowest] = alignState.assignment[i].aIndex;
      keptValues[lowest] = v;
    }
  }
  // Highest value first; equal values keep their order.
  int order[kProbeHypotheses];
  for (int t = 0; t < kept; ++t) order[t] = t;
  for (int t = 1; t < kept; ++t) {  // insertion sort: stable, no allocation
    const int o = order[t];
    int s = t;
    while (s > 0 && keptValues[order[s - 1]] < keptValues[o]) {
      order[s] = order[s - 1];
      --s;
    }
    order[s] = o;
  }
  std::int32_t sortedB[kProbeHypotheses], sortedA[kProbeHypotheses], sortedValues[kProbeHypotheses];
  for (int t = 0; t < kept; ++t) {
    sortedB[t] = keptB[order[t]];
    sortedA[t] = keptA[order[t]];
    sortedValues[t] = keptValues[order[t]];
  }

  std::int32_t best = -1;
  if (SelectAlignment(sortedB, sortedA, sortedValues, kept, &best) != 0) return kMatchScored;
  if (best < 0 || sortedValues[best] <= 0) return kMatchScored;

  alignState.referenceB = sortedB[best];
  alignState.pivotX = recordB.minutiae[alignState.referenceB].x;
  alignState.pivotY = recordB.minutiae[alignState.referenceB].y;
  std::int64_t w = 0, sx = 0, sy = 0;
  for (int i = 0; i < countB; ++i) {
    const int a = alignState.assignment[i].aIndex;
    if (a < 0) continue;
    const std::int64_t v = pairTables.pairSimilarity[i][a];
    w += v;
    sx += recordB.minutiae[i].x * v;
    sy += recordB.minutiae[i].y * v;
  }
  if (w > 0) {
    alignState.pivotX = static_cast<std::int32_t>(sx / w);
    alignState.pivotY = static_cast<std::int32_t>(sy / w);
  }
  return FixGlobalAlignment() == kMatchScored ? kMatchScored : 0;
}

namespace {

#if QOR_USE_SSE2
// Offsets within this bound from every kept recordB minutia: the rotations as pmaddwd on cos
// and sin split into a high and a low byte, four probe points at a time, exact in 32 bits.
constexpr int kProbeOffsetLimit = 16383;

// Whether ProbeHypothesesSse2 holds the offsets of the probe points from the kept pairs' recordB
// minutiae, and their rotations.
bool ProbeOffsetsFit(const ProbePoint* points, int probes, const FtrRecord& b, const PairRecord (*pairs)[kPairSide],
                     const std::int32_t* keptB, const std::int32_t* keptA, int k) {
  int loX = INT_MAX, hiX = INT_MIN, loY = INT_MAX, hiY = INT_MIN;
  for (int p = 0; p < probes; ++p) {
    loX = std::min(loX, points[p].x);
    hiX = std::max(hiX, points[p].x);
    loY = std::min(loY, points[p].y);
    hiY = std::max(hiY, points[p].y);
  }
  bool fit = probes > 0 && loX >= -kProbeOffsetLimit && hiX <= kProbeOffsetLimit && loY >= -kProbeOffsetLimit &&
             hiY <= kProbeOffsetLimit;
  for (int t = 0; t < k && fit; ++t) {
    const FtrMinutia& mb = b.minutiae[keptB[t]];
    const int r = pairs[keptB[t]][keptA[t]].rotation;
    fit = r >= 0 && r < 240 && hiX - mb.x <= kProbeOffsetLimit && loX - mb.x >= -kProbeOffsetLimit &&
          hiY - mb.y <= kProbeOffsetLimit && loY - mb.y >= -kProbeOffsetLimit;
  }
  return fit;
}

// SelectAlignment's hypotheses: each probe point turned about the recordB minutia of each of the
// k kept pairs by the pair's rotation and moved onto its recordA minutia (INT_MIN beyond k),
// four probe points at a time.
void ProbeHypothesesSse2(ProbePoint* points, int probes, const FtrRecord& b, const FtrRecord& a,
                         const PairRecord (*pairs)[kPairSide], const std::int32_t* keptB, const std::int32_t* keptA,
                         int k) {
  alignas(16) std::int32_t px[kProbePoints + 3] = {}, py[kProbePoints + 3] = {};
  for (int p = 0; p < probes; ++p) {
    px[p] = points[p].x;
    py[p] = points[p].y;
    std::fill(points[p].ys, points[p].ys + kProbeHypotheses, INT_MIN);
    std::fill(points[p].xs, points[p].xs + kProbeHypotheses, INT_MIN);
  }
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  for (int t = 0; t < k; ++t) {
    const FtrMinutia& mb = b.minutiae[keptB[t]];
    const FtrMinutia& ma = a.minutiae[keptA[t]];
    const int r = pairs[keptB[t]][keptA[t]].rotation;
    const int c = cosTable[r], sn = sinTable[r];
    auto pair16 = [](int lo, int hi) {
      return _mm_set1_epi32(
          static_cast<std::int32_t>((static_cast<std::uint32_t>(hi) << 16) | static_cast<std::uint16_t>(lo)));
    };
    const __m128i high = pair16(c >> 8, sn >> 8), low = pair16(c & 255, sn & 255);
    const __m128i bx = _mm_set1_epi32(mb.x), by = _mm_set1_epi32(mb.y);
    const __m128i ax = _mm_set1_epi32(ma.x), ay = _mm_set1_epi32(ma.y);
    for (int p = 0; p < probes; p += 4) {
      const __m128i u = _mm_sub_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(px + p)), bx);
      const __m128i v = _mm_sub_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(py + p)), by);
      // (u, v) and (v, -u) as 16-bit pairs: x of the second is the rotated y.
      const __m128i uv = _mm_or_si128(_mm_and_si128(u, low16), _mm_slli_epi32(v, 16));
      const __m128i vu =
          _mm_or_si128(_mm_and_si128(v, low16), _mm_slli_epi32(_mm_sub_epi32(_mm_setzero_si128(), u), 16));
      const __m128i x =
          _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(uv, high), 8), _mm_madd_epi16(uv, low)), 16);
      const __m128i y =
          _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(vu, high), 8), _mm_madd_epi16(vu, low)), 16);
      alignas(16) std::int32_t xs[4], ys[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(xs), _mm_add_epi32(x, ax));
      _mm_store_si128(reinterpret_cast<__m128i*>(ys), _mm_add_epi32(y, ay));
      for (int l = 0; l < 4 && p + l < probes; ++l) {
        points[p + l].xs[t] = xs[l];
        points[p + l].ys[t] = ys[l];
      }
    }
  }
}
#endif

// The same hypotheses one probe point and pair at a time.
void ProbeHypothesesScalar(ProbePoint* points, int probes, const FtrRecord& b, const FtrRecord& a,
                           const PairRecord (*pairs)[kPairSide], const std::int32_t* keptB, const std::int32_t* keptA,
                           int k) {
  for (int p = 0; p < probes; ++p) {
    ProbePoint& pp = points[p];
    std::fill(pp.ys, pp.ys + kProbeHypotheses, INT_MIN);
    std::fill(pp.xs, pp.xs + kProbeHypotheses, INT_MIN);
    for (int t = 0; t < k; ++t) {
      const FtrMinutia& mb = b.minutiae[keptB[t]];
      const FtrMinutia& ma = a.minutiae[keptA[t]];
      const int r = pairs[keptB[t]][keptA[t]].rotation;
      const int u = pp.x - mb.x, v = pp.y - mb.y;
      pp.ys[t] = ma.y + RotateY(u, v, r);
      pp.xs[t] = ma.x + RotateX(u, v, r);
    }
  }
}

}  // namespace

std::int32_t CFtrMatch::SelectAlignment(const std::int32_t* keptB, const std::int32_t* keptA,
                                        const std::int32_t* /*keptValues*/, int k, std::int32_t* best) {
  *best = -1;
  k = std::clamp(k, 0, kProbeHypotheses);
  if (BuildProbeGrid(keptB, k, &alignState.probeCount) != 0) return kMatchScored;
  ProbePoint* points = alignState.probePoints;
  const int probes = alignState.probeCount;
#if QOR_USE_SSE2
  if (ProbeOffsetsFit(points, probes, recordB, pairTables.pairTable, keptB, keptA, k))
    ProbeHypothesesSse2(points, probes, recordB, recordA, pairTables.pairTable, keptB, keptA, k);
  else
    ProbeHypothesesScalar(points, probes, recordB, recordA, pairTables.pairTable, keptB, keptA, k);
#else
  ProbeHypothesesScalar(points, probes, recordB, recordA, pairTables.pairTable, keptB, keptA, k);
#endif
  ClusterProbePoints(k);
  VoteProbeHypothesis(k, best);
  return 0;
}

std::int32_t CFtrMatch::BuildBlockShift(int radius, int maxDx, int maxDy, int maxRotation) {
  std::int32_t grid[kBlockGrid][kBlockGrid];
  ClearRegion(grid, blockRowsB, blockColsB);
  ClearRegion(shiftField.blockShift, blockRowsB, blockColsB);
  const BlockDisk disk(radius);
  for (int i = 0; i < countB; ++i) {
    const int a = alignState.assignment[i].aIndex;
    if (a < 0) continue;
    const std::int32_t v = pairTables.pairSimilarity[i][a];
    const ShiftCell& d = alignState.pairDeviation[i][a];
    float rot = d.rotation;
    if (rot >= 120.0f) rot -= 240.0f;
    if (!(std::fabs(d.dy) < static_cast<float>(maxDy) && std::fabs(d.dx) < static_cast<float>(maxDx) &&
          std::fabs(rot) < static_cast<float>(maxRotation)))
      continue;
    int col = 0, row = 0;
    BlockOf(recordB.minutiae[i].x, recordB.minutiae[i].y, &col, &row, blockColsB, blockRowsB);
    SpreadDeviation(shiftField.blockShift, grid, row, col, blockRowsB, blockColsB, radius, disk, rot, d,
                    [&](int dist) { return (toleranceWeight(radius, dist) * v) >> 4; });
  }
  return NormaliseBlockShift(shiftField.blockShift, grid, blockRowsB, blockColsB);
}

std::int32_t CFtrMatch::ReweightBlockShift(int radius, const float* pairWeights) {
  std::int32_t grid[kBlockGrid][kBlockGrid];
  ClearRegion(grid, blockRowsB, blockColsB);
  ClearRegion(shiftField.blockShift, blockRowsB, blockColsB);
  const BlockDisk disk(radius);
  for (int i = 0; i < countB; ++i) {
    const int a = alignState.assignment[i].aIndex;
    if (a < 0) continue;
    const std::int32_t v =
        static_cast<std::int32_t>(static_cast<float>(pairTables.pairSimilarity[i][a]) * pairWeights[i]);
    const ShiftCell& d = alignState.pairDeviation[i][a];
    float rot = d.rotation;
    if (rot >= 120.0f) rot -= 240.0f;
    int col = 0, row = 0;
    BlockOf(recordB.minutiae[i].x, recordB.minutiae[i].y, &col, &row, blockColsB, blockRowsB);
    SpreadDeviation(shiftField.blockShift, grid, row, col, blockRowsB, blockColsB, radius, disk, rot, d,
                    [&](int dist) { return toleranceWeight(radius, dist) * v; });
  }
  return NormaliseBlockShift(shiftField.blockShift, grid, blockRowsB, blockColsB);
}

std::int32_t CFtrMatch::FillBlockShift() {
  static constexpr int kAround[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  // A pass reads the cells as they were before it: the cells it fills are written at its end.
  struct Filled {
    int r, c;
    ShiftCell cell;
  };
  Filled filled[kBlockGrid * kBlockGrid];
  const int rows = std::min(blockRowsB, kBlockGrid), cols = std::min(blockColsB, kBlockGrid);
  for (;;) {
    bool empty = false;
    int nfilled = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        if (Used(shiftField.blockShift[r][c])) continue;
        empty = true;
        int n = 0;
        float weight = 0, rotation = 0, dx = 0, dy = 0;
        for (const auto& o : kAround) {
          const int rr = r + o[0], cc = c + o[1];
          if (rr < 0 || rr >= rows || cc < 0 || cc >= cols || !Used(shiftField.blockShift[rr][cc])) continue;
          const ShiftCell& s = shiftField.blockShift[rr][cc];
          ++n;
          weight = weight + s.weight;
          rotation = rotation + s.weight * s.rotation;
          dx = dx + s.weight * s.dx;
          dy = dy + s.weight * s.dy;
        }
        if (n == 0) continue;
        filled[nfilled++] = {r, c, {weight / static_cast<float>(n), rotation / weight, dx / weight, dy / weight}};
      }
    for (int k = 0; k < nfilled; ++k) shiftField.blockShift[filled[k].r][filled[k].c] = filled[k].cell;
    // A grid without any used cell cannot fill; stop rather than loop.
    if (!empty || nfilled == 0) return 0;
  }
}

std::int32_t CFtrMatch::FinalPairing(const FinalPairingSettings& s) {
  const float tx = s.x, ty = s.y, tr = s.rotation;
  const int radius = s.radius, secondRadius = s.secondRadius;
  if (recordB.status < 3) {
    blockColsB = std::clamp(recordB.imageWidth / 32, 0, kBlockGrid);
    blockRowsB = std::clamp(recordB.imageHeight / 32, 0, kBlockGrid);
  }
  if (recordA.status < 3) {
    blockColsA = std::clamp(recordA.imageWidth / 32, 0, kBlockGrid);
    blockRowsA = std::clamp(recordA.imageHeight / 32, 0, kBlockGrid);
  }
  if (std::int32_t code = BuildBlockShift(radius, kBlockShiftLimit.x, kBlockShiftLimit.y, kBlockShiftLimit.angle))
    return code;

  float weights[kPairSide];
  for (int i = 0; i < countB; ++i) {
    weights[i] = 1.0f;
    const int a = alignState.assignment[i].aIndex;
    if (a < 0) continue;
    int col = 0, row = 0;
    BlockOf(recordB.minutiae[i].x, recordB.minutiae[i].y, &col, &row, blockColsB, blockRowsB);
    const ShiftCell& e = shiftField.blockShift[row][col];
    const ShiftCell& d = alignState.pairDeviation[i][a];
    const float e1 = std::fabs(d.dx - e.dx), e2 = std::fabs(d.dy - e.dy), e3 = std::fabs(d.rotation - e.rotation);
    if (!Used(e) || e1 > tx || e2 > ty || e3 > tr) {
      alignState.assignment[i].aIndex = -1;
      --pairTables.pairCount;
      continue;
    }
    weights[i] = (tx - e1) * (ty - e2) * (tr - e3) / (tx * ty * tr);
  }
  if ((pairTables.pairCount < 3 && matchMode == 0) || pairTables.pairCount < 2) {
    result.score = 5.0f;
    return kMatchScored;
  }
  if (std::int32_t code = ReweightBlockShift(secondRadius, weights)) return code;
  for (int r = 0; r < std::clamp(blockRowsB, 0, kBlockGrid); ++r)
    std::memcpy(shiftField.supportedBlockShift[r], shiftField.blockShift[r],
                sizeof(ShiftCell) * static_cast<std::size_t>(std::clamp(blockColsB, 0, kBlockGrid)));
  FillBlockShift();

  int bx = 0, by = 0;
  BlockOf(recordB.minutiae[alignState.referenceB].x, recordB.minutiae[alignState.referenceB].y, &bx, &by, blockColsB,
          blockRowsB);
  for (int r = 0; r < blockRowsB; ++r)
    for (int c = 0; c < blockColsB; ++c) {
      ShiftCell& cell = shiftField.blockShift[r][c];
      if (!Used(cell)) continue;
      int k = DistTable(std::abs(r - by), std::abs(c - bx));
      if (k == 0) k = 1;
      const float fk = static_cast<float>(k);
      cell.dx = fk * cell.dx + static_cast<float>(alignState.globalShiftX);
      cell.dy = fk * cell.dy + static_cast<float>(alignState.globalShiftY);
      float rot = fk * cell.rotation;
      if (!(std::fabs(rot) < 1.0e6f)) rot = std::isfinite(rot) ? std::fmod(rot, 240.0f) : 0.0f;
      while (rot < 0.0f) rot += 240.0f;
      while (rot >= 240.0f) rot -= 240.0f;
      cell.rotation = rot;
      if (Used(shiftField.supportedBlockShift[r][c])) shiftField.supportedBlockShift[r][c] = cell;
    }
  return kMatchContinue;
}

}  // namespace ridIZA
