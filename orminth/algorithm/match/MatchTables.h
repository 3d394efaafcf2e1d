// Constant tables and small helpers shared by the matcher's steps.
#pragma once

#include <cstdint>

namespace ridIZA {

// Direction sum brought into 0..239.
inline int Mod240(int v)
{
    v %= 240;
    return v < 0 ? v + 240 : v;
}

// Shorter way between two directions on the 240-step circle, for a - b in -239..239.
struct AngleDiffTable {
    uint8_t cells[479] {};
    constexpr AngleDiffTable()
    {
        for (int d = -239; d <= 239; ++d) {
            const int m = d < 0 ? d + 240 : d;
            cells[d + 239] = static_cast<uint8_t>(m < 240 - m ? m : 240 - m);
        }
    }
};

inline constexpr AngleDiffTable angleDiffTable {};

// Shorter way between two directions (0..120).
inline int AngleDiff(int a, int b)
{
    if (a >= 0 && a < 240 && b >= 0 && b < 240)
        return angleDiffTable.cells[a - b + 239];
    const int m = Mod240(a - b);
    return m < 240 - m ? m : 240 - m;
}

// 128 x (t^2 - d^2) / t^2 rounded up, for tolerance t and difference d in 0..31; 0 when t is 0
// or d reaches t.
struct ToleranceWeightTable {
    uint8_t cells[32][32] {};
    constexpr ToleranceWeightTable()
    {
        for (int t = 1; t < 32; ++t) {
            const int tt = t * t;
            for (int d = 0; d < t; ++d)
                cells[t][d] = static_cast<uint8_t>((128 * (tt - d * d) + tt - 1) / tt);
        }
    }
};

inline constexpr ToleranceWeightTable toleranceWeightTable {};

// The table's rule holds beyond it too: 0 from the tolerance on, never a read outside it.
inline int toleranceWeight(int t, int d)
{
    if (t <= 0 || t > 31 || d < 0 || d >= t)
        return 0;
    return toleranceWeightTable.cells[t][d];
}

// Weight of a distance against the widest tolerance: 128 down to 9 for 0..30, 0 from 31 on.
inline int Falloff(int d)
{
    return toleranceWeight(31, d);
}

// cos and sin of r x 1.5 degrees, scaled by 65,536 and rounded.
extern const int32_t cosTable[240];
extern const int32_t sinTable[240];

// Rotation of an offset by direction r: (u cos + v sin) >> 16, (v cos - u sin) >> 16.
// 64-bit products, so coordinates from outside templates cannot overflow.
inline int RotateX(int u, int v, int r)
{
    return static_cast<int>((static_cast<int64_t>(u) * cosTable[r] + static_cast<int64_t>(v) * sinTable[r]) >> 16);
}

inline int RotateY(int u, int v, int r)
{
    return static_cast<int>((static_cast<int64_t>(v) * cosTable[r] - static_cast<int64_t>(u) * sinTable[r]) >> 16);
}

} // namespace ridIZA
