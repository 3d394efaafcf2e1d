/*
 * Serves HTTP requests: it parses each request into a context, picks its handler, and reads the
 * files that static routes send. Context splits the target into a decoded path and a query when it
 * is built. Handlers then set a status, response headers and either an owned body or a shared one,
 * and takeResponseBody hands that body on. Router looks for an exact path and method first, then
 * static folders, then prefixes sorted longest first; Match::answer calls the handler found or
 * writes 400, 405 or 404. Responder lets a request end once, by a reply or by a cancel, whichever
 * comes first. File contents are held through weak pointers so that replies sending the same file
 * at once share one string.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/http/http.h"
#include "platform/http/unescape.h"

namespace qor::http {
namespace {

// Compares ASCII letters without case; the size check comes first, so strings of different lengths
// never reach std::equal.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char keeps std::tolower away from negative char values, which it
           // does not accept.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The content of the files being sent now, by path: a file that many replies send at once (a
// page's script to a crowd of streams the peers do not take) is held once. An entry lives as
// long as a reply holds it; one whose file changed since is read again.
class FileBodies {
 public:
  // Null when the file is not a regular file (file_size fails for anything else) or unreadable.
  Body get(const fs::Path& file) {
    // The size and the last write time together decide whether a held body still matches the file.
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return nullptr;
    const auto mtime = std::filesystem::last_write_time(file, ec);
    if (ec) return nullptr;
    const auto key = file.native();
    {
      std::lock_guard lock(m_);
      // A hit needs the same size and write time and a body some reply still holds; an expired
      // weak pointer falls through to a fresh read.
      auto it = held_.find(key);
      if (it != held_.end() && it->second.size == size && it->second.mtime == mtime) {
        if (auto body = it->second.body.lock()) return body;
      }
    }
    // The file is read outside the lock so that slow reads do not hold up lookups of other files.
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream data;
    data << in.rdbuf();
    auto body = std::make_shared<const std::string>(std::move(data).str());
    std::lock_guard lock(m_);
    // Every insert first drops entries no reply holds any more, so the map only keeps bodies that
    // are still in use.
    std::erase_if(held_, [](const auto& e) { return e.second.body.expired(); });
    held_[key] = {size, mtime, body};
    return body;
  }

 private:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::weak_ptr<const std::string> body;
  };
  std::mutex m_;
  std::map<fs::Path::string_type, Entry> held_;
};

FileBodies& fileBodies() {
  static auto* bodies = new FileBodies;  // never destroyed: replies may hold entries until exit
  return *bodies;
}

// Answers the file, a folder's index.html, or 404.
void serveFile(Context& c, fs::Path file) {
  std::error_code ec;
  // If the directory test fails, ec is set, the result is false and the path is kept; a path that
  // is not a regular file then answers 404.
  if (std::filesystem::is_directory(file, ec)) file /= "index.html";
  auto body = fileBodies().get(file);
  if (!body) {
    c.string(404, "Not Found");
    return;
  }
  c.shared(200, contentTypeFor(file), std::move(body));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Letters, digits, "-", "_", ".", "~" and bytes from 0x80 up stay as they are; every other byte
// becomes "%" and two upper-case hex digits, so a space (0x20) gives "%20" from 0x20 >> 4 = 2 and
// 0x20 & 15 = 0.
std::string urlEscape(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A listing folder's answer for `full`, the file or folder of the request's path.
void serveListed(Context& c, const std::optional<fs::Path>& full) {
  const std::string& path = c.path();
  std::error_code ec;
  // A path that joinInside rejected and one that does not exist both answer 404.
  if (!full || !std::filesystem::exists(*full, ec)) return c.string(404, "404 page not found\n");
  if (std::filesystem::is_directory(*full, ec)) {
    // The redirect is relative, so the client resolves it against the request's own path:
    // "/files/docs" gives Location "docs/", which becomes "/files/docs/".
    if (!path.ends_with('/')) {
      c.setHeader("Location", urlEscape(std::filesystem::path(path).filename().string()) + "/");
      return c.string(301, "Moved Permanently");
    }
    // A readable index.html in the folder is sent in place of the listing.
    if (auto index = fileBodies().get(*full / "index.html")) {
      return c.shared(200, "text/html; charset=utf-8", std::move(index));
    }
    std::vector<std::string> names;
    // If the folder cannot be read, the error form of the iterator yields no entries and the
    // listing comes out empty.
    for (const auto& e : std::filesystem::directory_iterator(*full, ec)) {
      std::string name = fs::toUtf8(e.path().filename());
      if (e.is_directory(ec)) name += '/';
      names.push_back(std::move(name));
    }
    // The names are sorted by byte value; folders carry a trailing "/" so they can be told apart
    // in the list.
    std::sort(names.begin(), names.end());
    std::string list = "<pre>\n";
    for (const auto& n : names) list += "<a href=\"" + urlEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
    list += "</pre>\n";
    return c.blob(200, "text/html; charset=utf-8", std::move(list));
  }
  auto body = fileBodies().get(*full);
  // The path exists but is not a regular file, or cannot be read.
  if (!body) return c.string(403, "403 Forbidden\n");
  c.shared(200, contentTypeFor(*full), std::move(body));
}

// The static folder server: `prefix` (without a closing "/", or "/") is the request path's.
void serveStatic(Context& c, std::string_view prefix, const fs::Path& folder, const StaticOptions& options) {
  // HEAD is accepted only for listing folders; any other method answers 405.
  const bool head = options.listing && c.method() == "HEAD";
  if (c.method() != "GET" && !head) return c.string(405, "Method Not Allowed");
  // The caller matched the path with under(), so it starts with the prefix. For the prefix
  // "/static", "/static/a.js" gives rel "/a.js" and then "a.js"; for the prefix "/", "/a.js" is
  // already "a.js".
  std::string_view rel = std::string_view(c.path()).substr(prefix.size());
  if (prefix != "/" && rel.starts_with('/')) rel.remove_prefix(1);
  // A listing folder takes the decoded path as it is: a doubled "/" names nothing.
  if (options.listing) return serveListed(c, fs::joinInside(folder, rel));
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const auto file = fs::joinInside(folder, rel);
  if (!file) return c.string(404, "Not Found");
  serveFile(c, *file);
}

}  // namespace

std::string_view contentTypeFor(const fs::Path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
  };
  // The extension is matched without case, so "LOGO.PNG" gives image/png; a name without an
  // extension matches no entry and gets application/octet-stream.
  const std::string ext = fs::toUtf8(file.extension());
  for (const auto& [e, type] : kTypes) {
    if (iequals(e, ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> unescapePath(std::string_view path) { return unescape(path, false); }

Responder::Responder(Complete complete) : complete_(std::move(complete)) {}

bool Responder::send(int status, Headers headers, std::string body) {
  return send(status, std::move(headers), std::make_shared<const std::string>(std::move(body)));
}

// The first call to send or cancel wins. complete_ is moved out under the lock, so the callback
// runs at most once, and it runs outside the lock. False means the request was already answered or
// cancelled.
bool Responder::send(int status, Headers headers, Body body) {
  Complete complete;
  {
    std::lock_guard lock(m_);
    if (done_ || cancelled_) return false;
    done_ = true;
    complete = std::move(complete_);
    onCancel_ = nullptr;
  }
  if (complete) complete(status, std::move(headers), std::move(body));
  return true;
}

// After a reply the callback is dropped. Before a cancel it is stored and replaces any earlier
// one. After a cancel it runs at once, outside the lock.
void Responder::onCancel(std::function<void()> f) {
  {
    std::lock_guard lock(m_);
    if (done_) return;
    if (!cancelled_) {
      onCancel_ = std::move(f);
      return;
    }
  }
  if (f) f();
}

bool Responder::cancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

// Clearing complete_ makes every later send return false, so a reply that comes after the cancel
// goes nowhere.
void Responder::cancel() {
  std::function<void()> f;
  {
    std::lock_guard lock(m_);
    if (done_ || cancelled_) return;
    cancelled_ = true;
    f = std::move(onCancel_);
    complete_ = nullptr;
  }
  if (f) f();
}

Context::Context(std::string method, std::string target, std::string body, Headers headers,
                 std::shared_ptr<Responder> responder)
    : method_(std::move(method)),
      target_(std::move(target)),
      body_(std::move(body)),
      headers_(std::move(headers)),
      responder_(std::move(responder)) {
  // Without a "?", substr(0, npos) takes the whole target as the path. If unescapePath fails,
  // path_ is left as it was built, and match answers 400 to an empty path.
  const std::size_t q = target_.find('?');
  const std::string_view rawPath = std::string_view(target_).substr(0, q);
  if (auto p = unescapePath(rawPath)) path_ = std::move(*p);
  if (q != std::string::npos) query_ = parseQuery(std::string_view(target_).substr(q + 1));
}

// Returns the first header whose name matches without case; an absent header and an empty one both
// give "".
std::string Context::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// Query names, unlike header names, must match exactly, case included.
std::string Context::query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return {};
}

// Removes every earlier header with this name, in any case, so only one remains; addHeader appends
// and keeps duplicates.
void Context::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(responseHeaders_, [&](const auto& h) { return iequals(h.first, name); });
  responseHeaders_.emplace_back(name, value);
}

void Context::addHeader(std::string_view name, std::string_view value) { responseHeaders_.emplace_back(name, value); }

std::string Context::responseHeader(std::string_view name) const {
  for (const auto& [k, v] : responseHeaders_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// blob and shared each clear the other's body, so only one body is set at a time.
void Context::blob(int status, std::string_view contentType, std::string body) {
  status_ = status;
  setHeader("Content-Type", contentType);
  responseBody_ = std::move(body);
  sharedBody_.reset();
}

void Context::shared(int status, std::string_view contentType, Body body) {
  status_ = status;
  setHeader("Content-Type", contentType);
  responseBody_.clear();
  sharedBody_ = std::move(body);
}

// The body is moved out, so the context holds no body afterwards.
Body Context::takeResponseBody() {
  if (sharedBody_) return std::move(sharedBody_);
  return std::make_shared<const std::string>(std::move(responseBody_));
}

void Context::string(int status, std::string body) { blob(status, "text/plain; charset=utf-8", std::move(body)); }

std::shared_ptr<Responder> Context::defer() {
  // Outside a server (a handler called directly) the reply goes nowhere.
  if (!responder_) responder_ = std::make_shared<Responder>();
  deferred_ = true;
  return responder_;
}

namespace {

// `prefix` itself or a path below it ("" and "/" are every path).
bool under(std::string_view path, std::string_view prefix) {
  // "/api" matches "/api" and "/api/x" but not "/apix"; a prefix that ends in "/" matches every
  // path that starts with it.
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || prefix.empty() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// "/static//" becomes "/static", while "/" and "" stay as they are.
std::string trimmed(std::string prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

}  // namespace

// Registering the same path and method again replaces the earlier handler.
void Router::GET(std::string path, Handler h, Run run) { routes_[std::move(path)]["GET"] = {std::move(h), run}; }

void Router::POST(std::string path, Handler h, Run run) { routes_[std::move(path)]["POST"] = {std::move(h), run}; }

// Sorting longest first makes the longest matching prefix win; the stable sort keeps prefixes of
// equal length in the order they were added.
void Router::Prefix(std::string prefix, Handler h, Run run) {
  prefixes_.emplace_back(std::move(prefix), Route{std::move(h), run});
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

// Upgrade prefixes are kept in the order they were added, and upgradeFor returns the first one
// that matches.
void Router::Upgrade(std::string prefix, UpgradeHandler h) { upgrades_.emplace_back(std::move(prefix), std::move(h)); }

void Router::File(std::string path, fs::Path file) {
  GET(
      std::move(path), [file = std::move(file)](Context& c) { serveFile(c, file); }, Run::Inline);
}

// The entry is keyed by the trimmed prefix for matching; staticFolder trims its own copy as well.
void Router::Static(std::string prefix, fs::Path folder, StaticOptions options) {
  std::string path = trimmed(prefix);
  statics_.emplace_back(std::move(path),
                        Route{staticFolder(std::move(prefix), std::move(folder), options), Run::Inline});
}

Handler staticFolder(std::string prefix, fs::Path folder, StaticOptions options) {
  return [prefix = trimmed(std::move(prefix)), folder = std::move(folder), options](Context& c) {
    serveStatic(c, prefix, folder, options);
  };
}

const UpgradeHandler* Router::upgradeFor(std::string_view path) const {
  for (const auto& [prefix, h] : upgrades_) {
    if (under(path, prefix)) return &h;
  }
  return nullptr;
}

Router::Match Router::match(const Context& c) const {
  const std::string& path = c.path();
  // An empty path (including one whose decoding failed) and a path without a leading "/" both get
  // 400.
  if (path.empty() || path.front() != '/') return {nullptr, Run::Inline, 400};
  if (auto route = routes_.find(path); route != routes_.end()) {
    auto h = route->second.find(c.method());
    // A known exact path with another method answers 405, even when a static folder or prefix
    // would also match it.
    if (h == route->second.end()) return {nullptr, Run::Inline, 405};
    return {&h->second.handler, h->second.run, 200};
  }
  for (const auto& [prefix, route] : statics_) {
    if (under(path, prefix)) return {&route.handler, route.run, 200};
  }
  for (const auto& [prefix, route] : prefixes_) {
    if (under(path, prefix)) return {&route.handler, route.run, 200};
  }
  return {nullptr, Run::Inline, 404};
}

void Router::Match::answer(Context& c) const {
  if (handler) return (*handler)(c);
  switch (status) {
    case 400: return c.string(400, "Bad Request");
    case 405: return c.string(405, "Method Not Allowed");
    default: return c.string(404, "Not Found");
  }
}

}  // namespace qor::http
