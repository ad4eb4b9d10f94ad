/*
 * Carries requests from the shell to the local node over HTTP and returns the answers as JSON
 * text. The three entry points share one sender, which checks the target before the first request
 * and again before following a redirect. An answer is used when its status is from 200 to 299 and
 * its body parses as JSON. The RPC and REST calls give one general failure text, while the status
 * call reports an unreachable node as a normal result.
 */
#include "core/bridge.hpp"

#include "core/settings.hpp"

namespace zshell {
namespace {

using ordered = nlohmann::ordered_json;

// Follows redirects by hand so that no hop leaves the local node.
Result<HttpAnswer> send_to_node(HttpClient& client, const NodeEndpoint& node, HttpRequest request) {
  if (!on_local_node(node, request.url)) return fail("target is not the local node");
  for (int hop = 0;; ++hop) {
    auto answer = client.send(request);
    if (!answer) return answer;
    bool redirect = answer->status >= 300 && answer->status < 400 && !answer->location.empty();
    if (!redirect) return answer;
    // Hops count from 0, so ten redirects are followed and an eleventh fails.
    if (hop == 10) return fail("too many redirects");
    auto next = resolve_url(request.url, answer->location);
    if (!next || !on_local_node(node, *next)) return fail("redirect leaves the local node");
    request.url = *next;
    // 307 and 308 require the same method and body to be sent again; after other redirects the
    // request goes on as a GET without a body.
    if (answer->status != 307 && answer->status != 308) {
      request.method = "GET";
      request.body.clear();
    }
  }
}

// Parses without exceptions: malformed text gives nullopt, while a JSON null is a valid value.
std::optional<nlohmann::json> read_json(const std::string& body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::string rpc_request_body(const std::string& method, const nlohmann::json& params) {
  nlohmann::json body = nlohmann::json::object();
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["method"] = method;
  body["params"] = params;
  return body.dump();
}

// Compares the parsed parts rather than the start of the text, so a URL that merely begins like
// the node's address does not match. User names and passwords are refused as well.
bool on_local_node(const NodeEndpoint& node, const std::string& url) {
  auto parts = parse_url(url);
  return parts && parts->scheme == "http" && parts->host == node.host && parts->port == node.port &&
         parts->user.empty() && parts->password.empty();
}

Result<std::string> rpc_bridge(HttpClient& client, const NodeEndpoint& node, const std::string& method,
                               const nlohmann::json& params) {
  std::string failure = "rpc_bridge failed for method " + method;
  HttpRequest request{"POST", node.base_url + "/jsonrpc", {{"Content-Type", "application/json"}},
                      rpc_request_body(method, params)};
  auto answer = send_to_node(client, node, std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) return fail(failure);
  auto value = read_json(answer->body);
  if (!value) return fail(failure);
  // The mere presence of "error" counts as failure, even when its value is null.
  if (value->is_object() && value->contains("error")) return fail(failure);
  nlohmann::json result = nullptr;
  if (value->is_object() && value->contains("result")) result = (*value)["result"];
  ordered reply = ordered::object();
  reply["endpoint"] = node.base_url;
  reply["source"] = kSourceLabel;
  // Goes through text to turn the plain JSON value into the ordered type, which keeps endpoint,
  // source and result in this order in the reply.
  reply["result"] = ordered::parse(result.dump());
  return reply.dump();
}

Result<std::string> rest_bridge(HttpClient& client, const NodeEndpoint& node, const std::string& url) {
  std::string failure = "rest_bridge failed for url " + url;
  // The page's text is joined to the base URL before parsing, so the check sees the host that
  // would really be contacted, whatever the text adds.
  auto target = parse_url(node.base_url + url);
  if (!target || !on_local_node(node, target->url)) return fail(failure);
  auto answer = send_to_node(client, node, HttpRequest{"GET", target->url, {}, {}});
  if (!answer || answer->status < 200 || answer->status > 299) return fail(failure);
  auto value = read_json(answer->body);
  if (!value) return fail(failure);
  return value->dump();
}

Result<std::string> get_node_status(HttpClient& client, const NodeEndpoint& node) {
  std::string target = node.base_url + "/chain/info";
  auto status = [&](bool running, std::uint64_t height) {
    ordered reply = ordered::object();
    reply["running"] = running;
    reply["endpoint"] = node.base_url;
    reply["source"] = kSourceLabel;
    reply["height"] = height;
    return reply.dump();
  };
  auto answer = send_to_node(client, node, HttpRequest{"GET", target, {}, {}});
  // No answer or a bad status means "not running" with height 0, and the call itself still
  // succeeds. A good status with a body that is not JSON is a failure.
  if (!answer || answer->status < 200 || answer->status > 299) return status(false, 0);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::parse_error& e) {
    return fail("error decoding response body for url (" + target + "): " + e.what());
  }
  std::uint64_t height = 0;
  // A missing, negative or fractional height, or one given as text, is reported as 0 with the node
  // still running.
  if (value.is_object() && value.contains("height") && value["height"].is_number_unsigned())
    height = value["height"].get<std::uint64_t>();
  return status(true, height);
}

}  // namespace zshell
