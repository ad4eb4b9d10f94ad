#pragma once
// The node-level JSON documents: root information, node identity, chain
// statistics and the validator list. Each builder reads the chain record the
// caller holds under the chain lock and returns the document to be written
// after the lock is released.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ztypes/clock.hpp"

namespace zchain {
struct Blockchain;
struct ValidatorSet;
}  // namespace zchain

namespace zapi::answers {

/// The version the root, identity and JSON-RPC information answers report.
inline constexpr std::string_view kNodeVersion = "3.2.1";
/// The version of the chain statistics answer.
inline constexpr std::string_view kChainStatsVersion = "2.0.0";

/// True when the first Accept value asks for the start page: it contains
/// "text/html" (case-sensitive). A value holding a byte that is neither a tab
/// nor visible ASCII or a blank counts as empty.
bool accept_wants_html(std::optional<std::string_view> first_accept);

/// The root answer for programs.
nlohmann::json root_info_json(std::uint64_t chain_id);

/// The role a node reports, the one start-up decided from all its settings.
std::string_view node_role(bool relay);

/// The fingerprint text: genesis hash, chain height, latest hash, chain id and
/// timestamp joined by ":".
std::string fingerprint_text(std::string_view genesis_hash, std::uint64_t chain_height,
                             std::string_view latest_block_hash, std::uint64_t chain_id, std::int64_t timestamp);

/// The node identity. "chain_height" is the newest block's index + 1 (0 with
/// no block), so it stays right once the in-memory window is trimmed.
nlohmann::json node_identity_json(const zchain::Blockchain& chain, std::uint64_t chain_id, const ztypes::UtcTime& now,
                                  std::string_view role);

/// The chain statistics of "/chain/info" and "/get_chain_info". "height" is the
/// newest block's index.
nlohmann::json chain_stats_json(const zchain::Blockchain& chain, std::uint64_t chain_id);

/// The validator list of "/validators" and "/get_validator_set": addresses in
/// table order with their stakes as decimal texts.
nlohmann::json validator_list_json(const zchain::Blockchain& chain);

}  // namespace zapi::answers
