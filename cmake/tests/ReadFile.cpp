/*
 * Reads files whole into strings and splits text into lines. callLines applies both to the
 * calls.log in a folder.
 */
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

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each '\n', but a '\r' before it stays in the line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> callLines(const std::filesystem::path& simFolder) {
  return splitLines(readFile(simFolder / "calls.log"));
}

}  // namespace qor::testsupport
