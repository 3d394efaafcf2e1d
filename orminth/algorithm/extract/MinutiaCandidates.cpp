// Ridge endings and bifurcations on the cleaned skeleton: classification, tracing, spur removal,
// bridge refinement and the joining of broken ridges.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/FixedMath.h"
#include "orminth/algorithm/extract/CNidFtrExtract.h"

namespace ridIZA {

namespace {

// Most points a traced branch keeps, the start pixel included; the [3][10] and [1][10] trace
// arrays below hold exactly this many.
constexpr int kBranchPoints = 10;
// Branches of fewer points than this count as short: an ending with a shorter trace is dropped,
// and short fork branches are erased as spurs.
constexpr int kShortBranch = 4;

// Bytes of 255 mark the neighbour codes that RefineBifurcation counts as a hit on a branch point;
// every other code stays 0.
std::array<unsigned char, 256> BuildBridgeTable() {
  std::array<unsigned char, 256> t{};
  for (int code : {0x17, 0x1B, 0x1D, 0x33, 0x37, 0x39, 0x3B, 0x3D, 0x47, 0x4E, 0x4F, 0x5C, 0x5E, 0x5F, 0x63, 0x66,
                   0x67, 0x6C, 0x6E, 0x6F, 0x71, 0x73, 0x74, 0x76, 0x77, 0x79, 0x7B, 0x7D, 0x8D, 0x93, 0x97, 0x99,
                   0x9B, 0x9D, 0xB1, 0xB3, 0xB7, 0xB9, 0xBB, 0xBD, 0xC5, 0xC6, 0xCC, 0xCD, 0xCE, 0xD1, 0xD3, 0xD7,
                   0xD8, 0xD9, 0xDB, 0xDC, 0xDD, 0xDE, 0xE4, 0xE5, 0xE6, 0xEC, 0xED, 0xEE, 0xF4, 0xF5, 0xF6})
    t[code] = 255;
  return t;
}

const std::array<unsigned char, 256> kBridgeTable = BuildBridgeTable();

// Least angle gap for joining two endings, indexed by their distance clamped to 1..15, so index 0
// is never read.
constexpr int kJoinAngle[16] = {0, 92, 92, 93, 93, 93, 94, 95, 96, 98, 100, 102, 103, 104, 105, 105};

}  // namespace

namespace {

// The code ClassifySkeleton gives a pixel of value 1 from its ring of neighbours (bit i set when
// ring member i is non-zero; ring east, north-east, north, north-west, west, south-west, south,
// south-east); 1 leaves the pixel as it is.
const std::array<unsigned char, 256> kSkeletonCode = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    // n counts set ring members and tr the changes between cyclically adjacent members, always an
    // even number. For b = 0x11 (east and west only) tr is 4, so the pixel stays 1; b = 0x01 gives
    // tr 2 and code 2; b = 0x15 (east, north, west) gives tr 6 with n 3, so code 3.
    int tr = 0, n = 0;
    for (int i = 0; i < 8; ++i) {
      n += (b >> i) & 1;
      tr += ((b >> i) & 1) != ((b >> ((i + 1) & 7)) & 1);
    }
    unsigned char code = 1;
    // tr 4 is tested first, so a pixel with two separate neighbour groups keeps 1 even with more
    // than four neighbours set.
    if (tr == 4)
      code = 1;
    else if (tr == 0 || n > 4)
      code = 0;
    else if (tr == 2)
      code = 2;
    else if (tr == 6)
      code = n < 4 ? 3 : 4;
    else if (tr == 8)
      code = 4;
    t[b] = code;
  }
  return t;
}();

}  // namespace

// Codes each value-1 pixel inside m_roi and under a non-zero m_mask with kSkeletonCode, counts the
// pixels given code 2, 3 or 4, and reports that count through count when it is not null.
int CNidFtrExtract::ClassifySkeleton(SkeletonImage S, std::int32_t* count) {
  const int y0 = m_roi[1], y1 = m_roi[3], x0 = m_roi[0], x1 = m_roi[2];
  const int h = m_height, w = m_width;
  auto at = [&](int y, int x) -> int {
    if (y < 0 || y >= h || x < 0 || x >= w) return 0;  // outside the image: background
    return S[y][x] != 0 ? 1 : 0;
  };
  std::int32_t found = 0;
  for (int y = y0; y < y1; ++y) {
    unsigned char* row = S[y];
    const unsigned char* up = y > 0 ? S[y - 1] : nullptr;
    const unsigned char* down = y + 1 < h ? S[y + 1] : nullptr;
    // The fast ring read needs both neighbour rows, so the first and last image rows always go
    // through the bounds-tested at.
    const bool inner = up != nullptr && down != nullptr;
    // The pixel is coded in place: later pixels see the earlier results.
    auto classify = [&](int x, int ring) {
      // Code 1 leaves the pixel untouched; a 0 written here makes the pixel background in rings
      // read later, while codes 2 to 4 still count as set.
      const unsigned char code = kSkeletonCode[ring];
      if (code == 1) return code;
      row[x] = code;
      if (code != 0) ++found;
      return code;
    };
    auto ringAt = [&](int x) {
      if (inner && x > 0 && x + 1 < w)
        return (row[x + 1] != 0) | (up[x + 1] != 0) << 1 | (up[x] != 0) << 2 | (up[x - 1] != 0) << 3 |
               (row[x - 1] != 0) << 4 | (down[x - 1] != 0) << 5 | (down[x] != 0) << 6 | (down[x + 1] != 0) << 7;
      return at(y, x + 1) | at(y - 1, x + 1) << 1 | at(y - 1, x) << 2 | at(y - 1, x - 1) << 3 | at(y, x - 1) << 4 |
             at(y + 1, x - 1) << 5 | at(y + 1, x) << 6 | at(y + 1, x + 1) << 7;
    };
    const unsigned char* maskRow = m_mask[y];
    int x = x0;
#if QOR_USE_SSE2
    // Pixels of value 1 where the mask is set, with the rings of all 16 as the block found
    // them. A visit writes only its own pixel; when it clears it, the pixel to its right loses
    // its west neighbour, the one ring entry of the block that changes.
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    // The spare entry lets the visit of lane 15 clear the west bit of a lane past the block.
    alignas(16) unsigned char rings[17];
    auto bit = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
    // Column 0 has no west neighbour for the block loads, so columns before max(x0, 1) are coded
    // one at a time.
    const int firstBlock = std::max(x0, 1);
    for (; x < firstBlock; ++x)
      if (row[x] == 1 && maskRow[x] != 0) classify(x, ringAt(x));
    // A block needs the rows above and below, and its loads at dx = 1 reach column x + 16, so the
    // block must end at or before w - 1.
    for (; inner && x + 16 <= std::min(x1, w - 1); x += 16) {
      auto load = [x](const unsigned char* r, int dx) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + dx));
      };
      const __m128i v = load(row, 0);
      const __m128i mk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(maskRow + x));
      unsigned m =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(mk, zero), _mm_cmpeq_epi8(v, one))));
      if (m == 0) continue;
      auto on = [&](const unsigned char* r, int dx, int b) {
        return _mm_andnot_si128(_mm_cmpeq_epi8(load(r, dx), zero), bit(b));
      };
      const __m128i ring = _mm_or_si128(_mm_or_si128(_mm_or_si128(on(row, 1, 0x01), on(up, 1, 0x02)),
                                                     _mm_or_si128(on(up, 0, 0x04), on(up, -1, 0x08))),
                                        _mm_or_si128(_mm_or_si128(on(row, -1, 0x10), on(down, -1, 0x20)),
                                                     _mm_or_si128(on(down, 0, 0x40), on(down, 1, 0x80))));
      _mm_store_si128(reinterpret_cast<__m128i*>(rings), ring);
      for (; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        // 0xEF clears bit 0x10, the west neighbour; lanes are visited in rising order, so the lane
        // changed is still ahead.
        if (classify(x + i, rings[i]) == 0) rings[i + 1] &= 0xEF;
      }
    }
#endif
    for (; x < x1; ++x)
      if (row[x] == 1 && maskRow[x] != 0) classify(x, ringAt(x));
  }
  if (count != nullptr) *count = found;
  return 0;
}

// Follows a ridge from (row, col), storing up to maxLength points, the start included. It
// continues only while on value 1; lastCode gets the value of the last point reached, or 0 at a
// dead end.
int CNidFtrExtract::TraceRidge(unsigned char* const* image, int row, int col, int arrivalStep, int* rows, int* cols,
                               int* length, int* lastCode, int maxLength) const {
  const int h = m_height, w = m_width;
  auto value = [&](int y, int x) -> int {
    if (y < 0 || y >= h || x < 0 || x >= w) return 0;
    return image[y][x];
  };
  rows[0] = row;
  cols[0] = col;
  int len = 1;
  int current = value(row, col);
  if (maxLength < 2) {
    *length = len;
    *lastCode = current;
    return 0;
  }
  int y = row, x = col;
  while (current == 1 && len < maxLength) {
    // The step four places round from arrivalStep is never taken, and on the first move neither
    // are the two steps beside it.
    const int back = (arrivalStep - 4) & 7;
    int bestStep = -1, bestValue = 0;
    // Away from the image edge the neighbours are read without bounds tests.
    const bool inner = y >= 1 && y + 1 < h && x >= 1 && x + 1 < w;
    const unsigned char* const around[3] = {inner ? image[y - 1] : nullptr, image[y], inner ? image[y + 1] : nullptr};
    for (int s = 0; s < 8; ++s) {
      if (s == back) continue;
      if (len == 1 && (s == ((back + 1) & 7) || s == ((back - 1) & 7))) continue;
      const int v = inner ? around[1 + kStepRow[s]][x + kStepCol[s]] : value(y + kStepRow[s], x + kStepCol[s]);
      // The highest neighbour value wins, so a coded pixel beats a plain ridge pixel of 1; ties
      // keep the earliest step.
      if (bestStep < 0 || v > bestValue) {
        bestStep = s;
        bestValue = v;
      }
    }
    if (bestValue == 0) {
      *length = len;
      *lastCode = 0;
      return 0;
    }
    y += kStepRow[bestStep];
    x += kStepCol[bestStep];
    rows[len] = y;
    cols[len] = x;
    ++len;
    arrivalStep = bestStep;
    current = bestValue;
  }
  *length = len;
  *lastCode = current;
  return 0;
}

// Collects up to three branches around the fork at (row, col) from its non-zero neighbours in step
// order; each branch starts with the fork, so lengths count it. A value-1 neighbour is traced on,
// any other value ends the branch there with length 2. Returns the number found.
int CNidFtrExtract::TraceBranches(unsigned char* const* image, int row, int col, int rows[3][10], int cols[3][10],
                                  int lengths[3], int maxLength) const {
  // Clamped so that the fork plus a trace of maxLength - 1 points fit the ten slots of a branch
  // row.
  maxLength = std::min(maxLength, kBranchPoints);
  int found = 0;
  for (int s = 0; s < 8 && found < 3; ++s) {
    const int y = row + kStepRow[s], x = col + kStepCol[s];
    if (y < 0 || y >= m_height || x < 0 || x >= m_width) continue;
    const int v = image[y][x];
    if (v == 0) continue;
    rows[found][0] = row;
    cols[found][0] = col;
    int len = 1;
    if (v == 1 && maxLength >= 2) {
      int last = 0;
      TraceRidge(image, y, x, s, rows[found] + 1, cols[found] + 1, &len, &last, maxLength - 1);
    } else {
      rows[found][1] = y;
      cols[found][1] = x;
    }
    // Example: a trace that holds 4 points, neighbour included, before stopping gives length 5.
    lengths[found] = len + 1;
    ++found;
  }
  return found;
}

// Writes the line from (row0, col0) to (row1, col1), both ends included: n + 1 points, n being the
// larger of the row and column distances, cut at capacity.
void CNidFtrExtract::LinePoints(int row0, int col0, int row1, int col1, int* rows, int* cols, int* count,
                                int capacity) {
  const int dr = row1 - row0, dc = col1 - col0;
  const int n = std::max(std::abs(dr), std::abs(dc));
  int written = 0;
  auto put = [&](int r, int c) {
    if (written < capacity) {
      rows[written] = r;
      cols[written] = c;
      ++written;
    }
  };
  put(row0, col0);
  if (n == 0) {
    *count = written;
    return;
  }
  // Equal distances step along columns.
  const bool colsMajor = std::abs(dr) <= std::abs(dc);
  int major = colsMajor ? col0 : row0;
  int minor = colsMajor ? row0 : col0;
  const int majorStep = (colsMajor ? dc : dr) > 0 ? 1 : -1;
  const int minorDiff = colsMajor ? dr : dc;
  // The minor coordinate moves when the error reaches half of n, rounded up. Tracing (0, 0) to (1,
  // 3): n = 3, half = 2; k = 1 gives error 1 and (0, 1); k = 2 gives error 2, so the row becomes 1
  // and error -1, giving (1, 2); then the end (1, 3).
  const int half = (n + 1) / 2;
  int error = 0;
  for (int k = 1; k <= n - 1; ++k) {
    major += majorStep;
    error += minorDiff;
    if (error >= half || error <= -half) {
      if (error <= 0) {
        minor -= 1;
        error += n;
      } else {
        minor += 1;
        error -= n;
      }
    }
    if (colsMajor)
      put(minor, major);
    else
      put(major, minor);
  }
  // The end is written outright, so it is exact whatever the rounding left.
  put(row1, col1);
  *count = written;
}

// Codes the skeleton, then turns each ending (code 2) and bifurcation (code 3) into a list entry,
// erasing spurs along the way; code 4 pixels are not visited. Bifurcations then go through
// RefineBifurcation.
int CNidFtrExtract::FindMinutiaCandidates(SkeletonImage S, BinaryImage B, OrientationImage /*orientation*/,
                                          CandidateList* list) {
  std::int32_t coded = 0;
  ClassifySkeleton(S, &coded);
  int count = 0;
  for (int y = 0; y < m_height; ++y) {
    // One ending or bifurcation at column x; false when the list is full.
    auto visit = [&](int x) -> bool {
      const int code = S[y][x];
      int rows[3][10], cols[3][10], lengths[3] = {0, 0, 0};
      int type = 0, direction = 0;
      if (code == 2) {
        int rr[1][10], cc[1][10], ll[1] = {0};
        // One branch: the first non-zero neighbour in step order.
        int found = 0;
        for (int s = 0; s < 8 && found == 0; ++s) {
          const int ny = y + kStepRow[s], nx = x + kStepCol[s];
          if (ny < 0 || ny >= m_height || nx < 0 || nx >= m_width || S[ny][nx] == 0) continue;
          rr[0][0] = y;
          cc[0][0] = x;
          int len = 1;
          if (S[ny][nx] == 1) {
            int last = 0;
            TraceRidge(S, ny, nx, s, rr[0] + 1, cc[0] + 1, &len, &last, kBranchPoints - 1);
          } else {
            rr[0][1] = ny;
            cc[0][1] = nx;
          }
          ll[0] = len + 1;
          found = 1;
        }
        // Endings whose trace holds fewer than kShortBranch points, the pixel included, are
        // dropped and the pixel is left as it is.
        if (found == 0 || ll[0] < kShortBranch) return true;
        type = kMinutiaEnding;
        const int last = ll[0] - 1;
        direction = FastAtan2(cc[0][last] - x, rr[0][last] - y);
      } else {
        const int branches = TraceBranches(S, y, x, rows, cols, lengths, kBranchPoints);
        // Missing branches count as short; fullLong counts long branches traced to all
        // kBranchPoints points, and lastLong keeps the last long one in step order, which sets the
        // direction.
        int shortCount = 0, lastLong = -1, fullLong = 0;
        for (int b = 0; b < 3; ++b) {
          if (b >= branches || lengths[b] < kShortBranch) {
            ++shortCount;
          } else {
            lastLong = b;
            if (lengths[b] == kBranchPoints) ++fullLong;
          }
        }
        // A fork with no long branch, or whose one long branch runs the full kBranchPoints, is
        // erased; a single long branch of, say, 7 points keeps it as a bifurcation.
        if (shortCount == 3 || (shortCount == 2 && fullLong == 1)) {
          // Spurs: erase the short branches (and with them the fork pixel).
          for (int b = 0; b < branches; ++b) {
            if (lengths[b] >= kShortBranch) continue;
            for (int k = 0; k < lengths[b]; ++k) S[rows[b][k]][cols[b][k]] = 0;
          }
          S[y][x] = 0;
          return true;
        }
        type = kMinutiaBifurcation;
        const int last = lengths[lastLong] - 1;
        direction = FastAtan2(cols[lastLong][last] - x, rows[lastLong][last] - y);
      }
      // Spur erasure runs before this test, so later rows can still lose spurs once the list is
      // full.
      if (count >= kMaxCandidates) return false;  // the rest of this row is skipped
      MinutiaCandidate& c = list->items[count++];
      c.x = static_cast<std::int16_t>(x);
      c.y = static_cast<std::int16_t>(y);
      c.type = static_cast<std::uint8_t>(type);
      c.direction = static_cast<std::uint8_t>(direction);
      return true;
    };
    const unsigned char* row = S[y];
    int x = 0;
#if QOR_USE_SSE2
    // Blocks of 16 are searched for codes 2 and 3; spur removal may clear later pixels of the
    // block, so each found pixel is tested again when its turn comes.
    const __m128i two = _mm_set1_epi8(2), three = _mm_set1_epi8(3);
    bool more = true;
    for (; more && x + 16 <= m_width; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      unsigned m =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, two), _mm_cmpeq_epi8(v, three))));
      for (; more && m != 0; m &= m - 1) {
        const int at = x + __builtin_ctz(m);
        if (row[at] == 2 || row[at] == 3) more = visit(at);
      }
    }
    if (!more) continue;
#endif
    for (; x < m_width; ++x)
      if ((row[x] == 2 || row[x] == 3) && !visit(x)) break;
  }
  list->count = count;
  for (int i = 0; i < list->count; ++i) {
    MinutiaCandidate& c = list->items[i];
    if (c.type != kMinutiaBifurcation) continue;
    int row = c.y, col = c.x, dir = c.direction;
    // 255 keeps the bifurcation, 254 marks it deleted through its direction, and any other value
    // is the direction of the ending it becomes at the moved position.
    const int result = RefineBifurcation(S, &row, &col, &dir, B);
    if (result == 254) {
      c.direction = kDeleted;
    } else if (result != 255) {
      c.y = static_cast<std::int16_t>(row);
      c.x = static_cast<std::int16_t>(col);
      c.type = kMinutiaEnding;
      c.direction = static_cast<std::uint8_t>(result);
    }
  }
  return 0;
}

// Looks for exactly one fork branch meeting a bridge code in B within its first four points and
// cuts that branch. Returns 255 when no branch or several hit, 254 when too little ridge is left
// past the cut, otherwise the new position and direction.
int CNidFtrExtract::RefineBifurcation(SkeletonImage S, int* row, int* col, int* direction, BinaryImage B) {
  (void)direction;
  int rows[3][10], cols[3][10], lengths[3] = {0, 0, 0};
  const int branches = TraceBranches(S, *row, *col, rows, cols, lengths, kBranchPoints);
  int hits = 0, hitBranch = -1, hitPoint = -1;
  for (int b = 0; b < branches; ++b) {
    // Points within two pixels of the border are skipped; a branch counts once, at its first hit.
    // The fork is point 0 of every branch, so a hit there counts for each.
    for (int k = 0; k < std::min(4, lengths[b]); ++k) {
      const int y = rows[b][k], x = cols[b][k];
      if (y < 2 || y > m_height - 2 || x < 2 || x > m_width - 2) continue;
      unsigned char code = 0;
      NeighbourCode(x, y, B, &code);
      if (kBridgeTable[code] != 0) {
        ++hits;
        hitBranch = b;
        hitPoint = k;
        break;
      }
    }
  }
  if (hits != 1) return 255;
  const int b = hitBranch, h = hitPoint;
  // The hit pixel is set to 255 in B, and the skeleton loses it and the points back to point 1;
  // the fork is cleared only when the hit is the fork.
  S[rows[b][h]][cols[b][h]] = 0;
  B[rows[b][h]][cols[b][h]] = 255;
  for (int k = h; k >= 1; --k) S[rows[b][k]][cols[b][k]] = 0;
  // Example: a hit at point 2 of a 3-point branch clears points 2 and 1 and returns 254.
  if (h == lengths[b] - 1) return 254;
  const int py = rows[b][h + 1], px = cols[b][h + 1];
  // With no set neighbour step stays 8, and TraceRidge then skips step 4.
  int step = 8;
  for (int s = 0; s < 8; ++s) {
    const int y = py + kStepRow[s], x = px + kStepCol[s];
    if (y < 0 || y >= m_height || x < 0 || x >= m_width) continue;
    if (S[y][x] != 0) {
      step = s;
      break;
    }
  }
  int tr[9], tc[9], len = 0, last = 0;
  TraceRidge(S, py, px, step, tr, tc, &len, &last, 9);
  // Fewer than three points past the cut also deletes the candidate; the direction is taken to the
  // second-to-last traced point, at most seven steps away.
  if (len < 3) return 254;
  *row = py;
  *col = px;
  return FastAtan2(tc[len - 2] - px, tr[len - 2] - py);
}

// Joins pairs of endings within distance 15 whose directions differ by at least 98 and which pass
// the angle test below, drawing a value-1 line into S; both are then marked deleted, so each
// ending joins at most once.
int CNidFtrExtract::connectBrokenRidge(SkeletonImage S, CandidateList* list) {
  int rows[64], cols[64];
  for (int i = 0; i < list->count; ++i) {
    MinutiaCandidate& a = list->items[i];
    if (a.type != kMinutiaEnding) continue;  // pairs only endings
    for (int j = i + 1; j < list->count; ++j) {
      MinutiaCandidate& b = list->items[j];
      // Once a has been joined it is deleted and takes no further partner.
      if (a.direction == kDeleted) break;
      if (b.type != kMinutiaEnding || b.direction == kDeleted) continue;
      const int dc = b.x - a.x, dr = b.y - a.y;
      const int d2 = dc * dc + dr * dr;
      // 225 is 15 squared, so the line drawn below uses at most 16 of its 64 slots.
      if (d2 > 225) continue;
      if (CircularDiff(a.direction, b.direction) < 98) continue;
      const int g = FastAtan2(dc, dr);
      // Example: endings 9 columns apart on one row give d2 = 81, k = 9 and limit kJoinAngle[9] =
      // 98.
      const int k = std::clamp<int>(static_cast<int>(IntSqrt(static_cast<std::uint32_t>(d2))), 1, 15);
      const int limit = kJoinAngle[k];
      // The gap direction g must differ from a's direction, and the reversed gap, g turned by 120
      // modulo 240, from b's, each by at least limit.
      if (CircularDiff(g, a.direction) >= limit && CircularDiff((g + 120) % 240, b.direction) >= limit) {
        int n = 0;
        // Points outside the image are skipped when the line is drawn.
        LinePoints(a.y, a.x, b.y, b.x, rows, cols, &n, 64);
        for (int p = 0; p < n; ++p)
          if (rows[p] >= 0 && rows[p] < m_height && cols[p] >= 0 && cols[p] < m_width) S[rows[p]][cols[p]] = 1;
        a.direction = kDeleted;
        b.direction = kDeleted;
      }
    }
  }
  return 0;
}

}  // namespace ridIZA
