// Similarity of each final pair (neighbour consistency weighted by agreement factors) and the
// final score.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CFtrMatch.h"
#include "MatchTables.h"
#include "orminth/algorithm/FixedMath.h"

#include "orminth/algorithm/Sse2.h"

namespace ridIZA {

namespace {

// Threshold on a block shift cell's weight: a cell counts as supported only when its weight is
// above it.
constexpr float kUsed = 0.01f;

// Every block cell test below starts here: the first field must be nonzero and the second below
// 120.
inline bool ValidCell(const FtrBlockCell& c) { return c.field[0] != 0 && c.field[1] < 120; }

// The sixth field is the cell's weight: Penalty caps qualities with its mean, the unpaired
// penalties need it above 37, and OrientationAgreement takes the smaller of two.
inline int CellWeight(const FtrBlockCell& c) { return c.field[5]; }

// Within `limit` pixels on both axes and by table distance (limit below the table's side).
inline bool Near(const FixedTables& tables, int dx, int dy, int limit) {
  // Both limit checks come before the table lookup, so the table is only read at indices 0..limit
  // on each axis.
  dx = std::abs(dx);
  dy = std::abs(dy);
  return dx <= limit && dy <= limit && tables.dist[dy][dx] <= limit;
}

#if QOR_USE_SSE2
// One bit per minutia, rounded up to whole 32-bit words: 33 minutiae would need 2 words.
constexpr int kNearWords = (kPairSide + 31) / 32;

// Bit k set when minutia k of (xs, ys) is Near (px, py) within limit (0..127), for k < n, eight
// at a time: saturating differences are beyond the limit exactly when the true ones are, and
// the table distance of two values below 128 is the rounded float root.
void NearBits(const std::int16_t* xs, const std::int16_t* ys, int n, int px, int py, int limit, std::uint32_t* bits) {
  const __m128i zero = _mm_setzero_si128();
  // cmpgt(limit + 1, x) is true exactly when x <= limit, the same test Near makes with <=.
  const __m128i above = _mm_set1_epi16(static_cast<std::int16_t>(limit + 1));
  const __m128i x0 = _mm_set1_epi16(static_cast<std::int16_t>(px)), y0 = _mm_set1_epi16(static_cast<std::int16_t>(py));
  // Only set bits are ORed in below, so every word is cleared first, including those past n.
  std::fill_n(bits, kNearWords, 0u);
  for (int q0 = 0; q0 < n; q0 += 8) {
    // Eight entries are read from q0 even when fewer than eight remain, so the callers' arrays
    // carry eight padding entries past the last minutia.
    const EightOffsets o = OffsetsOfEight(xs + q0, ys + q0, x0, y0);
    const __m128i in = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(above, o.dx), _mm_cmpgt_epi16(above, o.dy)),
                                     _mm_cmpgt_epi16(above, o.d));
    // packs narrows each 16-bit all-ones or zero mask to a byte, so movemask gives one bit per
    // minutia in the low eight bits.
    unsigned b = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(in, zero))) & 0xFFu;
    // The last block may be partial: for n = 13 and q0 = 8 the mask keeps the low 5 bits.
    if (q0 + 8 > n) b &= (1u << (n - q0)) - 1;
    // q0 is a multiple of 8, so q0 & 31 is 0, 8, 16 or 24 and a block's eight bits never straddle
    // two words.
    bits[q0 >> 5] |= b << (q0 & 31);
  }
}
#endif

}  // namespace

std::int32_t CFtrMatch::SecondStageSimilarity(float* values) {
  float f[7][kPairSide];
  // The seven factor rows start at 1, so a factor that is not computed multiplies the product by
  // 1.
  for (auto& row : f) std::fill(row, row + kPairSide, 1.0f);
  // RidgeSides and RidgeCountOffsets must run in this order before RidgeCountFactor, which reads
  // the ridgeSide flags and the offsetBehind/offsetAhead values they set.
  if (bothStatus4) {
    RidgeSides();
    RidgeCountOffsets();
    RidgeCountFactor(f[0]);
  }
  BlockSmoothness(f[1]);
  if (orientCompare) {
    UnpairedPenaltyB(0.7f, f[2]);
    UnpairedPenaltyA(0.7f, f[3]);
    OrientationAgreementB(f[4]);
    OrientationAgreementA(f[5]);
  }
  SingularPointFactor(f[6]);
  // The combined factor overwrites row 0 in a fixed multiplication order: f1 times f0, then f2 to
  // f6.
  for (int i = 0; i < countB; ++i) {
    float v = f[1][i] * f[0][i];
    for (int k = 2; k < 7; ++k) v = v * f[k][i];
    f[0][i] = v;
  }
  float g[kPairSide];
  NeighbourConsistency(f[0], g);
  std::fill(values, values + kPairSide, 0.0f);
  for (int i = 0; i < countB; ++i) {
    values[i] = g[i];
    const int a = assignState.assignB[i].aIndex;
    if (a >= 0) {
      // The score stored on the pair and on the assignment is truncated to an integer; values
      // keeps the float for FinalScore.
      pairTables.pairTable[i][a].score = static_cast<std::int32_t>(g[i]);
      assignState.assignB[i].score = static_cast<std::int32_t>(g[i]);
    }
  }
  return 0;
}

void CFtrMatch::NeighbourConsistency(const float* factors, float* out) {
  const FixedTables& tables = GetFixedTables();
#if QOR_USE_SSE2
  // Both records' positions as padded 16-bit rows, and which minutiae lie on or inside the
  // other's hull, as bits.
  std::int16_t aX[kPairSide + 8] = {}, aY[kPairSide + 8] = {}, bX[kPairSide + 8] = {}, bY[kPairSide + 8] = {};
  std::uint32_t hullA[kNearWords] = {}, hullB[kNearWords] = {};
  for (int k = 0; k < countA; ++k) {
    aX[k] = recordA.minutiae[k].x;
    aY[k] = recordA.minutiae[k].y;
    // Bit k is set when hullFlagsA[k] >= 1, the same test the scalar path uses to skip with < 1.
    hullA[k >> 5] |= static_cast<std::uint32_t>(assignState.hullFlagsA[k] >= 1) << (k & 31);
  }
  for (int k = 0; k < countB; ++k) {
    bX[k] = recordB.minutiae[k].x;
    bY[k] = recordB.minutiae[k].y;
    hullB[k >> 5] |= static_cast<std::uint32_t>(assignState.hullFlagsB[k] >= 1) << (k & 31);
  }
#endif
  for (int i = 0; i < countB; ++i) {
    out[i] = 0.0f;
    const int a = assignState.assignB[i].aIndex;
    // Unpaired minutiae and pairs with a zero quality keep the 0 written above.
    if (a < 0) continue;
    const FtrMinutia& mi = recordB.minutiae[i];
    const FtrMinutia& ma = recordA.minutiae[a];
    if (mi.quality == 0 || ma.quality == 0) continue;
    // The pair's stored rotation is used only when its score is positive; otherwise the difference
    // of the two directions, passed through Turn240.
    const int rot = pairTables.pairTable[i][a].score > 0 ? pairTables.pairTable[i][a].rotation
                                                         : Turn240(ma.direction - mi.direction);

    const int own = AngleDiff(ma.direction, Turn240(mi.direction + rot));
    // The pair's own term counts only when its direction difference after the turn is below 8;
    // otherwise it adds nothing, though the neighbours still may.
    const int w0 = own < 8 ? 128 * toleranceWeight(8, own) * 8 : 0;
    // Widened to 64 bits before the float conversion, then scaled by this pair's combined factor.
    float acc = static_cast<float>(static_cast<std::int64_t>(mi.quality) * w0 * ma.quality) * factors[i];

    // nA and nB both count the pair itself, so the divisor 32 * nA + 32 * nB further down is at
    // least 64.
    int nA = 1;
    int nB = 1;
    // The minutiae k of recordB that count, in ascending order (the sum keeps its order).
    auto eachNearB = [&](auto&& visit) {
#if QOR_USE_SSE2
      std::uint32_t near[kNearWords];
      // Only the number of recordA minutiae within 90 of ma, on or inside the hull and other than
      // a, is needed; none of them is visited.
      NearBits(aX, aY, countA, ma.x, ma.y, 90, near);
      for (int w = 0; w < kNearWords; ++w)
        for (std::uint32_t bits = near[w] & hullA[w]; bits; bits &= bits - 1) nA += w * 32 + __builtin_ctz(bits) != a;
      // The recordB neighbours within 90 of mi and in the hull are visited in ascending k, so acc
      // adds up in the same order as in the scalar path.
      NearBits(bX, bY, countB, mi.x, mi.y, 90, near);
      for (int w = 0; w < kNearWords; ++w)
        for (std::uint32_t bits = near[w] & hullB[w]; bits; bits &= bits - 1) {
          const int k = w * 32 + __builtin_ctz(bits);
          if (k != i) visit(k);
        }
#else
      for (int k = 0; k < countA; ++k) {
        if (k == a || assignState.hullFlagsA[k] < 1) continue;
        if (Near(tables, recordA.minutiae[k].x - ma.x, recordA.minutiae[k].y - ma.y, 90)) ++nA;
      }
      for (int k = 0; k < countB; ++k) {
        if (k == i || assignState.hullFlagsB[k] < 1) continue;
        const FtrMinutia& mk = recordB.minutiae[k];
        if (Near(tables, mk.x - mi.x, mk.y - mi.y, 90)) visit(k);
      }
#endif
    };
    eachNearB([&](int k) {
      const FtrMinutia& mk = recordB.minutiae[k];
      // Every near hull neighbour counts toward nB, paired or not, so unpaired neighbours lower
      // the final value through the divisor.
      ++nB;
      const int a2 = assignState.assignB[k].aIndex;
      if (a2 < 0) return;
      const FtrMinutia& m2 = recordA.minutiae[a2];
      if (mk.quality == 0 || m2.quality == 0) return;
      const int u0 = mk.x - mi.x, v0 = mk.y - mi.y;
      // The residual between the recordA neighbour's actual offset from ma and the recordB offset
      // from mi turned by the pair's rotation.
      const std::int64_t ex = m2.x - ma.x - RotateX(u0, v0, rot);
      const std::int64_t ey = m2.y - ma.y - RotateY(u0, v0, rot);
      const int theta = Turn240(m2.direction);
      // The residual is turned into the frame of m2's direction with the table cos and sin, then
      // shifted down 16 bits.
      const std::int64_t u = (ex * sinTable[theta] + ey * cosTable[theta]) >> 16;
      const std::int64_t v = (ey * sinTable[theta] - ex * cosTable[theta]) >> 16;
      // The second component weighs 1.5 times: |v| = 10 gives 15 and passes, |v| = 11 gives 16 and
      // is rejected.
      const std::int64_t au = std::llabs(u), hv = 3 * std::llabs(v) / 2;
      // This bound keeps both table indices below 16 before the lookup.
      if (au >= 16 || hv >= 16) return;
      const int d = tables.dist[au][hv];
      const int dAng = AngleDiff(m2.direction, Turn240(mk.direction + rot));
      if (d >= 16 || dAng >= 8) return;
      // With either ridge count unknown the neighbour gets the full ridge weight of 8.
      int rw = 8;
      const int rb = localTables.ridgeCountB[i][k], ra = localTables.ridgeCountA[a][a2];
      if (rb != kNoRidgeCount && ra != kNoRidgeCount) {
        const int off1 = ridgeSide[a][a2] == 1 ? offsetBehind[a] : offsetAhead[a];
        const int off2 = ridgeSide[a2][a] == 1 ? offsetBehind[a2] : offsetAhead[a2];
        // The expected count is recordA's count plus each end's offset on the side the other lies,
        // clamped at 0: ra = 4, off1 = 1, off2 = 0 gives 5, and rb = 7 gives e = 2, so rw = 1.
        const int t = std::max(0, ra + off1 + off2);
        const int e = std::abs(t - rb);
        rw = e <= 1 ? 8 : (e == 2 ? 1 : 0);
      }
      const std::int64_t term =
          static_cast<std::int64_t>(toleranceWeight(16, d)) * toleranceWeight(8, dAng) * rw * mk.quality * m2.quality;
      // Each neighbour's term is scaled by that neighbour's own combined factor, not by this
      // pair's.
      acc = acc + static_cast<float>(term) * factors[k];
    });
    float g = acc / 16.0f;
    // With nA = nB = 1 the three divisions together divide acc by 16 × 64 × 256 = 262144.
    g = g / static_cast<float>(32 * nA + 32 * nB);
    g = g / 256.0f;
    // Results are capped at 512.
    out[i] = std::min(g, 512.0f);
  }
}

// Reads supportedBlockShift, which FinalPairing copies before FillBlockShift runs, so filled cells
// never count as support here.
void CFtrMatch::BlockSmoothness(float* factors) {
  // The smoothness of one block; only the blocks of paired minutiae are asked for.
  auto smoothness = [&](int r, int c) -> float {
    // Blocks outside the grid and blocks without support have nothing to compare against and give
    // the neutral factor 1.
    if (r >= blockRowsB || c >= blockColsB) return 1.0f;
    const ShiftCell& e = shiftField.supportedBlockShift[r][c];
    if (!(e.weight > kUsed)) return 1.0f;
    // The maxima start at -1, below any real difference; they are used only when at least one
    // neighbour is supported.
    float mdx = -1.0f, mdy = -1.0f, mrot = -1.0f;
    bool any = false;
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, blockRowsB - 1); ++rr)
      for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, blockColsB - 1); ++cc) {
        if (rr == r && cc == c) continue;
        const ShiftCell& n = shiftField.supportedBlockShift[rr][cc];
        if (!(n.weight > kUsed)) continue;
        any = true;
        mdx = std::max(mdx, std::fabs(n.dx - e.dx));
        mdy = std::max(mdy, std::fabs(n.dy - e.dy));
        float dr = std::fabs(n.rotation - e.rotation);
        // Rotations wrap at 240: a difference of 230 counts as 10.
        if (dr > 120.0f) dr = 240.0f - dr;
        mrot = std::max(mrot, dr);
      }
    if (!any) return 1.0f;
    // Only when all three largest differences are under their limits does the product of the three
    // tolerance weights count, as 0.1 + 0.9 × product / 2097152; otherwise the floor 0.1 applies.
    if (mdx < 20.0f && mdy < 20.0f && mrot < 16.0f)
      return static_cast<float>(toleranceWeight(20, static_cast<int>(mdx)) *
                                toleranceWeight(20, static_cast<int>(mdy)) *
                                toleranceWeight(16, static_cast<int>(mrot))) /
                 2097152.0f * 0.9f +
             0.1f;
    return 0.1f;
  };
  for (int i = 0; i < countB; ++i) {
    factors[i] = 1.0f;
    if (assignState.assignB[i].aIndex < 0) continue;
    int col = 0, row = 0;
    BlockOf(recordB.minutiae[i].x, recordB.minutiae[i].y, &col, &row, blockColsB, blockRowsB);
    factors[i] = smoothness(row, col);
  }
}

// For each pair of recordA minutiae with a known ridge count, records in each direction whether
// the other lies behind the first; the flags need not be symmetric.
void CFtrMatch::RidgeSides() {
  for (int p = 0; p < countA; ++p) {
    ridgeSide[p][p] = 0;
    const FtrMinutia& mp = recordA.minutiae[p];
    for (int q = p + 1; q < countA; ++q) {
      const FtrMinutia& mq = recordA.minutiae[q];
      if (localTables.ridgeCountA[p][q] < kNoRidgeCount) {
        ridgeSide[p][q] = IsBehind(mp.y, mp.x, mp.direction, mq.y, mq.x) ? 1 : 0;
        ridgeSide[q][p] = IsBehind(mq.y, mq.x, mq.direction, mp.y, mp.x) ? 1 : 0;
      } else {
        // Without a known count both flags stay 0, so the ahead offset is the one used for such
        // pairs.
        ridgeSide[p][q] = ridgeSide[q][p] = 0;
      }
    }
  }
}

void CFtrMatch::RidgeCountOffsets() {
  std::fill(offsetBehind, offsetBehind + kPairSide, 0);
  std::fill(offsetAhead, offsetAhead + kPairSide, 0);
  int paired[kPairSide];
  int np = 0;
  for (int i = 0; i < countB; ++i)
    if (assignState.assignB[i].aIndex >= 0) paired[np++] = i;
  // support[i] counts the other pairs whose ridge counts are known in both records; a pair with
  // none is never adjusted.
  int support[kPairSide] = {};
  for (int x = 0; x < np; ++x) {
    const int i = paired[x], a = assignState.assignB[i].aIndex;
    for (int y = 0; y < np; ++y) {
      const int k = paired[y];
      if (k != i && localTables.ridgeCountB[i][k] < kNoRidgeCount &&
          localTables.ridgeCountA[a][assignState.assignB[k].aIndex] < kNoRidgeCount)
        ++support[i];
    }
  }
  // The (behind, ahead) offsets tried for a minutia: none, +1 behind and -1 ahead, or the reverse.
  static constexpr int kCandidates[3][2] = {{0, 0}, {1, -1}, {-1, 1}};
  // At most 21 passes, stopping at the first that changes nothing; within a pass each minutia sees
  // the offsets already changed earlier in that pass.
  for (int pass = 0; pass < 21; ++pass) {
    bool changed = false;
    for (int x = 0; x < np; ++x) {
      const int i = paired[x], a = assignState.assignB[i].aIndex;
      if (support[i] <= 0) continue;
      // Only pairs where either minutia's low four type bits equal 3 are adjusted.
      if ((recordB.minutiae[i].type & 0x0F) != 3 && (recordA.minutiae[a].type & 0x0F) != 3) continue;
      int best = -1;
      float bestScore = 0.0f;
      for (int c = 0; c < 3; ++c) {
        float score = 0.0f;
        for (int y = 0; y < np; ++y) {
          const int k = paired[y], ak = assignState.assignB[k].aIndex;
          if (k == i || localTables.ridgeCountB[i][k] >= kNoRidgeCount ||
              localTables.ridgeCountA[a][ak] >= kNoRidgeCount)
            continue;
          // This minutia's trial offset is picked by the side its neighbour lies on; the neighbour
          // contributes its current offset toward this minutia.
          const int o = ridgeSide[a][ak] == 1 ? kCandidates[c][0] : kCandidates[c][1];
          const int back = ridgeSide[ak][a] == 1 ? offsetBehind[ak] : offsetAhead[ak];
          const int e =
              std::abs(std::max(0, localTables.ridgeCountA[a][ak] + o + back) - localTables.ridgeCountB[i][k]);
          // An exact count scores 2, off by one 0.3, off by two 0.1, more 0.
          score = score + (e == 0 ? 2.0f : (e == 1 ? 0.3f : (e == 2 ? 0.1f : 0.0f)));
        }
        // Strict >: ties keep the earlier candidate, and when every score is 0 best stays -1 and
        // nothing changes.
        if (score > bestScore) {
          bestScore = score;
          best = c;
        }
      }
      if (best >= 0 && (offsetBehind[a] != kCandidates[best][0] || offsetAhead[a] != kCandidates[best][1])) {
        offsetBehind[a] = kCandidates[best][0];
        offsetAhead[a] = kCandidates[best][1];
        changed = true;
      }
    }
    if (!changed) break;
  }
}

void CFtrMatch::RidgeCountFactor(float* factors) {
  const FixedTables& tables = GetFixedTables();
  float rate[kPairSide];
  bool rated[kPairSide] = {};
  auto off = [&](int p, int q) { return ridgeSide[p][q] == 1 ? offsetBehind[p] : offsetAhead[p]; };
  for (int i = 0; i < countB; ++i) {
    const int a = assignState.assignB[i].aIndex;
    if (a < 0) continue;
    float sumW = 0.0f;
    std::int64_t sumQ = 0;
    for (int k = 0; k < countB; ++k) {
      const int ak = assignState.assignB[k].aIndex;
      if (k == i || ak < 0) continue;
      const int rb = localTables.ridgeCountB[i][k], ra = localTables.ridgeCountA[a][ak];
      // A neighbour is skipped only when both counts are unknown; one unknown count gives the
      // middle weight 0.4.
      if (rb >= kNoRidgeCount && ra >= kNoRidgeCount) continue;
      const std::int64_t qq = static_cast<std::int64_t>(recordB.minutiae[k].quality) * recordA.minutiae[ak].quality;
      float w = 0.4f;
      if (rb < kNoRidgeCount && ra < kNoRidgeCount) {
        const int e = std::abs(std::max(0, ra + off(a, ak) + off(ak, a)) - rb);
        // With both counts known: exact 1.5, off by one 0.4, off by two 0.1, more 0, so a rate can
        // exceed 1.
        w = e == 0 ? 1.5f : (e == 1 ? 0.4f : (e == 2 ? 0.1f : 0.0f));
      }
      sumW = sumW + static_cast<float>(qq) * w;
      sumQ += qq;
    }
    rate[i] = 1.0f;
    // A pair with no counted neighbour stays unrated with rate 1 and is left out of the averaging
    // below.
    if (sumQ >= 1) {
      rated[i] = true;
      rate[i] = std::max(sumW / static_cast<float>(sumQ), 0.0f);
    }
  }
  // Second pass: each rated pair's rate is averaged with the rated paired neighbours within 90,
  // all weighted by their quality products, its own included.
  for (int i = 0; i < countB; ++i) {
    const int a = assignState.assignB[i].aIndex;
    if (a < 0 || !rated[i]) continue;
    const FtrMinutia& mi = recordB.minutiae[i];
    const float own = static_cast<float>(mi.quality * recordA.minutiae[a].quality);
    float num = own * rate[i];
    float den = own;
    for (int k = 0; k < countB; ++k) {
      const int ak = assignState.assignB[k].aIndex;
      if (k == i || ak < 0 || !rated[k]) continue;
      const FtrMinutia& mk = recordB.minutiae[k];
      if (!Near(tables, mk.x - mi.x, mk.y - mi.y, 90)) continue;
      const float qq = static_cast<float>(mk.quality * recordA.minutiae[ak].quality);
      num = num + qq * rate[k];
      den = den + qq;
    }
    // A denominator of at most 1, as with a zero own quality and no neighbours, gives the neutral
    // 1; unpaired or unrated pairs keep the 1 their row was filled with.
    factors[i] = den <= 1.0f ? 1.0f : num / den;
  }
}

namespace {

// Truncating mean weight of the valid cells in the 3 x 3 window about (r, c), 0 when none.
int MeanCellWeight(const FtrBlockCell (*cells)[kBlockGrid], int r, int c, int rows, int cols) {
  int sum = 0, n = 0;
  for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, rows - 1); ++rr)
    for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, cols - 1); ++cc)
      if (ValidCell(cells[rr][cc])) {
        sum += CellWeight(cells[rr][cc]);
        ++n;
      }
  // Integer division truncates: weights 50 and 51 give 50.
  return n == 0 ? 0 : sum / n;
}

// The penalty an unpaired minutia of quality q and type t lays on its paired neighbours.
float Penalty(int quality, int type, int meanWeight, float k) {
  // The quality is capped by the mean weight of the surrounding cells, and any of the 0xE0 type
  // bits halves it.
  int q = std::min(quality, meanWeight);
  if (type & 0xE0) q >>= 1;
  const float t = static_cast<float>(q) / 64.0f;
  // With k = 0.7: q = 32 gives 1 - 0.25 × 0.7 = 0.825, q = 64 gives 0.3.
  return 1.0f - t * t * k;
}

}  // namespace

// An unpaired recordB minutia inside the hull whose aligned position falls on a valid recordA
// block with weight above 37 lowers the factor of every paired recordB minutia within 90 on both
// axes; several such minutiae compound.
void CFtrMatch::UnpairedPenaltyB(float k, float* factors) {
  std::fill(factors, factors + kPairSide, 1.0f);
  for (int i = 0; i < countB; ++i) {
    const FtrMinutia& mi = recordB.minutiae[i];
    if (assignState.assignB[i].aIndex >= 0 || assignState.hullFlagsB[i] < 1 || mi.quality == 0) continue;
    // The aligned copy of minutia i gives its position in recordA's block grid, 32 pixels a block.
    const FtrMinutia& m = alignedRecord.minutiae[i];
    const int c = m.x / 32, r = m.y / 32;
    if (c < 0 || c >= blockColsA || r < 0 || r >= blockRowsA) continue;
    const FtrBlockCell& cell = recordA.blockCells[r][c];
    if (!ValidCell(cell) || CellWeight(cell) <= 37) continue;
    const float p = Penalty(mi.quality, mi.type, MeanCellWeight(recordA.blockCells, r, c, blockRowsA, blockColsA), k);
    for (int t = 0; t < countB; ++t) {
      if (t == i || assignState.assignB[t].aIndex < 0) continue;
      if (std::abs(recordB.minutiae[t].x - mi.x) <= 90 && std::abs(recordB.minutiae[t].y - mi.y) <= 90)
        factors[t] = factors[t] * p;
    }
  }
}

// The mirror of UnpairedPenaltyB: unpaired recordA minutiae are checked against the aligned
// blocks, the penalties collect on paired recordA minutiae, and each is then read back through the
// recordB pair's partner.
void CFtrMatch::UnpairedPenaltyA(float k, float* factors) {
  float penalty[kPairSide];
  std::fill(penalty, penalty + kPairSide, 1.0f);
  for (int j = 0; j < countA; ++j) {
    const FtrMinutia& mj = recordA.minutiae[j];
    if (assignState.assignA[j].bIndex >= 0 || assignState.hullFlagsA[j] < 1 || mj.quality == 0) continue;
    const int c = mj.x / 32, r = mj.y / 32;
    if (c < 0 || c >= blockColsA || r < 0 || r >= blockRowsA) continue;
    const FtrBlockCell& cell = alignedRecord.blockCells[r][c];
    if (!ValidCell(cell) || CellWeight(cell) <= 37) continue;
    const float p =
        Penalty(mj.quality, mj.type, MeanCellWeight(alignedRecord.blockCells, r, c, blockRowsA, blockColsA), k);
    for (int t = 0; t < countA; ++t) {
      if (t == j || assignState.assignA[t].bIndex < 0) continue;
      if (std::abs(recordA.minutiae[t].x - mj.x) <= 90 && std::abs(recordA.minutiae[t].y - mj.y) <= 90)
        penalty[t] = penalty[t] * p;
    }
  }
  for (int i = 0; i < countB; ++i)
    factors[i] = assignState.assignB[i].aIndex >= 0 ? penalty[assignState.assignB[i].aIndex] : 1.0f;
}

namespace {

// Agreement of the orientation cells about (r, c) of `own` with the cells of `other`, 0..1;
// negative when nothing could be compared.
float OrientationAgreement(const FtrBlockCell (*own)[kBlockGrid], const FtrBlockCell (*other)[kBlockGrid], int r, int c,
                           int rows, int cols) {
  // Each valid, weighted cell in the 7 x 7 window takes its best similarity among the other grid's
  // cells in the 3 x 3 around the same place, weighted by the smaller of the two cell weights.
  std::int64_t acc = 0, total = 0;
  for (int rr = std::max(r - 3, 0); rr <= std::min(r + 3, rows - 1); ++rr)
    for (int cc = std::max(c - 3, 0); cc <= std::min(c + 3, cols - 1); ++cc) {
      const FtrBlockCell& cell = own[rr][cc];
      if (!ValidCell(cell) || CellWeight(cell) == 0) continue;
      int best = -1, bestWeight = 0;
      for (int r2 = std::max(rr - 1, 0); r2 <= std::min(rr + 1, rows - 1); ++r2)
        for (int c2 = std::max(cc - 1, 0); c2 <= std::min(cc + 1, cols - 1); ++c2) {
          const FtrBlockCell& o = other[r2][c2];
          if (!ValidCell(o) || CellWeight(o) == 0) continue;
          std::int32_t s = 0;
          CFtrMatch::BlockOrientationSimilarity(cell, o, &s);
          // best starts at -1, and only a positive best adds to the sums.
          if (s > best) {
            best = s;
            bestWeight = CellWeight(o);
          }
        }
      if (best > 0) {
        const int w = std::min(CellWeight(cell), bestWeight);
        total += w;
        acc += static_cast<std::int64_t>(w) * best;
      }
    }
  if (total <= 0) return -1.0f;
  // The weighted mean similarity, clamped at 0, is divided by 255; -1 tells the callers to keep
  // their factor of 1.
  return std::max(static_cast<float>(acc) / static_cast<float>(total), 0.0f) / 255.0f;
}

}  // namespace

void CFtrMatch::OrientationAgreementB(float* factors) {
  std::fill(factors, factors + kPairSide, 1.0f);
  // Without a recordA block grid every factor stays 1.
  if (blockRowsA <= 0 || blockColsA <= 0) return;
  for (int i = 0; i < countB; ++i) {
    if (assignState.assignB[i].aIndex < 0) continue;
    int c = 0, r = 0;
    // The aligned position of the recordB minutia picks the block in recordA's grid.
    BlockOf(alignedRecord.minutiae[i].x, alignedRecord.minutiae[i].y, &c, &r, blockColsA, blockRowsA);
    if (!ValidCell(alignedRecord.blockCells[r][c])) continue;
    const float v = OrientationAgreement(alignedRecord.blockCells, recordA.blockCells, r, c, blockRowsA, blockColsA);
    if (v >= 0.0f) factors[i] = v;
  }
}

void CFtrMatch::OrientationAgreementA(float* factors) {
  float value[kPairSide];
  std::fill(value, value + kPairSide, 1.0f);
  std::fill(factors, factors + kPairSide, 1.0f);
  if (blockRowsA <= 0 || blockColsA <= 0) return;
  for (int j = 0; j < countA; ++j) {
    if (assignState.assignA[j].bIndex < 0) continue;
    int c = 0, r = 0;
    BlockOf(recordA.minutiae[j].x, recordA.minutiae[j].y, &c, &r, blockColsA, blockRowsA);
    if (!ValidCell(recordA.blockCells[r][c])) continue;
    const float v = OrientationAgreement(recordA.blockCells, alignedRecord.blockCells, r, c, blockRowsA, blockColsA);
    if (v >= 0.0f) value[j] = v;
  }
  // The recordA values reach the recordB pairs through each pair's partner; unpaired entries stay
  // 1.
  for (int i = 0; i < countB; ++i)
    if (assignState.assignB[i].aIndex >= 0) factors[i] = value[assignState.assignB[i].aIndex];
}

void CFtrMatch::SingularPointFactor(float* factors) {
  const FixedTables& tables = GetFixedTables();
  std::fill(factors, factors + kPairSide, 1.0f);
  const FtrRecord& s = alignedRecord;
  const FtrRecord& t = recordA;
  // Any record without both a core and a delta leaves every factor at 1.
  if (s.coreCount == 0 || s.deltaCount == 0 || t.coreCount == 0 || t.deltaCount == 0) return;

  struct Point {
    bool present = false;
    int x = 0, y = 0, quality = 0;
  };
  // Last core of kind 0, of kind 1, last delta of kind 0, of kind 1.
  auto points = [](const FtrRecord& r, Point out[4]) {
    for (int k = 0; k < std::min<int>(r.coreCount, kMaxCores); ++k)
      if (r.cores[k].kind <= 1) out[r.cores[k].kind] = {true, r.cores[k].x, r.cores[k].y, r.cores[k].quality};
    for (int k = 0; k < std::min<int>(r.deltaCount, kMaxDeltas); ++k)
      if (r.deltas[k].kind <= 1) out[2 + r.deltas[k].kind] = {true, r.deltas[k].x, r.deltas[k].y, r.deltas[k].quality};
  };
  Point ps[4], pt[4];
  points(s, ps);
  points(t, pt);
  for (int kind = 0; kind < 4; ++kind) {
    const Point& S = ps[kind];
    const Point& T = pt[kind];
    // A kind counts only when present in both records with a quality above 24.
    if (!S.present || !T.present || S.quality <= 24 || T.quality <= 24) continue;
    std::int64_t sx = 0, sy = 0, n = 0;
    for (int i = 0; i < countB; ++i) {
      const int a = assignState.assignB[i].aIndex;
      if (a < 0) continue;
      const FtrMinutia& m = s.minutiae[i];
      if (!Near(tables, m.x - S.x, m.y - S.y, 100)) continue;
      // The mean displacement between aligned recordB minutiae within 100 of the point and their
      // recordA partners; with no such pair the mean is 0.
      sx += m.x - t.minutiae[a].x;
      sy += m.y - t.minutiae[a].y;
      ++n;
    }
    const std::int64_t mx = n ? sx / n : 0, my = n ? sy / n : 0;
    // The residual is how far the point's own displacement differs from the mean displacement of
    // the minutiae around it.
    const std::int64_t rx = (S.x - T.x) - mx, ry = (S.y - T.y) - my;
    const std::int64_t d2 = rx * rx + ry * ry;
    float f = 0.3f;
    // Below 900 (30 pixels) the factor is 1; up to 2500 it falls linearly, d2 = 1700 giving 800 ×
    // 0.7 / 1600 + 0.3 = 0.65; beyond that 0.3.
    if (d2 < 900)
      f = 1.0f;
    else if (d2 <= 2500)
      f = static_cast<float>(2500 - d2) * 0.7f / 1600.0f + 0.3f;
    // Every minutia within 80 of the point is scaled, paired or not, once for each kind that
    // qualifies.
    for (int k = 0; k < countB; ++k)
      if (Near(tables, s.minutiae[k].x - S.x, s.minutiae[k].y - S.y, 80)) factors[k] = factors[k] * f;
  }
}

std::int32_t CFtrMatch::FinalScore(const float* values) {
  float sum = 0.0f;
  int n = 0;
  for (int i = 0; i < countB; ++i)
    if (assignState.assignB[i].aIndex >= 0) {
      sum = sum + values[i];
      ++n;
    }
  sum = sum + 5.0f;
  // A sum above 3000 ends at once with the top score and returns kMatchContinue instead of
  // kMatchScored.
  if (sum > 3000.0f) {
    result.score = 9999.0f;
    return kMatchContinue;
  }
  // Minutia counts are clamped to 11..40, so fewer minutiae give larger multipliers: countB = 20
  // and countA = 30 give sqrt(3.85 × 2.567), about 3.14.
  const float kB = 77.0f / static_cast<float>(std::clamp(countB, 11, 40));
  const float kA = 77.0f / static_cast<float>(std::clamp(countA, 11, 40));
  const float p = kB * kA;
  float s = std::sqrt(p) * sum;
  // Fewer than five pairs scale the score down in proportion: three pairs keep 0.6 of it.
  if (n < 5) s = static_cast<float>(n) / 5.0f * s;
  // The offset of 1020 is removed, the result is floored at 0, scaled by 1.12 and capped at 9999.
  s = s - 1020.0f;
  if (s < 0.0f) s = 0.0f;
  s = s * 1.12f;
  if (s > 9999.0f) s = 9999.0f;
  result.score = s;
  return kMatchScored;
}

}  // namespace ridIZA
