#pragma once
// The state-free answers of the root: GET /health, GET /jsonrpc, GET /geo/check.
#include <cstdint>
#include <string>

#include "zapi/api_request.hpp"
#include "ztypes/clock.hpp"

namespace zapi {

/// 200 "OK" as "text/plain; charset=utf-8"; reads nothing, takes no lock.
zapi::http::Response node_health(const ApiRequest& request);

/// The pretty-printed description of the JSON-RPC endpoint for a chain id.
std::string jsonrpc_info_text(std::uint64_t chain_id);
/// 200 with jsonrpc_info_text of the node's chain id, "application/json".
zapi::http::Response jsonrpc_info(const ApiRequest& request);

/// The fixed geo verdict with "detectedAt" taken from the clock.
std::string geo_check_text(const ztypes::Clock& clock);
/// 200 with geo_check_text of the system clock, "application/json".
zapi::http::Response geo_check(const ApiRequest& request);

}  // namespace zapi
