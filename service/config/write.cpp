/*
 * Turns a Config back into INI text with CR LF line ends. It writes an optional commented header,
 * then each section in creation order, with its options in the order they were last set.
 */
#include <algorithm>

#include "service/config/config.h"

namespace qor::config {

std::string Config::write(std::string_view header) const {
  std::string out;
  if (!header.empty()) {
    out += comment;
    for (std::size_t i = 0; i < header.size(); ++i) {
      out += header[i];
      // Only a CR LF pair starts a new comment line, so a bare LF inside the header is copied
      // without the prefix.
      if (header[i] == '\n' && i > 0 && header[i - 1] == '\r') out += comment;
    }
    out += "\r\n";
  }
  for (const auto& section : Sections()) {
    const auto& options = data.at(section);
    // An empty DEFAULT is left out, which is why an empty Config with no header writes only CR LF.
    if (section == DEFAULT_SECTION && options.empty()) continue;
    out += "\r\n[" + section + "]\r\n";
    std::vector<std::pair<int, const std::string*>> byPosition;
    for (const auto& [name, value] : options) byPosition.emplace_back(value.position, &name);
    std::sort(byPosition.begin(), byPosition.end());
    for (const auto& [pos, name] : byPosition) {
      out += *name + separator + options.at(*name).v + "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

Error Config::WriteFile(const fs::Path& path, std::filesystem::perms perm, std::string_view header) const {
  // Whole or not at all: a file cut short by a crash would be read as the settings.
  if (std::error_code ec = fs::writeAtomically(path, write(header), perm)) {
    return Error("write " + fs::toUtf8(path) + ": " + ec.message());
  }
  return Error();
}

}  // namespace qor::config
