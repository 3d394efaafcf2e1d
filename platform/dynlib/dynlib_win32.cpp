/*
 * Windows side of loading shared libraries. Names pass through unchanged and are widened from
 * UTF-8 for LoadLibraryW; null handles and null names are turned away before any system call.
 */
#include <windows.h>

#include "platform/charset/charset.h"
#include "platform/dynlib/dynlib.h"

namespace qor::dynlib {

std::string platformFileName(std::string_view windowsName) { return std::string(windowsName); }

Handle load(std::string_view windowsName) {
  // An empty name fails the way a missing library does, with ERROR_MOD_NOT_FOUND as the last
  // error.
  if (windowsName.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::u16string wide = qor::charset::utf8ToUtf16(windowsName);
  return LoadLibraryW(reinterpret_cast<const wchar_t*>(wide.c_str()));
}

void* symbol(Handle handle, const char* name) {
  if (!handle || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void free(Handle handle) {
  if (handle) FreeLibrary(static_cast<HMODULE>(handle));
}

}  // namespace qor::dynlib
