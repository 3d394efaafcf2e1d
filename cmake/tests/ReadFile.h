// A whole file as text, for tests that check what was written.
#pragma once

#include <filesystem>
#include <string>

namespace qor::testsupport {

// The file's bytes as they are (no line-end translation); empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace qor::testsupport
