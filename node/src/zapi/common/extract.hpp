#pragma once
// The JSON body extractor shared by the JSON-RPC endpoint and the REST
// handlers: the content-type and size checks, and the refusal answers with
// their fixed statuses and texts. Readers of typed records build the 400/422
// refusals from their own reason texts with syntax_refusal and data_refusal.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "zapi/http/message.hpp"

namespace zapi {

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

inline constexpr std::string_view kContentTypeRefusal = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

/// A body (or query) that cannot be read: its status and plain text.
struct BodyRefusal {
  int status = 400;
  std::string text;
};

/// The answer to a refusal: its status, "text/plain; charset=utf-8", the text.
zapi::http::Response refusal_response(const BodyRefusal& refusal);

/// True when the first Content-Type header is visible ASCII (and tabs), of
/// type application and subtype json or ending in "+json" (without case,
/// parameters ignored).
bool has_json_content_type(const zapi::http::Request& request);

/// Steps that come before any reading: 415 for a missing or non-JSON content
/// type, 413 past 2 MiB, 400 when the body could not be received.
std::optional<BodyRefusal> check_json_body(const zapi::http::Request& request);

/// 400 "Failed to parse the request body as JSON: " + reason.
BodyRefusal syntax_refusal(std::string_view reason);
/// 422 "Failed to deserialize the JSON body into the target type: " + reason.
BodyRefusal data_refusal(std::string_view reason);
/// 400 "Failed to deserialize query string: " + reason.
BodyRefusal query_refusal(std::string_view reason);

/// Nesting limit of free JSON values read from bodies.
inline constexpr int kJsonDepthLimit = 128;

/// A body taken as any JSON value (the "any JSON value" routes): the checks of
/// check_json_body, then one JSON text with nothing but white space after it
/// and at most kJsonDepthLimit levels of nesting (400 otherwise).
std::variant<nlohmann::json, BodyRefusal> read_any_json(const zapi::http::Request& request);

}  // namespace zapi
