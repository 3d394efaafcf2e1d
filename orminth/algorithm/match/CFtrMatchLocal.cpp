// First stage, first half: local structures of the minutiae and the candidate pairs.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CFtrMatch.h"
#include "MatchTables.h"
#include "orminth/algorithm/FixedMath.h"

#include "orminth/algorithm/Sse2.h"

namespace ridIZA {

namespace {

constexpr std::int16_t kFar = 32767;

// Weight of two ridge counts, or -1 when they are too far apart to belong together.
inline int RidgeWeight(int a, int b) {
  if (a == kNoRidgeCount || b == kNoRidgeCount) return 16;
  switch (std::abs(a - b)) {
    case 0: return 20;
    case 1: return 16;
    case 2: return 8;
    case 3: return 4;
    default: return -1;
  }
}

// Mod240 of a byte.
inline std::uint8_t Byte240(std::uint8_t v) { return static_cast<std::uint8_t>(v >= 240 ? v - 240 : v); }

#if !QOR_USE_SSE2
// The bucket masks of a structure whose flat arrays are filled.
void FillBuckets(LocalStructure& ls) {
  std::uint16_t direction[kDirectionBuckets] = {}, position[kDirectionBuckets] = {};
  for (int k = 0; k < ls.count; ++k) {
    direction[ls.directions[k] >> 3] |= static_cast<std::uint16_t>(1u << k);
    position[ls.positions[k] >> 3] |= static_cast<std::uint16_t>(1u << k);
  }
  // The 30 buckets with kBucketPad wrapped copies on each side, without a modulo per entry.
  auto pad = [](const std::uint16_t* from, std::uint16_t* to) {
    std::memcpy(to, from + kDirectionBuckets - kBucketPad, kBucketPad * sizeof *to);
    std::memcpy(to + kBucketPad, from, kDirectionBuckets * sizeof *to);
    std::memcpy(to + kBucketPad + kDirectionBuckets, from, kBucketPad * sizeof *to);
  };
  pad(direction, ls.directionBuckets);
  pad(position, ls.positionBuckets);
  for (int b = 0; b < kDirectionBuckets; ++b) {
    std::uint16_t d = 0, p = 0;
    for (int k = -kCommonReach; k <= kCommonReach; ++k) {
      d = static_cast<std::uint16_t>(d | ls.directionBuckets[b + kBucketPad + k]);
      p = static_cast<std::uint16_t>(p | ls.positionBuckets[b + kBucketPad + k]);
    }
    ls.directionWindow[b] = d;
    ls.positionWindow[b] = p;
  }
}

// Neighbours whose bucketed direction lies within `reach` buckets of direction d (a superset of
// those within the tolerance that gave the reach).
inline unsigned Window(const std::uint16_t* buckets, int d, int reach) {
  const int b0 = (d >> 3) + kBucketPad;
  unsigned mask = 0;
  for (int k = -reach; k <= reach; ++k) mask |= buckets[b0 + k];
  return mask;
}
#endif

// The neighbours of la that can lie within the tolerances of reach buckets (of 8 steps) of a
// direction dirB and a position angle posB: a superset of those that do, from the bucket masks
// where the build has them.
inline unsigned CandidateNeighbours(const LocalStructure& la, int dirB, int posB, int reachD, int reachP) {
  const unsigned all = (1u << la.count) - 1;
#if QOR_USE_SSE2
  (void)dirB;
  (void)posB;
  (void)reachD;
  (void)reachP;
  return all;
#else
  if (reachD == kCommonReach && reachP == kCommonReach)
    return all & la.directionWindow[dirB >> 3] & la.positionWindow[posB >> 3];
  if (reachD <= kBucketPad && reachP <= kBucketPad)
    return all & Window(la.directionBuckets, dirB, reachD) & Window(la.positionBuckets, posB, reachP);
  return all;
#endif
}

// (total / normB / normA) / 16, truncating each time; in 32 bits when the total fits (the usual
// qualities), which gives the same quotients without 64-bit divisions on 32-bit builds.
inline std::int32_t ScaledPairScore(std::uint64_t total, std::uint32_t normB, std::uint32_t normA) {
  if (total <= UINT32_MAX) return static_cast<std::int32_t>(static_cast<std::uint32_t>(total) / normB / normA / 16u);
  return static_cast<std::int32_t>(total / normB / normA / 16u);
}

#if QOR_USE_SSE2
// Up to this many keys SortKeysDownSse2 sorts.
constexpr int kRankedKeys = 64;

// SortKeysDown for 2 to kRankedKeys keys without a branch on their values: each goes to its
// rank, the number of keys above it, counted four at a time (the lanes beyond n hold 0, below
// every key).
void SortKeysDownSse2(std::uint32_t* keys, int n) {
  alignas(16) std::int32_t from[kRankedKeys];
  const int groups = (n + 3) / 4;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + n), _mm_setzero_si128());
  const auto* lanes = reinterpret_cast<const __m128i*>(from);
  std::memcpy(from, keys, sizeof(std::int32_t) * 4 * static_cast<std::size_t>(groups));
  for (int k = 0; k < n; ++k) {
    const __m128i key = _mm_set1_epi32(from[k]);
    __m128i above = _mm_setzero_si128();
    for (int g = 0; g < groups; ++g) above = _mm_sub_epi32(above, _mm_cmpgt_epi32(_mm_load_si128(lanes + g), key));
    above = _mm_add_epi32(above, _mm_shuffle_epi32(above, _MM_SHUFFLE(1, 0, 3, 2)));
    above = _mm_add_epi32(above, _mm_shuffle_epi32(above, _MM_SHUFFLE(2, 3, 0, 1)));
    keys[_mm_cvtsi128_si32(above)] = static_cast<std::uint32_t>(from[k]);
  }
}
#endif

// SortKeysDown by insertion, for any number of keys.
void SortKeysDownScalar(std::uint32_t* keys, int n) {
  for (int k = 1; k < n; ++k) {
    const std::uint32_t key = keys[k];
    int t = k;
    while (t > 0 && keys[t - 1] < key) {
      keys[t] = keys[t - 1];
      --t;
    }
    keys[t] = key;
  }
}

// The n keys of cells (distinct, each below 2^31) in descending order; keys has room for n + 4.
void SortKeysDown(std::uint32_t* keys, int n) {
#if QOR_USE_SSE2
  if (n > 1 && n <= kRankedKeys)
    SortKeysDownSse2(keys, n);
  else
    SortKeysDownScalar(keys, n);
#else
  SortKeysDownScalar(keys, n);
#endif
}

// The cells of the sorted keys taken in turn while their row (recordB neighbour) and column
// (recordA neighbour) are both free, written to pairs as the exchanged comparison sees them (at
// most one a row); returns how many. Without a branch on whether a cell is taken: each is
// written to the next place, which only a taken one keeps.
template <typename Link>
int TakeFreeCells(const std::uint32_t* keys, int n, Link* pairs) {
  unsigned rowsTaken = 0, colsTaken = 0;
  int paired = 0;
  for (int k = 0; k < n && paired < kLocalNeighbours; ++k) {
    const int cell = 255 - static_cast<int>(keys[k] & 0xFF);
    const int kb = cell >> 4, ka = cell & 15;
    const unsigned free = ~((rowsTaken >> kb) | (colsTaken >> ka)) & 1u;
    rowsTaken |= free << kb;
    colsTaken |= free << ka;
    pairs[paired] = {static_cast<std::uint8_t>(ka), static_cast<std::uint8_t>(kb),
                     static_cast<std::uint16_t>(keys[k] >> 8)};
    paired += static_cast<int>(free);
  }
  return paired;
}

// floor(512 x value / m) for 1 <= value and 1 <= m; in 32 bits while 512 x value fits (always,
// for the scores PairSimilarity gives), sparing 64-bit divisions on 32-bit builds.
inline std::int32_t Normalised(std::int32_t value, std::int32_t m) {
  if (value <= INT32_MAX / 512) return 512 * value / m;
  return static_cast<std::int32_t>(512LL * value / m);
}

}  // namespace

std::int32_t CFtrMatch::AlignRecords(const FtrRecord* a, const FtrRecord* b) {
  const bool exchange = reuseLocalTables;
  reuseLocalTables = false;
  localTablesBuilt = false;
  // Tables rebuilt here (also when a step is driven alone) belong to no earlier comparison.
  previous.localBuilt = false;
  if (!a || !b) return kMatchNoRecord;
  if (exchange) {
    // The same two records as in the previous comparison, their roles exchanged: what was
    // built for one record moves to the other side. Nothing reads beyond the counts.
    const int n = std::max(countA, countB);
    std::swap_ranges(localTables.neighboursA, localTables.neighboursA + n, localTables.neighboursB);
    for (int p = 0; p < n; ++p)
      std::swap_ranges(localTables.ridgeCountA[p], localTables.ridgeCountA[p] + n, localTables.ridgeCountB[p]);
  } else {
    // Each table zeroed for the first countB / countA entries, then built, unless it is taken
    // over from the previous comparison.
    const TableReuse build = PlaceReusedTables(tableReuse);
    if (build.b == TablesFrom::kBuild) {
      BuildRidgeCountTable(*b, localTables.ridgeCountB);
      if (std::int32_t code =
              BuildLocalTables(b, localTables.ridgeCountB, localTables.neighboursB, neighbourRadius, true))
        return code;
    }
    if (build.a == TablesFrom::kBuild) {
      BuildRidgeCountTable(*a, localTables.ridgeCountA);
      if (std::int32_t code =
              BuildLocalTables(a, localTables.ridgeCountA, localTables.neighboursA, neighbourRadius, true))
        return code;
    }
  }
  tableReuse = TableReuse{};
  localTablesBuilt = true;

  // Every pair's entries start at -1; a pair's 16 entries are filled only when PairSimilarity
  // first writes to them, the others are marked blank.
  for (int i = 0; i < countB; ++i) std::memset(pairTables.pairNeighboursBlank[i], 1, static_cast<std::size_t>(countA));

  const std::int32_t scored = HasStrongCore(*a) && HasStrongCore(*b)
                                  ? ScorePairsByCore(kCoreNearDistance, angleTolerance, kCoreAngleLimit)
                                  : ScorePairs(matchRangeX, matchRangeY, angleTolerance);
  if (scored != kMatchContinue) return scored;
  KeepBestPerRow(matchMode != 0 && matchMode != 4 ? kKeptPerRowOtherModes : kKeptPerRow);
  RefineRotations(kRotationHalfWidth, kRotationVoteWindow, kRotationVoteWindow);
  RelaxPairs(kRelaxTolerance, kRelaxPasses);
  if (ChooseAlignment() == kMatchScored) return kMatchScored;
  return FinalPairing(kFinalPairing);
}

std::int32_t CFtrMatch::BuildLocalStructures(const FtrRecord* record, const std::uint8_t (*ridgeCounts)[kPairSide],
                                             LocalStructure* out, int radius) {
  previous.localBuilt = false;  // the tables may no longer be those of the previous comparison
  return BuildLocalTables(record, ridgeCounts, out, radius, false);
}

namespace {

// FastAtan2 of a neighbour offset; within a radius that fits the tables a single look-up.
class NeighbourAngles {
 public:
  explicit NeighbourAngles(bool nearTables) : tables_(GetFixedTables()), near_(nearTables) {}
  int operator()(int dx, int dy) const {
    if (!near_) return FastAtan2(dx, dy);
    const int v = tables_.atan[dx < 0 ? -dx : dx][dy < 0 ? -dy : dy];
    // The quadrant without a branch: v, 120 - v, 120 + v or 240 - v (0 for v = 0) as dx and
    // dy are below 0.
    const int left = dx < 0, up = dy < 0;
    const int angle = 120 * up + 240 * (left & (up ^ 1)) + (1 - 2 * (left ^ up)) * v;
    return angle - 240 * (angle == 240);
  }

 private:
  const FixedTables& tables_;
  bool near_;
};

constexpr int kNearWords = (kMaxMinutiae + 31) / 32;

#if QOR_USE_SSE2
// NeighbourDistances within the tables, with the near bits.
void NeighbourDistancesSse2(const FtrMinutia* m, int n, int radius, std::int16_t (*dist)[kPairSide],
                            std::uint32_t (*near)[kNearWords]) {
  const int words = (n + 31) / 32;
  for (int p = 0; p < n; ++p) std::fill_n(near[p], words, 0u);
  // Whole rows, eight neighbours at a time: saturating differences are far exactly when
  // the true ones are, and the table distance of two coordinates below 128 is the rounded
  // float root. The lanes beyond n write scratch that nothing reads.
  std::int16_t xs[kMaxMinutiae + 8] = {}, ys[kMaxMinutiae + 8] = {};
  for (int q = 0; q < n; ++q) {
    xs[q] = m[q].x;
    ys[q] = m[q].y;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i within = _mm_set1_epi16(static_cast<std::int16_t>(radius - 1)), far = _mm_set1_epi16(kFar);
  for (int p = 0; p < n; ++p) {
    const __m128i px = _mm_set1_epi16(m[p].x), py = _mm_set1_epi16(m[p].y);
    for (int q0 = 0; q0 < n; q0 += 8) {
      const EightOffsets o = OffsetsOfEight(xs + q0, ys + q0, px, py);
      const __m128i isFar = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(o.dx, within), _mm_cmpgt_epi16(o.dy, within)),
                                         _mm_cmpgt_epi16(o.d, within));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dist[p] + q0),
                       _mm_or_si128(_mm_and_si128(isFar, far), _mm_andnot_si128(isFar, o.d)));
      const unsigned bits = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(isFar, zero))) & 0xFFu;
      near[p][q0 >> 5] |= (q0 + 8 <= n ? bits : bits & ((1u << (n - q0)) - 1)) << (q0 & 31);
    }
    dist[p][p] = kFar;
    near[p][p >> 5] &= ~(1u << (p & 31));
  }
}
#endif

// NeighbourDistances one pair at a time, without the near bits.
void NeighbourDistancesScalar(const FtrMinutia* m, int n, int radius, bool nearTables,
                              std::int16_t (*dist)[kPairSide]) {
  const FixedTables& tables = GetFixedTables();
  for (int p = 0; p < n; ++p) {
    dist[p][p] = kFar;
    for (int q = p + 1; q < n; ++q) {
      // Far in one coordinate is far (as DistanceIfNear has it), without the call.
      const int dy = std::abs(m[p].y - m[q].y), dx = std::abs(m[p].x - m[q].x);
      if (nearTables) {
        // Without branches: the look-up is clamped into the table and then ignored.
        const int d = tables.dist[std::min(dx, kFixedTableSide - 1)][std::min(dy, kFixedTableSide - 1)];
        const bool far = dy >= radius || dx >= radius || d >= radius;
        dist[p][q] = dist[q][p] = far ? kFar : static_cast<std::int16_t>(d);
        continue;
      }
      if (dy >= radius || dx >= radius) {
        dist[p][q] = dist[q][p] = kFar;
        continue;
      }
      const std::int32_t d = DistanceIfNear(m[p].x, m[p].y, m[q].x, m[q].y, radius);
      dist[p][q] = dist[q][p] = d >= radius ? kFar : static_cast<std::int16_t>(d);
    }
  }
}

// The distance of every pair of the n minutiae m, kFar when not below the radius and on the
// diagonal (symmetric). With SSE2 and the tables, also bit q of near[p] for each q within the
// radius of p; returns whether near was filled.
bool NeighbourDistances(const FtrMinutia* m, int n, int radius, bool nearTables, std::int16_t (*dist)[kPairSide],
                        std::uint32_t (*near)[kNearWords]) {
#if QOR_USE_SSE2
  if (nearTables)
    NeighbourDistancesSse2(m, n, radius, dist, near);
  else
    NeighbourDistancesScalar(m, n, radius, nearTables, dist);
  return nearTables;
#else
  (void)near;
  NeighbourDistancesScalar(m, n, radius, nearTables, dist);
  return false;
#endif
}

// The minutiae within the radius of one minutia (its distance row, or its near bits when given),
// ascending; returns their number.
int NeighbourCandidates(int n, int radius, const std::int16_t* distRow, const std::uint32_t* nearRow, int* candidates) {
  int nc = 0;
  if (nearRow) {
    for (int w = 0; w < (n + 31) / 32; ++w)
      for (std::uint32_t bits = nearRow[w]; bits; bits &= bits - 1) candidates[nc++] = w * 32 + __builtin_ctz(bits);
    return nc;
  }
  for (int q = 0; q < n; ++q) {
    candidates[nc] = q;
    nc += distRow[q] < radius;
  }
  return nc;
}

// More than 16 candidates of minutia p: the two nearest per 45-degree sector counted from its
// own direction, topped up with the nearest of the others. Writes the chosen minutiae and the
// position angle of every candidate (angleOf, by minutia index); returns how many were chosen.
int SectorNeighbours(const FtrMinutia* m, int p, const std::int16_t* distRow, const int* candidates, int nc,
                     const NeighbourAngles& angleTo, int* chosen, int* angleOf) {
  int slot[8][2];
  std::int16_t slotDist[8][2];
  for (int s = 0; s < 8; ++s) {
    slot[s][0] = slot[s][1] = -1;
    slotDist[s][0] = slotDist[s][1] = kFar;
  }
  for (int k = 0; k < nc; ++k) {
    const int q = candidates[k];
    const int angle = angleTo(m[q].x - m[p].x, m[q].y - m[p].y);
    angleOf[q] = angle;
    // Mod240 of the turn, without the division for the usual -255..239.
    int turn = angle - m[p].direction;
    turn += turn < 0 ? 240 : 0;
    const int s = (static_cast<unsigned>(turn) < 240u ? turn : Mod240(turn)) / 30;
    const int larger = slotDist[s][1] > slotDist[s][0] ? 1 : 0;
    if (distRow[q] < slotDist[s][larger]) {
      slot[s][larger] = q;
      slotDist[s][larger] = distRow[q];
    }
  }
  int count = 0;
  bool taken[kMaxMinutiae] = {};
  for (int s = 0; s < 8; ++s)
    for (int t = 0; t < 2; ++t)
      if (slot[s][t] >= 0) {
        chosen[count++] = slot[s][t];
        taken[slot[s][t]] = true;
      }
  if (count == kLocalNeighbours) return count;
  // Top up with the nearest of the others.
  const int free = kLocalNeighbours - count;
  int place[kLocalNeighbours];
  std::int16_t placeDist[kLocalNeighbours];
  for (int f = 0; f < free; ++f) {
    place[f] = -1;
    placeDist[f] = kFar;
  }
  for (int k = 0; k < nc; ++k) {
    const int q = candidates[k];
    if (taken[q]) continue;
    int largest = 0;
    for (int f = 1; f < free; ++f) largest = placeDist[f] > placeDist[largest] ? f : largest;
    if (distRow[q] < placeDist[largest]) {
      place[largest] = q;
      placeDist[largest] = distRow[q];
    }
  }
  for (int f = 0; f < free; ++f)
    if (place[f] >= 0) chosen[count++] = place[f];
  return count;
}

#if QOR_USE_SSE2
// The directions and position angles of a structure turned back by its minutia's own direction
// (both in 0..239), all sixteen at once: x - own, plus 240 where x < own, in bytes.
void TurnBackSse2(LocalStructure& ls, int own) {
  const __m128i o = _mm_set1_epi8(static_cast<char>(own)), full = _mm_set1_epi8(static_cast<char>(240));
  auto turned = [&](const std::uint8_t* from, std::uint8_t* to) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i below = _mm_cmpeq_epi8(_mm_subs_epu8(o, x), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_add_epi8(_mm_sub_epi8(x, o), _mm_andnot_si128(below, full)));
  };
  turned(ls.directions, ls.relativeDirections);
  turned(ls.positions, ls.relativePositions);
}
#else
// The same for the first count neighbours, one at a time.
void TurnBackScalar(LocalStructure& ls, int count, int own) {
  for (int k = 0; k < count; ++k) {
    const int d = ls.directions[k] - own, a = ls.positions[k] - own;
    ls.relativeDirections[k] = static_cast<std::uint8_t>(d < 0 ? d + 240 : d);
    ls.relativePositions[k] = static_cast<std::uint8_t>(a < 0 ? a + 240 : a);
  }
}
#endif

// The structure of minutia p from its chosen neighbours: the neighbour entries, the flat
// arrays, the norm and the turned-back angles. angleOf holds the position angles when given.
void FillLocalStructure(const FtrMinutia* m, int p, const std::int16_t* distRow, const std::uint8_t* ridgeRow,
                        const int* chosen, int count, const int* angleOf, const NeighbourAngles& angleTo,
                        LocalStructure& ls) {
  std::uint32_t sum = static_cast<std::uint32_t>(m[p].quality) * m[p].quality;
  for (int k = 0; k < count; ++k) {
    const int q = chosen[k];
    LocalNeighbour& nb = ls.neighbours[k];
    nb.index = static_cast<std::uint8_t>(q);
    nb.direction = m[q].direction;
    nb.quality = m[q].quality;
    nb.ridgeCount = ridgeRow[q];
    nb.distance = static_cast<std::uint16_t>(distRow[q]);
    nb.positionAngle = static_cast<std::uint8_t>(angleOf ? angleOf[q] : angleTo(m[q].x - m[p].x, m[q].y - m[p].y));
    ls.directions[k] = Byte240(nb.direction);
    ls.positions[k] = Byte240(nb.positionAngle);
    ls.distances[k] = static_cast<std::int16_t>(nb.distance);
    sum += static_cast<std::uint32_t>(m[q].quality) * m[q].quality;
  }
  ls.count = static_cast<std::uint8_t>(count);
  ls.norm = static_cast<std::int32_t>(IntSqrt(sum));
  const int own = Byte240(m[p].direction);
  ls.ownDirection = static_cast<std::uint8_t>(own);
#if QOR_USE_SSE2
  TurnBackSse2(ls, own);
#else
  TurnBackScalar(ls, count, own);
  FillBuckets(ls);
#endif
}

// The reference core (the first of the highest quality among those with state 0) gives every
// structure its core angle and distance; without one they keep INT_MAX and 0.
void ReferenceCore(const FtrRecord& record, int n, LocalStructure* out) {
  int core = -1;
  for (int k = 0; k < std::min<int>(record.coreCount, kMaxCores); ++k)
    if (record.cores[k].state == 0 && record.cores[k].quality > 0 &&
        (core < 0 || record.cores[k].quality > record.cores[core].quality))
      core = k;
  if (core < 0) return;
  const FtrCore& c = record.cores[core];
  for (int p = 0; p < n; ++p) {
    out[p].coreAngle = FastAtan2(c.x - record.minutiae[p].x, c.y - record.minutiae[p].y);
    out[p].coreDistance = DistanceIfNear(c.x, c.y, record.minutiae[p].x, record.minutiae[p].y, INT_MAX);
  }
}

}  // namespace

// With clear, each structure is zeroed just before it is built (as a zeroed table would be),
// in small pieces rather than one long fill of the table.
std::int32_t CFtrMatch::BuildLocalTables(const FtrRecord* record, const std::uint8_t (*ridgeCounts)[kPairSide],
                                         LocalStructure* out, int radius, bool clear) {
  if (!record || !out || radius < 0) return kMatchNoRecord;
  const int n = std::min<int>(record->minutiaCount, kMaxMinutiae);
  const FtrMinutia* m = record->minutiae;
  std::int16_t(*dist)[kPairSide] = scratch.distances;
  const bool nearTables = radius <= kFixedTableSide;
  const NeighbourAngles angleTo(nearTables);
  std::uint32_t near[kMaxMinutiae][kNearWords];
  const bool haveNear = NeighbourDistances(m, n, radius, nearTables, dist, near);

  for (int p = 0; p < n; ++p) {
    LocalStructure& ls = out[p];
    if (clear) ls = LocalStructure{};
    ls.coreDistance = INT_MAX;
    ls.count = 0;
    int candidates[kMaxMinutiae];
    const int nc = NeighbourCandidates(n, radius, dist[p], haveNear ? near[p] : nullptr, candidates);
    if (nc <= kLocalNeighbours) {
      FillLocalStructure(m, p, dist[p], ridgeCounts[p], candidates, nc, nullptr, angleTo, ls);
    } else {
      int chosen[kLocalNeighbours];
      int angleOf[kMaxMinutiae];  // position angle of a candidate, once the sectors needed it
      const int count = SectorNeighbours(m, p, dist[p], candidates, nc, angleTo, chosen, angleOf);
      FillLocalStructure(m, p, dist[p], ridgeCounts[p], chosen, count, angleOf, angleTo, ls);
    }
  }
  ReferenceCore(*record, n, out);
  return 0;
}

// recordB's neighbour rows of one minutia, each value in all sixteen bytes: the directions and
// position angles turned back by the minutia's own direction, and the distances. A candidate
// pair's rotation is the difference of the two own directions (mod 240), so comparing turned-back
// angles gives the same differences as turning recordB's by the rotation.
struct CFtrMatch::PairRows {
  std::uint8_t dir[kLocalNeighbours][16];
  std::uint8_t pos[kLocalNeighbours][16];
  std::uint8_t dist[kLocalNeighbours][16];
  int made;     // the minutia i they were made for, -1 before the first use
  bool usable;  // every distance below 256

#if QOR_USE_SSE2
  // The rows of minutia i, whose structure is lb and own direction (in 0..239) own.
  void Make(int i, const LocalStructure& lb, int own) {
    made = i;
    usable = true;
    for (int kb = 0; kb < lb.count; ++kb) {
      const int d = lb.directions[kb] - own, a = lb.positions[kb] - own, l = lb.distances[kb];
      usable = usable && l >= 0 && l <= 255;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dir[kb]), _mm_set1_epi8(static_cast<char>(d < 0 ? d + 240 : d)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pos[kb]), _mm_set1_epi8(static_cast<char>(a < 0 ? a + 240 : a)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dist[kb]), _mm_set1_epi8(static_cast<char>(l)));
    }
  }
#endif
};

namespace {

// What a cell scan of PairSimilarity found: the number of keys it wrote and of compatible cells
// (those with a value of 0 included).
struct PairCells {
  int keys;
  int compatible;
};

// The tolerances of PairSimilarity's cell test and the weighing of a cell that passes them, the
// same for both scans.
struct CellTest {
  int tD, tP, tL;
  bool inTable;  // tolerances beyond the weight table weigh nothing, as toleranceWeight has it
  const std::uint8_t *wD, *wP, *wL;

  CellTest(int positionTolerance, int distanceTolerance)
      : tD(std::max(positionTolerance, 20)),
        tP(tD),
        tL(std::max(distanceTolerance, 20)),
        inTable(tD <= 31 && tP <= 31 && tL <= 31),
        wD(toleranceWeightTable.cells[std::min(tD, 31)]),
        wP(toleranceWeightTable.cells[std::min(tP, 31)]),
        wL(toleranceWeightTable.cells[std::min(tL, 31)]) {}

  // Cell (kb, ka) within the tolerances, with its differences dd, dl and dp and the ridge counts
  // ra (recordA's neighbour) and rb (recordB's): compatible unless the counts lie too far apart,
  // and keyed when its value is positive.
  void Weigh(int kb, int ka, int dd, int dl, int dp, int ra, int rb, std::uint32_t* keys, PairCells& cells) const {
    const int r = RidgeWeight(ra, rb);
    if (r < 0) return;
    const int w = inTable ? wL[dl] * wP[dp] * wD[dd] : 0;
    const std::int32_t v = (w * r) >> 13;
    ++cells.compatible;
    if (v > 0)
      keys[cells.keys++] = static_cast<std::uint32_t>(v) << 8 | static_cast<std::uint32_t>(255 - (kb * 16 + ka));
  }
};

#if QOR_USE_SSE2
// Whether the vector scan of PairSimilarity holds the distances of a pair in bytes: recordA's
// (la's) always, recordB's from lb's neighbours when the scan has no rows (the rows are usable
// only with every distance below 256).
bool PairDistancesInBytes(const LocalStructure& la, const LocalStructure& lb, bool rows) {
  const __m128i distLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(la.distances));
  const __m128i distHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(la.distances + 8));
  const __m128i byteRange = _mm_set1_epi16(255);
  const unsigned wide = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_packs_epi16(_mm_or_si128(_mm_cmpgt_epi16(distLo, byteRange), _mm_cmplt_epi16(distLo, _mm_setzero_si128())),
                      _mm_or_si128(_mm_cmpgt_epi16(distHi, byteRange), _mm_cmplt_epi16(distHi, _mm_setzero_si128())))));
  if ((wide & ((1u << la.count) - 1)) != 0) return false;
  if (rows) return true;
  for (int kb = 0; kb < lb.count; ++kb)
    if (lb.neighbours[kb].distance > 255) return false;
  return true;
}

// PairSimilarity's cell scan, all sixteen neighbours of recordA (la) against one of recordB (lb)
// at a time, in bytes, for a pair whose distances fit them (PairDistancesInBytes). With rows,
// recordB's side is read from them and recordA's is taken turned back by its own direction.
// Writes the keys of the compatible cells (see PairSimilarityWith).
PairCells PairCellsSse2(const LocalStructure& la, const LocalStructure& lb, int rotation, int positionTolerance,
                        int distanceTolerance, const CFtrMatch::PairRows* rows, std::uint32_t* keys) {
  const CellTest test(positionTolerance, distanceTolerance);
  const int tD = test.tD, tP = test.tP, tL = test.tL;
  const unsigned all = (1u << la.count) - 1;
  const int rot = Mod240(rotation);

  // All sixteen neighbours of recordA against one of recordB at a time, in bytes: directions
  // are 0..239, and the distances fit bytes (PairDistancesInBytes). A difference d is within a
  // tolerance t when min(d, t) == d.
  const __m128i dirs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows ? la.relativeDirections : la.directions));
  const __m128i poss = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows ? la.relativePositions : la.positions));
  const __m128i dists = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(la.distances)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(la.distances + 8)));
  const __m128i full = _mm_set1_epi8(static_cast<char>(240));
  const __m128i limD = _mm_set1_epi8(static_cast<char>(std::min(tD, 255)));
  const __m128i limP = _mm_set1_epi8(static_cast<char>(std::min(tP, 255)));
  const __m128i limL = _mm_set1_epi8(static_cast<char>(std::min(tL, 255)));
  // Every row is tested, without a branch on its outcome: its differences are kept by row and
  // its compatible cells set bits kb x 16 + ka of four words, visited in one pass after.
  alignas(16) std::uint8_t dd[kLocalNeighbours][16], dp[kLocalNeighbours][16], dl[kLocalNeighbours][16];
  std::uint64_t cellBits[4] = {};
  PairCells cells{0, 0};
  for (int kb = 0; kb < lb.count; ++kb) {
    __m128i bd, bp, bl;
    if (rows) {
      bd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows->dir[kb]));
      bp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows->pos[kb]));
      bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows->dist[kb]));
    } else {
      const int distB = lb.neighbours[kb].distance;
      int dirB = lb.directions[kb] + rot, posB = lb.positions[kb] + rot;
      dirB -= dirB >= 240 ? 240 : 0;
      posB -= posB >= 240 ? 240 : 0;
      bd = _mm_set1_epi8(static_cast<char>(dirB));
      bp = _mm_set1_epi8(static_cast<char>(posB));
      bl = _mm_set1_epi8(static_cast<char>(distB));
    }
    const __m128i md = _mm_or_si128(_mm_subs_epu8(dirs, bd), _mm_subs_epu8(bd, dirs));
    const __m128i mp = _mm_or_si128(_mm_subs_epu8(poss, bp), _mm_subs_epu8(bp, poss));
    const __m128i vd = _mm_min_epu8(md, _mm_sub_epi8(full, md));
    const __m128i vp = _mm_min_epu8(mp, _mm_sub_epi8(full, mp));
    const __m128i vl = _mm_or_si128(_mm_subs_epu8(dists, bl), _mm_subs_epu8(bl, dists));
    const __m128i ok = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(vd, limD), vd), _mm_cmpeq_epi8(_mm_min_epu8(vp, limP), vp)),
        _mm_cmpeq_epi8(_mm_min_epu8(vl, limL), vl));
    _mm_store_si128(reinterpret_cast<__m128i*>(dd[kb]), vd);
    _mm_store_si128(reinterpret_cast<__m128i*>(dp[kb]), vp);
    _mm_store_si128(reinterpret_cast<__m128i*>(dl[kb]), vl);
    const std::uint64_t mask = static_cast<unsigned>(_mm_movemask_epi8(ok)) & all;
    cellBits[kb >> 2] |= mask << (16 * (kb & 3));
  }
  for (int w = 0; w < 4; ++w)
    for (std::uint64_t bits = cellBits[w]; bits != 0; bits &= bits - 1) {
      const int cell = 64 * w + std::countr_zero(bits), kb = cell >> 4, ka = cell & 15;
      test.Weigh(kb, ka, dd[kb][ka], dl[kb][ka], dp[kb][ka], la.neighbours[ka].ridgeCount, lb.neighbours[kb].ridgeCount,
                 keys, cells);
    }
  return cells;
}
#endif

// The same scan one neighbour pair at a time, for any distances.
PairCells PairCellsScalar(const LocalStructure& la, const LocalStructure& lb, int rotation, int positionTolerance,
                          int distanceTolerance, std::uint32_t* keys) {
  const CellTest test(positionTolerance, distanceTolerance);
  const int tD = test.tD, tP = test.tP, tL = test.tL;

  // recordA's side in the flat arrays of its local structure.
  const std::uint8_t* aDir = la.directions;
  const std::uint8_t* aPos = la.positions;
  const std::int16_t* aDist = la.distances;

  // Only the neighbours of recordA whose direction and position angle can lie within the
  // tolerances are looked at.
  const int reachD = (tD + 7) / 8, reachP = (tP + 7) / 8;

  PairCells cells{0, 0};
  for (int kb = 0; kb < lb.count; ++kb) {
    const LocalNeighbour& b = lb.neighbours[kb];
    const int dirB = Mod240(b.direction + rotation);
    const int posB = Mod240(b.positionAngle + rotation);
    const int distB = b.distance;
    for (unsigned mask = CandidateNeighbours(la, dirB, posB, reachD, reachP); mask; mask &= mask - 1) {
      const int ka = __builtin_ctz(mask);
      const int dd = angleDiffTable.cells[aDir[ka] - dirB + 239];
      if (dd > tD) continue;
      const int dl = std::abs(aDist[ka] - distB);
      if (dl > tL) continue;
      const int dp = angleDiffTable.cells[aPos[ka] - posB + 239];
      if (dp > tP) continue;
      test.Weigh(kb, ka, dd, dl, dp, la.neighbours[ka].ridgeCount, b.ridgeCount, keys, cells);
    }
  }
  return cells;
}

}  // namespace

std::int32_t CFtrMatch::PairSimilarity(int j, int i, int rotation, std::int32_t* score) {
  return PairSimilarityWith(j, i, rotation, nullptr, score);
}

// With rows (made for minutia i, and only for a rotation of direction j - direction i), recordB's
// side is read from them, and recordA's side is taken turned back by its own direction too.
std::int32_t CFtrMatch::PairSimilarityWith(int j, int i, int rotation, PairRows* rows, std::int32_t* score) {
  *score = 0;
  const LocalStructure& la = localTables.neighboursA[j];
  const LocalStructure& lb = localTables.neighboursB[i];
  // The compatible cells, as value << 8 | (255 - (kb x 16 + ka)): sorting these keys downwards
  // orders by value, and row-major among equal values.
  std::uint32_t keys[kLocalNeighbours * kLocalNeighbours];
#if QOR_USE_SSE2
  // Made on first use: pairs that the previous comparison hands over need none.
  if (rows && rows->made != i) rows->Make(i, lb, Mod240(recordB.minutiae[i].direction));
  if (rows && !(rows->usable && la.ownDirection == Mod240(recordA.minutiae[j].direction))) rows = nullptr;
  // Distances beyond a byte (outside the usual radius) take the scalar scan.
  PairCells cells;
  if (PairDistancesInBytes(la, lb, rows != nullptr)) [[likely]]
    cells = PairCellsSse2(la, lb, rotation, positionTolerance, distanceTolerance, rows, keys);
  else
    cells = PairCellsScalar(la, lb, rotation, positionTolerance, distanceTolerance, keys);
#else
  (void)rows;  // only the vector scan makes them
  const PairCells cells = PairCellsScalar(la, lb, rotation, positionTolerance, distanceTolerance, keys);
#endif
  return PairFromCells(j, i, rotation, keys, cells.keys, cells.compatible, score);
}

std::int32_t CFtrMatch::PairFromCells(int j, int i, int rotation, std::uint32_t* keys, int ncells, int compatible,
                                      std::int32_t* score) {
  if (compatible < 2) {
    if (recordReverse) RecordReverse(j, i, rotation, nullptr, 0);
    return kMatchScored;
  }
  const LocalStructure& la = localTables.neighboursA[j];
  const LocalStructure& lb = localTables.neighboursB[i];

  // Greedy pairing of the neighbours: the largest value first, row-major order among equals
  // (the keys are distinct and carry both).
  SortKeysDown(keys, ncells);
  // The pairs in the order taken, as the exchanged comparison sees them (its recordB neighbour
  // is this one's recordA neighbour): written straight into the reverse store when it keeps
  // this call, else here.
  ReverseLink local[kLocalNeighbours];
  ReverseLink* pairs = local;
  ReverseRecord& rr = *reverseRecord;
  const bool store = recordReverse && rr.npairs < kReversePairs && rr.nlinks + kLocalNeighbours <= kReverseLinks;
  if (store) pairs = rr.links + rr.nlinks;
  const int paired = TakeFreeCells(keys, ncells, pairs);
  if (store) {
    // As RecordReverse keeps a call.
    rr.pairs[rr.npairs] = {static_cast<std::uint16_t>(rr.nlinks), static_cast<std::uint8_t>(paired), 1,
                           static_cast<std::uint8_t>(Mod240(rotation))};
    rr.nlinks += paired;
    rr.slot[i][j] = static_cast<std::uint16_t>(++rr.npairs);
  }
  if (paired < 2) return kMatchScored;

  if (pairTables.pairNeighboursBlank[i][j]) {
    std::memset(pairTables.pairNeighbours[i][j], 0xFF, sizeof pairTables.pairNeighbours[i][j]);
    pairTables.pairNeighboursBlank[i][j] = 0;
  }
  // 64-bit sums: qualities of outside templates may exceed 100 (each term fits 32 bits).
  std::uint64_t sum = 0;
  for (int k = 0; k < paired; ++k) {
    const int kb = pairs[k].ka, ka = pairs[k].kb, v = pairs[k].support;
    sum += static_cast<std::uint32_t>(la.neighbours[ka].quality * lb.neighbours[kb].quality) *
           static_cast<std::uint32_t>(v);
    pairTables.pairNeighbours[i][j][kb] = {lb.neighbours[kb].index, la.neighbours[ka].index, v};
  }
  if (lb.norm == 0 || la.norm == 0) {
    *score = 0;
  } else {
    const std::uint64_t centre =
        static_cast<std::uint64_t>(recordB.minutiae[i].quality) * recordA.minutiae[j].quality * 5120u;
    *score = ScaledPairScore(centre + sum, static_cast<std::uint32_t>(lb.norm), static_cast<std::uint32_t>(la.norm));
  }
  return kMatchSimilar;
}

void CFtrMatch::StartReverseRecord() {
  if (!recordReverse) return;
  ReverseRecord& rr = *reverseRecord;
  for (int i = 0; i < countB; ++i) std::memset(rr.slot[i], 0, sizeof(std::uint16_t) * static_cast<std::size_t>(countA));
  rr.npairs = rr.nlinks = 0;
  reverseRecorded = true;
}

// Keeps what PairSimilarity (i, j, -rotation) needs once recordA and recordB have exchanged
// roles. Every test of a neighbour pair is symmetric, so that call sees the same cells
// transposed, and its greedy pairing is the same: whether a cell is taken depends only on the
// cells before it in its own row and column, and those come first in row-major and in
// column-major order alike. pairs is the call's pairing, null when it found too few cells.
void CFtrMatch::RecordReverse(int j, int i, int rotation, const ReverseLink* pairs, int paired) {
  ReverseRecord& rr = *reverseRecord;
  if (rr.npairs >= kReversePairs || rr.nlinks + kLocalNeighbours > kReverseLinks) return;
  ReversePair& e = rr.pairs[rr.npairs];
  e = {static_cast<std::uint16_t>(rr.nlinks), 0, static_cast<std::uint8_t>(pairs ? 1 : 0),
       static_cast<std::uint8_t>(Mod240(rotation))};
  if (pairs) {
    ReverseLink* out = rr.links + rr.nlinks;
    for (int k = 0; k < paired; ++k) out[k] = {pairs[k].ka, pairs[k].kb, pairs[k].support};
    e.links = static_cast<std::uint8_t>(paired);
    rr.nlinks += paired;
  }
  rr.slot[i][j] = static_cast<std::uint16_t>(++rr.npairs);
}

// PairSimilarity for the scoring loops: when the previous comparison was this one with the
// roles exchanged and kept the pair, its pairing is taken over and only the score is worked out.
std::int32_t CFtrMatch::ScoredPair(int j, int i, int rotation, std::int32_t* score, PairRows* rows) {
  if (replayReverse) {
    const int slot = reverseRecord->slot[j][i];
    if (slot > 0) {
      const ReversePair& e = reverseRecord->pairs[slot - 1];
      if (Mod240(rotation + e.rotation) == 0) {
        *score = 0;
        if (!e.similar || e.links < 2) return kMatchScored;
        if (pairTables.pairNeighboursBlank[i][j]) {
          std::memset(pairTables.pairNeighbours[i][j], 0xFF, sizeof pairTables.pairNeighbours[i][j]);
          pairTables.pairNeighboursBlank[i][j] = 0;
        }
        const LocalStructure& lb = localTables.neighboursB[i];
        const LocalStructure& la = localTables.neighboursA[j];
        std::uint64_t sum = 0;
        for (int k = 0; k < e.links; ++k) {
          const ReverseLink& l = reverseRecord->links[e.firstLink + k];
          sum += static_cast<std::uint32_t>(la.neighbours[l.ka].quality * lb.neighbours[l.kb].quality) * l.support;
          pairTables.pairNeighbours[i][j][l.kb] = {lb.neighbours[l.kb].index, la.neighbours[l.ka].index, l.support};
        }
        if (lb.norm != 0 && la.norm != 0) {
          const std::uint64_t centre =
              static_cast<std::uint64_t>(recordB.minutiae[i].quality) * recordA.minutiae[j].quality * 5120u;
          *score =
              ScaledPairScore(centre + sum, static_cast<std::uint32_t>(lb.norm), static_cast<std::uint32_t>(la.norm));
        }
        return kMatchSimilar;
      }
    }
  }
  return PairSimilarityWith(j, i, rotation, rows, score);
}

bool CFtrMatch::CoreTest(const LocalStructure& lb, const LocalStructure& la, int rotation, int distanceLimit,
                         int angleLimit, int coreNear) const {
  if (lb.coreDistance >= 2048 || la.coreDistance >= 2048) return false;
  const int c = AngleDiff(la.coreAngle, Mod240(lb.coreAngle + rotation));
  const int limit = (la.coreDistance <= coreNear || lb.coreDistance <= coreNear) ? 90 : angleLimit;
  return c <= std::max(limit, angleLimit) && std::abs(la.coreDistance - lb.coreDistance) <= distanceLimit;
}

void CFtrMatch::StartPairScan() {
  alignState.referenceB = -1;
  pairTables.pairCount = 0;
  for (int i = 0; i < countB; ++i) {
    std::memset(pairTables.pairTable[i], 0, sizeof(PairRecord) * static_cast<std::size_t>(countA));
    std::memset(pairTables.pairSimilarity[i], 0, sizeof(std::int32_t) * static_cast<std::size_t>(countA));
  }
  StartReverseRecord();
}

namespace {

#if QOR_USE_SSE2
// ScorePairs' candidate pairs of recordB (b, its first countB minutiae) and recordA (a),
// eight recordA minutiae at a time: the quality, rotation and position tests in 16 bits, for
// windows below 32,767. Directions are 0..255, a tolerance brought into -1..120 tests the same,
// and saturating position differences lie beyond such a window as the true ones do. Calls
// visit(i, j, rotation) for each pair that passes, i ascending and j ascending within i; the
// rotation is (direction j - direction i) mod 240.
template <typename Visit>
void CandidatePairsSse2(const FtrRecord& b, int countB, const FtrRecord& a, int countA, int maxDx, int maxDy,
                        int tolerance, Visit visit) {
  std::int16_t ax[kPairSide + 8] = {}, ay[kPairSide + 8] = {}, ad[kPairSide + 8] = {}, aq[kPairSide + 8] = {};
  for (int j = 0; j < countA; ++j) {
    const FtrMinutia& ma = a.minutiae[j];
    ax[j] = ma.x;
    ay[j] = ma.y;
    ad[j] = ma.direction;
    aq[j] = ma.quality;
  }
  const int tol = std::clamp(tolerance, -1, 120);
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), full = _mm_set1_epi16(240);
  const __m128i low = _mm_set1_epi16(static_cast<std::int16_t>(tol + 1));
  const __m128i high = _mm_set1_epi16(static_cast<std::int16_t>(240 - tol - 1));
  const __m128i limX = _mm_set1_epi16(static_cast<std::int16_t>(maxDx + 1));
  const __m128i limY = _mm_set1_epi16(static_cast<std::int16_t>(maxDy + 1));
  for (int i = 0; i < countB; ++i) {
    const FtrMinutia& mb = b.minutiae[i];
    if (mb.quality < 2) continue;
    const __m128i bx = _mm_set1_epi16(mb.x), by = _mm_set1_epi16(mb.y), bd = _mm_set1_epi16(mb.direction);
    for (int j0 = 0; j0 < countA; j0 += 8) {
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aq + j0));
      // (direction_j - direction_i) mod 240 for differences -255..255.
      __m128i r = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ad + j0)), bd);
      r = _mm_add_epi16(r, _mm_and_si128(_mm_cmplt_epi16(r, zero), full));
      r = _mm_add_epi16(r, _mm_and_si128(_mm_cmplt_epi16(r, zero), full));
      r = _mm_sub_epi16(r, _mm_andnot_si128(_mm_cmplt_epi16(r, full), full));
      const __m128i turn = _mm_or_si128(_mm_cmplt_epi16(r, low), _mm_cmpgt_epi16(r, high));
      const __m128i dx = _mm_subs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ax + j0)), bx);
      const __m128i dy = _mm_subs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ay + j0)), by);
      const __m128i near = _mm_and_si128(_mm_cmplt_epi16(_mm_max_epi16(dx, _mm_subs_epi16(zero, dx)), limX),
                                         _mm_cmplt_epi16(_mm_max_epi16(dy, _mm_subs_epi16(zero, dy)), limY));
      const __m128i ok = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(q, one), turn), near);
      unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ok, zero))) & 0xFFu;
      if (j0 + 8 > countA) bits &= (1u << (countA - j0)) - 1;
      std::int16_t rotations[8];
      if (bits) _mm_storeu_si128(reinterpret_cast<__m128i*>(rotations), r);
      for (; bits; bits &= bits - 1) {
        const int k = __builtin_ctz(bits);
        visit(i, j0 + k, rotations[k]);
      }
    }
  }
}
#endif

// The same tests one pair at a time, for any window.
template <typename Visit>
void CandidatePairsScalar(const FtrRecord& b, int countB, const FtrRecord& a, int countA, int maxDx, int maxDy,
                          int tolerance, Visit visit) {
  for (int i = 0; i < countB; ++i) {
    const FtrMinutia& mb = b.minutiae[i];
    if (mb.quality < 2) continue;
    for (int j = 0; j < countA; ++j) {
      const FtrMinutia& ma = a.minutiae[j];
      if (ma.quality < 2) continue;
      const int rotation = Mod240(ma.direction - mb.direction);
      if (rotation > tolerance && rotation < 240 - tolerance) continue;
      if (std::abs(ma.x - mb.x) > maxDx || std::abs(ma.y - mb.y) > maxDy) continue;
      visit(i, j, rotation);
    }
  }
}

}  // namespace

std::int32_t CFtrMatch::ScorePairs(int maxDx, int maxDy, int tolerance) {
  StartPairScan();
  // The accepted pairs as i x 200 + j: the only cells the normalisation changes.
  std::uint16_t* accepted = scratch.pairList;
  auto consider = [&](int i, int j, int rotation, PairRows* rows = nullptr) {
    std::int32_t s = 0;
    if (ScoredPair(j, i, rotation, &s, rows) != kMatchSimilar || s <= 5) return;
    if (CoreTest(localTables.neighboursB[i], localTables.neighboursA[j], rotation, kCoreDistanceLimit, kCoreAngleLimit))
      s += 100;
    pairTables.pairTable[i][j].rotation = rotation;
    pairTables.pairSimilarity[i][j] = s;
    accepted[pairTables.pairCount++] = static_cast<std::uint16_t>(i * kPairSide + j);
  };
#if QOR_USE_SSE2
  if (maxDx >= 0 && maxDx < 32767 && maxDy >= 0 && maxDy < 32767) {
    // Each pair's rotation is (direction j - direction i) mod 240, as the rows need.
    PairRows rows;
    rows.made = -1;
    CandidatePairsSse2(recordB, countB, recordA, countA, maxDx, maxDy, tolerance,
                       [&](int i, int j, int rotation) { consider(i, j, rotation, &rows); });
  } else {
    CandidatePairsScalar(recordB, countB, recordA, countA, maxDx, maxDy, tolerance, consider);
  }
#else
  CandidatePairsScalar(recordB, countB, recordA, countA, maxDx, maxDy, tolerance, consider);
#endif
  if (pairTables.pairCount < 3) return kMatchScored;

  // Every other cell is 0 in both tables already.
  std::int32_t m = 1;
  for (int k = 0; k < pairTables.pairCount; ++k)
    m = std::max(m, pairTables.pairSimilarity[accepted[k] / kPairSide][accepted[k] % kPairSide]);
  for (int k = 0; k < pairTables.pairCount; ++k) {
    const int i = accepted[k] / kPairSide, j = accepted[k] % kPairSide;
    const std::int32_t v = Normalised(pairTables.pairSimilarity[i][j], m);
    pairTables.pairSimilarity[i][j] = v;
    pairTables.pairTable[i][j].score = v;
  }
  return kMatchContinue;
}

std::int32_t CFtrMatch::ScorePairsByCore(int coreNear, int tolerance, int coreAngleLimit) {
  StartPairScan();
  for (int i = 0; i < countB; ++i) {
    const FtrMinutia& mb = recordB.minutiae[i];
    for (int j = 0; j < countA; ++j) {
      const FtrMinutia& ma = recordA.minutiae[j];
      const int rotation = Mod240(ma.direction - mb.direction);
      if (rotation > tolerance && rotation < 240 - tolerance) continue;
      if (!CoreTest(localTables.neighboursB[i], localTables.neighboursA[j], rotation, kCoreDistanceLimit,
                    coreAngleLimit, coreNear))
        continue;
      std::int32_t s = 0;
      if (ScoredPair(j, i, rotation, &s) != kMatchSimilar) continue;
      pairTables.pairTable[i][j].rotation = rotation;
      pairTables.pairSimilarity[i][j] = s;
      ++pairTables.pairCount;
    }
  }
  if (pairTables.pairCount < 3) return kMatchScored;

  std::int32_t m = 0;
  for (int i = 0; i < countB; ++i)
    for (int j = 0; j < countA; ++j) m = std::max(m, pairTables.pairSimilarity[i][j]);
  for (int i = 0; i < countB; ++i)
    for (int j = 0; j < countA; ++j) {
      pairTables.pairTable[i][j].score = 0;
      if (pairTables.pairSimilarity[i][j] >= 1) {
        const std::int32_t v = Normalised(pairTables.pairSimilarity[i][j], m);
        pairTables.pairSimilarity[i][j] = v;
        pairTables.pairTable[i][j].score = v;
      }
    }
  return kMatchContinue;
}

}  // namespace ridIZA
