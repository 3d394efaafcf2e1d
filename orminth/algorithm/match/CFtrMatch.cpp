/*
 * Compares two feature records: Compare loads them into recordA and recordB, runs AlignRecords for
 * the first stage, then SecondStage, which aligns recordB onto recordA and scores the result. The
 * role choice (matchMode) makes a record with templateParam 1 play recordB unless both have it.
 * Compare keeps the outcome and table state of each comparison in `previous`. A later MatchReverse
 * can replay that result or exchange the built tables, and any comparison can take over the tables
 * of a side whose inputs are unchanged. The reuse flags are set just around AlignRecords and
 * cleared after it, so no other step sees them.
 */
#include "CFtrMatch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "orminth/support/CLogicError.h"

namespace ridIZA {

namespace {

// Only the first 200 slots of a record exist, and the block grids are 32 x 32.
inline int ClampGrid(int v) { return std::clamp(v, 0, kBlockGrid); }

}  // namespace

CFtrMatch::CFtrMatch() {
  // Every table starts zeroed (member initialisers); then the initial values of the design.
  InitFtrRecord(recordA);
  InitFtrRecord(recordB);
  InitFtrRecord(alignedRecord);
  SetMatchParams(MatchParams{});
  // Each neighbour link starts as none (-1) on both sides, with support -1.
  for (auto& row : pairTables.pairNeighbours)
    for (auto& cell : row)
      for (PairNeighbour& e : cell) e = {-1, -1, -1};
  for (LocalStructure* table : {localTables.neighboursA, localTables.neighboursB})
    for (int p = 0; p < kPairSide; ++p)
      for (LocalNeighbour& n : table[p].neighbours) n.index = kMaxMinutiae;
  // Filling with 0xFF makes every int32 field -1, so support is not above 0 and the point is
  // invalid.
  for (ProbePoint& p : alignState.probePoints) std::memset(&p, 0xFF, sizeof p);
  alignState.referenceB = -1;
  positionTolerance = 20;
  distanceTolerance = 31;
  neighbourRadius = 120;
}

void CFtrMatch::SetMatchParams(const MatchParams& params) {
  matchMode = params.mode;
  matchFlags = params.flags;
  matchLevel = params.level;
  angleTolerance = params.angle;
  matchRangeX = params.rangeX;
  matchRangeY = params.rangeY;
  matchMaxMinutiae = params.maxMinutiae;
  matchMinutiaLimit = params.minutiaLimit;
  // Clearing `previous` means a MatchReverse after new parameters can neither replay nor reuse
  // tables, since `finished` and `localBuilt` are false.
  result = MatchResult{};
  previous = PreviousMatch{};
}

bool CFtrMatch::HasStrongCore(const FtrRecord& record) {
  const int n = std::min<int>(record.coreCount, kMaxCores);
  for (int k = 0; k < n; ++k) {
    const FtrCore& c = record.cores[k];
    // With quality forced to 63 by Compare, a record with templateParam 1 passes the quality test
    // for every core; a quality of exactly 50 does not count.
    if (c.kind == 0 && c.state == 0 && c.quality > 50) return true;
  }
  return false;
}

void CFtrMatch::BuildRidgeCountTable(const FtrRecord& record, std::uint8_t (*table)[kPairSide]) {
  const int n = std::min<int>(record.minutiaCount, kMaxMinutiae);
  // Only the top-left n x n corner is reset, and below status 4 it stays all kNoRidgeCount.
  for (int p = 0; p < n; ++p) std::memset(table[p], kNoRidgeCount, static_cast<std::size_t>(n));
  if (record.status < 4) return;
  for (int p = 0; p < n; ++p) {
    const FtrNeighbourhood& nb = record.neighbourhoods[p];
    for (int s = 0; s < kNeighbours; ++s) {
      const int c = nb.ridgeCount[s];
      const int q = nb.index[s];
      // A neighbour outside the record has no place in the table.
      if (c < kNoRidgeCount && q < n) {
        // Written both ways so the table is symmetric; a later neighbour entry for the same pair
        // overwrites an earlier one.
        table[p][q] = static_cast<std::uint8_t>(c);
        table[q][p] = static_cast<std::uint8_t>(c);
      }
    }
  }
}

// A comparison reads the block cells of a record only when both have status 3 or more, and the
// neighbourhoods (ridge counts) only from status 4 on, so only those records bring them along.
void CFtrMatch::CopyRecordParts(const FtrRecord& source, FtrRecord& target) {
  // The memcpy calls below need distinct buffers.
  if (&source == &target) return;
  // Copies every member laid out before blockCells; below status 3 the target keeps its old block
  // cells.
  std::memcpy(&target, &source, offsetof(FtrRecord, blockCells));
  if (source.status >= 3) std::memcpy(target.blockCells, source.blockCells, sizeof target.blockCells);
  if (source.status >= 4) std::memcpy(target.neighbourhoods, source.neighbourhoods, sizeof target.neighbourhoods);
}

std::int32_t CFtrMatch::LoadRecord(const FtrRecord& source, FtrRecord& target, std::int32_t& count, std::int32_t& cols,
                                   std::int32_t& rows) {
  // A count beyond the record's 200 slots comes only from a damaged template.
  if (source.status <= 0 || source.minutiaCount > kMaxMinutiae) return kMatchNoRecord;
  CopyRecordParts(source, target);
  count = target.minutiaCount;
  cols = ClampGrid(target.blockCols);
  rows = ClampGrid(target.blockRows);
  // The record is already copied when too few minutiae are reported, e.g. count 2 against a limit
  // of 3 gives kMatchTooFew.
  if (count < matchMinutiaLimit) return kMatchTooFew;
  return 0;
}

std::int32_t CFtrMatch::Match(const FtrRecord* first, const FtrRecord* second, MatchResult* out) {
  return Compare(first, second, out, false);
}

std::int32_t CFtrMatch::MatchReverse(const FtrRecord* first, const FtrRecord* second, MatchResult* out) {
  return Compare(first, second, out, true);
}

std::int32_t CFtrMatch::Compare(const FtrRecord* first, const FtrRecord* second, MatchResult* out, bool reverse) {
  // The snapshot feeds replay and reuse; `previous` is cleared so an exception or early return
  // leaves no stale outcome.
  const PreviousMatch last = previous;
  previous = PreviousMatch{};
  reuseLocalTables = false;
  localTablesBuilt = false;
  recordReverse = replayReverse = reverseRecorded = false;
  result = MatchResult{};
  auto deliver = [&](std::int32_t code) {
    if (out) *out = result;
    return code;
  };
  auto finish = [&](std::int32_t code) {
    previous.finished = true;
    previous.code = code;
    previous.result = result;
    return deliver(code);
  };
  // Writes the cleared result to out first, so out holds score 0 even when the null check throws.
  deliver(0);
  if (!first || !second)
    throw imgStd::CLogicError(kMatchNoRecord, std::string(imgStd::LogicMessage(kMatchNoRecord)) + " !");

  // Bit 1 for the second record, bit 0 for the first. Mode 1 (only the first has templateParam 1)
  // swaps them, so that record plays recordB and the mode becomes 2.
  matchMode = (second->templateParam == 1 ? 2 : 0) + (first->templateParam == 1 ? 1 : 0);
  const FtrRecord* a = first;
  const FtrRecord* b = second;
  if (matchMode == 1) {
    std::swap(a, b);
    matchMode = 2;
  }
  // Example: Match(x, y) with x of templateParam 1 ran a = y, b = x; MatchReverse(y, x) again
  // gives a = y, b = x, so the stored code and result are returned.
  if (reverse && last.finished && a == last.a && b == last.b) {
    // The role choice undid the exchange: this is the previous comparison once more.
    previous = last;
    result = last.result;
    return deliver(last.code);
  }
  const bool exchanged = reverse && last.localBuilt && a == last.b && b == last.a;
  // Judged before loading overwrites the previous records.
  const TableReuse reusable = !exchanged && last.localBuilt ? ReusableTables(*a, *b, recordA, recordB) : TableReuse{};
  previous.a = a;
  previous.b = b;
  // A failed load still finishes, but with localBuilt false, so a partly overwritten recordA is
  // never offered for reuse.
  if (std::int32_t code = LoadRecord(*a, recordA, countA, blockColsA, blockRowsA)) return finish(code);
  if (std::int32_t code = LoadRecord(*b, recordB, countB, blockColsB, blockRowsB)) return finish(code);

  for (FtrRecord* r : {&recordB, &recordA}) {
    if (r->templateParam != 1) continue;
    // The same override SameTableInputs applies to cores when it compares records.
    for (int k = 0; k < std::min<int>(r->coreCount, kMaxCores); ++k) r->cores[k].quality = 63;
    for (int k = 0; k < std::min<int>(r->deltaCount, kMaxDeltas); ++k) r->deltas[k].quality = 63;
  }

  // SecondStage compares block cells only when this is set.
  orientCompare = recordA.status >= 3 && recordB.status >= 3 && recordB.blockRows != 0 && recordA.blockCols != 0;
  bothStatus4 = recordA.status >= 4 && recordB.status >= 4;
  // Restored to the constructor's values for every comparison.
  positionTolerance = 20;
  distanceTolerance = 31;
  neighbourRadius = 120;

  reuseLocalTables = exchanged;
  tableReuse = reusable;
  // Only Match records its PairSimilarity calls; replay needs the roles exchanged and a recording
  // from the previous call.
  recordReverse = !reverse;
  replayReverse = exchanged && last.pairsRecorded;
  const std::int32_t code = AlignRecords(&recordA, &recordB);
  reuseLocalTables = false;
  tableReuse = TableReuse{};
  recordReverse = replayReverse = false;
  previous.localBuilt = localTablesBuilt;
  previous.pairsRecorded = reverseRecorded;
  // kMatchContinue from the first stage goes on to SecondStage; any other non-zero code ends the
  // comparison.
  if (code != 0 && code != kMatchContinue) return finish(code);
  // Every SecondStage code other than kMatchScored is reported as kMatchContinue.
  return finish(SecondStage() == kMatchScored ? kMatchScored : kMatchContinue);
}

// The tables read the count, the minutiae, the cores (qualities as loading sets them) and, from
// status 4 on, the neighbourhoods.
bool CFtrMatch::SameTableInputs(const FtrRecord& source, const FtrRecord& loaded) {
  const int n = source.minutiaCount;
  // `loaded` is a record already loaded, so its count is at most 200 and equal counts bound both
  // memcmp spans.
  if (source.status <= 0 || n > kMaxMinutiae || n != loaded.minutiaCount) return false;
  if ((source.status >= 4) != (loaded.status >= 4) || source.coreCount != loaded.coreCount) return false;
  if (std::memcmp(source.minutiae, loaded.minutiae, sizeof(FtrMinutia) * static_cast<std::size_t>(n)) != 0)
    return false;
  if (source.status >= 4 && std::memcmp(source.neighbourhoods, loaded.neighbourhoods,
                                        sizeof(FtrNeighbourhood) * static_cast<std::size_t>(n)) != 0)
    return false;
  for (int k = 0; k < std::min<int>(source.coreCount, kMaxCores); ++k) {
    FtrCore c = source.cores[k];
    // Mirrors the loading override, so an unchanged template with templateParam 1 still compares
    // equal.
    if (source.templateParam == 1) c.quality = 63;
    if (std::memcmp(&c, &loaded.cores[k], sizeof c) != 0) return false;
  }
  return true;
}

CFtrMatch::TableReuse CFtrMatch::ReusableTables(const FtrRecord& a, const FtrRecord& b, const FtrRecord& lastA,
                                                const FtrRecord& lastB) {
  TableReuse reuse;
  // The same side is preferred, so that case needs no moving.
  if (SameTableInputs(a, lastA))
    reuse.a = TablesFrom::kSideA;
  else if (SameTableInputs(a, lastB))
    reuse.a = TablesFrom::kSideB;
  if (SameTableInputs(b, lastB))
    reuse.b = TablesFrom::kSideB;
  else if (SameTableInputs(b, lastA))
    reuse.b = TablesFrom::kSideA;
  // One source cannot serve both sides in place: the side it does not sit on is built.
  if (reuse.a == reuse.b) {
    if (reuse.a == TablesFrom::kSideA) reuse.b = TablesFrom::kBuild;
    if (reuse.a == TablesFrom::kSideB) reuse.a = TablesFrom::kBuild;
  }
  return reuse;
}

CFtrMatch::TableReuse CFtrMatch::PlaceReusedTables(TableReuse reuse) {
  // A reused side's record equals the one its tables were built from, counts included.
  const int lastA = reuse.b == TablesFrom::kSideA ? countB : countA;
  const int lastB = reuse.a == TablesFrom::kSideB ? countA : countB;
  auto move = [&](LocalStructure* from, std::uint8_t(*fromRidges)[kPairSide], LocalStructure* to,
                  std::uint8_t(*toRidges)[kPairSide], int n) {
    std::copy(from, from + n, to);
    for (int p = 0; p < n; ++p) std::copy(fromRidges[p], fromRidges[p] + n, toRidges[p]);
  };
  TableReuse build;
  if (reuse.a == TablesFrom::kSideB && reuse.b == TablesFrom::kSideA) {
    // Swapping max(lastA, lastB) rows and columns covers both tables in full.
    const int n = std::max(lastA, lastB);
    std::swap_ranges(localTables.neighboursA, localTables.neighboursA + n, localTables.neighboursB);
    for (int p = 0; p < n; ++p)
      std::swap_ranges(localTables.ridgeCountA[p], localTables.ridgeCountA[p] + n, localTables.ridgeCountB[p]);
    build.a = build.b = TablesFrom::kSideA;  // nothing to build
    return build;
  }
  // Both moves apply together only in the swap case above, so at most one runs. Its source side is
  // then built afresh, which must happen after this copy.
  if (reuse.a == TablesFrom::kSideB)
    move(localTables.neighboursB, localTables.ridgeCountB, localTables.neighboursA, localTables.ridgeCountA, lastB);
  if (reuse.b == TablesFrom::kSideA)
    move(localTables.neighboursA, localTables.ridgeCountA, localTables.neighboursB, localTables.ridgeCountB, lastA);
  build.a = reuse.a == TablesFrom::kBuild ? TablesFrom::kBuild : TablesFrom::kSideA;
  build.b = reuse.b == TablesFrom::kBuild ? TablesFrom::kBuild : TablesFrom::kSideB;
  return build;
}

std::int32_t CFtrMatch::SecondStage() {
  // Only the part before the block cells: AlignedBlockCells writes all of them when they are
  // compared, and the neighbourhoods of the aligned record are never read.
  if (&alignedRecord != &recordB) std::memcpy(&alignedRecord, &recordB, offsetof(FtrRecord, blockCells));
  alignedRecord.cropX = recordA.cropX;
  alignedRecord.cropY = recordA.cropY;
  TransformAlignedRecord();
  if (orientCompare) {
    MoveBlockShift(shiftField.movedBlockShift);
    AlignedBlockCells(shiftField.movedBlockShift);
  }
  if (ScoreAlignedPairs(kAlignedPairTolerance, kAlignedNeighbourTolerance) == kMatchScored) return kMatchScored;
  InvertAssignment();
  MarkOverlap(kOverlapDepth, kOverlapMargin);
  float values[kPairSide];
  if (SecondStageSimilarity(values) == kMatchScored) return kMatchScored;
  return FinalScore(values);
}

void CFtrMatch::InvertAssignment() {
  // All 200 entries are reset, not just countA.
  for (PartnerEntry& e : assignState.assignA) e = {-1, -1};
  for (int i = 0; i < countB; ++i) {
    const int j = assignState.assignB[i].aIndex;
    // recordA minutiae of quality 0 stay unpaired. If two i name the same j, the later i wins:
    // assignB[3] and assignB[7] both at j = 5 leave assignA[5].bIndex = 7.
    if (j >= 0 && recordA.minutiae[j].quality != 0) assignState.assignA[j] = {i, assignState.assignB[i].score};
  }
}

}  // namespace ridIZA
