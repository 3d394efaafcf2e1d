/*
 * Hands out the three paths that the build passes to this one unit as macros.
 */
#include "QorTestPaths.h"

namespace qor::testpaths {
const char* sourceDir() { return QOR_TEST_SOURCE_DIR; }
const char* binaryDir() { return QOR_TEST_BINARY_DIR; }
const char* simDir() { return QOR_TEST_SIM_DIR; }
}  // namespace qor::testpaths
