// libFuzzer target: the HTTP/1.1 request path of the server without a socket. The input is the
// bytes a client sends; the first byte chooses where they are cut in two, so that the parser
// also resumes in the middle of a request line, a header or a chunk. Each request the parser
// completes (keep-alive: several in a row) becomes a Context, with its query and path decoding,
// and goes through a router with exact, file and static routes, as the server does.
#include <unistd.h>

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/limits.h"

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kBodyLimit = 64 * 1024;

// The files the router serves, in a folder of this process that goes when it exits.
struct Files {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qor_http_fuzz_" + std::to_string(::getpid()));
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

const qor::http::Router& router() {
  static const Files files;
  static const qor::http::Router* r = [] {
    const auto& root = files.root;
    std::filesystem::create_directories(root / "static/sub");
    std::ofstream(root / "static/app.js") << "var a;";
    std::ofstream(root / "static/sub/index.html") << "sub";
    std::ofstream(root / "index.html") << "home";
    auto* router = new qor::http::Router;
    router->GET("/api/Version", [](qor::http::Context& c) {
      c.setHeader("Access-Control-Allow-Origin", "*");
      c.string(200, c.query("callback") + "|" + c.query("ie") + "|" + c.header("host"));
    });
    router->POST("/api/FaceMatch", [](qor::http::Context& c) { c.string(200, c.body()); });
    router->File("/", root / "index.html");
    router->Static("/static", root / "static");
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = data[0] % (input.size() + 1);
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  std::string pending;
  int requests = 0;
  for (const std::string_view part : {input.substr(0, cut), input.substr(cut)}) {
    pending += part;
    for (;;) {
      if (!parser) {
        parser.emplace();
        parser->eager(true);
        parser->body_limit(kBodyLimit);
        parser->header_limit(qor::http::Limits{}.headerLimit);
      }
      // As the server's reads do, the parser is only given bytes that are there.
      if (pending.empty()) break;
      boost::system::error_code ec;
      const std::size_t used = parser->put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;  // the rest comes with the next part
      if (ec) return 0;                          // the server answers 413 / 431 or closes
      if (!parser->is_done()) {
        if (used == 0) break;
        continue;
      }
      auto& req = parser->get();
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      qor::http::Context c(std::string(req.method_string()), std::string(req.target()), std::move(req.body()),
                           std::move(headers));
      router().dispatch(c);
      if (++requests >= 16 || !req.keep_alive()) return 0;
      parser.reset();
    }
  }
  return 0;
}
