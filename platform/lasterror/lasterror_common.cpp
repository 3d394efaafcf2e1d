#include "platform/lasterror/lasterror_common.h"

namespace qor::lasterror::detail {

const char* knownText(std::uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 997: return "Overlapped I/O operation is in progress.";
    default: return nullptr;
  }
}

std::string fallbackText(std::uint32_t code) { return "Unknown error " + std::to_string(code) + "."; }

}  // namespace qor::lasterror::detail
