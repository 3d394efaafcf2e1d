// Candidate filtering (border, background, direction over a longer ridge, crowds, close pairs,
// rows of false endings along the edge of the print) and the final selection into the record.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/FixedMath.h"
#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"
#include "orminth/support/CLogicError.h"

namespace ridIZA {

namespace {

constexpr int kDirectionTrace = 19;

// True when any orientation byte in the inclusive window rows y0..y1, columns x0..x1 carries the
// background mark, that is, is at least kBackground. Callers clip the window to the image
// themselves.
bool AnyBackground(unsigned char* const* O, int y0, int y1, int x0, int x1) {
#if QOR_USE_SSE2
  // The background mark is bit 7, the bit a byte mask gathers; windows at least 16 wide are
  // read in blocks of 16, the last one ending at x1.
  if (x1 - x0 + 1 >= 16) {
    for (int y = y0; y <= y1; ++y) {
      const unsigned char* row = O[y];
      for (int x = x0;; x += 16) {
        // Clamping the start to x1 - 15 makes the last block overlap the one before it, so no byte
        // past x1 is read. For example, x0 = 0 and x1 = 20 read blocks starting at 0 and 5.
        const int at = std::min(x, x1 - 15);
        if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at))) != 0) return true;
        if (at == x1 - 15) break;
      }
    }
    return false;
  }
#endif
  // Windows narrower than 16, and builds without SSE2, test each byte.
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (O[y][x] >= kBackground) return true;
  return false;
}

int Sq(int v) { return v * v; }

}  // namespace

// Keeps the live candidates in their order and drops those marked kDeleted. The filter passes only
// mark candidates, so each round of marking needs one of these calls to shrink the list.
void CNidFtrExtract::Compact(CandidateList* list) {
  int n = 0;
  for (int i = 0; i < list->count; ++i)
    if (list->items[i].direction != kDeleted) list->items[n++] = list->items[i];
  list->count = n;
}

// Traces from the first nonzero 8-neighbour in step order and returns at once, so only that one
// branch decides the direction. The direction is the angle from the ending to the last traced
// point.
std::uint8_t CNidFtrExtract::MeasureEndingDirection(unsigned char* const* S, int row, int col) const {
  int rows[kDirectionTrace + 1], cols[kDirectionTrace + 1];
  for (int s = 0; s < 8; ++s) {
    const int y = row + kStepRow[s], x = col + kStepCol[s];
    if (y < 0 || y >= m_height || x < 0 || x >= m_width || S[y][x] == 0) continue;
    int len = 1, last = 0;
    rows[0] = y;
    cols[0] = x;
    // A neighbour whose value is not 1 is not traced, so len stays 1, points is 2 and the
    // candidate is deleted.
    if (S[y][x] == 1) TraceRidge(S, y, x, s, rows, cols, &len, &last, kDirectionTrace);
    const int points = len + 1;  // the ending and its trace
    const int dr = rows[len - 1] - row, dc = cols[len - 1] - col;
    // Needs at least 15 traced points and an end point at least sqrt(90), about 9.5 pixels, away.
    // A trace of 15 points ending at (6, 7) gives 36 + 49 = 85, so the candidate is deleted.
    if (points < 16 || dr * dr + dc * dc < 90) return kDeleted;
    return FastAtan2(dc, dr);
  }
  return kDeleted;
}

// Traces the first three nonzero neighbours. The candidate is deleted at once if any traced branch
// has fewer than 10 points, or if fewer than three branches exist.
std::uint8_t CNidFtrExtract::MeasureBifurcationDirection(unsigned char* const* S, int row, int col) const {
  int dir[3];
  int found = 0;
  int rows[kDirectionTrace + 1], cols[kDirectionTrace + 1];
  for (int s = 0; s < 8 && found < 3; ++s) {
    const int y = row + kStepRow[s], x = col + kStepCol[s];
    if (y < 0 || y >= m_height || x < 0 || x >= m_width || S[y][x] == 0) continue;
    int len = 1, last = 0;
    rows[0] = y;
    cols[0] = x;
    if (S[y][x] == 1) TraceRidge(S, y, x, s, rows, cols, &len, &last, kDirectionTrace);
    if (len + 1 < 11) return kDeleted;
    dir[found++] = FastAtan2(cols[len - 1] - col, rows[len - 1] - row);
  }
  if (found < 3) return kDeleted;
  return BisectClosestBranches(dir[0], dir[1], dir[2]);
}

// Takes the pair with the smallest CircularDiff, checked in the order b-c, a-b, a-c, where only a
// strictly smaller difference replaces the earlier pair. It returns their midpoint on the 240-step
// circle.
std::uint8_t CNidFtrExtract::BisectClosestBranches(int a, int b, int c) {
  const int dab = CircularDiff(a, b), dbc = CircularDiff(b, c), dac = CircularDiff(a, c);
  int p = b, q = c, closest = dbc;
  if (dab < dbc) {
    p = a;
    q = b;
    closest = dab;
  }
  if (dac < closest) {
    p = a;
    q = c;
  }
  const int gap = std::max(dab, dbc);
  // The gap test reads only dab and dbc, whichever pair was chosen.
  if (gap < 60) return kDeleted;
  const int span = std::abs(p - q);
  // A span above 120 means the pair straddles zero, so the midpoint is taken across the wrap. For
  // p = 10 and q = 230: span 220, h = 10, q + h = 240, which wraps to 0.
  if (span <= 120) return static_cast<std::uint8_t>((p + q) / 2);
  const int h = (240 - span) / 2;
  int result = q > 120 ? q + h : p + h;
  if (result >= 240) result -= 240;
  return static_cast<std::uint8_t>(result);
}

// Deletes candidates too near the edge or near background, and replaces each survivor's direction
// by a measured one, which may itself be kDeleted. The list is then compacted before the neighbour
// passes, so those passes see only live candidates at their start.
int CNidFtrExtract::FilterCandidates(SkeletonImage S, OrientationImage O, CandidateList* list) {
  const int h = m_height, w = m_width;
  for (int i = 0; i < list->count; ++i) {
    MinutiaCandidate& c = list->items[i];
    if (c.direction == kDeleted) continue;
    // For h = 100 a row must lie in 8..91.
    if (c.y < 8 || c.y > h - 9 || c.x < 8 || c.x > w - 9) {
      c.direction = kDeleted;
      continue;
    }
    // The window spans 8 pixels up and left and 6 down and right, clipped to rows 1..h-3 and
    // columns 1..w-4.
    if (AnyBackground(O, std::max(1, c.y - 8), std::min(h - 3, c.y + 6), std::max(1, c.x - 8),
                      std::min(w - 4, c.x + 6))) {
      c.direction = kDeleted;
      continue;
    }
    c.direction =
        c.type == kMinutiaEnding ? MeasureEndingDirection(S, c.y, c.x) : MeasureBifurcationDirection(S, c.y, c.x);
  }
  Compact(list);
  RemoveCrowdedCandidates(list);
  RemoveClosePairs(list);
  RemoveBorderRows(S, O, list);
  Compact(list);
  return SelectFinalMinutiae(list);
}

// Deletes a candidate with more than four others strictly within 20 pixels. Neighbours already
// marked in this pass still count, so the result does not depend on the list order.
void CNidFtrExtract::RemoveCrowdedCandidates(CandidateList* list) {
  for (int i = 0; i < list->count; ++i) {
    MinutiaCandidate& a = list->items[i];
    int close = 0;
    for (int j = 0; j < list->count; ++j) {
      if (j == i) continue;
      const MinutiaCandidate& b = list->items[j];
      if (Sq(b.x - a.x) + Sq(b.y - a.y) < 400) ++close;
    }
    if (close > 4) a.direction = kDeleted;
  }
}

// For each live candidate, the first live partner in list order that meets a rule deletes both,
// and the scan of that candidate stops. A pair of bifurcations needs d2 <= 7 or opposite
// directions. Any other pair needs d2 <= 20 and opposite directions.
void CNidFtrExtract::RemoveClosePairs(CandidateList* list) {
  for (int i = 0; i < list->count; ++i) {
    MinutiaCandidate& a = list->items[i];
    if (a.direction == kDeleted) continue;
    for (int j = 0; j < list->count; ++j) {
      if (j == i) continue;
      MinutiaCandidate& b = list->items[j];
      if (b.direction == kDeleted) continue;
      const int d2 = Sq(b.x - a.x) + Sq(b.y - a.y);
      if (d2 >= 36) continue;  // too far for either rule
      // The % of a negative number is negative in C++, so 240 is added to keep the result in
      // 0..239. Directions 10 and 125 give 125, within 18 of 120, so they count as opposite.
      const int diff = ((a.direction - b.direction) % 240 + 240) % 240;
      const bool opposite = std::abs(diff - 120) <= 18;
      if (a.type == kMinutiaBifurcation && b.type == kMinutiaBifurcation && d2 < 36 && (d2 <= 7 || opposite)) {
        a.direction = b.direction = kDeleted;
        break;
      }
      if (d2 <= 20 && opposite) {
        a.direction = b.direction = kDeleted;
        break;
      }
    }
  }
}

// Lists the endings with background within 17 pixels up or left and 15 pixels down or right. A
// listed ending r is deleted, together with its two nearest listed neighbours, when all three
// directions agree within 10. The two neighbours must also lie on opposite sides of r, and each
// line from r must cross a ridge.
void CNidFtrExtract::RemoveBorderRows(SkeletonImage S, OrientationImage O, CandidateList* list) {
  const int h = m_height, w = m_width;
  TakeImage(m_skeletonAux);  // the scratch of the crossed-ridge counts; held during extraction
  std::vector<int> listed;
  for (int i = 0; i < list->count; ++i) {
    const MinutiaCandidate& c = list->items[i];
    if (c.type != kMinutiaEnding || c.direction == kDeleted) continue;
    if (AnyBackground(O, std::max(1, c.y - 17), std::min(h - 3, c.y + 15), std::max(1, c.x - 17),
                      std::min(w - 4, c.x + 15)))
      listed.push_back(i);
  }
  // Directions are read before this pass deletes anything, so deleted candidates still serve
  // as neighbours with their own direction.
  std::vector<int> dirOf(listed.size());
  for (std::size_t k = 0; k < listed.size(); ++k) dirOf[k] = list->items[listed[k]].direction;
  for (std::size_t ri = 0; ri < listed.size(); ++ri) {
    const MinutiaCandidate& r = list->items[listed[ri]];
    // s is the nearest neighbour and t the second nearest, both with d2 < 300. Ties keep the
    // earlier one.
    int s = -1, t = -1, ds = 0, dt = 0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      if (k == ri) continue;
      const MinutiaCandidate& c = list->items[listed[k]];
      const int d2 = Sq(c.x - r.x) + Sq(c.y - r.y);
      if (d2 >= 300) continue;
      if (s < 0 || d2 < ds) {
        t = s;
        dt = ds;
        s = static_cast<int>(k);
        ds = d2;
      } else if (t < 0 || d2 < dt) {
        t = static_cast<int>(k);
        dt = d2;
      }
    }
    if (s < 0 || t < 0) continue;
    const int dr = dirOf[ri];
    if (CircularDiff(dr, dirOf[s]) > 10 || CircularDiff(dr, dirOf[t]) > 10) continue;
    MinutiaCandidate& cs = list->items[listed[s]];
    MinutiaCandidate& ct = list->items[listed[t]];
    const int as = FastAtan2(cs.x - r.x, cs.y - r.y);
    const int at = FastAtan2(ct.x - r.x, ct.y - r.y);
    // The bearings are compared by their plain difference, which must be 120 ± 10.
    if (std::abs(std::abs(as - at) - 120) > 10) continue;
    std::int32_t n = 0;
    CountCrossedRidges(S, m_skeletonAux, r.y, r.x, cs.y, cs.x, &n);
    if (n <= 0) continue;
    CountCrossedRidges(S, m_skeletonAux, r.y, r.x, ct.y, ct.x, &n);
    if (n <= 0) continue;
    cs.direction = kDeleted;
    ct.direction = kDeleted;
    list->items[listed[ri]].direction = kDeleted;
  }
}

// Gives two (row, column) offsets to pixels on opposite sides of a line point. Steep lines use the
// left and right pixels, and shallow ones the pixels above and below. Exact diagonals use one row
// step and one column step, signed by the direction of the line. A zero-length line gives no
// sides.
void CNidFtrExtract::LineSideOffsets(int dc, int dr, int off[4], int* sides) {
  const int adc = std::abs(dc), adr = std::abs(dr);
  *sides = 2;
  if (adc < adr) {
    off[0] = 0, off[1] = -1, off[2] = 0, off[3] = 1;
  } else if (adr < adc) {
    off[0] = -1, off[1] = 0, off[2] = 1, off[3] = 0;
  } else if (adc != 0) {
    off[0] = dr > 0 ? 1 : -1, off[1] = 0, off[2] = 0, off[3] = dc > 0 ? 1 : -1;
  } else {
    off[0] = off[1] = off[2] = off[3] = 0;
    *sides = 0;
  }
}

// Copies the skeleton into scratch over the line's bounding box, grown by 1 before and 2 after and
// clipped to m_roi. Each skeleton pixel the line meets is flood-filled with a new label from 2
// upward, so a ridge touched twice counts once. A line slipping diagonally between two ridge
// pixels also counts. The count is the number of labels used. Null images raise a logic error.
int CNidFtrExtract::CountCrossedRidges(SkeletonImage src, ScratchImage scratch, int r0, int c0, int r1, int c1,
                                       std::int32_t* count) {
  if (count != nullptr) *count = 0;
  if (src == nullptr || scratch == nullptr) imgStd::RaiseLogicError(imgStd::err::kToolkit);
  // LinePoints stores at most 2048 points.
  int rows[2048], cols[2048], n = 0;
  LinePoints(r0, c0, r1, c1, rows, cols, &n, 2048);
  const int top = std::max(m_roi[1], std::min(r0, r1) - 1);
  const int bottom = std::min(m_roi[3], std::max(r0, r1) + 2);
  const int left = std::max(m_roi[0], std::min(c0, c1) - 1);
  const int right = std::min(m_roi[2], std::max(c0, c1) + 2);
  // An empty box leaves the count at 0.
  if (top >= bottom || left >= right) return 0;
  m_toolkit.SetRoi(left, top, right, bottom);
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) scratch[y][x] = src[y][x];
  int off[4], sides = 0;
  LineSideOffsets(c1 - c0, r1 - r0, off, &sides);
  auto inBox = [&](int y, int x) { return y >= top && y < bottom && x >= left && x < right; };
  int label = 2;
  for (int p = 0; p < n; ++p) {
    const int y = rows[p], x = cols[p];
    if (!inBox(y, x)) continue;
    if (scratch[y][x] == 1) {
      imgStd::FloodFill8(m_toolkit, scratch, y, x, 1, label, nullptr);
      ++label;
    }
    if (sides == 0 || scratch[y][x] != 0) continue;
    const int y1 = y + off[0], x1 = x + off[1], y2 = y + off[2], x2 = x + off[3];
    if (!inBox(y1, x1) || !inBox(y2, x2)) continue;
    if (scratch[y1][x1] == 1 && scratch[y2][x2] == 1) {
      imgStd::FloodFill8(m_toolkit, scratch, y1, x1, 1, label, nullptr);
      // The fill from y1 may already have reached y2. Either way the pair uses a single label.
      if (scratch[y2][x2] == 1) imgStd::FloodFill8(m_toolkit, scratch, y2, x2, 1, label, nullptr);
      ++label;
    }
  }
  // The toolkit region of interest is set back to m_roi for later callers.
  m_toolkit.SetRoi(m_roi[0], m_roi[1], m_roi[2], m_roi[3]);
  if (count != nullptr) *count = label - 2;
  return 0;
}

// With at most kMaxSelected candidates, every entry keeps weight 32 and its list order. Otherwise
// each weight is the product of the candidate's distances to the nearer vertical and the nearer
// horizontal edge. For w = 200 and h = 300, the point (50, 150) weighs 50 × 150 = 7500.
int CNidFtrExtract::SelectFinalMinutiae(CandidateList* list) {
  struct Entry {
    std::int32_t index;
    std::int32_t weight;
  };
  std::vector<Entry> entries(static_cast<std::size_t>(list->count));
  for (int i = 0; i < list->count; ++i) entries[i] = {i, 32};
  if (list->count > kMaxSelected) {
    const int cx = m_width / 2, cy = m_height / 2;
    for (Entry& e : entries) {
      const MinutiaCandidate& c = list->items[e.index];
      e.weight = c.direction == kDeleted ? 0 : (cx - std::abs(c.x - cx)) * (cy - std::abs(c.y - cy));
    }
    // Equal weights keep their list order, so the choice is the same on every run.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
  }
  int n = 0;
  for (const Entry& e : entries) {
    // After the sort, deleted entries weigh 0 and come last, so the first one ends the copy.
    if (n >= kMaxSelected || e.weight == 0) break;
    const MinutiaCandidate& c = list->items[e.index];
    FtrMinutia& m = m_record.minutiae[n++];
    m.x = c.x;
    m.y = c.y;
    m.direction = c.direction;
    // Every selected minutia gets the same quality of 32.
    m.quality = 32;
    m.type = c.type;
  }
  m_record.minutiaCount = static_cast<std::uint8_t>(n);
  m_record.status = 4;
  return 0;
}

}  // namespace ridIZA
