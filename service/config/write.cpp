#include <algorithm>
#include <fstream>

#include "service/config/config.h"

namespace qor::config {

std::string Config::write(std::string_view header) const {
  std::string out;
  if (!header.empty()) {
    out += comment;
    for (std::size_t i = 0; i < header.size(); ++i) {
      out += header[i];
      if (header[i] == '\n' && i > 0 && header[i - 1] == '\r') out += comment;
    }
    out += "\r\n";
  }
  for (const auto& section : Sections()) {
    const auto& options = data.at(section);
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
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error("open " + fs::toUtf8(path) + ": " + std::generic_category().message(errno));
  if (!existed) std::filesystem::permissions(path, perm, std::filesystem::perm_options::replace, ec);
  const std::string text = write(header);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return Error("write " + fs::toUtf8(path) + ": write error");
  return Error();
}

}  // namespace qor::config
