// Binding the outside libraries by name at run time (a library by its file name, then a table of
// its exports into their entry addresses), and the line logged after a call into one of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/dynlib/dynlib.h"
#include "platform/lasterror/lasterror.h"

namespace qor::dll {

// One export of a binding table: the load code its absence gives, its name, and the entry
// address it fills.
struct Entry {
  int code;
  const char* name;
  void** address;
};

template <typename Fn>
Entry entry(int code, const char* name, Fn& address) {
  return {code, name, reinterpret_cast<void**>(&address)};
}

// Loads the library into `handle` and its load error into `error`; false, after the line
// "Load <file> Failure", when it cannot be loaded.
bool load(const char* file, dynlib::Handle& handle, std::uint32_t& error);

// Binds the table in order from `handle`, the error of each look-up into `error`; 0, or the code
// of the first missing export after its line "Load <name> Failure".
int bind(dynlib::Handle handle, std::span<const Entry> table, std::uint32_t& error);

// Sets every entry of the table to null.
void unbind(std::span<const Entry> table);

// A library file, the code its absence gives, its handle and last load error, and its exports.
struct Library {
  int code;
  const char* file;
  dynlib::Handle& handle;
  std::uint32_t& error;
  std::span<const Entry> entries;
};

// Loads the library and binds its exports; 0, or the code of the first failure.
int loadAndBind(const Library& library);

// The line after a library call: its label, its result and the text of the error it left.
void logResult(const char* label, int result, std::uint32_t err);

// The maker's libraries report the thread's pending overlapped read as an error; some calls skip it.
inline constexpr const char* kOverlapped = "Overlapped I/O operation is in progress";

// After a library call: the result line when the thread's last error is set.
void logCallError(const char* label, int result, std::uint32_t err, bool skipOverlapped);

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

}  // namespace qor::dll
