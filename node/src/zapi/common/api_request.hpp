#pragma once
// What a route handler of the HTTP application receives and the helpers it
// answers with. Handlers are plain functions: `zapi::http::Response f(const ApiRequest&)`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/app_state.hpp"
#include "zapi/http/message.hpp"

namespace zapi {

struct ApiRequest {
  const zapi::http::Request& http;
  const std::shared_ptr<node::AppState>& state;  // null only for the state-free routes
  /// Path parameters, percent-decoded, valid UTF-8 ("address" -> "zPub...").
  std::vector<std::pair<std::string, std::string>> params;

  /// The named path parameter, or "" when the route has none of that name.
  std::string_view param(std::string_view name) const;
  /// The query string decoded into pairs (form encoding), in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

using RouteHandler = std::function<zapi::http::Response(const ApiRequest&)>;

/// Status and body with Content-Type "text/plain; charset=utf-8".
zapi::http::Response text_response(int status, std::string body);
/// Status and compact JSON (keys as the value orders them, UTF-8 unescaped,
/// invalid UTF-8 replaced, floats in the answers' layout: answer_float_text)
/// with Content-Type "application/json".
zapi::http::Response json_response(int status, const nlohmann::json& value);
/// A float as the answers write it: the shortest digits that read back;
/// plain up to 16 digits before the point (".0" on whole numbers) or 4 zeros
/// after it, else "d.ddde[-]X" (1e21, 1.5e-7).
std::string answer_float_text(double value);
/// Status and an already written JSON text with Content-Type "application/json".
zapi::http::Response json_text_response(int status, std::string json_text);

}  // namespace zapi
