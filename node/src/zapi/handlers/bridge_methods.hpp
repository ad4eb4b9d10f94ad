#pragma once
// The Bitcoin bridge method group: 17 names answered before the method table.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "zapi/handlers/jsonrpc.hpp"
#include "zcore/zbridge/bridge_rules.hpp"
#include "ztypes/result.hpp"

namespace zapi {

/// Asks the block explorer about a deposit: the satoshis it paid to custody
/// for `recipient`, or the refusal text. Called with no lock held.
using DepositVerifier = std::function<ztypes::Result<std::uint64_t>(std::string_view btc_txid, std::string_view recipient)>;

/// True for the group's names that change the chain or the bridge's records.
bool bridge_method_writes(std::string_view method);

/// The group over the settings (fixed for the life of the node) and the
/// explorer client.
BridgeMethodGroup make_bridge_method_group(std::shared_ptr<const zbridge::BridgeSettings> settings,
                                           DepositVerifier verify);

/// Registers the oracle-side request of every pending withdrawal that has
/// none (a stop between the burn and the registration); nonce = position.
/// Takes the chain lock, releases it, then the bridge lock.
void restore_withdrawal_requests(AppState& state, const zbridge::BridgeSettings& settings);

}  // namespace zapi
