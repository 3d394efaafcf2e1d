/*
 * Puts an FtrRecord into its empty state by zeroing it whole and then writing the non-zero empty
 * markers.
 */
#include "orminth/algorithm/FtrRecord.h"

#include <cstring>

namespace ridIZA {

void ResetFtrRecord(FtrRecord& r) {
  std::memset(&r, 0, sizeof r);
  // Descriptors, directions, kinds, states and types use non-zero values for "none", so zeroing
  // alone is not enough.
  r.descriptor1 = kEmptyDescriptor;
  r.descriptor2 = kEmptyDescriptor;
  for (FtrCore& c : r.cores) {
    c.direction = kNoDirection;
    c.kind = kNoCore;
    c.state = kNoCore;
  }
  for (FtrDelta& d : r.deltas) {
    d.direction[0] = d.direction[1] = d.direction[2] = kNoDirection;
    d.kind = kNoDelta;
    d.state = kNoDelta;
  }
  for (FtrMinutia& m : r.minutiae) {
    m.direction = kNoDirection;
    m.type = kNoMinutiaType;
  }
  // Each block cell becomes 0, 255, then eight zeros.
  for (auto& row : r.blockCells)
    for (FtrBlockCell& cell : row) cell.field[1] = 255;
  for (FtrNeighbourhood& n : r.neighbourhoods) {
    std::memset(n.index, kNoNeighbour, sizeof n.index);
    std::memset(n.ridgeCount, kNoRidgeCount, sizeof n.ridgeCount);
  }
}

void InitFtrRecord(FtrRecord& r) { ResetFtrRecord(r); }

}  // namespace ridIZA
