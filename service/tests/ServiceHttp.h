// The service's routes on a plain HTTP server at a free loopback port, for the tests of the
// HTTP API; stopped when the object goes.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "cmake/tests/HttpClient.h"
#include "service/QorCard.h"

namespace qortest {

class ServiceHttp {
 public:
  ServiceHttp() : server_(std::make_unique<qor::http::Server>(qor::getWebApiEcho(), qor::http::ServerOptions{})) {
    server_->start("127.0.0.1:0");
  }
  ~ServiceHttp() { server_->shutdown(std::chrono::seconds(1)); }

  std::uint16_t port() const { return server_->port(); }

  qor::testing::Reply get(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return qor::testing::Client(port(), false, limit).get(target);
  }
  // The JSON record of a reply; null when the reply is not a JSON object.
  nlohmann::json record(const std::string& target) {
    const auto r = get(target);
    if (r.status != 200) return nullptr;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j : nlohmann::json();
  }

 private:
  std::unique_ptr<qor::http::Server> server_;
};

}  // namespace qortest
