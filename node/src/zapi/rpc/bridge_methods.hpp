#pragma once
// The Bitcoin bridge methods: 17 rows of the node's method table, answered
// once the bridge's record is open.
#include <memory>

#include <nlohmann/json.hpp>

#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zbridge/bridge_rules.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi {

/// Puts the bridge's handlers on their rows, over the settings (fixed for the
/// life of the node). Deposits are checked through the node's verifier
/// (AppState::deposits). Start-up calls it before serving.
void install_bridge_methods(node::AppState& state, std::shared_ptr<const zbridge::BridgeSettings> settings);

/// The pool as the bridge answers show it: an object of texts, keys in byte order.
nlohmann::json bridge_pool_json(const zchain::BridgePool& pool);

/// Registers the oracle-side request of every pending withdrawal that has
/// none (a stop between the burn and the registration); nonce = position.
/// Takes the chain lock, releases it, then the bridge lock. A request that
/// cannot be stored fails it (start-up stops); one past the table's cap is
/// left with the line the bridge prints.
ztypes::Status restore_withdrawal_requests(node::AppState& state, const zbridge::BridgeSettings& settings);

}  // namespace zapi
