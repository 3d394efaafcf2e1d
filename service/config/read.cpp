/*
 * Parses INI text into a Config line by line. It keeps the current section and the last option so
 * that indented lines can extend that option's value. ReadDefault loads a whole file into a fresh
 * default Config the same way.
 */
#include <fstream>
#include <sstream>

#include "service/config/config.h"

namespace qor::config {
namespace {

constexpr std::size_t kMaxLine = 65536;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The line without its comment, trailing white space and leading byte-order marks.
std::string_view clean(std::string_view l) {
  std::size_t cut = std::string_view::npos;
  // A marker counts only after a blank or tab, so "x = a;b#c" keeps its value whole while "x = v ;
  // note" becomes "x = v". An indented comment line like "  # c" cuts down to a blank and is
  // skipped.
  for (std::string_view marker : {" ;", "\t;", " #", "\t#"}) cut = std::min(cut, l.find(marker));
  l = l.substr(0, cut);
  while (!l.empty() && isSpace(l.back())) l.remove_suffix(1);
  while (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
  return l;
}

}  // namespace

Error Config::read(std::string_view text) {
  std::string section;
  std::string option;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view l = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (l.size() > kMaxLine) return Error("line too long");
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);

    l = clean(l);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;

    if (l.front() == '[' && l.back() == ']' && l.size() >= 2) {
      const std::string name(trim(l.substr(1, l.size() - 2)));
      if (!name.empty()) AddSection(name);
      // An empty name like "[ ]" adds nothing and leaves section empty, which sends the following
      // options to DEFAULT and rules out continuations.
      section = name;
      // Clearing option stops an indented line right after a header from continuing the previous
      // section's option.
      option.clear();
      continue;
    }

    const bool indented = l.front() == ' ' || l.front() == '\t';
    if (!section.empty() && !option.empty() && indented) {
      const std::string previous = RawString(section, option).first;
      // The continuation is trimmed and joined by LF, and setting the value again moves the option
      // to its section's end.
      AddOption(section, option, previous + "\n" + std::string(trim(l)));
      continue;
    }

    // Whichever sign comes first splits the line, so "y:2=3" gives y the value "2=3".
    const std::size_t sep = l.find_first_of("=:");
    if (sep == std::string_view::npos || sep == 0 || indented) {
      return Error("could not parse line: " + std::string(l));
    }
    option = std::string(trim(l.substr(0, sep)));
    AddOption(section, option, std::string(trim(l.substr(sep + 1))));
  }
  return Error();
}

std::pair<std::optional<Config>, Error> ReadDefault(const fs::Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {std::nullopt, Error("open " + fs::toUtf8(path) + ": " + std::generic_category().message(errno))};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {std::nullopt, Error("read " + fs::toUtf8(path) + ": read error")};
  Config c = Config::NewDefault();
  if (Error e = c.read(text.view())) return {std::nullopt, e};
  return {std::move(c), Error()};
}

}  // namespace qor::config
