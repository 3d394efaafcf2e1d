/*
 * Windows build of the local-time functions, using localtime_s into a caller-owned tm.
 */
#include "platform/clock/clock.h"

namespace qor::clock {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::tm localNow() { return localTime(std::time(nullptr)); }

}  // namespace qor::clock
