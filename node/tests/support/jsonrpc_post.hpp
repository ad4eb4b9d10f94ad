#pragma once
// A JSON-RPC POST from a loopback client, as the HTTP server hands it to the
// node's application: for tests that drive the router without a socket.
#include <string>
#include <utility>

#include "zapi/http/message.hpp"

namespace ztest {

inline zapi::http::Request jsonrpc_post(std::string body) {
  zapi::http::Request r;
  r.method = "POST";
  r.target = r.path = "/jsonrpc";
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  r.remote_is_loopback = true;
  return r;
}

}  // namespace ztest
