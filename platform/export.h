// Export conventions of the system's libraries: plain C names with the Windows calling convention
// of exported functions. Windows export names and ordinals come from each library's .def file;
// on Linux everything is hidden unless marked here.
#pragma once

#if defined(_WIN32)
#define QOR_CALL __stdcall
#define QOR_API extern "C"
#else
#define QOR_CALL
#define QOR_API extern "C" __attribute__((visibility("default")))
#endif
