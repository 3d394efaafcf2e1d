// Alignment steps: pruning, rotation refinement, neighbour support, greedy assignment, the probe
// vote and the global alignment with its per-pair deviation.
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

// floor(n^(1/4)), which is IntSqrt(IntSqrt(n)): the largest r with r^4 <= n. Four weights of at
// most 128 give n <= 2^28, so r <= 128 and a table of fourth powers serves; larger n take the roots.
struct FourthPowers {
  std::uint32_t cells[130]{};
  constexpr FourthPowers() {
    for (std::uint32_t r = 0; r < 130; ++r) cells[r] = r * r * r * r;
  }
};

inline constexpr FourthPowers fourthPowers{};

inline std::uint32_t FourthRoot(std::uint32_t n) {
  if (n >= fourthPowers.cells[129]) return IntSqrt(IntSqrt(n));
  // The double roots lie far closer to n^(1/4) than the gaps between fourth powers; the check
  // against the table makes the result exact whatever the rounding.
  std::uint32_t r = static_cast<std::uint32_t>(std::sqrt(std::sqrt(static_cast<double>(n))));
  r = std::min<std::uint32_t>(r, 128);
  if (fourthPowers.cells[r + 1] <= n)
    ++r;
  else if (fourthPowers.cells[r] > n)
    --r;
  return r;
}

// The support CheckNeighbourSupport gives at the relaxation's tolerances (x 20, y 20, angle 16),
// by ridge weight (128, 96, 48), angle, y and x difference: the fourth root of the weight
// product, made once instead of two roots per neighbour pair.
struct RelaxSupportTable {
  static constexpr int kX = kRelaxTolerance.x, kY = kRelaxTolerance.y, kAngle = kRelaxTolerance.angle;
  static constexpr int kRidgeWeights[3] = {128, 96, 48};
  std::uint8_t cells[3][kAngle][kY][kX]{};
  constexpr RelaxSupportTable() {
    const ToleranceWeightTable weights;
    for (int w = 0; w < 3; ++w)
      for (int ea = 0; ea < kAngle; ++ea)
        for (int ey = 0; ey < kY; ++ey)
          for (int ex = 0; ex < kX; ++ex) {
            const std::uint32_t product =
                static_cast<std::uint32_t>(weights.cells[kX][ex] * weights.cells[kAngle][ea]) *
                static_cast<std::uint32_t>(weights.cells[kY][ey] * kRidgeWeights[w]);
            // The largest r with r^4 <= product (at most 128), by halving.
            std::uint32_t lo = 0, hi = 129;
            while (hi - lo > 1) {
              const std::uint32_t mid = (lo + hi) / 2;
              (mid * mid * mid * mid <= product ? lo : hi) = mid;
            }
            cells[w][ea][ey][ex] = static_cast<std::uint8_t>(lo);
          }
  }
};

inline constexpr RelaxSupportTable relaxSupport{};
static_assert(relaxSupport.cells[0][0][0][0] == 128);  // 128^4
static_assert(relaxSupport.cells[1][0][0][0] == 119);  // 96 x 128^3 lies between 119^4 and 120^4

#if QOR_USE_SSE2
// Candidate rotations RefineRotations votes on in one go (2 x 10 + 1 fit).
constexpr int kRotationLanes = 24;

// Offsets within this bound keep every lane below in range: u cos + v sin fits 32 bits, a rotated
// recordB offset (at most 1.42 x kLaneOffsetLimit / 2) and its difference from a recordA offset fit
// 16 bits.
constexpr int kLaneOffsetLimit = 16383;

// True when all minutia slots of the record lie in a box of sides at most `limit`, so that every
// offset between two of them is at most `limit` in each coordinate.
bool CoordinatesWithin(const FtrRecord& r, int limit) {
  // Two minutiae of 8 bytes a vector: x and y are 16-bit lanes 0, 1 and 4, 5.
  static_assert(sizeof(FtrMinutia) == 8 && kMaxMinutiae % 2 == 0);
  const auto* cells = reinterpret_cast<const unsigned char*>(r.minutiae);
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells)), hi = lo;
  for (int k = 1; k < kMaxMinutiae / 2; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + 16 * k));
    lo = _mm_min_epi16(lo, v);
    hi = _mm_max_epi16(hi, v);
  }
  alignas(16) std::int16_t l[8], h[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
  _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
  const int loX = std::min(l[0], l[4]), hiX = std::max(h[0], h[4]);
  const int loY = std::min(l[1], l[5]), hiY = std::max(h[1], h[5]);
  return hiX - loX <= limit && hiY - loY <= limit;
}
#endif

// The columns of a row with a positive value (the first n, at most kPairSide): bit j % 64 of
// bits[j / 64], set without a branch on each, so that a step walks the row by its set bits. The
// row is either pair records (their scores) or plain values.
struct PositiveColumns {
  std::uint64_t bits[(kPairSide + 63) / 64] = {};
  int words;
  PositiveColumns(const PairRecord* row, int n) : words(Words(n)) {
    n = std::clamp(n, 0, kPairSide);
    int j = 0;
#if QOR_USE_SSE2
    // Four records at a time: their scores gathered into one vector (the record's first word).
    static_assert(sizeof(PairRecord) == 16 && offsetof(PairRecord, score) == 0);
    const auto* cells = reinterpret_cast<const __m128i*>(row);
    for (; j + 4 <= n; j += 4) {
      const __m128i ab = _mm_unpacklo_epi32(_mm_loadu_si128(cells + j), _mm_loadu_si128(cells + j + 1));
      const __m128i cd = _mm_unpacklo_epi32(_mm_loadu_si128(cells + j + 2), _mm_loadu_si128(cells + j + 3));
      Set4(j, _mm_unpacklo_epi64(ab, cd));
    }
#endif
    for (; j < n; ++j) Set(j, row[j].score);
  }
  PositiveColumns(const std::int32_t* row, int n) : words(Words(n)) {
    n = std::clamp(n, 0, kPairSide);
    int j = 0;
#if QOR_USE_SSE2
    for (; j + 4 <= n; j += 4) Set4(j, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
#endif
    for (; j < n; ++j) Set(j, row[j]);
  }

 private:
  static int Words(int n) { return (std::clamp(n, 0, kPairSide) + 63) / 64; }
  void Set(int j, std::int32_t value) { bits[j >> 6] |= static_cast<std::uint64_t>(value > 0) << (j & 63); }
#if QOR_USE_SSE2
  void Set4(int j, __m128i values) {
    const __m128i positive = _mm_cmpgt_epi32(values, _mm_setzero_si128());
    bits[j >> 6] |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(positive))) << (j & 63);
  }
#endif
};

#if QOR_USE_SSE2
// Bit k set for each of the first `count` (at most 16) neighbour entries of a pair whose b and a
// are both set (not negative). b is the low and a the high half of an entry's first word, so the
// sign of that word or'ed with itself shifted up is the sign of b | a.
inline unsigned SetEntriesSse2(const PairNeighbour* entries, int count) {
  static_assert(sizeof(PairNeighbour) == 8 && kLocalNeighbours == 16);
  const auto* cells = reinterpret_cast<const __m128i*>(entries);
  __m128i quads[4];
  for (int m = 0; m < 4; ++m) {
    __m128i w0 = _mm_loadu_si128(cells + 2 * m), w1 = _mm_loadu_si128(cells + 2 * m + 1);
    w0 = _mm_or_si128(w0, _mm_slli_epi32(w0, 16));
    w1 = _mm_or_si128(w1, _mm_slli_epi32(w1, 16));
    quads[m] = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(w0), _mm_castsi128_ps(w1), _MM_SHUFFLE(2, 0, 2, 0)));
  }
  const __m128i signs = _mm_packs_epi16(_mm_packs_epi32(quads[0], quads[1]), _mm_packs_epi32(quads[2], quads[3]));
  return ~static_cast<unsigned>(_mm_movemask_epi8(signs)) & ((1u << count) - 1u);
}
#else
// The same, one entry at a time.
inline unsigned SetEntriesScalar(const PairNeighbour* entries, int count) {
  unsigned set = 0;
  for (int k = 0; k < count; ++k)
    if (entries[k].b >= 0 && entries[k].a >= 0) set |= 1u << k;
  return set;
}
#endif

// Bit k set for each of the first `count` neighbour entries whose b and a are both set.
inline unsigned SetEntryMask(const PairNeighbour* entries, int count) {
  count = std::clamp(count, 0, kLocalNeighbours);
#if QOR_USE_SSE2
  return SetEntriesSse2(entries, count);
#else
  return SetEntriesScalar(entries, count);
#endif
}

#if QOR_USE_SSE2
// All sixteen neighbour entries without support, two entries a vector: b and a kept, support
// replaced.
inline void ClearSupportSse2(PairNeighbour* entries) {
  static_assert(sizeof(PairNeighbour) == 8 && offsetof(PairNeighbour, support) == 4);
  const __m128i keep = _mm_setr_epi32(-1, 0, -1, 0), none = _mm_setr_epi32(0, INT_MIN, 0, INT_MIN);
  auto* cells = reinterpret_cast<__m128i*>(entries);
  for (int m = 0; m < kLocalNeighbours / 2; ++m)
    _mm_storeu_si128(cells + m, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(cells + m), keep), none));
}
#endif

// The first `count` neighbour entries without support, one at a time.
inline void ClearSupportScalar(PairNeighbour* entries, int count) {
  for (int k = 0; k < count; ++k) entries[k].support = INT_MIN;
}

// Every one of the first `count` neighbour entries without support (INT_MIN).
inline void ClearSupport(PairNeighbour* entries, int count) {
#if QOR_USE_SSE2
  if (count == kLocalNeighbours)
    ClearSupportSse2(entries);
  else
    ClearSupportScalar(entries, count);
#else
  ClearSupportScalar(entries, count);
#endif
}

#if QOR_USE_SSE2
// The rotation tables split for pmaddwd: a 17-bit factor f is (f >> 8) x 256 + (f & 255), both
// parts 16-bit. Per rotation t (0..263, wrapped) the factor pairs (cos, sin) of
// x = u cos + v sin, high parts and low parts apart; y = v cos - u sin is x of (v, -u).
struct RotationLaneTable {
  std::int16_t high[240 + kRotationLanes][2]{}, low[240 + kRotationLanes][2]{};
  constexpr RotationLaneTable() {
    for (int t = 0; t < 240 + kRotationLanes; ++t) {
      const int c = cosTable[t % 240], s = sinTable[t % 240];
      high[t][0] = static_cast<std::int16_t>(c >> 8);
      high[t][1] = static_cast<std::int16_t>(s >> 8);
      low[t][0] = static_cast<std::int16_t>(c & 255);
      low[t][1] = static_cast<std::int16_t>(s & 255);
    }
  }
};

inline constexpr RotationLaneTable rotationLanes{};

// The rotations t .. t + 7 of (u, v) (16-bit lanes 0 and 1 of each 32-bit lane of uv) as int16:
// exactly RotateX (of (v, -u): RotateY) for offsets within kLaneOffsetLimit.
inline __m128i Rotate8(__m128i uv, __m128i high0, __m128i low0, __m128i high1, __m128i low1) {
  const __m128i a = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(uv, high0), 8), _mm_madd_epi16(uv, low0));
  const __m128i b = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(uv, high1), 8), _mm_madd_epi16(uv, low1));
  return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

inline __m128i Abs16(__m128i d) { return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d)); }

// The table distance of (a, b) for 16-bit pairs a, b in 0..127 per 32-bit lane. The table holds
// round(sqrt(a^2 + b^2)); that root never lies within 0.0006 of a half, far beyond float error, so
// the float root plus one half, truncated, is the same integer.
inline __m128i TableDistance(__m128i ab) {
  const __m128 n = _mm_cvtepi32_ps(_mm_madd_epi16(ab, ab));
  return _mm_cvttps_epi32(_mm_add_ps(_mm_sqrt_ps(n), _mm_set1_ps(0.5f)));
}

// Falloff (e) for e = 0 .. 31 per 16-bit lane: the table's ceil(128 x (961 - e^2) / 961) =
// 128 - floor(128 x e^2 / 961), the quotient as a 16-bit multiply-high by 8734 / 65536 (the same
// integer for each such e).
inline __m128i FalloffLanes(__m128i e) {
  const __m128i quotient = _mm_mulhi_epu16(_mm_mullo_epi16(e, e), _mm_set1_epi16(8734));
  return _mm_sub_epi16(_mm_set1_epi16(128), quotient);
}

// Falloff (d / 2) of table distances d below 63, per 16-bit lane.
inline __m128i HalfFalloff(__m128i d) { return FalloffLanes(_mm_srli_epi16(d, 1)); }

// The votes of RefineRotations for kRotationLanes consecutive candidates from `first` on.
class RotationVotes {
 public:
  RotationVotes(int first, int tx, int ty)
      : first_(first),
        tx_(_mm_set1_epi16(static_cast<std::int16_t>(tx))),
        ty_(_mm_set1_epi16(static_cast<std::int16_t>(ty))) {
    for (__m128i& v : votes_) v = _mm_setzero_si128();
  }

  // One neighbour entry: recordB offset (u, v), recordA offset (p, q), both within kLaneOffsetLimit.
  void Add(int u, int v, int p, int q) {
    const __m128i uv = _mm_set1_epi32(
        static_cast<std::int32_t>((static_cast<std::uint32_t>(v) << 16) | static_cast<std::uint16_t>(u)));
    const __m128i vu = _mm_set1_epi32(
        static_cast<std::int32_t>((static_cast<std::uint32_t>(-u) << 16) | static_cast<std::uint16_t>(v)));
    const __m128i pv = _mm_set1_epi16(static_cast<std::int16_t>(p));
    const __m128i qv = _mm_set1_epi16(static_cast<std::int16_t>(q));
    const RotationLaneTable& t = rotationLanes;
    for (int g = 0; g < kRotationLanes / 8; ++g) {
      const int r = first_ + 8 * g;
      const __m128i high0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high[r]));
      const __m128i low0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low[r]));
      const __m128i high1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high[r + 4]));
      const __m128i low1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low[r + 4]));
      const __m128i x = Rotate8(uv, high0, low0, high1, low1);
      const __m128i y = Rotate8(vu, high0, low0, high1, low1);
      const __m128i ex = Abs16(_mm_sub_epi16(pv, x));
      const __m128i ey = Abs16(_mm_sub_epi16(qv, y));
      // Nearly every group has a near lane: all are summed, without a branch (far lanes add 0).
      const __m128i near = _mm_and_si128(_mm_cmpgt_epi16(tx_, ex), _mm_cmpgt_epi16(ty_, ey));
      // (ty - ey, tx - ex) on the near lanes, 0 elsewhere, as 16-bit pairs per 32-bit lane.
      const __m128i a = _mm_and_si128(_mm_sub_epi16(ty_, ey), near);
      const __m128i b = _mm_and_si128(_mm_sub_epi16(tx_, ex), near);
      votes_[2 * g] = _mm_add_epi32(votes_[2 * g], TableDistance(_mm_unpacklo_epi16(a, b)));
      votes_[2 * g + 1] = _mm_add_epi32(votes_[2 * g + 1], TableDistance(_mm_unpackhi_epi16(a, b)));
    }
  }

  // The first candidate with the largest vote, the end of its run of equal votes and that vote,
  // over the first `span` candidates. A vote is at most 16 x 180, so 16 bits hold it; the lanes
  // from `span` on get -1, below every vote.
  void Best(int span, int* best, int* end, int* top) const {
    __m128i v[kRotationLanes / 8];
    for (int g = 0; g < kRotationLanes / 8; ++g) {
      const __m128i lane = _mm_add_epi16(_mm_set1_epi16(static_cast<std::int16_t>(8 * g)), laneIndex());
      const __m128i outside = _mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<std::int16_t>(span - 1)));
      v[g] = _mm_or_si128(_mm_packs_epi32(votes_[2 * g], votes_[2 * g + 1]), outside);
    }
    __m128i m = _mm_max_epi16(_mm_max_epi16(v[0], v[1]), v[2]);
    m = _mm_max_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_max_epi16(m, _mm_shufflelo_epi16(_mm_shufflehi_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
    // One bit per candidate that holds the largest vote.
    std::uint32_t equal = 0;
    for (int g = 0; g < kRotationLanes / 8; ++g) {
      const __m128i e = _mm_packs_epi16(_mm_cmpeq_epi16(v[g], m), _mm_setzero_si128());
      equal |= static_cast<std::uint32_t>(_mm_movemask_epi8(e) & 0xFF) << (8 * g);
    }
    *top = static_cast<std::int16_t>(_mm_cvtsi128_si32(m));
    *best = std::countr_zero(equal);
    *end = *best + std::countr_zero(~(equal >> *best));
  }

  static __m128i laneIndex() { return _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7); }

 private:
  int first_;
  __m128i tx_, ty_;
  __m128i votes_[kRotationLanes / 4];
};
#endif

}  // namespace

void CFtrMatch::KeepBestPerRow(int keep) {
  keep = std::clamp(keep, 0, 32);
  for (int i = 0; i < countB; ++i) {
    std::int32_t values[32];
    int columns[32];
    int n = 0;
    const PositiveColumns positive(pairTables.pairSimilarity[i], countA);
    for (int w = 0; w < positive.words; ++w)
      for (std::uint64_t bits = positive.bits[w]; bits != 0; bits &= bits - 1) {
        const int j = 64 * w + std::countr_zero(bits);
        const std::int32_t v = pairTables.pairSimilarity[i][j];
        pairTables.pairSimilarity[i][j] = 0;
        pairTables.pairTable[i][j].score = 0;
        if (n < keep) {
          values[n] = v;
          columns[n] = j;
          ++n;
          continue;
        }
        int smallest = 0;
        for (int k = 1; k < n; ++k)
          if (values[k] < values[smallest]) smallest = k;
        if (n > 0 && v > values[smallest]) {
          values[smallest] = v;
          columns[smallest] = j;
        }
      }
    for (int k = 0; k < n; ++k) {
      pairTables.pairSimilarity[i][columns[k]] = values[k];
      pairTables.pairTable[i][columns[k]].score = values[k];
    }
  }
}

void CFtrMatch::RefineRotations(int halfWidth, int tx, int ty) {
  const int span = 2 * halfWidth + 1;
  if (span > 64) return;
#if QOR_USE_SSE2
  // Usual tolerances and coordinates well inside int16: all candidates of a neighbour at once.
  const bool lanes = span >= 1 && span <= kRotationLanes && tx > 0 && tx < 128 && ty > 0 && ty < 128 &&
                     CoordinatesWithin(recordB, kLaneOffsetLimit / 2) && CoordinatesWithin(recordA, kLaneOffsetLimit);
#endif
  for (int i = 0; i < countB; ++i) {
    const PositiveColumns scored(pairTables.pairTable[i], countA);
    for (int w = 0; w < scored.words; ++w)
      for (std::uint64_t bits = scored.bits[w]; bits != 0; bits &= bits - 1) {
        const int j = 64 * w + std::countr_zero(bits);
        PairRecord& pr = pairTables.pairTable[i][j];
        const int first = Mod240(pr.rotation - halfWidth);
#if QOR_USE_SSE2
        const int chosen = lanes && localTables.neighboursB[i].count <= kLocalNeighbours
                               ? BestRotationSse2(i, j, first, span, tx, ty)
                               : BestRotationScalar(i, j, first, span, tx, ty);
#else
        const int chosen = BestRotationScalar(i, j, first, span, tx, ty);
#endif
        if (chosen >= 0) pr.rotation = Mod240(pr.rotation - halfWidth + chosen);
      }
  }
}

#if QOR_USE_SSE2
int CFtrMatch::BestRotationSse2(int i, int j, int first, int span, int tx, int ty) const {
  const FtrMinutia& mi = recordB.minutiae[i];
  const FtrMinutia& mj = recordA.minutiae[j];
  RotationVotes acc(first, tx, ty);
  for (unsigned set = SetEntriesSse2(pairTables.pairNeighbours[i][j], localTables.neighboursB[i].count); set != 0;
       set &= set - 1) {
    const PairNeighbour& e = pairTables.pairNeighbours[i][j][std::countr_zero(set)];
    if (pairTables.pairTable[e.b][e.a].score <= 0) continue;
    acc.Add(recordB.minutiae[e.b].x - mi.x, recordB.minutiae[e.b].y - mi.y, recordA.minutiae[e.a].x - mj.x,
            recordA.minutiae[e.a].y - mj.y);
  }
  int best = 0, end = 0, top = 0;
  acc.Best(span, &best, &end, &top);
  return top > 0 ? (best + end) / 2 : -1;
}
#endif

int CFtrMatch::BestRotationScalar(int i, int j, int first, int span, int tx, int ty) const {
  const auto& dist = GetFixedTables().dist;
  const FtrMinutia& mi = recordB.minutiae[i];
  const FtrMinutia& mj = recordA.minutiae[j];
  std::int32_t votes[64];
  std::fill(votes, votes + span, 0);
  for (int k = 0; k < localTables.neighboursB[i].count; ++k) {
    const PairNeighbour& e = pairTables.pairNeighbours[i][j][k];
    if (e.b < 0 || e.a < 0 || pairTables.pairTable[e.b][e.a].score <= 0) continue;
    const int u = recordB.minutiae[e.b].x - mi.x, v = recordB.minutiae[e.b].y - mi.y;
    const int p = recordA.minutiae[e.a].x - mj.x, q = recordA.minutiae[e.a].y - mj.y;
    for (int c = 0, r = first; c < span; ++c, r = r == 239 ? 0 : r + 1) {
      const int ey = std::abs(q - RotateY(u, v, r));
      if (ey >= ty) continue;
      const int ex = std::abs(p - RotateX(u, v, r));
      if (ex < tx) votes[c] += dist[ty - ey][tx - ex];
    }
  }
  int best = 0;
  for (int c = 1; c < span; ++c)
    if (votes[c] > votes[best]) best = c;
  int end = best + 1;
  while (end < span && votes[end] >= votes[best]) ++end;
  return votes[best] > 0 ? (best + end) / 2 : -1;
}

void CFtrMatch::CheckNeighbourSupport(const Tolerance& t) { SupportNeighbours(t.x, t.y, t.angle, nullptr); }

int CFtrMatch::SupportNeighbours(int tx, int ty, int ta, RelaxCell* cells) {
  const bool tableTolerances = tx > 0 && tx < 32 && ty > 0 && ty < 32 && ta > 0 && ta < 32;
  const bool relaxTolerances =
      tx == RelaxSupportTable::kX && ty == RelaxSupportTable::kY && ta == RelaxSupportTable::kAngle;
  const std::uint8_t* wx = toleranceWeightTable.cells[tableTolerances ? tx : 0];
  const std::uint8_t* wy = toleranceWeightTable.cells[tableTolerances ? ty : 0];
  const std::uint8_t* wa = toleranceWeightTable.cells[tableTolerances ? ta : 0];
  int ncells = 0;
  for (int i = 0; i < countB; ++i) {
    const FtrMinutia& mi = recordB.minutiae[i];
    const int count = localTables.neighboursB[i].count;
    if (cells)
      for (int j = 0; j < countA; ++j) pairTables.pairSimilarity[i][j] = pairTables.pairTable[i][j].score;
    const PositiveColumns scored(pairTables.pairTable[i], countA);
    for (int w = 0; w < scored.words; ++w)
      for (std::uint64_t bits = scored.bits[w]; bits != 0; bits &= bits - 1) {
        const int j = 64 * w + std::countr_zero(bits);
        const PairRecord& pr = pairTables.pairTable[i][j];
        const FtrMinutia& mj = recordA.minutiae[j];
        unsigned supported = 0;
        // Every entry starts without support; only those with both sides set can gain it.
        PairNeighbour* entries = pairTables.pairNeighbours[i][j];
        const unsigned set = SetEntryMask(entries, count);
        ClearSupport(entries, count);
        for (unsigned rest = set; rest != 0; rest &= rest - 1) {
          const int k = std::countr_zero(rest);
          PairNeighbour& e = entries[k];
          if (pairTables.pairTable[e.b][e.a].score <= 0) continue;
          const int r2 = pairTables.pairTable[e.b][e.a].rotation;
          const int ea = AngleDiff(pr.rotation, r2);
          if (ea >= ta) continue;
          const int u = recordB.minutiae[e.b].x - mi.x, v = recordB.minutiae[e.b].y - mi.y;
          const int p = recordA.minutiae[e.a].x - mj.x, q = recordA.minutiae[e.a].y - mj.y;
          const int ey = std::abs(q - RotateY(u, v, r2));
          if (ey >= ty) continue;
          const int ex = std::abs(p - RotateX(u, v, r2));
          if (ex >= tx) continue;
          const int ra = localTables.ridgeCountA[j][e.a], rb = localTables.ridgeCountB[i][e.b];
          int ridgeWeight = 96, ridgeClass = 1;
          if (ra != kNoRidgeCount && rb != kNoRidgeCount) {
            const int d = std::abs(ra - rb);
            if (d >= 3) continue;
            ridgeWeight = d == 0 ? 128 : (d == 1 ? 96 : 48);
            ridgeClass = d == 0 ? 0 : (d == 1 ? 1 : 2);
          }
          if (relaxTolerances) {
            e.support = relaxSupport.cells[ridgeClass][ea][ey][ex];
            if (e.support > 0 && k < kLocalNeighbours) supported |= 1u << k;
            continue;
          }
          // ex < tx, ea < ta and ey < ty here: the weights are plain table cells when the
          // tolerances lie in the table.
          const std::uint32_t product =
              tableTolerances
                  ? static_cast<std::uint32_t>(wx[ex] * wa[ea]) * static_cast<std::uint32_t>(wy[ey] * ridgeWeight)
                  : static_cast<std::uint32_t>(toleranceWeight(tx, ex) * toleranceWeight(ta, ea)) *
                        static_cast<std::uint32_t>(toleranceWeight(ty, ey) * ridgeWeight);
          e.support = static_cast<std::int32_t>(FourthRoot(product));
          if (e.support > 0 && k < kLocalNeighbours) supported |= 1u << k;
        }
        if (cells)
          cells[ncells] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j),
                           static_cast<std::uint16_t>(supported)};
        ++ncells;
      }
  }
  return ncells;
}

namespace {

// The rows and columns GreedyAssign has taken, and its output.
struct GreedyPairs {
  AssignEntry* out;
  std::int32_t* count;
  bool rowUsed[kPairSide] = {};
  bool colUsed[kPairSide] = {};

  bool Free(int r, int c) const { return !rowUsed[r] && !colUsed[c]; }
  void Take(int r, int c, std::int32_t v) {
    rowUsed[r] = colUsed[c] = true;
    out[r] = {c, v};
    ++*count;
  }
};

// Small matrices: taking the cells from the largest down (row-major among equals) gives the same
// pairs as repeatedly searching the largest free cell.
void GreedyBySortedCells(const std::int32_t* matrix, int stride, int rows, int columns, GreedyPairs& pairs) {
  struct Cell {
    std::int32_t value;
    std::int16_t row, col;
  };
  Cell cells[kLocalNeighbours * kLocalNeighbours];
  int n = 0;
  for (int r = 0; r < rows; ++r) {
    const std::int32_t* row = matrix + static_cast<std::size_t>(r) * stride;
    for (int c = 0; c < columns; ++c)
      if (row[c] > 0) cells[n++] = {row[c], static_cast<std::int16_t>(r), static_cast<std::int16_t>(c)};
  }
  // Insertion sort: stable, and no allocation for these few cells.
  for (int k = 1; k < n; ++k) {
    const Cell c = cells[k];
    int t = k;
    while (t > 0 && cells[t - 1].value < c.value) {
      cells[t] = cells[t - 1];
      --t;
    }
    cells[t] = c;
  }
  for (int k = 0; k < n; ++k)
    if (pairs.Free(cells[k].row, cells[k].col)) pairs.Take(cells[k].row, cells[k].col, cells[k].value);
}

// The positive cells of a matrix in row-major order, as r x kPairSide + c, while they fit
// `listed`; returns their number (also beyond what fits) and their largest value in top.
int ListPositiveCells(const std::int32_t* matrix, int stride, int rows, int columns, std::uint16_t* listed,
                      int capacity, std::int32_t* top) {
  int n = 0;
  *top = 0;
  auto list = [&](int r, int c, std::int32_t v) {
    *top = std::max(*top, v);
    if (n < capacity) listed[n] = static_cast<std::uint16_t>(r * kPairSide + c);
    ++n;
  };
  for (int r = 0; r < rows; ++r) {
    const std::int32_t* row = matrix + static_cast<std::size_t>(r) * stride;
    int c = 0;
#if QOR_USE_SSE2
    // Four cells at a time: most are not positive.
    for (; c + 4 <= columns; c += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
      for (unsigned set =
               static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, _mm_setzero_si128()))));
           set != 0; set &= set - 1) {
        const int k = std::countr_zero(set);
        list(r, c + k, row[c + k]);
      }
    }
#endif
    for (; c < columns; ++c)
      if (row[c] > 0) list(r, c, row[c]);
  }
  return n;
}

// Large matrices whose values are below the bucket count: the same order by a counting sort over
// the values, which keeps row-major order among equal values. The n positive cells come from
// `listed` when they all fit there (n <= capacity), else from a second scan.
void GreedyByCountingSort(const std::int32_t* matrix, int stride, int rows, int columns, const std::uint16_t* listed,
                          int n, int capacity, std::int32_t top, std::int32_t* start, std::uint16_t* cells,
                          GreedyPairs& pairs) {
  auto value = [&](int cell) { return matrix[static_cast<std::size_t>(cell / kPairSide) * stride + cell % kPairSide]; };
  // Calls f(cell, value) for every positive cell in row-major order.
  auto each = [&](auto f) {
    if (n <= capacity) {
      for (int k = 0; k < n; ++k) f(listed[k], value(listed[k]));
      return;
    }
    for (int r = 0; r < rows; ++r) {
      const std::int32_t* row = matrix + static_cast<std::size_t>(r) * stride;
      for (int c = 0; c < columns; ++c)
        if (row[c] > 0) f(static_cast<std::uint16_t>(r * kPairSide + c), row[c]);
    }
  };
  std::fill(start, start + top + 2, 0);
  each([&](std::uint16_t, std::int32_t v) { ++start[top - v + 1]; });
  for (int v = 1; v <= top + 1; ++v) start[v] += start[v - 1];
  each([&](std::uint16_t cell, std::int32_t v) { cells[start[top - v]++] = cell; });
  for (int k = 0; k < n; ++k) {
    const int r = cells[k] / kPairSide, c = cells[k] % kPairSide;
    if (pairs.Free(r, c)) pairs.Take(r, c, matrix[static_cast<std::size_t>(r) * stride + c]);
  }
}

// Values too spread for the counting sort: the largest free cell, again and again.
void GreedyBySearch(const std::int32_t* matrix, int stride, int rows, int columns, GreedyPairs& pairs) {
  for (;;) {
    std::int32_t best = 0;
    int br = -1, bc = -1;
    for (int r = 0; r < rows; ++r) {
      if (pairs.rowUsed[r]) continue;
      const std::int32_t* row = matrix + static_cast<std::size_t>(r) * stride;
      for (int c = 0; c < columns; ++c)
        if (row[c] > best && !pairs.colUsed[c]) {
          best = row[c];
          br = r;
          bc = c;
        }
    }
    if (br < 0) return;
    pairs.Take(br, bc, best);
  }
}

}  // namespace

void CFtrMatch::GreedyAssign(const std::int32_t* matrix, int stride, int rows, int columns, AssignEntry* out,
                             std::int32_t* count) const {
  rows = std::clamp(rows, 0, kPairSide);
  columns = std::clamp(columns, 0, kPairSide);
  *count = 0;
  for (int r = 0; r < rows; ++r) out[r].aIndex = -1;
  GreedyPairs pairs{out, count};
  if (rows * columns <= kLocalNeighbours * kLocalNeighbours) {
    GreedyBySortedCells(matrix, stride, rows, columns, pairs);
    return;
  }
  constexpr int kListed = 8192;
  std::uint16_t listed[kListed];
  std::int32_t top = 0;
  const int n = ListPositiveCells(matrix, stride, rows, columns, listed, kListed, &top);
  if (n > 0 && top < kGreedyBuckets) {
    GreedyByCountingSort(matrix, stride, rows, columns, listed, n, kListed, top, greedyScratch->start,
                         greedyScratch->cells, pairs);
    return;
  }
  GreedyBySearch(matrix, stride, rows, columns, pairs);
}

std::int32_t CFtrMatch::BuildProbeGrid(const std::int32_t* indexesB, int n, std::int32_t* count) {
  *count = 0;
  // No pair to centre the grid on: nothing to vote about.
  if (n <= 0) return kMatchScored;
  std::int64_t sx = 0, sy = 0;
  for (int k = 0; k < n; ++k) {
    sx += recordB.minutiae[indexesB[k]].x;
    sy += recordB.minutiae[indexesB[k]].y;
  }
  const int cx = static_cast<int>(sx / n), cy = static_cast<int>(sy / n);
  const int stepX = recordB.imageWidth / 4, stepY = recordB.imageHeight / 4;
  int p = 0;
  for (int gy = -2; gy <= 2; ++gy)
    for (int gx = -2; gx <= 2; ++gx) {
      alignState.probePoints[p].y = cy + gy * stepY;
      alignState.probePoints[p].x = cx + gx * stepX;
      ++p;
    }
  *count = p;
  return 0;
}

namespace {

#if QOR_USE_SSE2
// The sums of ClusterProbePoints per hypothesis, the probe points in 16-bit lanes.
constexpr int kProbeLanes = (kProbePoints + 7) / 8 * 8;
struct ProbeSums {
  alignas(16) std::int16_t votes[kProbeHypotheses][kProbeLanes];
  alignas(16) std::int16_t near[kProbeHypotheses][kProbeLanes];

  // Those of probe point p, for the first k hypotheses.
  void Take(int p, int k, int* pointVotes, int* pointNear) const {
    for (int a = 0; a < k; ++a) {
      pointVotes[a] = votes[a][p];
      pointNear[a] = near[a][p];
    }
  }
};

// Eight probe points at a time: every pair of hypotheses (a, b), a < b, adds its weight and its
// nearness to both, for all probe points at once. A sum is at most 15 x 128, so 16 bits hold
// it. False (nothing summed) when a mapped point lies outside int16; within it, a saturated
// difference is still 63 or more.
bool ProbeClusterSse2(const ProbePoint* points, int probes, int k, ProbeSums& out) {
  alignas(16) std::int16_t ys[kProbeHypotheses][kProbeLanes], xs[kProbeHypotheses][kProbeLanes];
  const int groups = (probes + 7) / 8;
  std::uint32_t outside = 0;
  for (int a = 0; a < k; ++a) {
    for (int p = 0; p < probes; ++p) {
      const std::int32_t y = points[p].ys[a], x = points[p].xs[a];
      outside |= (static_cast<std::uint32_t>(y) + 32768u) | (static_cast<std::uint32_t>(x) + 32768u);
      ys[a][p] = static_cast<std::int16_t>(y);
      xs[a][p] = static_cast<std::int16_t>(x);
    }
    for (int p = probes; p < groups * 8; ++p) ys[a][p] = xs[a][p] = 0;
  }
  if (outside > 0xFFFFu) return false;
  auto lanes = [](std::int16_t* row, int g) { return reinterpret_cast<__m128i*>(row + 8 * g); };
  for (int a = 0; a < k; ++a)
    for (int g = 0; g < groups; ++g) {
      _mm_store_si128(lanes(out.votes[a], g), _mm_set1_epi16(static_cast<std::int16_t>(Falloff(0))));  // near itself
      _mm_store_si128(lanes(out.near[a], g), _mm_set1_epi16(1));
    }

  const __m128i zero = _mm_setzero_si128();
  const __m128i reach = _mm_set1_epi16(63);
  for (int a = 0; a + 1 < k; ++a)
    for (int b = a + 1; b < k; ++b)
      for (int g = 0; g < groups; ++g) {
        const __m128i dy = _mm_subs_epi16(_mm_load_si128(lanes(ys[a], g)), _mm_load_si128(lanes(ys[b], g)));
        const __m128i dx = _mm_subs_epi16(_mm_load_si128(lanes(xs[a], g)), _mm_load_si128(lanes(xs[b], g)));
        const __m128i ady = _mm_max_epi16(dy, _mm_subs_epi16(zero, dy));
        const __m128i adx = _mm_max_epi16(dx, _mm_subs_epi16(zero, dx));
        __m128i close = _mm_and_si128(_mm_cmpgt_epi16(reach, ady), _mm_cmpgt_epi16(reach, adx));
        if (_mm_movemask_epi8(close) == 0) continue;
        const __m128i my = _mm_and_si128(ady, close), mx = _mm_and_si128(adx, close);
        const __m128i d =
            _mm_packs_epi32(TableDistance(_mm_unpacklo_epi16(my, mx)), TableDistance(_mm_unpackhi_epi16(my, mx)));
        close = _mm_and_si128(close, _mm_cmpgt_epi16(reach, d));
        const __m128i w = _mm_and_si128(HalfFalloff(d), close);
        _mm_store_si128(lanes(out.votes[a], g), _mm_add_epi16(_mm_load_si128(lanes(out.votes[a], g)), w));
        _mm_store_si128(lanes(out.votes[b], g), _mm_add_epi16(_mm_load_si128(lanes(out.votes[b], g)), w));
        _mm_store_si128(lanes(out.near[a], g), _mm_sub_epi16(_mm_load_si128(lanes(out.near[a], g)), close));
        _mm_store_si128(lanes(out.near[b], g), _mm_sub_epi16(_mm_load_si128(lanes(out.near[b], g)), close));
      }
  return true;
}
#endif

// ClusterProbePoints for one probe point: the votes and the near count of each of its first k
// hypotheses.
void ProbeClusterScalar(const ProbePoint& pp, int k, int* votes, int* near) {
  for (int a = 0; a < k; ++a) {
    votes[a] = Falloff(0);  // each point is near itself
    near[a] = 1;
  }
  // The nearness of two points is symmetric: each pair is weighed once, for both.
  for (int a = 0; a < k; ++a)
    for (int b = a + 1; b < k; ++b) {
      const std::int64_t dy = std::llabs(static_cast<std::int64_t>(pp.ys[a]) - pp.ys[b]);
      const std::int64_t dx = std::llabs(static_cast<std::int64_t>(pp.xs[a]) - pp.xs[b]);
      if (dy >= 63 || dx >= 63) continue;
      const int d = DistTable(static_cast<int>(dy), static_cast<int>(dx));
      if (d >= 63) continue;
      const int w = Falloff(d / 2);
      votes[a] += w;
      votes[b] += w;
      ++near[a];
      ++near[b];
    }
}

#if QOR_USE_SSE2
// VoteProbeHypothesis' votes of the first k hypotheses over the probe points with support, set
// in votes. False (votes untouched) when a value does not fit the lanes.
bool VoteProbeSse2(const ProbePoint (&points)[kProbePoints], int probes, int k, std::int64_t* votes) {
  // The hypotheses in 32-bit lanes, four at a time, probe point by probe point, while every
  // value lies within 2^30 (so the differences fit) and every support within int16 (so the
  // products go through pmaddwd and the sums stay far inside int32).
  __m128i sums[4], exists[4], outside = _mm_setzero_si128();
  for (int g = 0; g < 4; ++g) {
    sums[g] = _mm_setzero_si128();
    exists[g] = _mm_cmplt_epi32(_mm_setr_epi32(4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3), _mm_set1_epi32(k));
  }
  const __m128i reach = _mm_set1_epi32(63), limit = _mm_set1_epi32((1 << 30) - 1);
  for (int p = 0; p < probes; ++p) {
    const ProbePoint& pp = points[p];
    if (pp.support <= 0) continue;
    if (pp.support > INT16_MAX || std::abs(static_cast<std::int64_t>(pp.alignedY)) >= (1 << 30) ||
        std::abs(static_cast<std::int64_t>(pp.alignedX)) >= (1 << 30))
      return false;
    alignas(16) std::int32_t ys[16], xs[16];
    std::copy(pp.ys, pp.ys + kProbeHypotheses, ys);
    std::copy(pp.xs, pp.xs + kProbeHypotheses, xs);
    ys[15] = xs[15] = 0;
    const __m128i ay = _mm_set1_epi32(pp.alignedY), ax = _mm_set1_epi32(pp.alignedX);
    const __m128i support = _mm_set1_epi32(pp.support);
    for (int g = 0; g < 4; ++g) {
      const __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(ys + 4 * g));
      const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(xs + 4 * g));
      const __m128i far = _mm_or_si128(
          _mm_or_si128(_mm_cmpgt_epi32(y, limit), _mm_cmplt_epi32(y, _mm_sub_epi32(_mm_setzero_si128(), limit))),
          _mm_or_si128(_mm_cmpgt_epi32(x, limit), _mm_cmplt_epi32(x, _mm_sub_epi32(_mm_setzero_si128(), limit))));
      outside = _mm_or_si128(outside, _mm_and_si128(far, exists[g]));
      __m128i dy = _mm_sub_epi32(y, ay), dx = _mm_sub_epi32(x, ax);
      dy = _mm_sub_epi32(_mm_xor_si128(dy, _mm_srai_epi32(dy, 31)), _mm_srai_epi32(dy, 31));
      dx = _mm_sub_epi32(_mm_xor_si128(dx, _mm_srai_epi32(dx, 31)), _mm_srai_epi32(dx, 31));
      __m128i close = _mm_and_si128(exists[g], _mm_and_si128(_mm_cmpgt_epi32(reach, dy), _mm_cmpgt_epi32(reach, dx)));
      if (_mm_movemask_epi8(close) == 0) continue;
      const __m128i d =
          TableDistance(_mm_or_si128(_mm_and_si128(dy, close), _mm_slli_epi32(_mm_and_si128(dx, close), 16)));
      // Falloff (d) is 0 from 31 on; below, 128 - floor(128 x d^2 / 961) as in HalfFalloff.
      close = _mm_and_si128(close, _mm_cmpgt_epi32(_mm_set1_epi32(31), d));
      const __m128i w = _mm_sub_epi32(_mm_set1_epi32(128), _mm_mulhi_epu16(_mm_madd_epi16(d, d), _mm_set1_epi32(8734)));
      sums[g] = _mm_add_epi32(sums[g], _mm_madd_epi16(_mm_and_si128(w, close), support));
    }
  }
  if (_mm_movemask_epi8(outside) != 0) return false;
  alignas(16) std::int32_t lanesum[16];
  for (int g = 0; g < 4; ++g) _mm_store_si128(reinterpret_cast<__m128i*>(lanesum + 4 * g), sums[g]);
  std::copy(lanesum, lanesum + k, votes);
  return true;
}
#endif

// The same votes, added to votes one hypothesis and probe point at a time.
void VoteProbeScalar(const ProbePoint (&points)[kProbePoints], int probes, int k, std::int64_t* votes) {
  for (int a = 0; a < k; ++a)
    for (int p = 0; p < probes; ++p) {
      const ProbePoint& pp = points[p];
      if (pp.support <= 0) continue;
      const std::int64_t dy = std::llabs(static_cast<std::int64_t>(pp.ys[a]) - pp.alignedY);
      const std::int64_t dx = std::llabs(static_cast<std::int64_t>(pp.xs[a]) - pp.alignedX);
      if (dy >= 63 || dx >= 63) continue;
      const int d = DistTable(static_cast<int>(dy), static_cast<int>(dx));
      if (d < 63) votes[a] += static_cast<std::int64_t>(Falloff(d)) * pp.support;
    }
}

// A probe point with support turned about the pivot, and its aligned point (ConfirmAlignment).
struct TurnedProbe {
  int x, y;
  std::int32_t alignedX, alignedY;
};

#if QOR_USE_SSE2
// ConfirmAlignment's support of one pair, eight probe points at a time in 16-bit lanes. The
// lanes hold the turned points when every one lies within int16 of its aligned point (and far
// inside int32): a pair's shift within int16 then gives each difference exactly, or saturated
// where it is far anyway.
class ProbeSupportSse2 {
 public:
  ProbeSupportSse2(const TurnedProbe* turned, int n) : n_(n), groups_((n + 7) / 8) {
    for (int t = 0; t < n; ++t) {
      const TurnedProbe& tp = turned[t];
      const std::int64_t bx = static_cast<std::int64_t>(tp.x) - tp.alignedX,
                         by = static_cast<std::int64_t>(tp.y) - tp.alignedY;
      fits_ = fits_ && std::abs(tp.x) <= (1 << 30) && std::abs(tp.y) <= (1 << 30) && bx >= INT16_MIN &&
              bx <= INT16_MAX && by >= INT16_MIN && by <= INT16_MAX;
      baseX_[t] = static_cast<std::int16_t>(bx);
      baseY_[t] = static_cast<std::int16_t>(by);
    }
    for (int t = n; t < groups_ * 8; ++t) baseX_[t] = baseY_[t] = 0;
  }

  // Whether the lanes give the sum for the shift (shiftX, shiftY).
  bool Holds(int shiftX, int shiftY) const {
    return fits_ && shiftX >= INT16_MIN && shiftX <= INT16_MAX && shiftY >= INT16_MIN && shiftY <= INT16_MAX;
  }

  // Falloff (d / 3) summed over the turned points, shifted, whose distance d to their aligned
  // points is below 95.
  int Sum(int shiftX, int shiftY) const {
    const __m128i zero = _mm_setzero_si128(), reach = _mm_set1_epi16(95);
    const __m128i laneIndex = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i sx = _mm_set1_epi16(static_cast<std::int16_t>(shiftX)),
                  sy = _mm_set1_epi16(static_cast<std::int16_t>(shiftY));
    __m128i acc = zero;
    for (int g = 0; g < groups_; ++g) {
      const __m128i dx = _mm_adds_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(baseX_ + 8 * g)), sx);
      const __m128i dy = _mm_adds_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(baseY_ + 8 * g)), sy);
      const __m128i adx = _mm_max_epi16(dx, _mm_subs_epi16(zero, dx));
      const __m128i ady = _mm_max_epi16(dy, _mm_subs_epi16(zero, dy));
      const __m128i present = _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<std::int16_t>(n_ - 8 * g)), laneIndex);
      __m128i near = _mm_and_si128(present, _mm_and_si128(_mm_cmpgt_epi16(reach, adx), _mm_cmpgt_epi16(reach, ady)));
      if (_mm_movemask_epi8(near) == 0) continue;
      const __m128i my = _mm_and_si128(ady, near), mx = _mm_and_si128(adx, near);
      const __m128i d =
          _mm_packs_epi32(TableDistance(_mm_unpacklo_epi16(my, mx)), TableDistance(_mm_unpackhi_epi16(my, mx)));
      near = _mm_and_si128(near, _mm_cmpgt_epi16(reach, d));
      // Falloff (d / 3), d / 3 as a multiply-high by 21846 (exact for d < 95).
      const __m128i w = FalloffLanes(_mm_mulhi_epu16(d, _mm_set1_epi16(21846)));
      acc = _mm_add_epi16(acc, _mm_and_si128(w, near));
    }
    // At most 100 x 128 per lane: the sums fit 16 bits.
    __m128i total = _mm_madd_epi16(acc, _mm_set1_epi16(1));
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, _MM_SHUFFLE(1, 0, 3, 2)));
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(total);
  }

 private:
  int n_, groups_;
  bool fits_ = true;
  alignas(16) std::int16_t baseX_[kProbeLanes], baseY_[kProbeLanes];
};
#endif

// The same sum, one turned point at a time.
int ProbeSupportScalar(const TurnedProbe* turned, int n, int shiftX, int shiftY) {
  int sum = 0;
  for (int t = 0; t < n; ++t) {
    const TurnedProbe& tp = turned[t];
    const int x = tp.x + shiftX;
    const int y = tp.y + shiftY;
    const std::int64_t dx = std::llabs(static_cast<std::int64_t>(x) - tp.alignedX);
    const std::int64_t dy = std::llabs(static_cast<std::int64_t>(y) - tp.alignedY);
    if (dx >= 95 || dy >= 95) continue;
    const int d = DistTable(static_cast<int>(dy), static_cast<int>(dx));
    if (d < 95) sum += Falloff(d / 3);
  }
  return sum;
}

}  // namespace

void CFtrMatch::ClusterProbePoints(int k) {
  k = std::clamp(k, 0, kProbeHypotheses);
  const int probes = std::clamp(alignState.probeCount, 0, kProbePoints);
#if QOR_USE_SSE2
  ProbeSums sums;
  const bool summed = ProbeClusterSse2(alignState.probePoints, probes, k, sums);
#endif
  for (int p = 0; p < probes; ++p) {
    ProbePoint& pp = alignState.probePoints[p];
    int votes[kProbeHypotheses];
    int near[kProbeHypotheses];
#if QOR_USE_SSE2
    if (summed)
      sums.Take(p, k, votes, near);
    else
      ProbeClusterScalar(pp, k, votes, near);
#else
    ProbeClusterScalar(pp, k, votes, near);
#endif
    int best = -1;
    for (int a = 0; a < k; ++a)
      if (votes[a] > 0 && (best < 0 || votes[a] > votes[best])) best = a;
    if (best < 0 || (near[best] < 3 && matchMode == 0) || near[best] < 2) {
      pp.alignedY = pp.alignedX = -1;
      pp.support = 0;
    } else {
      pp.alignedY = pp.ys[best];
      pp.alignedX = pp.xs[best];
      pp.support = votes[best];
    }
  }
}

std::int32_t CFtrMatch::VoteProbeHypothesis(int k, std::int32_t* best) {
  k = std::clamp(k, 0, kProbeHypotheses);
  const int probes = std::clamp(alignState.probeCount, 0, kProbePoints);
  std::int64_t votes[kProbeHypotheses] = {};
#if QOR_USE_SSE2
  if (!VoteProbeSse2(alignState.probePoints, probes, k, votes))
    VoteProbeScalar(alignState.probePoints, probes, k, votes);
#else
  VoteProbeScalar(alignState.probePoints, probes, k, votes);
#endif
  *best = -1;
  for (int a = 0; a < k; ++a)
    if (votes[a] > 0 && (*best < 0 || votes[a] > votes[*best])) *best = a;
  return *best < 0 ? kMatchNothing : 0;
}

std::int32_t CFtrMatch::FixGlobalAlignment() {
  const int jRef = alignState.assignment[alignState.referenceB].aIndex;
  alignState.globalRotation = pairTables.pairTable[alignState.referenceB][jRef].rotation;
  for (int i = 0; i < countB; ++i) {
    const FtrMinutia& mi = recordB.minutiae[i];
    const int u = mi.x - alignState.pivotX, v = mi.y - alignState.pivotY;
    const int rx = alignState.pivotX + RotateX(u, v, alignState.globalRotation);
    const int ry = alignState.pivotY + RotateY(u, v, alignState.globalRotation);
    const PositiveColumns scored(pairTables.pairTable[i], countA);
    for (int w = 0; w < scored.words; ++w)
      for (std::uint64_t bits = scored.bits[w]; bits != 0; bits &= bits - 1) {
        const int j = 64 * w + std::countr_zero(bits);
        PairRecord& pr = pairTables.pairTable[i][j];
        pr.shiftX = recordA.minutiae[j].x - rx;
        pr.shiftY = recordA.minutiae[j].y - ry;
      }
  }
  if (ConfirmAlignment() == kMatchScored) return kMatchScored;

  for (int i = 0; i < countB; ++i)
    std::memset(alignState.pairDeviation[i], 0, sizeof(ShiftCell) * static_cast<std::size_t>(countA));
  alignState.globalShiftX = pairTables.pairTable[alignState.referenceB][jRef].shiftX;
  alignState.globalShiftY = pairTables.pairTable[alignState.referenceB][jRef].shiftY;
  int refCol = 0, refRow = 0;
  BlockOf(recordB.minutiae[alignState.referenceB].x, recordB.minutiae[alignState.referenceB].y, &refCol, &refRow,
          blockColsB, blockRowsB);
  for (int i = 0; i < countB; ++i) {
    const int j = alignState.assignment[i].aIndex;
    if (j < 0) continue;
    int col = 0, row = 0;
    BlockOf(recordB.minutiae[i].x, recordB.minutiae[i].y, &col, &row, blockColsB, blockRowsB);
    int dist = DistTable(std::abs(row - refRow), std::abs(col - refCol));
    if (dist == 0) dist = 1;
    int d = Mod240(pairTables.pairTable[i][j].rotation - alignState.globalRotation);
    if (d >= 120) d -= 240;
    if (std::abs(d) > 60) continue;
    const float fd = static_cast<float>(dist);
    alignState.pairDeviation[i][j] = {
        static_cast<float>(pairTables.pairTable[i][j].score), static_cast<float>(d) / fd,
        static_cast<float>(pairTables.pairTable[i][j].shiftX - alignState.globalShiftX) / fd,
        static_cast<float>(pairTables.pairTable[i][j].shiftY - alignState.globalShiftY) / fd};
  }
  return 0;
}

std::int32_t CFtrMatch::ConfirmAlignment() {
  const int probes = std::clamp(alignState.probeCount, 0, kProbePoints);
  int n = 0;
  for (int p = 0; p < probes; ++p)
    if (alignState.probePoints[p].support > 0) ++n;
  // The probe points with support, turned about the pivot once: only the pair's shift differs.
  TurnedProbe turned[kProbePoints];
  int nturned = 0;
  for (int p = 0; p < probes; ++p) {
    const ProbePoint& pp = alignState.probePoints[p];
    if (pp.support <= 0) continue;
    const int u = pp.x - alignState.pivotX, v = pp.y - alignState.pivotY;
    turned[nturned++] = {alignState.pivotX + RotateX(u, v, alignState.globalRotation),
                         alignState.pivotY + RotateY(u, v, alignState.globalRotation), pp.alignedX, pp.alignedY};
  }
#if QOR_USE_SSE2
  const ProbeSupportSse2 lanes(turned, nturned);
#endif
  bool stayed = false;
  for (int i = 0; i < countB; ++i) {
    const int j = alignState.assignment[i].aIndex;
    if (i == alignState.referenceB || j < 0) continue;
    const int shiftX = pairTables.pairTable[i][j].shiftX, shiftY = pairTables.pairTable[i][j].shiftY;
#if QOR_USE_SSE2
    const int sum =
        lanes.Holds(shiftX, shiftY) ? lanes.Sum(shiftX, shiftY) : ProbeSupportScalar(turned, nturned, shiftX, shiftY);
#else
    const int sum = ProbeSupportScalar(turned, nturned, shiftX, shiftY);
#endif
    if (6 * sum > 128 * n) {
      stayed = true;
    } else {
      alignState.assignment[i] = {-1, 0};
      --pairTables.pairCount;
    }
  }
  if (stayed && pairTables.pairCount >= 2 && (pairTables.pairCount >= 3 || matchMode != 0)) return 0;
  result.score = 4.0f;
  return kMatchScored;
}

std::int32_t CFtrMatch::BlockOrientationSimilarity(const FtrBlockCell& a, const FtrBlockCell& b,
                                                   std::int32_t* similarity) {
  *similarity = 0;
  if (a.field[0] == 0 || b.field[0] == 0 || a.field[1] >= 120 || b.field[1] >= 120) return kMatchNothing;
  int d = std::abs(a.field[1] - b.field[1]) % 120;
  if (d > 60) d = 120 - d;
  d = std::max(d - 5, 0);
  if (d > 11) return kMatchNothing;
  *similarity = (12 - d) * 255 / 12;
  return 0;
}

void CFtrMatch::BlockOf(int x, int y, int* column, int* row, int columns, int rows) {
  // An empty grid still answers with a cell inside the tables.
  *column = std::clamp(x / 32, 0, std::max(columns - 1, 0));
  *row = std::clamp(y / 32, 0, std::max(rows - 1, 0));
}

bool CFtrMatch::IsBehind(int y0, int x0, int direction, int y1, int x1) {
  const int r = Mod240(direction);
  return static_cast<std::int64_t>(x1 - x0) * cosTable[r] - static_cast<std::int64_t>(y1 - y0) * sinTable[r] < 0;
}

}  // namespace ridIZA
