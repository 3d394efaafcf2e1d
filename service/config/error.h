// Errors of the INI package are values carrying their text; an empty text means no error.
#pragma once

#include <string>
#include <string_view>

namespace qor::config {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  explicit operator bool() const { return !text_.empty(); }
  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// "option not found: " and the option's name.
Error OptionError(std::string_view name);

}  // namespace qor::config
