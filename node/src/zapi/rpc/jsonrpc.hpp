#pragma once
// The JSON-RPC 2.0 endpoint: the envelope (request record, answer record and
// its compact writer, the three error codes), the node's method table and the
// dispatcher. Every request is looked up by its exact name in the node's
// table; an unknown name is answered -32601 "Method not found". The
// request's id goes into every answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/app_state.hpp"
#include "node/chain_lock.hpp"
#include "ztypes/json_reader.hpp"

namespace zapi::http {
class ClientWatch;
}

namespace zapi {

using json = nlohmann::json;

// Integers above 2^64-1 cannot live in a JSON number of the value model, yet
// amounts take them exactly: the envelope reader keeps such an integer as a
// binary value holding its digits, which only the amount reader accepts.
inline constexpr std::uint8_t kBigIntSubtype = ztypes::kJsonBigIntSubtype;

/// True when `v` is an integer read from text that was above 2^64-1.
bool is_big_integer(const json& v);
/// The decimal digits of such an integer.
std::string big_integer_digits(const json& v);

/// A syntax fault is a body that is not JSON at all (HTTP 400); a shape fault
/// is JSON of the wrong form for the record being read (HTTP 422).
enum class JsonFault { Syntax, Shape };

struct JsonReadError {
  JsonFault kind;
  std::string text;  // the reader's description, ending " at line L column C"
};

/// Reads a whole text holding exactly one JSON value (white space around it
/// allowed) as request params are read.
std::optional<json> parse_json_text(std::string_view text, JsonReadError* error);

/// Short description of a value's kind in the reader's words, for the
/// "invalid type" texts: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_kind(const json& v);

inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kServerError = -32000;
/// Ethereum: a call reverted (the error's data holds the revert bytes).
inline constexpr std::int32_t kExecutionReverted = 3;
/// Ethereum: a request over a limit of the node.
inline constexpr std::int32_t kLimitExceeded = -32005;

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
  std::optional<json> data;  // written only when present
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<json> result;
  std::optional<JsonRpcError> error;
  std::string id_text = "null";
  // Result already written as JSON text; used instead of `result` when set
  // (an exact integer literal beyond 64 bits has no place in the value model).
  std::optional<std::string> result_text;
  /// An answer that waits on something outside the node (the block
  /// explorer): set instead of a result or an error, it starts that work and
  /// calls the function it is given once, from any thread, with the answer.
  std::function<void(std::function<void(JsonRpcResponse)>)> later;
  /// The chain lock stayed taken past the request's patience: nothing was
  /// done, and the request is to run again where it may wait (never sent).
  bool chain_busy = false;
  /// Sent even past the bound on answers waiting to be sent: refusing it
  /// once made would lose what it answers (a filter poll moved its filter
  /// past it). Such a request is refused before it is made instead.
  bool must_send = false;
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
/// The answer of a handler that found the chain busy (RpcContext::chain_patience).
JsonRpcResponse rpc_chain_busy();

/// Reads one request body. A body that is not JSON gives a Syntax fault, JSON
/// that is not a request record (missing field, wrong type, repeated key,
/// batch) a Shape fault; each text names the place where reading stopped.
std::variant<JsonRpcRequest, JsonReadError> read_jsonrpc_request(std::string_view body);

/// Most requests in one batch; a longer batch is refused whole.
inline constexpr std::size_t kMaxBatchRequests = 100;

/// A JSON-RPC 2.0 batch (an array whose first element is an object): the
/// text of each request, in order. Nothing when the body is no batch; a
/// Syntax fault for a body that is not JSON, a Shape fault past the cap.
std::optional<std::variant<std::vector<std::string_view>, JsonReadError>> read_jsonrpc_batch(std::string_view body);

/// The answer as compact JSON: "jsonrpc", then "result" or "error" (code,
/// message, data when it has some), then "id".
std::string write_jsonrpc_response(const JsonRpcResponse& response);

// ---- Method table and dispatch ----

/// What the dispatcher knows of the caller besides the request.
struct RpcContext {
  /// The request came over a loopback connection (127.0.0.0/8 or ::1).
  bool loopback_caller = false;
  /// Who asks (zapi::client_key of the peer's address); empty when unknown.
  std::string client;
  /// The caller takes answers that come later (JsonRpcResponse::later) and
  /// holds no thread while they wait; otherwise the dispatcher waits for them.
  bool answer_later = false;
  /// Set where the request must not wait for the chain lock (the I/O thread
  /// that read it): the longest it may. A handler that finds the lock taken
  /// that long answers rpc_chain_busy().
  std::optional<node::ChainPatience> chain_patience;
  /// Whether the client has gone (zapi/http/client_watch.hpp): work done only
  /// for its answer may stop. None when the transport cannot tell.
  std::shared_ptr<const zapi::http::ClientWatch> client_gone;
};

/// A method handler: yields one complete answer, with a result or an error.
/// The dispatcher fills in the id.
using RpcMethod = std::function<JsonRpcResponse(const json& params, node::AppState& state, const RpcContext& ctx)>;

/// Puts a handler on one of the table's names (the bridge's rows, which wait
/// for its record; tests). Start-up calls it before serving. False for a
/// name the table does not have.
bool register_rpc_method(node::AppState& state, std::string_view name, RpcMethod handler);

/// True when the method appends a block or keeps what the node answers for
/// the network (governance, bridge): on a relay such a request goes to the
/// primary, whether or not its row has a handler here.
bool rpc_method_writes(node::AppState& state, std::string_view name);

/// The 84 names of the table, in table order.
std::vector<std::string> rpc_method_names(node::AppState& state);

/// True when the name's row has no handler yet (it answers "Method not found").
bool rpc_method_is_placeholder(node::AppState& state, std::string_view name);

/// Runs one request; the status is always 200. Any exception escaping a
/// handler is answered -32000 "Internal error", so no request goes unanswered.
/// An answer that comes later is waited for unless `ctx.answer_later`.
/// Params that repeat a key anywhere are answered -32602 "Invalid params"
/// without running a handler.
std::pair<int, JsonRpcResponse> dispatch_rpc(node::AppState& state, const JsonRpcRequest& request,
                                             const RpcContext& ctx = {});

/// The same answer as dispatch_rpc, given only when it comes without waiting:
/// for a method of the table marked quick, while the chain lock is free or
/// held only briefly. Nothing otherwise; nothing has then changed, and the
/// request is to go to dispatch_rpc on a thread that may wait.
std::optional<JsonRpcResponse> dispatch_rpc_now(node::AppState& state, const JsonRpcRequest& request,
                                                const RpcContext& ctx = {});

/// The text of a row whose handler is not there yet: the same as for
/// an unknown name, so a client cannot tell the two apart.
inline constexpr std::string_view kNotImplementedText = "Method not found";

}  // namespace zapi
