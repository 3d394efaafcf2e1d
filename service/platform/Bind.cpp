/*
 * Picks one text field out of a request body according to its content type. bodyField reads the
 * media type through parseMediaType and hands the body to one of four readers. The JSON reader
 * streams parser events through FieldSax without building a document. The XML reader builds a
 * tinyxml2 document and refuses it when any top-level node is unknown. The multipart reader walks
 * the boundary delimiters by offset and runs parseMediaType again on each part's
 * Content-Disposition. Each reader gives nothing when it refuses the body, and an empty string
 * when the field is absent.
 */
#include "service/platform/Bind.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

namespace qor::bind {

namespace {

// Only spaces and tabs count as blanks; CR and LF stay, so header lines are split at CR LF before
// they are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cast keeps bytes above 0x7F non-negative for tolower, which is undefined for negative values
// other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// "type/subtype; a=1; b=\"x y\"" split into the lower-case media type and its parameters
// (lower-case names, unquoted values).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // Returns the first parameter of that name, or "" when there is none. `name` must already be
  // lower-case, as the stored names are.
  std::string param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

// Example: `Multipart/Form-Data; Boundary="a\"b"; x=1` gives the type "multipart/form-data" and
// the parameters boundary=a"b and x=1. A segment without '=' stops the loop, so any parameters
// after it are dropped. With no ';' at all the list is empty.
MediaType parseMediaType(std::string_view header) {
  MediaType m;
  const std::size_t semi = header.find(';');
  m.type = lower(trim(header.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  while (!rest.empty()) {
    rest = trim(rest);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = trim(rest);
    std::string value;
    // In a quoted value a backslash takes the next byte literally. An unterminated quote runs to
    // the end of the header. Anything between the closing quote and the next ';' is skipped.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      // When the quote is unterminated, i equals rest.size(); min keeps remove_prefix within
      // bounds.
      rest.remove_prefix(std::min(i + 1, rest.size()));
      const std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      const std::size_t next = rest.find(';');
      value = std::string(trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    m.params.emplace_back(std::move(name), std::move(value));
  }
  return m;
}

// Picks one key of the top-level object out of the event stream, without building the document.
class FieldSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  // name_ is a view, so the caller's text must outlive the parse, as it does in jsonField.
  explicit FieldSax(std::string_view name) : name_(name) {}

  // A null for the wanted key is accepted and clears the flag, so the field binds as "" (or keeps
  // an earlier duplicate's text) instead of failing.
  bool null() override { return scalar(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  // A bare top-level string fails. At depth 1 the wanted key's string is copied, and among
  // duplicate keys the last one wins.
  bool string(string_t& s) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && wanted_) value = s;
    wanted_ = false;
    return true;
  }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override { return open(true); }
  // Only keys of the top-level object decide wanted_; keys of nested objects never set it.
  bool key(string_t& k) override {
    if (depth_ == 1) wanted_ = k == name_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Any false from a handler, this one included, makes sax_parse stop and return false, which
  // jsonField turns into nothing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::string value;

 private:
  // A value of the wanted key that is not a text cannot be bound.
  bool other() {
    // Example with name "id": {"id":5} fails the whole body, while {"a":5,"id":"x"} gives "x".
    if (depth_ == 0 || (depth_ == 1 && wanted_)) return false;
    return true;
  }
  bool scalar() {
    if (depth_ == 0) return false;
    if (depth_ == 1) wanted_ = false;
    return true;
  }
  bool open(bool object) {
    // A top-level array is refused, and so is an object or array as the wanted key's value, e.g.
    // {"id":{"x":1}}. Opening the 513th nested level fails the parse.
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && wanted_) return false;
    return ++depth_ <= kMaxJsonDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string_view name_;
  int depth_ = 0;
  bool wanted_ = false;
};

}  // namespace

std::optional<std::string> jsonField(std::string_view body, std::string_view name) {
  FieldSax sax(name);
  // sax_parse is strict by default, so trailing text after the object also fails.
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &sax)) return std::nullopt;
  // An object without the key gives "".
  return sax.value;
}

std::optional<std::string> xmlField(std::string_view body, std::string_view name) {
  tinyxml2::XMLDocument doc;
  // The length is passed, so the view needs no terminating NUL.
  if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  // A document type declaration (and with it any entity of its own) is refused outright.
  for (const tinyxml2::XMLNode* n = doc.FirstChild(); n; n = n->NextSibling()) {
    if (n->ToUnknown()) return std::nullopt;
  }
  // Only the first top-level element is searched.
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root) return std::nullopt;
  const std::string element(name);
  // Only the first direct child of that name is taken; deeper elements of the same name are not
  // searched.
  const tinyxml2::XMLElement* field = root->FirstChildElement(element.c_str());
  std::string value;
  if (field) {
    // Text nodes directly under the element are joined; text inside its child elements is skipped.
    for (const tinyxml2::XMLNode* n = field->FirstChild(); n; n = n->NextSibling()) {
      if (const auto* t = n->ToText()) value += t->Value();
    }
  }
  return value;
}

std::optional<std::string> formField(std::string_view body, std::string_view name) {
  const auto pairs = http::parseQuery(body);
  // Too many pairs refuse the whole body, even when the field comes early. Otherwise the first
  // pair of that name wins.
  if (pairs.size() > kMaxFormFields) return std::nullopt;
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return std::string();
}

std::optional<std::string> multipartField(std::string_view contentType, std::string_view body, std::string_view name) {
  const std::string boundary = parseMediaType(contentType).param("boundary");
  // A missing boundary, or one of 71 or more characters, is refused before the body is scanned.
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  const std::string delim = "--" + boundary;
  // Every delimiter after the first must begin a line. The CR LF before it belongs to the
  // delimiter, not to the previous part's content.
  const std::string next = "\r\n" + delim;

  // The first delimiter opens the body or a line of its own after a preamble.
  std::size_t pos = 0;
  // With boundary XyZ, a body starting "--XyZ" keeps pos at 0. Otherwise pos lands after the CR LF
  // of the first "\r\n--XyZ", skipping the preamble. Either way pos then moves past the delimiter.
  if (body.substr(0, delim.size()) != delim) {
    pos = body.find(next);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += 2;
  }
  pos += delim.size();

  std::optional<std::string> found;
  for (std::size_t parts = 0;; ++parts) {
    // Worked: "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--" for "a"
    // reads one part with content "1". It then meets "--" and returns "1".
    if (body.substr(pos, 2) == "--") return found ? found : std::optional<std::string>(std::string());
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // The count is checked before a part is read, so at most kMaxFormFields parts are walked.
    if (body.substr(pos, 2) != "\r\n" || parts >= kMaxFormFields) return std::nullopt;
    pos += 2;

    // The part's header lines up to the empty line.
    std::string_view headers;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else {
      const std::size_t end = body.find("\r\n\r\n", pos);
      // The header block is measured from the part's start to the empty line.
      if (end == std::string_view::npos || end - pos > kMaxPartHeader) return std::nullopt;
      headers = body.substr(pos, end - pos);
      pos = end + 4;
    }
    const std::size_t end = body.find(next, pos);
    // A part without a following delimiter refuses the whole body, even when a match was already
    // found.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view content = body.substr(pos, end - pos);
    pos = end + next.size();

    // A form value is a part named by its Content-Disposition without a file name.
    std::string fieldName;
    bool isFile = false;
    while (!headers.empty()) {
      const std::size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const std::size_t colon = line.find(':');
      // Header names are compared case-insensitively. When several Content-Disposition lines are
      // form-data, the last one sets the name.
      if (colon == std::string_view::npos || lower(trim(line.substr(0, colon))) != "content-disposition") continue;
      const MediaType d = parseMediaType(line.substr(colon + 1));
      if (d.type != "form-data") continue;
      fieldName = d.param("name");
      // A filename parameter, even an empty one, marks the part as a file, and a file is never
      // bound.
      for (const auto& [k, v] : d.params) isFile = isFile || k == "filename";
    }
    // Only the first matching part is kept, but the walk goes on so that a malformed tail still
    // refuses the body.
    if (!found && !isFile && fieldName == name) found = std::string(content);
  }
}

std::optional<std::string> bodyField(const http::Context& c, std::string_view name) {
  // An empty body gives nothing before the content type is even read.
  if (c.body().empty()) return std::nullopt;
  const std::string contentType = c.header("Content-Type");
  // Parameters such as charset are ignored and the type is lower-cased, so "Application/JSON;
  // charset=utf-8" picks the JSON reader.
  const std::string type = parseMediaType(contentType).type;
  if (type == "application/json") return jsonField(c.body(), name);
  if (type == "application/xml") return xmlField(c.body(), name);
  if (type == "application/x-www-form-urlencoded") return formField(c.body(), name);
  // The whole header is passed on, since this reader needs the boundary parameter.
  if (type == "multipart/form-data") return multipartField(contentType, c.body(), name);
  return std::nullopt;
}

}  // namespace qor::bind
