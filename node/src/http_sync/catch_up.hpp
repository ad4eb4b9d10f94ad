#pragma once
// One cycle of the block catch-up: ask the online peers their height, then
// fetch each missing block from the best peer that has it and hand it to the
// chain.
#include <atomic>
#include <cstdint>

#include "util/shared.hpp"
#include "http_sync/sync_state.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace http_sync {

using SharedChain = util::Shared<zchain::Blockchain>;

/// The index of the chain's newest block, 0 when it holds none (chain lock).
std::uint64_t local_tip_index(SharedChain& chain);

/// One cycle. The chain lock is held only to read the height and around each
/// add_peer_block, never across a request. `up_to_date_rounds` counts the
/// cycles in which no peer was ahead, for the whole process.
void catch_up(HttpSync& sync, SharedChain& chain, std::atomic<std::uint64_t>& up_to_date_rounds);

}  // namespace http_sync
