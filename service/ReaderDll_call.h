// How the reader operations call an export of the card-reader libraries and log its error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/lasterror/lasterror.h"
#include "service/Log.h"

namespace qor::readercall {

// The maker's libraries report the thread's pending overlapped read as an error; some calls skip it.
inline constexpr const char* kOverlapped = "Overlapped I/O operation is in progress";

// After a library call: the error line when the thread's last error is set.
inline void logCallError(const char* label, int result, std::uint32_t err, bool skipOverlapped) {
  if (err == 0) return;
  const std::string text = lasterror::text(err);
  if (skipOverlapped && text.find(kOverlapped) != std::string::npos) return;
  log::printf("%s  返回结果为:0x%x 错误为:%s\n", label, static_cast<unsigned>(result), text.c_str());
}

// Calls an export with a clear last error and hands back the result and the error after it.
template <typename Fn, typename... Args>
int call(std::uint32_t& err, Fn fn, Args... args) {
  lasterror::set(0);
  const int r = fn(args...);
  err = lasterror::get();
  return r;
}

// The maker's calls answer 0 for success where the rest of the service expects 0x90.
inline int okIfZero(int r) { return r == 0 ? 0x90 : r; }

// How callLogged reads an export's answer and logs its error.
struct LogAs {
  const char* label;
  bool skipOverlapped = false;  // no line for a pending overlapped read
  bool zeroIsOk = false;        // the maker's 0 becomes 0x90 before it is logged and returned
};

// Calls an export and logs its error line as `as` says.
template <typename Fn, typename... Args>
int callLogged(const LogAs& as, Fn fn, Args... args) {
  std::uint32_t err;
  int r = call(err, fn, args...);
  if (as.zeroIsOk) r = okIfZero(r);
  logCallError(as.label, r, err, as.skipOverlapped);
  return r;
}

}  // namespace qor::readercall
