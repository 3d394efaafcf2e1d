/*
 * Resolves option values in stages. It looks up the raw value with DEFAULT as the fallback,
 * replaces %(name)s references with other options, and replaces ${name} references with
 * environment variables. Bool, Int and Float then parse the result. Each typed getter goes through
 * String, so all of them see unfolded values and pass on its errors.
 */
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "service/config/config.h"
#include "service/parse.h"

namespace qor::config {
namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

struct Match {
  std::size_t begin, end;  // the whole reference
  std::string name;
};

// Leftmost "<open>name<close>" with a non-empty name of letters, digits, "_", "." or "-".
std::optional<Match> findReference(const std::string& s, std::string_view open, std::string_view close) {
  // A candidate that fails is skipped and the search resumes one byte on, so in "%(a b)s %()s"
  // neither is a match and the text stays as it is.
  for (std::size_t at = s.find(open); at != std::string::npos; at = s.find(open, at + 1)) {
    std::size_t i = at + open.size();
    const std::size_t nameBegin = i;
    while (i < s.size() && isNameChar(s[i])) ++i;
    if (i == nameBegin) continue;
    if (s.compare(i, close.size(), close) != 0) continue;
    return Match{at, i + close.size(), s.substr(nameBegin, i - nameBegin)};
  }
  return std::nullopt;
}

template <typename Lookup>
Error unfold(std::string& value, std::string_view open, std::string_view close, Lookup lookup) {
  // Every pass rescans from the start, so a replacement that itself holds a reference is unfolded
  // in turn: x=%(y)s, y=%(z)s!, z=end gives "end!" after two passes.
  for (int replaced = 0;; ++replaced) {
    const auto m = findReference(value, open, close);
    if (!m) return Error();
    // With DEPTH_VALUES at 200, as the cycle case's message shows, 199 replacements go through and
    // finding a 200th reference reports a possible cycle.
    if (replaced == DEPTH_VALUES - 1) {
      return Error("Possible cycle while unfolding variables: max depth of " + std::to_string(DEPTH_VALUES) +
                   " reached");
    }
    const std::string v = lookup(m->name);
    // An empty lookup result counts as missing, so an option set to nothing cannot be referenced.
    if (v.empty()) return Error("Option not found: " + m->name);
    value.replace(m->begin, m->end - m->begin, v);
  }
}

const char* const kTrue[] = {"1", "t", "true", "y", "yes", "on"};
const char* const kFalse[] = {"0", "f", "false", "n", "no", "off"};

}  // namespace

std::pair<std::string, Error> Config::RawString(const std::string& section, const std::string& option) const {
  if (const auto s = data.find(section); s != data.end()) {
    if (const auto o = s->second.find(option); o != s->second.end()) return {o->second.v, Error()};
  }
  return RawStringDefault(option);
}

std::pair<std::string, Error> Config::RawStringDefault(const std::string& option) const {
  const auto& d = data.at(std::string(DEFAULT_SECTION));
  if (const auto o = d.find(option); o != d.end()) return {o->second.v, Error()};
  return {"", OptionError(option)};
}

std::string Config::lookupOptionVar(const std::string& section, const std::string& name) const {
  std::string v;
  const auto& d = data.at(std::string(DEFAULT_SECTION));
  // The section's own value, read second, wins over DEFAULT's; a missing section still gets
  // DEFAULT's.
  if (const auto o = d.find(name); o != d.end()) v = o->second.v;
  if (const auto s = data.find(section); s != data.end()) {
    if (const auto o = s->second.find(name); o != s->second.end()) v = o->second.v;
  }
  return v;
}

std::pair<std::string, Error> Config::String(const std::string& section, const std::string& option) const {
  auto [value, err] = RawString(section, option);
  if (err) return {"", err};
  if (Error e = unfold(value, "%(", ")s", [&](const std::string& n) { return lookupOptionVar(section, n); })) {
    return {"", e};
  }
  // Environment references are unfolded after option references. So a ${...} inside a referenced
  // option is expanded, but a %(...)s brought in by an environment value stays as text.
  if (Error e = unfold(value, "${", "}", [](const std::string& n) {
        const char* v = std::getenv(n.c_str());
        return std::string(v ? v : "");
      })) {
    return {"", e};
  }
  return {value, Error()};
}

std::pair<bool, Error> Config::Bool(const std::string& section, const std::string& option) const {
  auto [value, err] = String(section, option);
  if (err) return {false, err};
  std::string lower = value;
  // Matching ignores case: "Yes" is true, "off" is false, and "maybe" is an error.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* t : kTrue) {
    if (lower == t) return {true, Error()};
  }
  for (const char* f : kFalse) {
    if (lower == f) return {false, Error()};
  }
  return {false, Error("could not parse bool value: " + value)};
}

std::pair<int, Error> Config::Int(const std::string& section, const std::string& option) const {
  auto [value, err] = String(section, option);
  if (err) return {0, err};
  const auto out = parseInteger<int>(value);
  if (!out) return {0, Error("could not parse int value: " + value)};
  return {*out, Error()};
}

std::pair<double, Error> Config::Float(const std::string& section, const std::string& option) const {
  auto [value, err] = String(section, option);
  if (err) return {0, err};
  double out = 0;
  // from_chars must consume the whole text, so "0.6x" or a leading blank fails.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
    return {0, Error("could not parse float value: " + value)};
  }
  return {out, Error()};
}

}  // namespace qor::config
