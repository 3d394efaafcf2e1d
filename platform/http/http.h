// HTTP server and router: exact-path GET and POST routes, prefix routes for any method, a
// single-file route, a static folder route, query decoding, a request body with a size cap, TLS
// from PEM files with HTTP/2 ("h2") offered by ALPN beside HTTP/1.1, the limits and time-outs of
// limits.h (ServerOptions::limits), a graceful shutdown with a time limit, restartable on the
// same port.
//
// Where handlers run: a route marked Run::Inline runs on its connection's loop and must never
// block; every other route runs on a fixed pool of handler threads (a bounded queue; beyond it
// 503), so a handler may block (on the reader lock, say) without stalling other connections.
//
// Hooks for protocols carried on the server (engine.io, websocket):
//   auto r = c.defer();            // Context: take the reply out of the request, return at once
//   r->send(status, headers, body) // later, from any thread; once; a no-op after cancellation
//   r->onCancel(f)                 // f runs once if the peer goes first (closed, stream reset, stop)
//   c.cancelled()                  // polled by a handler that waits (the peer went meanwhile)
// A deferred request counts as in progress: it is never idle, never reclaimed at the cap.
//   router.Upgrade("/socket.io/", h)  // HTTP/1.1 "Upgrade: websocket" below a prefix:
//   h(Context&, std::unique_ptr<UpgradedStream>)  // (upgrade.h) owns the Beast stream, the bytes
//                                     // read past the request, the parsed request, and a slot
//                                     // that holds a place under the connection cap until dropped
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/http/limits.h"
#include "platform/http/unescape.h"  // parseQuery

namespace qor::http {

// %XX decoding of a path; nothing when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view path);

// The Content-Type of a file served as it is, by its extension (any case); application/octet-stream
// for others.
std::string_view contentTypeFor(const fs::Path& file);

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply taken out of its request (Context::defer), completed later from any thread. Shared and
// thread-safe.
// A reply body that many replies may share (a file served to many streams at once).
using Body = std::shared_ptr<const std::string>;

class Responder {
 public:
  using Complete = std::function<void(int status, Headers headers, Body body)>;
  // `complete` is the server's: it sends the reply on the connection's loop.
  explicit Responder(Complete complete = {});

  // Sends the reply; only the first call counts, and none after the peer went. False when
  // nothing was sent.
  bool send(int status, Headers headers, std::string body);
  bool send(int status, Headers headers, Body body);
  // `f` runs once, on a server thread, when the peer goes before the reply: the connection
  // closed, the HTTP/2 stream was reset, or the server stopped. At once when that has happened.
  void onCancel(std::function<void()> f);
  bool cancelled() const;

  // The server's side: the peer went. Runs the cancel callback; later send() calls do nothing.
  void cancel();

 private:
  mutable std::mutex m_;
  Complete complete_;
  std::function<void()> onCancel_;
  bool done_ = false;
  bool cancelled_ = false;
};

class Context {
 public:
  Context(std::string method, std::string target, std::string body, Headers headers,
          std::shared_ptr<Responder> responder = nullptr);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // as sent, with the query
  const std::string& path() const { return path_; }      // decoded, without the query
  const std::string& body() const { return body_; }      // at most the server's body limit
  std::string header(std::string_view name) const;       // first value, case-insensitive name
  std::string query(std::string_view name) const;        // first value; absent: empty

  // The reply. Headers keep their order; setHeader replaces every earlier value of the name.
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  std::string responseHeader(std::string_view name) const;
  void blob(int status, std::string_view contentType, std::string body);
  void string(int status, std::string body);  // text/plain; charset=utf-8
  // A body that other replies may hold at the same time (a file's content).
  void shared(int status, std::string_view contentType, Body body);

  int status() const { return status_; }
  const std::string& responseBody() const { return sharedBody_ ? *sharedBody_ : responseBody_; }
  // The reply body as the server sends it: shared, not copied.
  Body takeResponseBody();
  const std::vector<std::pair<std::string, std::string>>& responseHeaders() const { return responseHeaders_; }

  // Takes the reply out of the request: what the handler set on this Context is not sent; the
  // returned responder sends the reply instead, from any thread, when it is ready.
  std::shared_ptr<Responder> defer();
  bool deferred() const { return deferred_; }
  // True once the peer has gone (closed connection, reset stream, server stop): a handler that
  // waits polls it and gives up without doing the work.
  bool cancelled() const { return responder_ && responder_->cancelled(); }
  const std::shared_ptr<Responder>& responder() const { return responder_; }
  // The server's: what the body costs the process stays counted until the request is done.
  void holdUntilDone(std::shared_ptr<const void> held) { held_ = std::move(held); }

 private:
  std::string method_, target_, path_, body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> query_;
  int status_ = 200;
  std::string responseBody_;
  Body sharedBody_;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;
  std::shared_ptr<Responder> responder_;
  std::shared_ptr<const void> held_;
  bool deferred_ = false;
};

using Handler = std::function<void(Context&)>;

// Where a route's handler runs: Pool for one that may wait (a lock, a device, a program), Inline
// (on the connection's loop) for one that never blocks.
enum class Run { Pool, Inline };

// How a static folder answers.
struct StaticOptions {
  // A folder without index.html answers the list of its entries, a folder's path without its
  // closing "/" a redirect to it; HEAD is answered as GET, and the errors are plain lines
  // ("404 page not found", "403 Forbidden" for a file that cannot be read).
  bool listing = false;
};

// The static folder server of Router::Static as a handler, for a Prefix route (where a longer
// prefix beside it wins): GET of prefix and every path below it answers the file of that path
// inside folder.
Handler staticFolder(std::string prefix, fs::Path folder, StaticOptions options = {});

struct UpgradedStream;  // upgrade.h
// Gets a websocket upgrade request and the connection; runs on the connection's loop.
using UpgradeHandler = std::function<void(Context&, std::unique_ptr<UpgradedStream>)>;

class Router {
 public:
  void GET(std::string path, Handler h, Run run = Run::Pool);
  void POST(std::string path, Handler h, Run run = Run::Pool);
  // Every method of prefix and every path below it ("/" is every path); exact routes and static
  // folders win, then the longest prefix.
  void Prefix(std::string prefix, Handler h, Run run = Run::Pool);
  // An HTTP/1.1 request with "Upgrade: websocket" for prefix or a path below it hands its
  // connection to h (plain HTTP only). Other requests there take the ordinary routes.
  void Upgrade(std::string prefix, UpgradeHandler h);
  // GET of path answers the one file (relative paths are taken from the working folder at the
  // time of the request).
  void File(std::string path, fs::Path file);
  // GET of prefix and every path below it answers the file of that path inside folder; a folder
  // answers its index.html; nothing outside the folder is ever served.
  void Static(std::string prefix, fs::Path folder, StaticOptions options = {});

  // A request's route, looked up once: where it runs and what answers it. It points into the
  // router, which must outlive it.
  struct Match {
    const Handler* handler = nullptr;  // null: no route, the answer is `status` alone
    Run run = Run::Inline;             // answers without a route run inline
    int status = 404;                  // without a route: 400, 404 or 405
    // Runs the handler, or answers "Bad Request", "Not Found" or "Method Not Allowed".
    void answer(Context& c) const;
  };
  Match match(const Context& c) const;
  // Runs the matching route, or answers 400 "Bad Request" (a path not starting with "/"), 404
  // "Not Found" or 405 "Method Not Allowed".
  void dispatch(Context& c) const { match(c).answer(c); }
  // The upgrade route of a path, or null.
  const UpgradeHandler* upgradeFor(std::string_view path) const;

 private:
  struct Route {
    Handler handler;
    Run run = Run::Pool;
  };
  std::map<std::string, std::map<std::string, Route>, std::less<>> routes_;  // path -> method -> route
  std::vector<std::pair<std::string, Route>> statics_;                       // prefix -> its folder's server
  std::vector<std::pair<std::string, Route>> prefixes_;                      // longest first
  std::vector<std::pair<std::string, UpgradeHandler>> upgrades_;
};

struct ServerOptions {
  std::string name = "http";                       // "http" or "https" in the start line
  std::function<void(std::string_view)> console;   // start and shutdown lines, as they are
  std::function<void(std::string_view)> errorLog;  // one line per connection or handler error
  Limits limits;  // every limit and time-out of its listener, the request body's included
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("localhost:8989"; an empty host means every interface; port 0 picks a
  // free one) and serves in the background. Writes the start line only once the bind succeeded.
  // On failure `why`, when given, receives one line naming what failed and the error text.
  std::error_code start(std::string_view address, std::string* why = nullptr);
  // The same over TLS with a PEM certificate (chain) file and a PEM private key file.
  std::error_code startTls(std::string_view address, const fs::Path& certFile, const fs::Path& keyFile,
                           std::string* why = nullptr);

  // Stops accepting, closes idle connections, lets running requests finish for up to grace,
  // then closes what is left. True when every connection had ended in time. Start may follow.
  bool shutdown(std::chrono::milliseconds grace);
  // Waits until no request handler of this server runs any more; false on time-out.
  bool waitHandlers(std::chrono::milliseconds limit);

  bool running() const;
  std::uint16_t port() const;  // the bound port while running, else 0

  struct State;

 private:
  std::error_code startImpl(std::string_view address, const fs::Path* cert, const fs::Path* key, std::string* why);
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace qor::http
