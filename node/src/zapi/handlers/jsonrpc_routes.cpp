// The HTTP side of the endpoint, apart from the envelope and dispatch so that
// the fuzz targets can build those without the transport.
#include "zapi/handlers/jsonrpc_routes.hpp"

#include "zapi/handlers/jsonrpc.hpp"
#include "zapi/extract.hpp"

namespace zapi {

namespace {

// Each request of a batch is answered on its own; one that cannot be read is
// answered "Invalid Request", as JSON-RPC 2.0 asks.
zapi::http::Response batch_answer(const ApiRequest& request, const std::vector<std::string_view>& items) {
  RpcContext ctx;
  ctx.loopback_caller = request.http.remote_is_loopback;
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    auto read = read_jsonrpc_request(items[i]);
    if (std::holds_alternative<JsonReadError>(read)) {
      out += write_jsonrpc_response(rpc_error(kInvalidRequest, "Invalid Request"));
      continue;
    }
    out += write_jsonrpc_response(dispatch_rpc(*request.state, std::get<JsonRpcRequest>(read), ctx).second);
  }
  out += ']';
  return json_text_response(200, out);
}

}  // namespace

zapi::http::Response jsonrpc_handler(const ApiRequest& request) {
  if (auto batch = read_jsonrpc_batch(request.http.body)) {
    if (auto* fault = std::get_if<JsonReadError>(&*batch))
      return refusal_response(fault->kind == JsonFault::Syntax ? syntax_refusal(fault->text)
                                                               : data_refusal(fault->text));
    return batch_answer(request, std::get<std::vector<std::string_view>>(*batch));
  }
  auto read = read_jsonrpc_request(request.http.body);
  if (auto* fault = std::get_if<JsonReadError>(&read)) {
    return refusal_response(fault->kind == JsonFault::Syntax ? syntax_refusal(fault->text)
                                                             : data_refusal(fault->text));
  }
  RpcContext ctx;
  ctx.loopback_caller = request.http.remote_is_loopback;
  auto [status, answer] = dispatch_rpc(*request.state, std::get<JsonRpcRequest>(read), ctx);
  return json_text_response(status, write_jsonrpc_response(answer));
}

}  // namespace zapi
