// The HTTP side of the endpoint, apart from the envelope and dispatch so that
// the fuzz targets can build those without the transport.
#include "zapi/handlers/jsonrpc_routes.hpp"

#include "zapi/handlers/jsonrpc.hpp"
#include "zapi/extract.hpp"

namespace zapi {

namespace {

using Dispatch = std::optional<JsonRpcResponse> (*)(AppState&, const JsonRpcRequest&, const RpcContext&);

std::optional<JsonRpcResponse> dispatch_waiting(AppState& state, const JsonRpcRequest& request,
                                                const RpcContext& ctx) {
  return dispatch_rpc(state, request, ctx).second;
}

zapi::http::Response read_refusal(const JsonReadError& fault) {
  return refusal_response(fault.kind == JsonFault::Syntax ? syntax_refusal(fault.text) : data_refusal(fault.text));
}

// What the endpoint sends when every request was a notification: nothing,
// with status 200, as execution clients do.
zapi::http::Response no_answer() { return json_text_response(200, std::string()); }

// Each request of a batch is answered on its own, notifications excepted; one
// that cannot be read is answered "Invalid Request", as JSON-RPC 2.0 asks.
std::optional<zapi::http::Response> batch_answer(const ApiRequest& request,
                                                 const std::vector<std::string_view>& items, Dispatch dispatch) {
  RpcContext ctx;
  ctx.loopback_caller = request.http.remote_is_loopback;
  std::string out;
  for (const auto& item : items) {
    auto read = read_jsonrpc_request(item);
    std::string answer_text;
    if (std::holds_alternative<JsonReadError>(read)) {
      answer_text = write_jsonrpc_response(rpc_error(kInvalidRequest, "Invalid Request"));
    } else {
      const auto& one = std::get<JsonRpcRequest>(read);
      auto answer = dispatch(*request.state, one, ctx);
      if (!answer) return std::nullopt;
      if (one.notification) continue;
      answer_text = write_jsonrpc_response(*answer);
    }
    out += out.empty() ? '[' : ',';
    out += answer_text;
  }
  if (out.empty()) return no_answer();
  out += ']';
  return json_text_response(200, std::move(out));
}

// The endpoint's answer; nothing when `dispatch` gives nothing for one of
// the requests.
std::optional<zapi::http::Response> answer(const ApiRequest& request, Dispatch dispatch) {
  if (auto batch = read_jsonrpc_batch(request.http.body)) {
    if (auto* fault = std::get_if<JsonReadError>(&*batch)) return read_refusal(*fault);
    return batch_answer(request, std::get<std::vector<std::string_view>>(*batch), dispatch);
  }
  auto read = read_jsonrpc_request(request.http.body);
  if (auto* fault = std::get_if<JsonReadError>(&read)) return read_refusal(*fault);
  RpcContext ctx;
  ctx.loopback_caller = request.http.remote_is_loopback;
  const auto& one = std::get<JsonRpcRequest>(read);
  auto reply = dispatch(*request.state, one, ctx);
  if (!reply) return std::nullopt;
  if (one.notification) return no_answer();
  return json_text_response(200, write_jsonrpc_response(*reply));
}

}  // namespace

zapi::http::Response jsonrpc_handler(const ApiRequest& request) { return *answer(request, dispatch_waiting); }

std::optional<zapi::http::Response> jsonrpc_handler_now(const ApiRequest& request) {
  if (!request.state) return std::nullopt;  // an application without a node answers nothing itself
  return answer(request, dispatch_rpc_now);
}

}  // namespace zapi
