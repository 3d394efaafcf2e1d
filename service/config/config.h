// INI text: sections in square brackets, "key = value" or "key: value" lines, comments,
// continuation lines, a DEFAULT section that every other section inherits, and references to
// other options (%(name)s) and to environment variables (${NAME}) inside values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "service/config/error.h"

namespace qor::config {

inline constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
inline constexpr int DEPTH_VALUES = 200;  // most unfolding steps of one value

struct tValue {
  int position = 0;  // order within the section
  std::string v;     // raw value
};

class Config {
 public:
  // comment must be "# " or "; ", separator ":" or "="; anything else is a programming error
  // and throws std::invalid_argument ("comment character not valid", "separator character not
  // valid"). preSpace/postSpace put one blank before/after the separator when writing.
  static Config New(std::string_view comment, std::string_view separator, bool preSpace, bool postSpace);
  // "# ", ":" with one blank after it.
  static Config NewDefault();

  // Sections
  bool AddSection(const std::string& section);
  bool RemoveSection(const std::string& section);
  bool HasSection(const std::string& section) const;
  std::vector<std::string> Sections() const;  // by creation

  // Options
  bool AddOption(const std::string& section, const std::string& option, const std::string& value);
  bool RemoveOption(const std::string& section, const std::string& option);
  bool HasOption(const std::string& section, const std::string& option) const;
  std::pair<std::vector<std::string>, Error> Options(const std::string& section) const;
  std::pair<std::vector<std::string>, Error> SectionOptions(const std::string& section) const;
  void Merge(const Config* other);

  // Values
  std::pair<std::string, Error> RawString(const std::string& section, const std::string& option) const;
  std::pair<std::string, Error> RawStringDefault(const std::string& option) const;
  std::pair<std::string, Error> String(const std::string& section, const std::string& option) const;
  std::pair<bool, Error> Bool(const std::string& section, const std::string& option) const;
  std::pair<int, Error> Int(const std::string& section, const std::string& option) const;
  std::pair<double, Error> Float(const std::string& section, const std::string& option) const;

  // Text
  Error read(std::string_view text);
  std::string write(std::string_view header) const;
  Error WriteFile(const fs::Path& path, std::filesystem::perms perm, std::string_view header) const;

 private:
  Config() = default;
  std::string lookupOptionVar(const std::string& section, const std::string& name) const;

  std::string comment;
  std::string separator;
  int lastIdSection = 0;
  std::map<std::string, int> idSection;
  std::map<std::string, int> lastIdOption;
  std::map<std::string, std::map<std::string, tValue>> data;
};

// NewDefault, then the file's text. An open, read or parse error gives no configuration.
std::pair<std::optional<Config>, Error> ReadDefault(const fs::Path& path);

}  // namespace qor::config
