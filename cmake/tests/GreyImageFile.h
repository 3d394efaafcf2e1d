// Grey image files for the extraction tests, the developer tool and the benchmarks: TIFF (through
// libtiff), binary PGM and 8-bit BMP in; PGM out. Also scaling and centring to the work size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orminth_tools {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row-major from the top row
};

// Reads by content (TIFF, "P5" PGM, BMP with 8, 24 or 32 bits). False with a message on failure.
bool ReadGreyImage(const std::string& path, GreyImage& out, std::string* error);

// Bilinear resampling by `factor` (e.g. 500 / 569 to bring a 569-dpi image to 500 dpi).
GreyImage ScaleImage(const GreyImage& in, double factor);

// The centre width x height window; sides that are too short are padded with `pad`.
std::vector<std::uint8_t> CentreImage(const GreyImage& in, int width, int height, std::uint8_t pad = 255);

bool WritePgm(const std::string& path, const unsigned char* const* rows, int width, int height);

// A test image of the shared data folder brought to the 256 x 360 work size at 500 dpi: the
// 569-dpi set is scaled first. Empty when the file is missing.
std::vector<std::uint8_t> LoadWorkImage(const std::string& dataDir, const std::string& set, const std::string& name);

}  // namespace orminth_tools
