#include "platform/lasterror/lasterror_common.h"

namespace qor::lasterror::detail {

const char* knownText(std::uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 997: return "Overlapped I/O operation is in progress.";
    default: return nullptr;
  }
}

// What the system says for a code it has no text for.
std::string fallbackText(std::uint32_t code) { return "winapi error #" + std::to_string(code); }

}  // namespace qor::lasterror::detail
