// The static folder server's listing folders (the socket.io port's), through the router alone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http/http.h"

namespace {

using qor::http::Context;
using qor::http::Router;

Context request(std::string method, std::string target) {
  return Context(std::move(method), std::move(target), {}, {});
}

// A listing folder as a Prefix route beside a longer one.
TEST(ListingFolder, ServesInsideTheFolderOnly) {
  namespace stdfs = std::filesystem;
  const stdfs::path root = stdfs::temp_directory_path() / ("qor_http_listing_" + std::to_string(getpid()));
  stdfs::remove_all(root);
  stdfs::create_directories(root / "asset" / "sub");
  stdfs::create_directories(root / "asset" / "list");
  std::ofstream(root / "asset" / "sub" / "index.html") << "<p>index</p>";
  std::ofstream(root / "asset" / "a b.js") << "js";
  std::ofstream(root / "asset" / "list" / "<x>.txt") << "t";
  std::ofstream(root / "secret.txt") << "secret";
  // Windows creates links only with a privilege (and wine not at all): the link case is then left out.
  std::error_code linkError;
  stdfs::create_symlink(root / "secret.txt", root / "asset" / "out.txt", linkError);

  Router router;
  router.Prefix("/", qor::http::staticFolder("/", root / "asset", {.listing = true}));
  router.Prefix("/api/", [](Context& c) { c.string(200, "api"); });
  auto get = [&](const char* method, const char* target) {
    Context c = request(method, target);
    router.dispatch(c);
    return c;
  };
  Context r = get("GET", "/a%20b.js");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.responseBody(), "js");
  EXPECT_EQ(r.responseHeader("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(get("GET", "/sub/").responseBody(), "<p>index</p>");
  r = get("GET", "/sub");
  EXPECT_EQ(r.status(), 301);
  EXPECT_EQ(r.responseHeader("Location"), "sub/");
  EXPECT_EQ(get("HEAD", "/a%20b.js").status(), 200);
  EXPECT_EQ(get("GET", "/api/x").responseBody(), "api");
  // Windows forbids < and > in file names: there the escaping of a listing is left out.
  if (stdfs::exists(root / "asset" / "list" / "<x>.txt")) {
    r = get("GET", "/list/");
    EXPECT_EQ(r.responseBody(), "<pre>\n<a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a>\n</pre>\n");
    EXPECT_EQ(r.responseHeader("Content-Type"), "text/html; charset=utf-8");
  }
  for (const char* bad :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt", "/out.txt", "/nope", "//etc/passwd"}) {
    r = get("GET", bad);
    EXPECT_EQ(r.status(), 404) << bad;
    EXPECT_EQ(r.responseBody(), "404 page not found\n") << bad;
  }
#ifndef _WIN32
  EXPECT_FALSE(linkError) << linkError.message();
#endif
  EXPECT_EQ(get("POST", "/a%20b.js").status(), 405);
  stdfs::remove_all(root);
}

}  // namespace
