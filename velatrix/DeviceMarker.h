// The text that notepad page 1 of every scanner this library drives starts with.
#pragma once

#include <cstddef>

namespace qor::velatrix {

inline constexpr char kDeviceMarker[11] = "VLTRXSCN01";
inline constexpr std::size_t kDeviceMarkerBytes = 10;

}  // namespace qor::velatrix
