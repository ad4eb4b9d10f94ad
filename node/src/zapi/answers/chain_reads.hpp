#pragma once
// The chain read answers (price, genesis, supply, vesting, latest block,
// staking) and the block and transaction listings. Each builder reads the
// chain record the caller holds under the chain lock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zchain {
struct Blockchain;
}

namespace zapi::answers {

/// Most blocks "/blocks" lists.
inline constexpr std::size_t kListedBlocks = 50;
/// "/transactions" stops taking blocks once it holds this many rows.
inline constexpr std::size_t kListedTransactions = 100;

/// "/get_dynamic_rate": the spot price and both pool reserves.
nlohmann::json dynamic_rate_json(const zchain::Blockchain& chain);

/// "/get_genesis_info": chain id, genesis id, treasury, total supply. The
/// network label follows the network the node runs.
nlohmann::json genesis_info_json(const zchain::Blockchain& chain, std::uint64_t chain_id, bool testnet);

/// "/get_total_supply": the fixed total and the sum of all balances.
nlohmann::json total_supply_json(const zchain::Blockchain& chain);

/// "/get_vesting_info": the creator's schedule; "remaining" saturates at 0.
nlohmann::json vesting_info_json(const zchain::Blockchain& chain);

/// "/get_latest_block": the newest block held, or {"error":"No blocks yet"}.
nlohmann::json latest_block_json(const zchain::Blockchain& chain);

/// "/get_staking_info": every stake entry in list order and their total.
nlohmann::json staking_info_json(const zchain::Blockchain& chain);

/// The listing views of the newest blocks held, newest first, at most `limit`.
nlohmann::json list_recent_blocks(const zchain::Blockchain& chain, std::size_t limit);

/// "/blocks": the newest 50 blocks with their transactions, and the count of
/// blocks held.
nlohmann::json block_listing_json(const zchain::Blockchain& chain);

/// "/transactions": whole blocks from the newest down until at least 100 rows,
/// and the count of transactions in every block held.
nlohmann::json transaction_listing_json(const zchain::Blockchain& chain);

/// The "0x" form shown beside an address in a transaction row: "zPub" and
/// exactly 40 more characters gives "0x" and those 40 (unchecked, case kept);
/// any other "zPub" text gives ""; anything else is shown unchanged.
std::string listing_evm_address(std::string_view address);

}  // namespace zapi::answers
