// The engine's parameter block: 21 signed 32-bit values, 13 for extraction followed by 8 for
// matching. A new block holds the defaults; the engine applies one fixed configuration over them.
#pragma once

#include <cstdint>

namespace ridIZA {

struct FtrParams {
  // extraction
  std::int32_t templateFormat = 6;
  std::int32_t encodeMode = 4;
  std::int32_t templateParam = 2;
  std::int32_t param3 = 0;
  std::int32_t extractOption = 0;
  std::int32_t imageWidth = 2048;
  std::int32_t imageHeight = 2048;
  std::int32_t xResolution = 500;
  std::int32_t yResolution = 500;
  std::int32_t maxMinutiae = 200;
  std::int32_t minutiaLimit = 3;
  std::int32_t extractLevelA = 3;
  std::int32_t extractLevelB = 5;
  // matching
  std::int32_t matchMode = 0;
  std::int32_t matchFlags = 8;
  std::int32_t matchLevel = 3;
  std::int32_t angleTolerance = 64;  // degrees in a caller's block; 1.5-degree units in the engine
  std::int32_t matchRangeX = 512;
  std::int32_t matchRangeY = 512;
  std::int32_t matchMaxMinutiae = 200;
  std::int32_t matchMinutiaLimit = 3;
};

static_assert(sizeof(FtrParams) == 21 * sizeof(std::int32_t));

}  // namespace ridIZA
