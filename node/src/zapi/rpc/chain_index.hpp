#pragma once
// Lookups by id over the blocks held in memory: block id -> index and
// transaction id -> (block index, position). Ids are computed once per block
// as blocks arrive, instead of rehashing the whole window on every request.
// Callers hold the chain lock.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "node/app_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_query.hpp"

namespace zapi {

/// Index of the held block with this id, if any.
std::optional<std::uint64_t> find_block_index(const zchain::Blockchain& chain, const std::string& block_id);

/// Block index and position in the block of the first held transaction with this id.
/// The index lives in the node's state and follows its chain.
std::optional<std::pair<std::uint64_t, std::size_t>> find_transaction(node::AppState& state, const zchain::Blockchain& chain,
                                                                      const std::string& tx_id);

}  // namespace zapi
