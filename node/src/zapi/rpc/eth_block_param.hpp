#pragma once
// The block parameter of the Ethereum methods that read account state. The
// node answers the state after every block it holds in memory (the current
// state less what later blocks changed, zcore/zchain/state_at.hpp), and
// refuses an older block rather than pass another state off as its.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "zapi/rpc/jsonrpc.hpp"
#include "zapi/rpc/stored_blocks.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi {

inline constexpr std::string_view kNoHistoricalState = "historical state is not available";
inline constexpr std::string_view kUnknownBlock = "header not found";

/// -32602 for a block text that the block tag rule cannot read.
JsonRpcResponse invalid_block_tag(std::string_view text);
/// -32602 for a block hash that is no "0x" + 64 hex digits (or no text).
JsonRpcResponse invalid_block_hash(const json& hash);

/// The index of the held block with this hash ("0x" + 64 hex digits, either
/// case), or nothing; `readable` is cleared when the text is no such hash.
std::optional<std::uint64_t> held_block_by_hash(const zchain::Blockchain& chain, std::string_view hash,
                                                bool* readable);

/// Which state a read answers from: the current one (`after` none: the
/// block was left out or null, or named latest, pending, safe or finalized),
/// or the one after a held block.
struct StateBlock {
  std::optional<std::uint64_t> after;
  /// That block's time in Unix seconds (a read-only call runs in it).
  std::uint64_t timestamp = 0;
  /// Named "pending": the block the next transaction lands in, after the newest.
  bool pending = false;
};

/// Reads the block parameter at `position` of `params` on the chain its
/// caller holds the lock of: the state to answer from, or the answer refusing
/// the read: -32602 for a block it cannot read, -32000 "historical state is
/// not available" for a block older than the node keeps state for, -32000
/// "header not found" for one the chain does not have. The parameter is a
/// block tag or number text, or an EIP-1898 object {blockNumber} or
/// {blockHash[, requireCanonical]}; null counts as left out, a value of
/// another JSON type is refused. A hash no held block has is a lookup of
/// the store to make once the lock is let go (unheld_state_refusal).
std::variant<StateBlock, JsonRpcResponse, UnheldBlock> state_block(const zchain::Blockchain& chain, const json& params,
                                                                   std::size_t position);

/// The refusal of a state read at a block named by a hash no held block has:
/// "historical state is not available" when the store holds that block
/// (below the window), "header not found" when no block has it. The store
/// is read on an answer runner, with no lock held.
JsonRpcResponse unheld_state_refusal(node::AppState& state, const RpcContext& ctx, UnheldBlock lookup);

}  // namespace zapi
