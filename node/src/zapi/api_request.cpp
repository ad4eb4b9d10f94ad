/*
 * Lookups on a request and the builders for its responses. The response helpers stack:
 * json_response writes a value as text, json_text_response adds the JSON type, and body_response
 * sets status, header and body.
 */
#include "zapi/api_request.hpp"

namespace zapi {

std::string_view ApiRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  // A missing name and an empty value look the same to the caller.
  return {};
}

std::vector<std::pair<std::string, std::string>> ApiRequest::query_pairs() const {
  return zapi::http::decode_query(http.query);
}

namespace {

zapi::http::Response body_response(int status, std::string_view content_type, std::string body) {
  zapi::http::Response r;
  r.status = status;
  r.add_header("content-type", content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace

zapi::http::Response text_response(int status, std::string body) {
  return body_response(status, "text/plain; charset=utf-8", std::move(body));
}

zapi::http::Response json_text_response(int status, std::string json_text) {
  return body_response(status, "application/json", std::move(json_text));
}

zapi::http::Response json_response(int status, const nlohmann::json& value) {
  // Writes compact JSON. Invalid UTF-8 in a string is replaced instead of making dump throw.
  return json_text_response(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

zapi::http::Response not_implemented() { return json_text_response(501, R"({"error":"not implemented yet"})"); }

}  // namespace zapi
