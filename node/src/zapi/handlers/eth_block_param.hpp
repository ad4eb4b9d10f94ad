#pragma once
// The block parameter of the Ethereum methods. The node keeps the current
// state only, so a read of account state answers for the latest block and
// refuses any other rather than pass the current state off as an old one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zapi/app_state.hpp"
#include "zapi/handlers/jsonrpc.hpp"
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

/// Nothing when the block parameter at `position` of `params` names the
/// latest block or is left out (or null); else the answer refusing the read:
/// -32602 for a block it cannot read, -32000 "historical state is not
/// available" for an older block, -32000 "header not found" for one the chain
/// does not have. The parameter is a block tag or number text, or an EIP-1898
/// object {blockNumber} or {blockHash[, requireCanonical]}; a value of another
/// JSON type counts as left out. With a patience, rpc_chain_busy() when the
/// chain lock stayed taken that long.
std::optional<JsonRpcResponse> refuse_unless_latest(AppState& state, const json& params, std::size_t position,
                                                    std::optional<ChainPatience> patience = std::nullopt);

}  // namespace zapi
