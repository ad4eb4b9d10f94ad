#pragma once
// The JSON-RPC 2.0 envelope of the node's endpoint: the request record, the
// answer record and its compact writer, and the three error codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zapi/handlers/json_text.hpp"

namespace zapi {

inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kServerError = -32000;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  json params;
  std::optional<json> id;  // absent and null both mean "no id"
  // The id exactly as it is written back: the raw text of a number (so 1.50
  // or an integer above 2^64 comes back unchanged), else its compact JSON.
  std::string id_text = "null";
  // Some object inside `params` held a key twice: a reader would see only
  // the last, so the request is refused as invalid params.
  bool params_repeat_key = false;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<json> result;
  std::optional<JsonRpcError> error;
  std::string id_text = "null";
  // Result already written as JSON text; used instead of `result` when set
  // (an exact integer literal beyond 64 bits has no place in the value model).
  std::optional<std::string> result_text;
};

/// A success answer carrying `result` (id filled in later by the dispatcher).
JsonRpcResponse rpc_result(json result);
/// A success answer whose result is given as compact JSON text.
JsonRpcResponse rpc_result_text(std::string result_text);
/// An error answer with the given code and message.
JsonRpcResponse rpc_error(std::int32_t code, std::string message);
/// -32602 with the given text ("Invalid params" by default).
JsonRpcResponse rpc_invalid_params(std::string message = "Invalid params");
/// -32000 with the refusing operation's text.
JsonRpcResponse rpc_refusal(std::string message);

/// Reads one request body. A body that is not JSON gives a Syntax fault, JSON
/// that is not a request record (missing field, wrong type, repeated key,
/// batch) a Shape fault; each text names the place where reading stopped.
std::variant<JsonRpcRequest, JsonReadError> read_jsonrpc_request(std::string_view body);

/// The answer as compact JSON: "jsonrpc", then "result" or "error" (code,
/// message), then "id".
std::string write_jsonrpc_response(const JsonRpcResponse& response);

}  // namespace zapi
