#pragma once
// The page commands that reach the local node over its HTTP application.
// Each answers the JSON text of its success value or a failure text.
#include <nlohmann/json.hpp>

#include <string>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace zshell {

/// Where the local node answers. The program uses LOCAL_NODE_URL; tests point
/// it at a fake on another port.
struct NodeEndpoint {
  std::string base_url = "http://127.0.0.1:8080";
  std::string host = "127.0.0.1";
  std::string port = "8080";
};

/// The request body rpc_bridge sends: {"id":1,"jsonrpc":"2.0","method":…,"params":…}.
std::string rpc_request_body(const std::string& method, const nlohmann::json& params);

/// True when the URL names the node itself: http, its host and port, no user information.
bool on_local_node(const NodeEndpoint& node, const std::string& url);

Result<std::string> rpc_bridge(HttpClient& client, const NodeEndpoint& node, const std::string& method,
                               const nlohmann::json& params);
Result<std::string> rest_bridge(HttpClient& client, const NodeEndpoint& node, const std::string& url);
Result<std::string> get_node_status(HttpClient& client, const NodeEndpoint& node);

}  // namespace zshell
