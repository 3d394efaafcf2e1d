/*
 * Serves static files from one root directory to GET and HEAD requests; other methods get 405. A
 * request path is joined inside the root, and a missing or refused path gets 404. A directory
 * without a trailing slash is redirected to itself with one. Otherwise its index.html is served if
 * it can be read, and if not, a sorted HTML listing is built, with each name URL-escaped in the
 * link and HTML-escaped in the text. A file is read whole into memory and sent with a type chosen
 * from its name; if it cannot be opened, the reply is 403.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/fs/fs.h"
#include "platform/socketio/socketio.h"

namespace qor::sio {
namespace {

// Escapes the five characters that could end an attribute or open a tag, so a name like a"b<c is
// shown as a&#34;b&lt;c.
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

std::string urlEscape(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Bytes at or above 0x80 pass through unchanged, so UTF-8 names stay as they are; any other
    // byte outside the unreserved set becomes %XX, for example a space becomes %20.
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

bool readFile(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

}  // namespace

Handler fileServer(std::filesystem::path root) {
  return [root = std::move(root)](Exchange& ex) {
    http::Context& c = ex.http;
    if (c.method() != "GET" && c.method() != "HEAD") return c.string(405, "Method Not Allowed");
    const std::string& path = c.path();
    // The decoded path: "..", encoded or not, cannot climb out, and neither can a link.
    const auto full = fs::joinInside(root, std::string_view(path).substr(path.starts_with('/') ? 1 : 0));
    std::error_code ec;
    if (!full || !std::filesystem::exists(*full, ec)) return c.string(404, "404 page not found\n");
    if (std::filesystem::is_directory(*full, ec)) {
      if (!path.ends_with('/')) {
        // The target is relative, only the last segment plus "/": for "/a/docs" it is "docs/",
        // which the client resolves against "/a/" to "/a/docs/".
        c.setHeader("Location", urlEscape(std::filesystem::path(path).filename().string()) + "/");
        return c.string(301, "Moved Permanently");
      }
      std::string body;
      if (std::filesystem::is_regular_file(*full / "index.html", ec) && readFile(*full / "index.html", body)) {
        return c.blob(200, "text/html; charset=utf-8", std::move(body));
      }
      std::vector<std::string> names;
      // If the directory cannot be opened, the error-code overload gives an empty iterator, so the
      // listing is empty rather than an error.
      for (const auto& e : std::filesystem::directory_iterator(*full, ec)) {
        std::string name = fs::toUtf8(e.path().filename());
        if (e.is_directory(ec)) name += '/';
        names.push_back(std::move(name));
      }
      std::sort(names.begin(), names.end());
      std::string list = "<pre>\n";
      for (const auto& n : names) list += "<a href=\"" + urlEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
      list += "</pre>\n";
      return c.blob(200, "text/html; charset=utf-8", std::move(list));
    }
    std::string body;
    if (!readFile(*full, body)) return c.string(403, "403 Forbidden\n");
    c.blob(200, http::contentTypeFor(*full), std::move(body));
  };
}

}  // namespace qor::sio
