// Real fingerprint images for the simulated scanner: an 8-bit grey TIFF cropped around its
// centre to the scanner's 256 x 360.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::sim {

// nullopt when the file cannot be read, is not 8-bit grey or is smaller than 256 x 360.
std::optional<std::vector<std::uint8_t>> loadPrint(const std::string& tiffPath);

}  // namespace qor::sim
