/*
 * Maps port names to device paths. On Windows a name stays unchanged; elsewhere "COMn" goes to the
 * QOR_SERIAL_COMn environment value, or else to /dev/ttyS(n-1).
 */
#include "platform/serial/serial.h"

#include <cstdlib>

namespace qor::serial {

#if !defined(_WIN32)
namespace {

// n of "COMn", or 0 when the name has another form.
int comNumber(const std::string& name) {
  // Accepts one to three digits: "COM" and "COM1234" give 0, and "COM07" gives 7.
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
  int n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

}  // namespace
#endif

std::string devicePath(const std::string& name) {
#if defined(_WIN32)
  return name;
#else
  const int n = comNumber(name);
  // "COM0" also yields 0 and is returned unchanged.
  if (n <= 0) return name;
  const std::string var = "QOR_SERIAL_COM" + std::to_string(n);
  if (const char* over = std::getenv(var.c_str()); over != nullptr && *over != '\0') return over;
  return "/dev/ttyS" + std::to_string(n - 1);
#endif
}

}  // namespace qor::serial
