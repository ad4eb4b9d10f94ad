// The HTTP side of the endpoint, apart from the envelope and dispatch so that
// the fuzz targets can build those without the transport.
#include "zapi/handlers/jsonrpc_routes.hpp"

#include "zapi/handlers/jsonrpc.hpp"
#include "zapi/extract.hpp"

namespace zapi {

zapi::http::Response jsonrpc_handler(const ApiRequest& request) {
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
