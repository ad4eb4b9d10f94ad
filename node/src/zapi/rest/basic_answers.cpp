/*
 * Builds the health, JSON-RPC description and geo answers without reading the chain. The text
 * builders take plain inputs, a chain id or a clock, and the handlers supply them from
 * `request.state`, with a fallback when it is null. The JSON-RPC text is kept in the node's shared
 * RpcTables after the first request.
 */
#include "zapi/rest/basic_answers.hpp"

#include <mutex>

#include "util/console.hpp"
#include "config/network.hpp"
#include "zapi/rpc/rpc_caches.hpp"

namespace zapi {

// The status stays 200 even when writes are refused. Each pointer is tested in turn, so a router
// without a state or a durable store leaves the header off.
zapi::http::Response health_answer(const ApiRequest& request) {
  auto answer = text_response(200, "OK");
  // The node answers, so "OK" stands; whether it can take writes is a field of its own.
  if (request.state && request.state->durable && request.state->durable->writes_refused())
    answer.add_header(kWritesHeader, "refused");
  return answer;
}

zapi::http::Response node_health(const ApiRequest& request) { return health_answer(request); }

std::string jsonrpc_info_text(std::uint64_t chain_id) {
  char hex[24];
  // Id 255 gives "0xff". The longest result is "0x", 16 digits and the terminator, 19 bytes of the
  // 24.
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(chain_id));
  nlohmann::json info = {
      {"chain_id", hex},
      {"chain_id_decimal", chain_id},
      {"docs", "/swagger-ui"},
      {"example", {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "get_chain_info"}, {"params", nlohmann::json::array()}}},
      {"info", "This is a JSON-RPC 2.0 endpoint. Use POST with a JSON body."},
      // Fixed text: not derived from the dispatcher's method table.
      {"methods",
       {"eth_chainId", "eth_blockNumber", "eth_getBalance", "eth_getTransactionCount", "eth_sendRawTransaction",
        "eth_getTransactionByHash", "eth_getBlockByNumber", "eth_getBlockByHash", "eth_call", "eth_estimateGas",
        "eth_gasPrice", "net_version", "net_listening", "web3_clientVersion", "get_chain_info", "get_genesis_info",
        "get_latest_block", "get_total_supply", "get_validator_set", "get_balance", "send_transaction",
        "get_transaction"}},
      {"name", "Zanvo Network Chain \xE2\x80\x94 JSON-RPC Endpoint"},
      {"version", "3.2.1"},
  };
  return info.dump(2);
}

zapi::http::Response jsonrpc_info(const ApiRequest& request) {
  // Without a node (a bare router) the main network's id is shown.
  if (!request.state) return json_text_response(200, jsonrpc_info_text(config::kMainnetChainId));
  // The chain id is fixed for the life of the node: write the text once.
  RpcTables& tables = *request.state->rpc;
  // Concurrent first requests wait here until one has filled `info_text`, so the read below needs
  // no lock. If building throws, the flag stays unset and a later request tries again.
  std::call_once(tables.info_once, [&] { tables.info_text = jsonrpc_info_text(request.state->chain_id); });
  return json_text_response(200, tables.info_text);
}

std::string geo_check_text(const ztypes::Clock& clock) {
  static constexpr std::string_view kHead =
      R"({"allowed":true,"compliance_tier":"standard","country":"XX","countryName":"Unknown","detectedAt":)";
  static constexpr std::string_view kTail =
      R"(,"features":{"banking":{"allowed":true},"bridge":{"allowed":true},"faucet":{"allowed":true},)"
      R"("gaming":{"allowed":true},"governance":{"allowed":true},"nft":{"allowed":true},)"
      R"("paypal":{"allowed":true},"staking":{"allowed":true},"swap":{"allowed":true},)"
      R"("wallet":{"allowed":true}},"region":"unknown","restricted":false,"restrictionLevel":"none","warnings":[]})";
  auto now = clock.now();
  // Whole milliseconds, the rest cut off: 12 s and 345'678'901 ns give 12345.
  std::int64_t ms = now.seconds * 1000 + now.nanos / 1'000'000;
  std::string out;
  // 20 characters hold any 64-bit signed decimal: 19 digits and a sign.
  out.reserve(kHead.size() + kTail.size() + 20);
  out.append(kHead).append(std::to_string(ms)).append(kTail);
  return out;
}

zapi::http::Response geo_check(const ApiRequest& request) {
  const util::SystemClock system;
  // The node's own clock is preferred, so a replaced clock also governs "detectedAt".
  return json_text_response(200, geo_check_text(request.state ? *request.state->node.clock : system));
}

}  // namespace zapi
