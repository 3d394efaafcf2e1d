#include "orminth/algorithm/extract/ToolkitFilters.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "orminth/support/CLogicError.h"

namespace imgStd {
namespace {

void CheckArgs(const ImageToolkit& tk, const void* a, const void* b, int radius) {
  if (a == nullptr || b == nullptr || radius < 0 || radius > tk.MaxRadius())
    RaiseLogicError(err::kToolkit);
}

std::vector<std::int32_t> MakeColumnArray(const ImageToolkit& tk) {
  if (tk.Cols() <= 0) throw std::out_of_range("Array range error");
  return std::vector<std::int32_t>(static_cast<std::size_t>(tk.Cols()), 0);
}

// The running window over the region: column sums slide down the rows, a row sum slides along
// each row. `finish(y, x, sum, count)` writes one output pixel. When `excluded` is 0..255, source
// pixels of that value add neither to the sum nor to the count.
template <bool kMasked, class Src, class Finish>
void RunWindow(const ImageToolkit& tk, Src* const* src, int radius, int excluded, Finish finish) {
  const int x0 = tk.X0(), x1 = tk.X1(), y0 = tk.Y0(), y1 = tk.Y1();
  if (x0 >= x1 || y0 >= y1) return;
  std::vector<std::int32_t> colSum = MakeColumnArray(tk);
  std::vector<std::int32_t> colCount = MakeColumnArray(tk);
  auto addRow = [&](int row, int sign) {
    const Src* line = src[row];
    if constexpr (kMasked) {
      for (int x = x0; x < x1; ++x) {
        const std::int32_t v = static_cast<std::int32_t>(line[x]);
        if (v == excluded) continue;
        colSum[x] += sign * v;
        colCount[x] += sign;
      }
    } else {
      for (int x = x0; x < x1; ++x) {
        colSum[x] += sign * static_cast<std::int32_t>(line[x]);
        colCount[x] += sign;
      }
    }
  };

  for (int row = y0; row < std::min(y1, y0 + radius); ++row) addRow(row, +1);
  for (int y = y0; y < y1; ++y) {
    if (y + radius < y1) addRow(y + radius, +1);
    if (y - radius - 1 >= y0) addRow(y - radius - 1, -1);
    std::int32_t sum = 0, count = 0;
    for (int x = x0; x < std::min(x1, x0 + radius); ++x) {
      sum += colSum[x];
      count += colCount[x];
    }
    // The column entering at x + radius exists below `enterEnd`, the one leaving at
    // x - radius - 1 from `leaveStart` on: three runs without per-pixel tests.
    auto slide = [&]<bool kEnter, bool kLeave>(int from, int to) {
      for (int x = from; x < to; ++x) {
        if constexpr (kEnter) {
          sum += colSum[x + radius];
          count += colCount[x + radius];
        }
        if constexpr (kLeave) {
          sum -= colSum[x - radius - 1];
          count -= colCount[x - radius - 1];
        }
        finish(y, x, sum, count);
      }
    };
    const int enterEnd = std::clamp(x1 - radius, x0, x1);
    const int leaveStart = std::clamp(x0 + radius + 1, x0, x1);
    const int first = std::min(enterEnd, leaveStart), second = std::max(enterEnd, leaveStart);
    slide.template operator()<true, false>(x0, first);
    if (enterEnd < leaveStart)
      slide.template operator()<false, false>(first, second);
    else
      slide.template operator()<true, true>(first, second);
    slide.template operator()<false, true>(second, x1);
  }
}

}  // namespace

int BoxFilter(const ImageToolkit& tk, unsigned char* const* src, unsigned char* const* dst,
              int radius) {
  if (radius == 0) {
    tk.CopyImage(src, dst);
    return 0;
  }
  CheckArgs(tk, src, dst, radius);
  // Truncating division by the window count as a multiplication: with m = ceil(2^40 / count)
  // the quotient is exact for every sum below 2^24 (255 x 65,025 at most) and count below 2^16.
  std::int32_t lastCount = -1;
  std::uint64_t factor = 0;
  RunWindow<false>(tk, src, radius, -1,
                   [&](int y, int x, std::int32_t sum, std::int32_t count) {
                     if (count <= 0 || count >= 65536) {  // larger windows: plain division
                       dst[y][x] = static_cast<unsigned char>(count > 0 ? sum / count : 0);
                       return;
                     }
                     if (count != lastCount) {
                       lastCount = count;
                       factor = ((std::uint64_t{1} << 40) + static_cast<std::uint64_t>(count) - 1) /
                                static_cast<std::uint64_t>(count);
                     }
                     dst[y][x] = static_cast<unsigned char>(
                         (static_cast<std::uint64_t>(sum) * factor) >> 40);
                   });
  return 0;
}

int MaskedBoxFilter(const ImageToolkit& tk, unsigned char* const* guide, unsigned char* const* src,
                    int excluded, int skip, unsigned char* const* dst, int radius) {
  if (guide == nullptr) RaiseLogicError(err::kToolkit);
  if (radius == 0) {
    tk.CopyImage(src, dst);
    return 0;
  }
  CheckArgs(tk, src, dst, radius);
  RunWindow<true>(tk, src, radius, excluded & 0xFF,
            [guide, skip, dst](int y, int x, std::int32_t sum, std::int32_t count) {
              if (guide[y][x] == skip) return;
              dst[y][x] = static_cast<unsigned char>(count > 0 ? (sum + count / 2) / count : 0);
            });
  return 0;
}

namespace {
template <class Src>
int BoxSumOf(const ImageToolkit& tk, Src* const* src, std::int32_t* const* dst, int radius) {
  CheckArgs(tk, src, dst, radius);
  if (radius == 0) {
    for (int y = 0; y < tk.Rows(); ++y)
      for (int x = 0; x < tk.Cols(); ++x) dst[y][x] = static_cast<std::int32_t>(src[y][x]);
    return 0;
  }
  RunWindow<false>(tk, src, radius, -1,
                   [dst](int y, int x, std::int32_t sum, std::int32_t) { dst[y][x] = sum; });
  return 0;
}
}  // namespace

int BoxSum(const ImageToolkit& tk, unsigned char* const* src, std::int32_t* const* dst,
           int radius) {
  return BoxSumOf(tk, src, dst, radius);
}

int BoxSumInt(const ImageToolkit& tk, std::int32_t* const* src, std::int32_t* const* dst,
              int radius) {
  return BoxSumOf(tk, src, dst, radius);
}

}  // namespace imgStd
