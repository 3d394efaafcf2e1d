#pragma once

#include <cstdint>
#include <string>

namespace qor::lasterror::detail {

// Texts that must read the same on every platform; nullptr for the others.
const char* knownText(std::uint32_t code);
std::string fallbackText(std::uint32_t code);

}  // namespace qor::lasterror::detail
