/*
 * Builds Config objects with a checked comment marker and separator, and merges another
 * configuration into this one section by section, adding each section's options in the order of
 * their stored positions.
 */
#include "service/config/config.h"

#include <algorithm>
#include <stdexcept>

namespace qor::config {

Error OptionError(std::string_view name) { return Error("option not found: " + std::string(name)); }

// The written separator is built from the blanks and the separator; for example, NewDefault's ":"
// with postSpace gives ": ". The DEFAULT section is added at once, so every configuration has it
// from the start.
Config Config::New(std::string_view comment, std::string_view separator, bool preSpace, bool postSpace) {
  if (comment != "# " && comment != "; ") throw std::invalid_argument("comment character not valid");
  if (separator != ":" && separator != "=") throw std::invalid_argument("separator character not valid");
  Config c;
  c.comment = std::string(comment);
  if (preSpace) c.separator += ' ';
  c.separator += std::string(separator);
  if (postSpace) c.separator += ' ';
  c.AddSection(std::string(DEFAULT_SECTION));
  return c;
}

Config Config::NewDefault() { return New("# ", ":", false, true); }

// A null other is ignored. Options go through AddOption in the other's position order rather than
// the map's alphabetical order.
void Config::Merge(const Config* other) {
  if (!other) return;
  for (const auto& section : other->Sections()) {
    const auto it = other->data.find(section);
    // A section that Sections() lists but that holds no option map is skipped.
    if (it == other->data.end()) continue;
    std::vector<std::pair<int, const std::string*>> byPosition;
    for (const auto& [name, value] : it->second) byPosition.emplace_back(value.position, &name);
    // The pairs sort by position first, so option order follows tValue::position; the name pointer
    // only settles equal positions.
    std::sort(byPosition.begin(), byPosition.end());
    for (const auto& [pos, name] : byPosition) AddOption(section, *name, it->second.at(*name).v);
  }
}

}  // namespace qor::config
