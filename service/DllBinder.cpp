/*
 * Loads libraries and fills export tables through dynlib, clearing the thread's last error before
 * each step so that the error read afterwards belongs to that step.
 */
#include "service/DllBinder.h"

#include "service/Log.h"

namespace qor::dll {

bool load(const char* file, dynlib::Handle& handle, std::uint32_t& error) {
  lasterror::set(0);
  handle = dynlib::load(file);
  error = handle ? 0 : lasterror::get();
  if (handle) return true;
  log::printf("Load %s Failure", file);
  return false;
}

int bind(dynlib::Handle handle, std::span<const Entry> table, std::uint32_t& error) {
  for (const Entry& e : table) {
    lasterror::set(0);
    *e.address = dynlib::symbol(handle, e.name);
    error = *e.address ? 0 : lasterror::get();
    if (!*e.address) {
      log::printf("Load %s Failure", e.name);
      // Binding stops at the first missing export: earlier entries keep their addresses and later
      // ones are left as they were.
      return e.code;
    }
  }
  return 0;
}

void unbind(std::span<const Entry> table) {
  for (const Entry& e : table) *e.address = nullptr;
}

int loadAndBind(const Library& library) {
  // handle and error are references into the caller's storage, so they are filled even when
  // loading or binding fails.
  if (!load(library.file, library.handle, library.error)) return library.code;
  return bind(library.handle, library.entries, library.error);
}

void logResult(const char* label, int result, std::uint32_t err) {
  log::printf("%s  返回结果为:0x%x 错误为:%s\n", label, static_cast<unsigned>(result), lasterror::text(err).c_str());
}

void logCallError(const char* label, int result, std::uint32_t err, bool skipOverlapped) {
  if (err == 0) return;
  // With skipOverlapped set, an error whose text contains kOverlapped logs nothing.
  if (skipOverlapped && lasterror::text(err).find(kOverlapped) != std::string::npos) return;
  logResult(label, result, err);
}

}  // namespace qor::dll
