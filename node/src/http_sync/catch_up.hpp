#pragma once
// One cycle of the block catch-up: ask the online peers their height, then
// fetch each missing block from the best peer that has it and hand it to the
// chain.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/record.hpp"
#include "util/shared.hpp"
#include "http_sync/standing.hpp"
#include "http_sync/sync_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace http_sync {

class CarriedBlocks;

using SharedChain = util::Record<zchain::Blockchain>;

/// The index of the chain's newest block, 0 when it holds none (chain lock).
std::uint64_t local_tip_index(SharedChain& chain);

/// A relay's primary found on another branch or network, or whose block
/// this chain refuses: no write goes there until a look finds it on this
/// chain again, or a block is taken from it; or found to lead back to this
/// node: none goes there again. Nothing for any other place or peer, or
/// without standings.
void place_primary(HttpSync& sync, const std::string& url, Placement found);
/// A relay's primary seen holding block `hash` at `index` where this chain
/// (locked by the caller) holds another is on another branch: no write goes
/// there until a look finds it on this chain again. Nothing for any other
/// peer, or without standings.
void place_off_branch(HttpSync& sync, const zchain::Blockchain& chain, const std::string& url, std::uint64_t index,
                      std::string_view hash);

/// One cycle. The chain lock is held only to read the height and around each
/// add_peer_block, never across a request. `up_to_date_rounds` counts the
/// cycles in which no peer was ahead, for the whole process. A relay's
/// primaries that stopped answering are asked again when due, or all of them
/// with `all_primaries` (a write just reached one). A relay that follows a
/// primary ahead of it hands that primary's tip to `follow` (its pipeline,
/// many blocks per request) rather than asking for one block at a time;
/// none: every block is asked for alone.
using FollowTip = std::function<bool(const std::string& url, std::uint64_t height)>;
void catch_up(HttpSync& sync, SharedChain& chain, std::atomic<std::uint64_t>& up_to_date_rounds,
              bool all_primaries = false, const FollowTip& follow = {});

/// A relay's primary named its tip (`height`): the missing blocks up to it
/// are asked of it at once, many per request and a few requests at a time,
/// with no poll first; a tip named meanwhile is asked for too, beside the
/// fetches under way. Quiet but for what goes wrong; false when the
/// chain did not reach the height.
struct FollowSignals {
  /// A tip the primary named since it was last asked, if any.
  std::function<std::optional<std::uint64_t>()> newer;
  /// Waits, briefly and at most `most`, for a tip to be named or a fetch to
  /// come back.
  std::function<void(std::chrono::milliseconds most)> pause;
  /// Called on a fetch thread as each fetch comes back.
  std::function<void()> fetched;
  /// The blocks the primary's answers carried, taken in their turn.
  CarriedBlocks* carried = nullptr;
};
bool follow_primary_tip(HttpSync& sync, SharedChain& chain, const std::string& url, std::uint64_t height,
                        const FollowSignals& signals = {});

/// A relay's validator set is its primary's: the producer of the newest made
/// block, when this node does not know it, is taken with the stake the
/// primary lists (GET "/validators") once that block's stake proof bears it
/// out. Asks at most every few seconds.
void learn_primary_producer(HttpSync& sync, SharedChain& chain, const std::string& url);

}  // namespace http_sync
