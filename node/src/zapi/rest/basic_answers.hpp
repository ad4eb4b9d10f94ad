#pragma once
// The state-free answers of the root: GET /health, GET /jsonrpc, GET /geo/check.
#include <cstdint>
#include <string>
#include <string_view>

#include "zapi/common/api_request.hpp"
#include "ztypes/clock.hpp"

namespace zapi {

/// Header of the health answers while the node cannot take writes (its value
/// "refused"): absent while writes go through.
inline constexpr std::string_view kWritesHeader = "x-zanvo-writes";

/// 200 "OK" as "text/plain; charset=utf-8", the process answering; with
/// kWritesHeader while no write can succeed. Takes no lock: the store's state
/// is read from a flag. The root and the REST health answers both are this.
zapi::http::Response health_answer(const ApiRequest& request);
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
