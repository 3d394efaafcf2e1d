// Loading a shared library by its Windows file name and resolving its exports by name.
// On Linux "Name.dll" means "libName.so", searched in the program's folder first, then on the
// dynamic linker's path.
#pragma once

#include <string>
#include <string_view>

namespace qor::dynlib {

using Handle = void*;

// The file name that the platform loads for a Windows library name ("sdtapi.dll" ->
// "libsdtapi.so" on Linux; unchanged on Windows).
std::string platformFileName(std::string_view windowsName);

// Loads the library; nullptr when it cannot be loaded (the thread's last error tells why).
Handle load(std::string_view windowsName);

// The address of an export; nullptr for a null handle or a missing export.
void* symbol(Handle handle, const char* name);

// Frees a library; a null handle is ignored.
void free(Handle handle);

// Resolves an export into a typed function pointer.
template <typename Fn>
Fn symbolAs(Handle handle, const char* name) {
  return reinterpret_cast<Fn>(symbol(handle, name));
}

}  // namespace qor::dynlib
