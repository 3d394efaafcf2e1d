// The calling thread's last operating-system error and its message text.
// Windows: GetLastError / FormatMessage. Linux: errno, with the Windows texts for the codes that
// the system's outside libraries report (they set errno to the Windows code).
#pragma once

#include <cstdint>
#include <string>

namespace qor::lasterror {

inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kIoPending = 997;  // "Overlapped I/O operation is in progress."

std::uint32_t get();
void set(std::uint32_t code);

// The system's message text for a code, in US English, without a trailing line break.
std::string text(std::uint32_t code);

}  // namespace qor::lasterror
