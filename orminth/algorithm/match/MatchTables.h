// Constant tables and small helpers shared by the matcher's steps.
#pragma once

#include <cstdint>

#include "orminth/algorithm/FixedMath.h"

#include "orminth/algorithm/Sse2.h"

namespace ridIZA {

#if QOR_USE_SSE2
struct EightOffsets {
  __m128i dx, dy;  // |offset| on each axis, saturated to 16 bits
  __m128i d;       // rounded root of the offsets clipped to the table's side
};

// Offsets of the eight points xs[0..7], ys[0..7] from (px, py). For two offsets below the table's
// side the rounded float root equals the table distance.
inline EightOffsets OffsetsOfEight(const std::int16_t* xs, const std::int16_t* ys, __m128i px, __m128i py) {
  const __m128i zero = _mm_setzero_si128(), side = _mm_set1_epi16(kFixedTableSide - 1);
  const __m128 half = _mm_set1_ps(0.5f);
  auto rounded = [half](__m128i ab) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_sqrt_ps(_mm_cvtepi32_ps(_mm_madd_epi16(ab, ab))), half));
  };
  __m128i dx = _mm_subs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xs)), px);
  __m128i dy = _mm_subs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ys)), py);
  dx = _mm_max_epi16(dx, _mm_subs_epi16(zero, dx));
  dy = _mm_max_epi16(dy, _mm_subs_epi16(zero, dy));
  const __m128i cx = _mm_min_epi16(dx, side), cy = _mm_min_epi16(dy, side);
  return {dx, dy, _mm_packs_epi32(rounded(_mm_unpacklo_epi16(cx, cy)), rounded(_mm_unpackhi_epi16(cx, cy)))};
}
#endif

// Direction sum brought into 0..239.
inline int Mod240(int v) {
  v %= 240;
  return v < 0 ? v + 240 : v;
}

// Mod240 for any v, without the division when v lies in -240..479 (the usual sums of two
// directions or a direction and a rotation).
inline int Turn240(int v) {
  v += v < 0 ? 240 : 0;
  v -= v >= 240 ? 240 : 0;
  return static_cast<unsigned>(v) < 240u ? v : Mod240(v);
}

// Shorter way between two directions on the 240-step circle, for a - b in -239..239.
struct AngleDiffTable {
  std::uint8_t cells[479]{};
  constexpr AngleDiffTable() {
    for (int d = -239; d <= 239; ++d) {
      const int m = d < 0 ? d + 240 : d;
      cells[d + 239] = static_cast<std::uint8_t>(m < 240 - m ? m : 240 - m);
    }
  }
};

inline constexpr AngleDiffTable angleDiffTable{};

// Shorter way between two directions (0..120).
inline int AngleDiff(int a, int b) {
  if (a >= 0 && a < 240 && b >= 0 && b < 240) return angleDiffTable.cells[a - b + 239];
  const int m = Mod240(a - b);
  return m < 240 - m ? m : 240 - m;
}

// 128 x (t^2 - d^2) / t^2 rounded up, for tolerance t and difference d in 0..31; 0 when t is 0
// or d reaches t.
struct ToleranceWeightTable {
  std::uint8_t cells[32][32]{};
  constexpr ToleranceWeightTable() {
    for (int t = 1; t < 32; ++t) {
      const int tt = t * t;
      for (int d = 0; d < t; ++d) cells[t][d] = static_cast<std::uint8_t>((128 * (tt - d * d) + tt - 1) / tt);
    }
  }
};

inline constexpr ToleranceWeightTable toleranceWeightTable{};

// The table's rule holds beyond it too: 0 from the tolerance on, never a read outside it.
inline int toleranceWeight(int t, int d) {
  if (t <= 0 || t > 31 || d < 0 || d >= t) return 0;
  return toleranceWeightTable.cells[t][d];
}

// Weight of a distance against the widest tolerance: 128 down to 9 for 0..30, 0 from 31 on.
inline int Falloff(int d) { return toleranceWeight(31, d); }

// cos and sin of r x 1.5 degrees, scaled by 65,536 and rounded; stored as constants so every build
// rotates alike.
inline constexpr std::int32_t cosTable[240] = {
    65536,  65514,  65446,  65334,  65177,  64975,  64729,  64439,  64104,  63725,  63303,  62837,  62328,  61777,
    61183,  60547,  59870,  59152,  58393,  57594,  56756,  55879,  54963,  54010,  53020,  51993,  50931,  49834,
    48703,  47538,  46341,  45112,  43852,  42562,  41243,  39896,  38521,  37120,  35693,  34242,  32768,  31271,
    29753,  28214,  26656,  25080,  23486,  21876,  20252,  18613,  16962,  15299,  13626,  11943,  10252,  8554,
    6850,   5142,   3430,   1716,   0,      -1716,  -3430,  -5142,  -6850,  -8554,  -10252, -11943, -13626, -15299,
    -16962, -18613, -20252, -21876, -23486, -25080, -26656, -28214, -29753, -31271, -32768, -34242, -35693, -37120,
    -38521, -39896, -41243, -42562, -43852, -45112, -46341, -47538, -48703, -49834, -50931, -51993, -53020, -54010,
    -54963, -55879, -56756, -57594, -58393, -59152, -59870, -60547, -61183, -61777, -62328, -62837, -63303, -63725,
    -64104, -64439, -64729, -64975, -65177, -65334, -65446, -65514, -65536, -65514, -65446, -65334, -65177, -64975,
    -64729, -64439, -64104, -63725, -63303, -62837, -62328, -61777, -61183, -60547, -59870, -59152, -58393, -57594,
    -56756, -55879, -54963, -54010, -53020, -51993, -50931, -49834, -48703, -47538, -46341, -45112, -43852, -42562,
    -41243, -39896, -38521, -37120, -35693, -34242, -32768, -31271, -29753, -28214, -26656, -25080, -23486, -21876,
    -20252, -18613, -16962, -15299, -13626, -11943, -10252, -8554,  -6850,  -5142,  -3430,  -1716,  0,      1716,
    3430,   5142,   6850,   8554,   10252,  11943,  13626,  15299,  16962,  18613,  20252,  21876,  23486,  25080,
    26656,  28214,  29753,  31271,  32768,  34242,  35693,  37120,  38521,  39896,  41243,  42562,  43852,  45112,
    46341,  47538,  48703,  49834,  50931,  51993,  53020,  54010,  54963,  55879,  56756,  57594,  58393,  59152,
    59870,  60547,  61183,  61777,  62328,  62837,  63303,  63725,  64104,  64439,  64729,  64975,  65177,  65334,
    65446,  65514};

inline constexpr std::int32_t sinTable[240] = {
    0,      1716,   3430,   5142,   6850,   8554,   10252,  11943,  13626,  15299,  16962,  18613,  20252,  21876,
    23486,  25080,  26656,  28214,  29753,  31271,  32768,  34242,  35693,  37120,  38521,  39896,  41243,  42562,
    43852,  45112,  46341,  47538,  48703,  49834,  50931,  51993,  53020,  54010,  54963,  55879,  56756,  57594,
    58393,  59152,  59870,  60547,  61183,  61777,  62328,  62837,  63303,  63725,  64104,  64439,  64729,  64975,
    65177,  65334,  65446,  65514,  65536,  65514,  65446,  65334,  65177,  64975,  64729,  64439,  64104,  63725,
    63303,  62837,  62328,  61777,  61183,  60547,  59870,  59152,  58393,  57594,  56756,  55879,  54963,  54010,
    53020,  51993,  50931,  49834,  48703,  47538,  46341,  45112,  43852,  42562,  41243,  39896,  38521,  37120,
    35693,  34242,  32768,  31271,  29753,  28214,  26656,  25080,  23486,  21876,  20252,  18613,  16962,  15299,
    13626,  11943,  10252,  8554,   6850,   5142,   3430,   1716,   0,      -1716,  -3430,  -5142,  -6850,  -8554,
    -10252, -11943, -13626, -15299, -16962, -18613, -20252, -21876, -23486, -25080, -26656, -28214, -29753, -31271,
    -32768, -34242, -35693, -37120, -38521, -39896, -41243, -42562, -43852, -45112, -46341, -47538, -48703, -49834,
    -50931, -51993, -53020, -54010, -54963, -55879, -56756, -57594, -58393, -59152, -59870, -60547, -61183, -61777,
    -62328, -62837, -63303, -63725, -64104, -64439, -64729, -64975, -65177, -65334, -65446, -65514, -65536, -65514,
    -65446, -65334, -65177, -64975, -64729, -64439, -64104, -63725, -63303, -62837, -62328, -61777, -61183, -60547,
    -59870, -59152, -58393, -57594, -56756, -55879, -54963, -54010, -53020, -51993, -50931, -49834, -48703, -47538,
    -46341, -45112, -43852, -42562, -41243, -39896, -38521, -37120, -35693, -34242, -32768, -31271, -29753, -28214,
    -26656, -25080, -23486, -21876, -20252, -18613, -16962, -15299, -13626, -11943, -10252, -8554,  -6850,  -5142,
    -3430,  -1716};

// Rotation of an offset by direction r: (u cos + v sin) >> 16, (v cos - u sin) >> 16.
// 64-bit products, so coordinates from outside templates cannot overflow.
inline int RotateX(int u, int v, int r) {
  return static_cast<int>((static_cast<std::int64_t>(u) * cosTable[r] + static_cast<std::int64_t>(v) * sinTable[r]) >>
                          16);
}

inline int RotateY(int u, int v, int r) {
  return static_cast<int>((static_cast<std::int64_t>(v) * cosTable[r] - static_cast<std::int64_t>(u) * sinTable[r]) >>
                          16);
}

}  // namespace ridIZA
