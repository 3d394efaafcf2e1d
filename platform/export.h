// Export conventions of the system's libraries: plain C names with the Windows calling convention
// of exported functions. Windows export names and ordinals come from each library's .def file;
// on Linux everything is hidden unless marked here.
#pragma once

// The headers are C as well as C++: outside host programs may be written in either.
#if defined(__cplusplus)
#define QOR_EXTERN_C extern "C"
#else
#define QOR_EXTERN_C extern
#endif

#if defined(_WIN32)
#define QOR_CALL __stdcall
#define QOR_API QOR_EXTERN_C
#else
#define QOR_CALL
#define QOR_API QOR_EXTERN_C __attribute__((visibility("default")))
#endif
