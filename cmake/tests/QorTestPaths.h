// Where tests and benchmarks find the source tree, the build tree and the stand-ins' folder.
// The paths are compiled into one small unit (QorTestPaths.cpp), not into each test, so that a
// test's object file does not depend on where the checkout lies and the compiler cache serves it
// to every checkout. Included into every test and benchmark unit by the build (-include).
#pragma once

namespace qor::testpaths {
const char* sourceDir();
const char* binaryDir();
const char* simDir();
}  // namespace qor::testpaths

#define QOR_SOURCE_DIR (::qor::testpaths::sourceDir())
#define QOR_BINARY_DIR (::qor::testpaths::binaryDir())
#define QOR_SIM_DIR (::qor::testpaths::simDir())
