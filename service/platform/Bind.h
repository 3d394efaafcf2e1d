// Binding one text field of a request body by the body's content type, as the HTTP framework of
// the original design binds request records: "application/json" (a key of the top-level
// object), "application/xml" (a child element of the root), "application/x-www-form-urlencoded"
// and "multipart/form-data" (a field). Bodies are never trusted: no DTD or entity of an XML body
// is processed, and the parsers stop at fixed sizes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace qor::bind {

// Limits of the body parsers.
inline constexpr std::size_t kMaxFormFields = 1000;       // fields of a form, parts of a multipart body
inline constexpr std::size_t kMaxPartHeader = 16 * 1024;  // header block of one multipart part
inline constexpr int kMaxJsonDepth = 512;

// The field's text ("" when the body does not hold it); nothing when the body is empty, of
// another content type, or cannot be decoded.
std::optional<std::string> bodyField(const http::Context& c, std::string_view name);

// The parsers on their own; `contentType` is the whole header (parameters included).
std::optional<std::string> jsonField(std::string_view body, std::string_view name);
std::optional<std::string> xmlField(std::string_view body, std::string_view name);
std::optional<std::string> formField(std::string_view body, std::string_view name);
std::optional<std::string> multipartField(std::string_view contentType, std::string_view body, std::string_view name);

}  // namespace qor::bind
