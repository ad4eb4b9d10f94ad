/*
 * Hands requests directly to the application made by build_router and returns its answer. Routes
 * holds the state and the application built on it, and each request appears to come from a
 * loopback client.
 */
#pragma once
// Requests through the application's route table, without a socket.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zapi/router.hpp"

namespace pages_test {

struct Routes {
  std::shared_ptr<node::AppState> state = std::make_shared<node::AppState>();
  // Must stay below state: members are initialised in declaration order.
  zapi::Application app = zapi::build_router(state);

  zapi::http::Response call(std::string method, std::string path, std::vector<zapi::http::Header> headers = {}) const {
    zapi::http::Request request;
    request.method = std::move(method);
    // Copies the path before the next line moves it away.
    request.target = path;
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.remote_address = "127.0.0.1";
    request.remote_is_loopback = true;
    return app.answer(std::move(request));
  }
  zapi::http::Response get(std::string path) const { return call("GET", std::move(path)); }
};

// An absent header gives a marker text, which keeps it distinct from an empty value.
inline std::string header(const zapi::http::Response& r, std::string_view name) {
  const std::string* value = r.header(name);
  return value ? *value : std::string("<none>");
}

}  // namespace pages_test
