// Synthetic fingerprints of the project's own: each finger is a ridge pattern drawn from a seed
// (a curved ridge flow with ridge endings and bifurcations placed as phase spirals), and each
// impression lays that finger on the 256 x 360 scanner glass at its own offset and turn, with its
// own contact area and sensor noise. Two impressions of one finger are a genuine pair; different
// fingers are impostors. The demo cards and the simulated scanner use them in place of real prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::sim {

inline constexpr int kPrintWidth = 256;
inline constexpr int kPrintHeight = 360;

enum class PrintQuality {
  Good,  // clear ridges
  Poor,  // faint ridges under heavy noise: a low quality score
};

struct PrintSpec {
  std::uint32_t finger = 1;  // the finger's seed
  int impression = 0;        // 0 lies centred and straight; others are moved and turned
  PrintQuality quality = PrintQuality::Good;
};

// 256 x 360 8-bit grey pixels, row-major from the top; dark ridges on a light ground.
std::vector<std::uint8_t> syntheticPrint(const PrintSpec& spec);

// Binary PGM (P5) files of 8-bit grey images.
bool writePgm(const std::string& path, const std::vector<std::uint8_t>& pixels, int width, int height);
// The pixels of a P5 file of exactly width x height with maxval 255; empty otherwise.
std::vector<std::uint8_t> readPgm(const std::string& path, int width, int height);

}  // namespace qor::sim
