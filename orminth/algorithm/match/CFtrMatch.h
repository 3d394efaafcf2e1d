// The matcher: compares two feature records and scores their similarity from 0 to 9999.
//
// Conventions of every step: positions in pixels (x the column, y the row, row 0 at the top),
// directions 0..239 (1.5 degrees a step); an index i runs over the minutiae of recordB, an index j
// over those of recordA; every pair table is 200 rows (i) x 200 columns (j).
//
// The object holds every working table (about 7.8 MB): make it once on the heap and reuse it. A
// comparison clears only the part of each table that it reads.
#pragma once

#include <cstdint>
#include <memory>

#include "orminth/algorithm/FtrRecord.h"
#include "orminth/algorithm/Sse2.h"

namespace ridIZA {

// Result codes of Match and its steps.
inline constexpr std::int32_t kMatchScored = 16;    // a stage gave up, or the final formula scored it
inline constexpr std::int32_t kMatchSimilar = 17;   // PairSimilarity found a similarity
inline constexpr std::int32_t kMatchContinue = 18;  // go on; from the final score: the upper cut
inline constexpr std::int32_t kMatchNoRecord = 20;  // a record missing or empty
inline constexpr std::int32_t kMatchTooFew = 21;    // fewer minutiae than matchMinutiaLimit
inline constexpr std::int32_t kMatchNothing = 23;   // nothing found inside a step

inline constexpr int kPairSide = kMaxMinutiae;  // 200
inline constexpr int kLocalNeighbours = 16;
inline constexpr int kProbePoints = 100;
inline constexpr int kProbeHypotheses = 15;

// The matcher's eight values, in FtrParams order; the defaults are those of a new matcher.
struct MatchParams {
  std::int32_t mode = 0;
  std::int32_t flags = 8;
  std::int32_t level = 3;
  std::int32_t angle = 64;  // rotation tolerance, 1.5-degree units
  std::int32_t rangeX = 512;
  std::int32_t rangeY = 512;
  std::int32_t maxMinutiae = 200;
  std::int32_t minutiaLimit = 3;
};

// What a pair test accepts: each difference must stay below its bound (x and y in pixels, the
// angle in 1.5-degree units).
struct Tolerance {
  int x, y, angle;
};

// The settings of the final pairing: the position and rotation tolerances of a pair, and the
// block radii of the shift field and of its reweighting.
struct FinalPairingSettings {
  float x, y, rotation;
  int radius, secondRadius;
};

// The fixed settings of a comparison's steps, in the order the steps run.
inline constexpr int kCoreNearDistance = 64;  // ScorePairsByCore: a pair counts as near the cores
inline constexpr int kCoreAngleLimit = 20;
inline constexpr int kCoreDistanceLimit = 48;     // CoreTest
inline constexpr int kKeptPerRow = 16;            // KeepBestPerRow in modes 0 and 4
inline constexpr int kKeptPerRowOtherModes = 31;  // and in the others
inline constexpr int kRotationHalfWidth = 10;     // RefineRotations: candidates either side
inline constexpr int kRotationVoteWindow = 24;    // and the position window of its votes
inline constexpr Tolerance kRelaxTolerance{20, 20, 16};
inline constexpr int kRelaxPasses = 3;
inline constexpr FinalPairingSettings kFinalPairing{12.0f, 12.0f, 8.0f, 9, 6};
inline constexpr Tolerance kBlockShiftLimit{15, 15, 10};            // BuildBlockShift: largest shift and turn
inline constexpr Tolerance kAlignedPairTolerance{24, 24, 20};       // ScoreAlignedPairs: a pair
inline constexpr Tolerance kAlignedNeighbourTolerance{16, 16, 10};  // and its neighbours
// MarkOverlap: a minutia this deep inside the other print's hull (negative: inside) is flagged 2,
// one up to kOverlapMargin outside it 1.
inline constexpr int kOverlapDepth = -64;
inline constexpr int kOverlapMargin = 16;

struct MatchResult {
  std::int16_t reserved16 = 0;
  std::int32_t reserved32 = 0;
  float score = 0.0f;  // 0.0 .. 9999.0
};

struct PairRecord {
  std::int32_t score;
  std::int32_t rotation;
  std::int32_t shiftX;
  std::int32_t shiftY;
};

struct PairNeighbour {
  std::int16_t b;  // neighbour of minutia i in recordB, -1 none
  std::int16_t a;  // the recordA neighbour of minutia j paired with it
  std::int32_t support;
};

struct ShiftCell {
  float weight;  // used when above 0.01
  float rotation;
  float dx;
  float dy;
};

struct LocalNeighbour {
  std::uint8_t index;
  std::uint8_t direction;
  std::uint8_t quality;
  std::uint8_t ridgeCount;  // 0..14, 15 = no count
  std::uint16_t distance;
  std::uint8_t positionAngle;  // absolute direction from the minutia to the neighbour
};

// Directions in 8-step buckets: bit k of bucket b is set when neighbour k lies in b. The 30 buckets
// are stored with kBucketPad wrapped copies on each side, so a window of up to kBucketPad buckets
// either way needs no modulo.
inline constexpr int kDirectionBuckets = 30;
inline constexpr int kBucketPad = 4;
inline constexpr int kCommonReach = 3;

struct LocalStructure {
  std::int32_t norm;
  std::int32_t coreDistance;  // INT_MAX without a usable core
  std::int32_t reserved;
  LocalNeighbour neighbours[kLocalNeighbours];
  std::uint8_t count;
  std::uint8_t coreAngle;
#if !QOR_USE_SSE2
  // Derived from the neighbours for the scalar PairSimilarity: which of them can lie within a
  // tolerance. The vector scan tests every neighbour and needs none.
  std::uint16_t directionBuckets[kDirectionBuckets + 2 * kBucketPad];
  std::uint16_t positionBuckets[kDirectionBuckets + 2 * kBucketPad];
  // The same over kCommonReach buckets either way (the tolerance of 20 steps), per bucket.
  std::uint16_t directionWindow[kDirectionBuckets];
  std::uint16_t positionWindow[kDirectionBuckets];
#endif
  // The neighbours' directions and position angles brought into 0..239, and their distances.
  std::uint8_t directions[kLocalNeighbours];
  std::uint8_t positions[kLocalNeighbours];
  std::int16_t distances[kLocalNeighbours];
  // The directions and position angles once more, turned back by the minutia's own direction
  // (`ownDirection`, brought into 0..239): the candidate-pair scan compares these.
  std::uint8_t relativeDirections[kLocalNeighbours];
  std::uint8_t relativePositions[kLocalNeighbours];
  std::uint8_t ownDirection;
};

struct ProbePoint {
  std::int32_t y, x;
  std::int32_t alignedY, alignedX;
  std::int32_t support;  // > 0 when valid
  std::int32_t ys[kProbeHypotheses];
  std::int32_t xs[kProbeHypotheses];
};

// First-stage assignment per recordB minutia (also the output of GreedyAssign, per row).
struct AssignEntry {
  std::int32_t aIndex;  // -1 when unpaired
  std::int32_t value;
};

// Second-stage pairing per recordB minutia.
struct PairEntry {
  std::int32_t aIndex;  // -1 when unpaired
  std::int32_t score;
};

// The same pairing seen from recordA.
struct PartnerEntry {
  std::int32_t bIndex;  // -1 when unpaired
  std::int32_t score;
};

class CFtrMatch {
 public:
  CFtrMatch();
  virtual ~CFtrMatch() = default;
  CFtrMatch(const CFtrMatch&) = delete;
  CFtrMatch& operator=(const CFtrMatch&) = delete;

  // Takes the eight matcher values; also clears the result.
  void SetMatchParams(const MatchParams& params);
  std::int32_t Match(const FtrRecord* first, const FtrRecord* second, MatchResult* out);
  // Match of the two records of the previous Match with the arguments exchanged; the caller
  // promises that both are the very records of that call, unchanged since. Gives exactly what
  // Match gives, but takes over from the previous comparison what depends on one record alone.
  std::int32_t MatchReverse(const FtrRecord* first, const FtrRecord* second, MatchResult* out);

  // recordB's side of PairSimilarity's vector scan for one minutia i, made once for all its
  // candidate pairs (CFtrMatchLocal.cpp).
  struct PairRows;

  static bool HasStrongCore(const FtrRecord& record);
  static void BuildRidgeCountTable(const FtrRecord& record, std::uint8_t (*table)[kPairSide]);
  std::int32_t SecondStage();

  // First stage: local structures and candidate pairs.
  std::int32_t AlignRecords(const FtrRecord* a, const FtrRecord* b);
  std::int32_t BuildLocalStructures(const FtrRecord* record, const std::uint8_t (*ridgeCounts)[kPairSide],
                                    LocalStructure* out, int radius);
  std::int32_t PairSimilarity(int j, int i, int rotation, std::int32_t* score);
  std::int32_t ScorePairs(int maxDx, int maxDy, int tolerance);
  std::int32_t ScorePairsByCore(int coreNear, int tolerance, int coreAngleLimit);
  bool CoreTest(const LocalStructure& lb, const LocalStructure& la, int rotation, int distanceLimit, int angleLimit,
                int coreNear = 64) const;

  // Alignment steps.
  void KeepBestPerRow(int keep);
  void RefineRotations(int halfWidth, int tx, int ty);
  void CheckNeighbourSupport(const Tolerance& t);
  void GreedyAssign(const std::int32_t* matrix, int stride, int rows, int columns, AssignEntry* out,
                    std::int32_t* count) const;
  std::int32_t BuildProbeGrid(const std::int32_t* indexesB, int n, std::int32_t* count);
  void ClusterProbePoints(int k);
  std::int32_t VoteProbeHypothesis(int k, std::int32_t* best);
  std::int32_t FixGlobalAlignment();
  std::int32_t ConfirmAlignment();
  static std::int32_t BlockOrientationSimilarity(const FtrBlockCell& a, const FtrBlockCell& b,
                                                 std::int32_t* similarity);
  static void BlockOf(int x, int y, int* column, int* row, int columns, int rows);
  static bool IsBehind(int y0, int x0, int direction, int y1, int x1);

  // Relaxation, alignment choice and the block shift field.
  std::int32_t RelaxPairs(const Tolerance& t, int passes);
  std::int32_t ChooseAlignment();
  std::int32_t SelectAlignment(const std::int32_t* keptB, const std::int32_t* keptA, const std::int32_t* keptValues,
                               int k, std::int32_t* best);
  std::int32_t FinalPairing(const FinalPairingSettings& s);
  std::int32_t BuildBlockShift(int radius, int maxDx, int maxDy, int maxRotation);
  std::int32_t ReweightBlockShift(int radius, const float* pairWeights);
  std::int32_t FillBlockShift();

  // Second stage.
  std::int32_t TransformAlignedRecord();
  std::int32_t MoveBlockShift(ShiftCell (*destination)[kBlockGrid]);
  std::int32_t AlignedBlockCells(const ShiftCell (*moved)[kBlockGrid]);
  std::int32_t ScoreAlignedPairs(const Tolerance& pair, const Tolerance& neighbour);
  static std::int32_t TripleWeight(int dx, int dy, int da, int tx, int ty, int ta);
  std::int32_t AssignPairs();
  void InvertAssignment();
  std::int32_t MarkOverlap(int bound1, int bound2);

  // Similarity factors and the final score.
  std::int32_t SecondStageSimilarity(float* values);
  void NeighbourConsistency(const float* factors, float* out);
  void BlockSmoothness(float* factors);
  void RidgeSides();
  void RidgeCountOffsets();
  void RidgeCountFactor(float* factors);
  void UnpairedPenaltyB(float k, float* factors);
  void UnpairedPenaltyA(float k, float* factors);
  void OrientationAgreementB(float* factors);
  void OrientationAgreementA(float* factors);
  void SingularPointFactor(float* factors);
  std::int32_t FinalScore(const float* values);

  // Members, grouped by the part of the comparison that owns them. Public so that every step can
  // be driven alone.
  FtrRecord recordA{};
  FtrRecord recordB{};
  FtrRecord alignedRecord{};
  std::int32_t countA = 0, countB = 0;
  std::int32_t blockRowsA = 0, blockColsA = 0;
  std::int32_t blockRowsB = 0, blockColsB = 0;
  std::uint8_t orientCompare = 0;
  std::uint8_t bothStatus4 = 0;
  std::int32_t matchMode = 0;
  std::int32_t matchFlags = 8;
  std::int32_t matchLevel = 3;
  std::int32_t angleTolerance = 64;
  std::int32_t matchRangeX = 512;
  std::int32_t matchRangeY = 512;
  std::int32_t matchMaxMinutiae = 200;
  std::int32_t matchMinutiaLimit = 3;
  MatchResult result;
  // The local structures of both records and the ridge counts they are built from (first stage,
  // written by AlignRecords, read by every later step).
  struct LocalTables {
    LocalStructure neighboursA[kPairSide]{};
    LocalStructure neighboursB[kPairSide]{};
    std::uint8_t ridgeCountB[kPairSide][kPairSide]{};
    std::uint8_t ridgeCountA[kPairSide][kPairSide]{};
  };
  LocalTables localTables;
  // The candidate pairs of the first stage: scored, pruned, refined and relaxed in place.
  struct PairTables {
    PairRecord pairTable[kPairSide][kPairSide]{};
    PairNeighbour pairNeighbours[kPairSide][kPairSide][kLocalNeighbours]{};
    // 1 while a pair's pairNeighbours entries stand for all -1 and are not yet written (set for
    // every pair of a comparison, cleared when PairSimilarity first writes the pair). Only pairs
    // that PairSimilarity wrote can have a positive score, so only the second stage asks.
    std::uint8_t pairNeighboursBlank[kPairSide][kPairSide]{};
    std::int32_t pairSimilarity[kPairSide][kPairSide]{};
    std::int32_t pairCount = 0;
  };
  PairTables pairTables;
  // The alignment the first stage chooses: its assignment, reference pair, pivot and global
  // rotation and shift, the probe points that vote on it and each assigned pair's deviation.
  struct AlignmentState {
    std::int32_t pivotX = 0, pivotY = 0;
    std::int32_t globalShiftX = 0, globalShiftY = 0;
    std::int32_t globalRotation = 0;
    std::int32_t referenceB = -1;
    AssignEntry assignment[kPairSide]{};
    ProbePoint probePoints[kProbePoints]{};
    std::int32_t probeCount = 0;
    ShiftCell pairDeviation[kPairSide][kPairSide]{};
  };
  AlignmentState alignState;
  // The block shift field of recordB (first stage), and moved onto recordA's grid (second).
  struct BlockShiftField {
    ShiftCell blockShift[kBlockGrid][kBlockGrid]{};
    ShiftCell movedBlockShift[kBlockGrid][kBlockGrid]{};
    ShiftCell supportedBlockShift[kBlockGrid][kBlockGrid]{};
  };
  BlockShiftField shiftField;
  // The second stage's pairing: pair scores, the pairs both ways and the overlap flags.
  struct AssignmentState {
    std::int32_t finalPairScore[kPairSide][kPairSide]{};
    std::int32_t assignedCount = 0;
    PairEntry assignB[kPairSide]{};
    PartnerEntry assignA[kPairSide]{};
    std::uint8_t hullFlagsA[kPairSide]{};
    std::uint8_t hullFlagsB[kPairSide]{};
  };
  AssignmentState assignState;
  // The ridge sides and count corrections of the final similarity.
  std::uint8_t ridgeSide[kPairSide][kPairSide]{};
  std::int32_t offsetBehind[kPairSide]{};
  std::int32_t offsetAhead[kPairSide]{};
  std::int32_t positionTolerance = 20;
  std::int32_t distanceTolerance = 31;
  std::int32_t neighbourRadius = 120;

 private:
  // Large scratch kept with the object rather than on the stack.
  union Scratch {
    std::int32_t snapshot[kPairSide][kPairSide];    // relaxation
    std::int32_t compact[kPairSide][kPairSide];     // assignment
    std::int16_t distances[kPairSide][kPairSide];   // local structures
    std::uint16_t pairList[kPairSide * kPairSide];  // accepted candidate pairs
  };
  Scratch scratch{};

  // Work space of GreedyAssign: a counting sort of the positive cells by value.
  static constexpr int kGreedyBuckets = 8192;
  struct GreedyScratch {
    std::int32_t start[kGreedyBuckets + 2];
    std::uint16_t cells[kPairSide * kPairSide];
  };
  std::unique_ptr<GreedyScratch> greedyScratch = std::make_unique<GreedyScratch>();
  // The candidate pairs of RelaxPairs, with bit k of `supported` set when neighbour entry k has
  // support.
  struct RelaxCell {
    std::uint8_t i, j;
    std::uint16_t supported;
  };
  std::unique_ptr<RelaxCell[]> relaxCells = std::make_unique<RelaxCell[]>(kPairSide * kPairSide);

  std::int32_t LoadRecord(const FtrRecord& source, FtrRecord& target, std::int32_t& count, std::int32_t& cols,
                          std::int32_t& rows);
  static void CopyRecordParts(const FtrRecord& source, FtrRecord& target);
  std::int32_t Compare(const FtrRecord* first, const FtrRecord* second, MatchResult* out, bool reverse);
  // BuildLocalStructures, zeroing each structure first when clear is set.
  std::int32_t BuildLocalTables(const FtrRecord* record, const std::uint8_t (*ridgeCounts)[kPairSide],
                                LocalStructure* out, int radius, bool clear);
  // The pairing of PairSimilarity's compatible cells.
  std::int32_t PairFromCells(int j, int i, int rotation, std::uint32_t* keys, int ncells, int compatible,
                             std::int32_t* score);

  // What MatchReverse may take over from the previous comparison (forgotten by every Match).
  struct PreviousMatch {
    const FtrRecord* a = nullptr;  // the records that played recordA and recordB
    const FtrRecord* b = nullptr;
    bool finished = false;       // code and result hold its outcome
    bool localBuilt = false;     // the local structures and ridge counts of both are built
    bool pairsRecorded = false;  // its PairSimilarity calls are kept for the exchange
    std::int32_t code = 0;
    MatchResult result;
  };
  PreviousMatch previous;
  // Set by Compare for AlignRecords: exchange the tables of the previous comparison instead of
  // building them. AlignRecords reports in localTablesBuilt that both tables are complete.
  bool reuseLocalTables = false;
  bool localTablesBuilt = false;
  // Where the local structures and ridge counts of each side come from when they are not built:
  // a record whose table inputs equal those of a record of the previous comparison takes that
  // record's tables (a host that compares one template with many, or the same pair again).
  enum class TablesFrom : std::uint8_t { kBuild, kSideA, kSideB };
  struct TableReuse {
    TablesFrom a = TablesFrom::kBuild;  // for recordA
    TablesFrom b = TablesFrom::kBuild;  // for recordB
  };
  TableReuse tableReuse;
  // Whether source, once loaded, gives the tables that were built from loaded.
  static bool SameTableInputs(const FtrRecord& source, const FtrRecord& loaded);
  static TableReuse ReusableTables(const FtrRecord& a, const FtrRecord& b, const FtrRecord& lastA,
                                   const FtrRecord& lastB);
  // Brings the previous comparison's tables to the sides tableReuse names; returns which sides
  // still need building.
  TableReuse PlaceReusedTables(TableReuse reuse);

  // PairSimilarity gives the same pairing, transposed, when recordA and recordB exchange
  // roles: the pairing of each call of a comparison is kept for MatchReverse. A pair without
  // a slot (the store is full) is simply computed.
  struct ReversePair {
    std::uint16_t firstLink;
    std::uint8_t links;
    std::uint8_t similar;   // 0 when too few neighbour pairs are compatible
    std::uint8_t rotation;  // of the recorded call; the exchanged one turns the other way
  };
  struct ReverseLink {
    std::uint8_t kb, ka;  // neighbour entries on the recordB and the recordA side
    std::uint16_t support;
  };
  static constexpr int kReversePairs = 4095;
  static constexpr int kReverseLinks = 16384;
  struct ReverseRecord {
    std::uint16_t slot[kPairSide][kPairSide];  // 1 + index into pairs, 0 none
    ReversePair pairs[kReversePairs];
    ReverseLink links[kReverseLinks];
    int npairs = 0;
    int nlinks = 0;
  };
  std::unique_ptr<ReverseRecord> reverseRecord = std::make_unique<ReverseRecord>();
  bool recordReverse = false;    // set by Match for its candidate pairs
  bool replayReverse = false;    // set by MatchReverse when the previous comparison recorded
  bool reverseRecorded = false;  // the candidate-pair step of this comparison recorded
  void StartReverseRecord();
  // Clears the pair tables for a candidate-pair scan and starts the reverse comparison's store.
  void StartPairScan();
  void RecordReverse(int j, int i, int rotation, const ReverseLink* pairs, int paired);
  std::int32_t ScoredPair(int j, int i, int rotation, std::int32_t* score, PairRows* rows = nullptr);
  std::int32_t PairSimilarityWith(int j, int i, int rotation, PairRows* rows, std::int32_t* score);
  // RefineRotations for one candidate pair (i, j): the middle of the first run of the largest
  // vote among the span candidate rotations from `first` on, counted from first; -1 when no
  // candidate has a vote. The SSE2 kernel votes on all candidates of a neighbour entry at once
  // (at most 24 candidates, tolerances below 128, offsets within its lanes, at most 16 entries).
  // Inline: defined beside their one caller, which runs them for every candidate pair.
#if QOR_USE_SSE2
  inline int BestRotationSse2(int i, int j, int first, int span, int tx, int ty) const;
#endif
  inline int BestRotationScalar(int i, int j, int first, int span, int tx, int ty) const;
  void MovePoint(int x, int y, std::int16_t* outX, std::int16_t* outY, int* shiftRotation) const;
  // CheckNeighbourSupport; with `cells`, it also lists the candidate pairs for RelaxPairs and
  // copies every pair's score into pairSimilarity. Returns the number of candidate pairs.
  int SupportNeighbours(int tx, int ty, int ta, RelaxCell* cells);
};

}  // namespace ridIZA
