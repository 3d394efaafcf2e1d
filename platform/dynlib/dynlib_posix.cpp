/*
 * Loads shared libraries on POSIX from their Windows names. It maps "Name.dll" to "libName.so" and
 * tries the program's folder before the dynamic linker's search path. symbol and free pass
 * non-null handles to dlsym and dlclose.
 */
#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/fs.h"

namespace qor::dynlib {

std::string platformFileName(std::string_view windowsName) {
  std::string base(windowsName);
  if (base.size() > 4) {
    std::string ext = base.substr(base.size() - 4);
    // ORing 0x20 lowercases ASCII letters, so ".DLL" is also stripped: "SDTAPI.DLL" becomes
    // "libSDTAPI.so".
    for (auto& c : ext) c = static_cast<char>(c | 0x20);
    if (ext == ".dll") base.resize(base.size() - 4);
  }
  return "lib" + base + ".so";
}

Handle load(std::string_view windowsName) {
  // Names containing '/' are refused, so only a bare file name is ever looked up.
  if (windowsName.empty() || windowsName.find('/') != std::string_view::npos) {
    errno = ENOENT;
    return nullptr;
  }
  const std::string file = platformFileName(windowsName);
  const auto local = qor::fs::programDir() / file;
  std::error_code ec;
  if (std::filesystem::exists(local, ec)) {
    // RTLD_NOW resolves every undefined symbol at load, so a library with a missing dependency
    // fails here rather than at its first call.
    if (void* h = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) errno = ENOENT;
  return h;
}

void* symbol(Handle handle, const char* name) {
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

void free(Handle handle) {
  if (handle) dlclose(handle);
}

}  // namespace qor::dynlib
