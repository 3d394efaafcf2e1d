// The wall clock in the user's time zone (localtime_r | localtime_s).
#pragma once

#include <ctime>

namespace qor::clock {

// The calendar time t broken down in the local time zone; safe on any thread.
std::tm localTime(std::time_t t);
// localTime of now.
std::tm localNow();

}  // namespace qor::clock
