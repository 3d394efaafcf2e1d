// The process-wide line logger: every line carries the local date and time
// ("2024/03/05 09:07:02 message") and goes to one sink (the log window's queue, or standard
// output when headless).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace qor::log {

// Receives each finished line, ending in "\n".
using Sink = std::function<void(const std::string& line)>;
using Clock = std::function<std::tm()>;

void setSink(Sink sink);   // empty: standard output
void setClock(Clock clock);  // empty: the local time

// "2006/01/02 15:04:05 " prefix, the message, and a line feed unless it ends with one.
std::string formatLine(const std::tm& when, std::string_view message);

void line(std::string_view message);
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qor::log
