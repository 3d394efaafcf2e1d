/*
 * Keeps the sections of a Config with creation numbers that only grow. Sections lists them in
 * order of first creation, and a section that is removed and then added again goes last.
 */
#include <algorithm>

#include "service/config/config.h"

namespace qor::config {

bool Config::AddSection(const std::string& section) {
  // DEFAULT is refused here only because it already exists.
  if (section.empty() || data.contains(section)) return false;
  data[section];
  idSection[section] = lastIdSection++;
  // Each section numbers its options from 0.
  lastIdOption[section] = 0;
  return true;
}

bool Config::RemoveSection(const std::string& section) {
  if (section == DEFAULT_SECTION || !data.contains(section)) return false;
  data.erase(section);
  idSection.erase(section);
  lastIdOption.erase(section);
  return true;
}

bool Config::HasSection(const std::string& section) const { return data.contains(section); }

std::vector<std::string> Config::Sections() const {
  std::vector<std::pair<int, std::string>> ordered;
  for (const auto& [name, id] : idSection) ordered.emplace_back(id, name);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> out;
  for (auto& [id, name] : ordered) out.push_back(std::move(name));
  return out;
}

}  // namespace qor::config
