// Synthetic minutia sets for the matcher's tests and benchmark: a record as the format-3 reader
// leaves it, and the moves that turn one impression into another.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "orminth/algorithm/FtrRecord.h"
#include "orminth/algorithm/match/CFtrMatch.h"

namespace ridIZA::synthetic {

// The matcher's values under the engine's fixed configuration (30 degrees, a 192 x 270 range, at
// most 120 minutiae), in a given mode.
inline constexpr MatchParams EngineMatchParams(std::int32_t mode = 0) {
  return {.mode = mode, .angle = 20, .rangeX = 192, .rangeY = 270, .maxMinutiae = 120};
}

inline FtrRecord EmptyTemplateRecord() {
  FtrRecord r;
  InitFtrRecord(r);
  r.status = 2;
  r.imageWidth = 256;
  r.imageHeight = 360;
  r.xResolution = r.yResolution = 500;
  r.blockCols = 8;
  r.blockRows = 11;
  r.quality = 40;
  return r;
}

inline void AddMinutia(FtrRecord& r, int x, int y, int direction, int quality = 32) {
  FtrMinutia& m = r.minutiae[r.minutiaCount++];
  m.x = static_cast<std::int16_t>(x);
  m.y = static_cast<std::int16_t>(y);
  m.direction = static_cast<std::uint8_t>(((direction % 240) + 240) % 240);
  m.quality = static_cast<std::uint8_t>(quality);
  m.type = 2;
}

// n minutiae at least `spacing` pixels apart inside the frame, with random directions.
inline FtrRecord RandomPrint(std::mt19937& rng, int n, int spacing = 14, int margin = 16) {
  FtrRecord r = EmptyTemplateRecord();
  std::uniform_int_distribution<int> ux(margin, 255 - margin), uy(margin, 359 - margin), ud(0, 239);
  for (int tries = 0; r.minutiaCount < n && tries < 100000; ++tries) {
    const int x = ux(rng), y = uy(rng);
    bool clear = true;
    for (int k = 0; k < r.minutiaCount && clear; ++k)
      clear = std::hypot(r.minutiae[k].x - x, r.minutiae[k].y - y) >= spacing;
    if (clear) AddMinutia(r, x, y, ud(rng));
  }
  return r;
}

// Turns every minutia by `steps` (1.5 degrees each) about (cx, cy), as the matcher measures
// rotations: a direction d becomes d + steps.
inline FtrRecord Rotate(const FtrRecord& in, int steps, double cx = 128, double cy = 180) {
  FtrRecord r = in;
  const double a = steps * 1.5 * 3.14159265358979323846 / 180.0;
  for (int k = 0; k < r.minutiaCount; ++k) {
    FtrMinutia& m = r.minutiae[k];
    const double u = m.x - cx, v = m.y - cy;
    m.x = static_cast<std::int16_t>(std::lround(cx + u * std::cos(a) + v * std::sin(a)));
    m.y = static_cast<std::int16_t>(std::lround(cy + v * std::cos(a) - u * std::sin(a)));
    m.direction = static_cast<std::uint8_t>(((m.direction + steps) % 240 + 240) % 240);
  }
  return r;
}

inline FtrRecord Translate(const FtrRecord& in, int dx, int dy) {
  FtrRecord r = in;
  for (int k = 0; k < r.minutiaCount; ++k) {
    r.minutiae[k].x = static_cast<std::int16_t>(r.minutiae[k].x + dx);
    r.minutiae[k].y = static_cast<std::int16_t>(r.minutiae[k].y + dy);
  }
  return r;
}

// Moves each minutia by up to `pixels` and turns it by up to `steps`.
inline FtrRecord Jitter(const FtrRecord& in, std::mt19937& rng, int pixels, int steps) {
  FtrRecord r = in;
  std::uniform_int_distribution<int> up(-pixels, pixels), us(-steps, steps);
  for (int k = 0; k < r.minutiaCount; ++k) {
    FtrMinutia& m = r.minutiae[k];
    m.x = static_cast<std::int16_t>(m.x + up(rng));
    m.y = static_cast<std::int16_t>(m.y + up(rng));
    m.direction = static_cast<std::uint8_t>(((m.direction + us(rng)) % 240 + 240) % 240);
  }
  return r;
}

// Keeps only the minutiae inside the sensor frame, as a shifted impression would show them.
inline FtrRecord Crop(const FtrRecord& in, int width = 256, int height = 360) {
  FtrRecord r = in;
  r.minutiaCount = 0;
  for (int k = 0; k < in.minutiaCount; ++k) {
    const FtrMinutia& m = in.minutiae[k];
    if (m.x >= 0 && m.x < width && m.y >= 0 && m.y < height) r.minutiae[r.minutiaCount++] = m;
  }
  for (int k = r.minutiaCount; k < kMaxMinutiae; ++k)
    r.minutiae[k] = FtrMinutia{0, 0, kNoDirection, 0, kNoMinutiaType, 0};
  return r;
}

// Drops `count` minutiae at random.
inline FtrRecord Drop(const FtrRecord& in, std::mt19937& rng, int count) {
  FtrRecord r = in;
  for (int c = 0; c < count && r.minutiaCount > 0; ++c) {
    const int k = static_cast<int>(rng() % r.minutiaCount);
    std::copy(r.minutiae + k + 1, r.minutiae + r.minutiaCount, r.minutiae + k);
    --r.minutiaCount;
    r.minutiae[r.minutiaCount] = FtrMinutia{0, 0, kNoDirection, 0, kNoMinutiaType, 0};
  }
  return r;
}

// Adds `count` spurious minutiae anywhere in the frame.
inline FtrRecord Add(const FtrRecord& in, std::mt19937& rng, int count) {
  FtrRecord r = in;
  std::uniform_int_distribution<int> ux(10, 245), uy(10, 349), ud(0, 239);
  for (int c = 0; c < count && r.minutiaCount < kMaxMinutiae; ++c) AddMinutia(r, ux(rng), uy(rng), ud(rng));
  return r;
}

}  // namespace ridIZA::synthetic
