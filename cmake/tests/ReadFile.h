// A whole file as text or as lines, for tests that check what was written; the stand-ins' call
// log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qor::testsupport {

// The file's bytes as they are (no line-end translation); empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// The text's lines without their line feeds (a last line without one counts too).
std::vector<std::string> splitLines(const std::string& text);
// The call log that the stand-ins write into their state folder (QORSIM_DIR): one
// "Export(args) = result" line a call, in order; empty when there is none.
std::vector<std::string> callLines(const std::filesystem::path& simFolder);

}  // namespace qor::testsupport
