/*
 * Adds, removes and lists the options of a Config's sections. DEFAULT stands in for a missing
 * option in lookups and listings, but not in removal. Every set takes the section's next position
 * number, and write orders options by that number.
 */
#include <set>

#include "service/config/config.h"

namespace qor::config {

bool Config::AddOption(const std::string& sectionIn, const std::string& option, const std::string& value) {
  const std::string section = sectionIn.empty() ? std::string(DEFAULT_SECTION) : sectionIn;
  AddSection(section);
  auto& options = data[section];
  const bool added = !options.contains(option);
  // Overwriting also takes a fresh number, so a re-set option moves to the end: setting a, b, then
  // a again writes b before a.
  options[option] = tValue{lastIdOption[section]++, value};
  return added;
}

bool Config::RemoveOption(const std::string& section, const std::string& option) {
  const auto it = data.find(section);
  if (it == data.end()) return false;
  return it->second.erase(option) > 0;
}

bool Config::HasOption(const std::string& section, const std::string& option) const {
  const auto it = data.find(section);
  if (it == data.end()) return false;
  if (it->second.contains(option)) return true;
  // An option missing from an existing section still counts when DEFAULT has it; a missing section
  // never counts.
  return data.at(std::string(DEFAULT_SECTION)).contains(option);
}

std::pair<std::vector<std::string>, Error> Config::Options(const std::string& section) const {
  const auto it = data.find(section);
  if (it == data.end()) return {{}, Error("section not found: " + section)};
  std::set<std::string> names;
  for (const auto& [name, v] : data.at(std::string(DEFAULT_SECTION))) names.insert(name);
  for (const auto& [name, v] : it->second) names.insert(name);
  return {std::vector<std::string>(names.begin(), names.end()), Error()};
}

// Lists only the section's own options, without DEFAULT's.
std::pair<std::vector<std::string>, Error> Config::SectionOptions(const std::string& section) const {
  const auto it = data.find(section);
  if (it == data.end()) return {{}, Error("section not found: " + section)};
  std::vector<std::string> out;
  for (const auto& [name, v] : it->second) out.push_back(name);
  return {out, Error()};
}

}  // namespace qor::config
