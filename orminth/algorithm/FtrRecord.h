// The internal feature record: made by extraction and by the template readers, read by the
// template writer and the matcher. A plain structure, copied whole by assignment.
#pragma once

#include <cstdint>

namespace ridIZA {

inline constexpr int kMaxCores = 3;
inline constexpr int kMaxDeltas = 3;
inline constexpr int kMaxMinutiae = 200;
inline constexpr int kBlockGrid = 32;  // blockCells is kBlockGrid x kBlockGrid, row-major
inline constexpr int kBlockCellFields = 10;
inline constexpr int kNeighbours = 32;

inline constexpr std::uint8_t kNoDirection = 255;
inline constexpr std::uint8_t kNoCore = 4;   // core kind/state when empty
inline constexpr std::uint8_t kNoDelta = 3;  // delta kind/state when empty
inline constexpr std::uint8_t kNoMinutiaType = 5;
inline constexpr std::uint8_t kEmptyDescriptor = 7;
inline constexpr std::uint8_t kNoNeighbour = 200;
inline constexpr std::uint8_t kNoRidgeCount = 15;

// Minutia types as extraction fills them.
inline constexpr std::uint8_t kMinutiaEnding = 1;
inline constexpr std::uint8_t kMinutiaBifurcation = 2;

struct FtrCore {
  std::int16_t x;
  std::int16_t y;
  std::uint8_t direction;  // 0..239, kNoDirection when none
  std::uint8_t quality;
  std::uint8_t kind;
  std::uint8_t state;
};

struct FtrDelta {
  std::int16_t x;
  std::int16_t y;
  std::uint8_t direction[3];
  std::uint8_t quality;
  std::uint8_t kind;
  std::uint8_t state;
};

struct FtrMinutia {
  std::int16_t x;          // column, pixels
  std::int16_t y;          // row, pixels
  std::uint8_t direction;  // 0..239 in 1.5-degree steps, kNoDirection when none
  std::uint8_t quality;
  std::uint8_t type;
  std::uint8_t spare;
};

struct FtrBlockCell {
  std::uint8_t field[kBlockCellFields];  // empty: 0, 255, then eight 0
};

struct FtrNeighbourhood {
  std::uint8_t index[kNeighbours];       // kNoNeighbour = none
  std::uint8_t ridgeCount[kNeighbours];  // kNoRidgeCount = none
};

struct FtrRecord {
  // 0 empty; 2 read from format 3; 3 from format 4 or 5; 1..4 from the variable-length format by
  // its level; 4 produced by extraction. Minutiae are encoded only when status > 0.
  std::int32_t status;
  std::int16_t imageWidth;
  std::int16_t imageHeight;
  std::int16_t cropX;
  std::int16_t cropY;
  std::int16_t xResolution;
  std::int16_t yResolution;
  std::uint8_t templateParam;
  std::uint8_t param3;
  std::uint8_t fingerCode;
  std::uint8_t descriptor1;
  std::uint8_t descriptor2;
  std::uint8_t coreCount;
  std::uint8_t deltaCount;
  std::uint8_t minutiaCount;
  std::uint8_t blockCols;
  std::uint8_t blockRows;
  std::uint8_t quality;
  std::uint8_t qualityAux[4];
  FtrCore cores[kMaxCores];
  FtrDelta deltas[kMaxDeltas];
  FtrMinutia minutiae[kMaxMinutiae];
  FtrBlockCell blockCells[kBlockGrid][kBlockGrid];
  FtrNeighbourhood neighbourhoods[kMaxMinutiae];
};

// Both leave exactly the empty values: every count 0, descriptors 7, all entries empty.
void InitFtrRecord(FtrRecord& record);
void ResetFtrRecord(FtrRecord& record);

// A record in its empty state.
inline FtrRecord MakeEmptyFtrRecord() {
  FtrRecord r;
  InitFtrRecord(r);
  return r;
}

}  // namespace ridIZA
