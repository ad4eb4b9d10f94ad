#pragma once
// Reads of the state after a block still held in memory, not only of the
// current state: the current value, set back by the history of what each
// later block changed (zcore/state_history.hpp). Blocks older than the
// window, or older than the node's history (the block it opened at, when it
// opened a store written without one), cannot be read.
#include <cstdint>
#include <optional>
#include <string_view>

#include "zcore/zchain/blockchain.hpp"

namespace zchain {

/// The 20 bytes of an account address ("0x" or "zPub" and 40 hex digits, any case).
std::optional<zcore::EvmAddress> evm_address_of(std::string_view address);

/// The oldest block whose after-state can be read (the tip alone when no
/// history is kept); none when no block is held.
std::optional<std::uint64_t> oldest_readable_block(const Blockchain& chain);
/// True when `block` is held and its after-state can be read.
bool state_readable_after(const Blockchain& chain, std::uint64_t block);

/// The native balance after `block` (a readable block).
Amount balance_after(const Blockchain& chain, std::string_view address, std::uint64_t block);
/// `eth_transaction_count` after `block` (a readable block).
std::uint64_t eth_transaction_count_after(const Blockchain& chain, std::string_view address, std::uint64_t block);
/// The balances a read-only call sees after `block` (a readable block); the
/// rewind is applied off the lock, on first use.
CallBalances call_balances_after(const Blockchain& chain, std::uint64_t block);
/// The executor a read-only call runs on after `block` (a readable block).
std::unique_ptr<zcore::EvmExecutor> call_view_after(const Blockchain& chain, std::uint64_t block);

}  // namespace zchain
