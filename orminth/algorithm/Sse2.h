// Whether the SSE2 paths are built. Every SSE2 block has a plain path with the same results;
// QOR_PLAIN_PATHS (the CMake option of that name) builds the plain ones on an SSE2 machine too,
// as a build for a CPU without SSE2 has them. Test with `#if QOR_USE_SSE2`.
#pragma once

#if defined(__SSE2__) && !defined(QOR_PLAIN_PATHS)
#define QOR_USE_SSE2 1
#include <emmintrin.h>
#else
#define QOR_USE_SSE2 0
#endif
