#include "cmake/tests/ReadFile.h"

#include <fstream>
#include <sstream>

namespace qor::testsupport {

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qor::testsupport
