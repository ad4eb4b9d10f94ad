#pragma once
// The JSON-RPC endpoint (POST "/", "/jsonrpc", "/api/jsonrpc"), declared
// beside its definition so the route table depends on this module, not the
// other way round. The router has checked
// the content type and size (415/413/400) before it is called; the handler
// reads the body and answers 400/422 refusals with syntax_refusal/data_refusal.
#include <optional>

#include "zapi/common/api_request.hpp"

namespace zapi {

zapi::http::Response jsonrpc_handler(const ApiRequest& request);

/// The same answer, given only when it comes without waiting (a refusal of
/// the body, or requests all of quick methods while the chain is not busy);
/// nothing otherwise, and the request then goes to jsonrpc_handler.
std::optional<zapi::http::Response> jsonrpc_handler_now(const ApiRequest& request);

/// True when the body holds a request (or a batch with one) of a method that
/// appends a block; a body that does not read is no write.
bool jsonrpc_request_writes(const ApiRequest& request);

}  // namespace zapi
