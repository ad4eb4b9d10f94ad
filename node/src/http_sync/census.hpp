#pragma once
// The census of the sync peers: each is asked for its genesis and sorted
// into online, unreachable or quarantined.
#include <cstdint>
#include <optional>
#include <string>

#include "http_sync/catch_up.hpp"
#include "http_sync/sync_state.hpp"

namespace http_sync {

/// Visits every peer of the list once, in order (a URL listed twice twice).
/// `local_chain_id` is this node's chain id. Never fails: every problem
/// becomes a peer state and printed lines.
void check_peers(HttpSync& sync, const std::string& local_genesis, std::uint64_t local_chain_id);

/// A relay's primaries that never answered the census are visited again
/// soon rather than after the census's long pauses: those due, or all of
/// them with `all` (one just answered a write).
void check_unseen_primaries(HttpSync& sync, const std::string& local_genesis, std::uint64_t local_chain_id,
                            bool all);

/// A relay's primaries not known to be on this chain (never looked at, gone
/// silent since, or found on another chain; not one whose block this chain
/// refuses) are visited and placed: those
/// due, or with `all` (a write waits for it) every one not on another
/// chain. A visit is the census's, then its tip (and, when it is ahead, its
/// block at this chain's tip) is compared with this chain. Each visit ends
/// with the standings told, so a waiting write goes on. Nothing without
/// standings.
void place_primaries(HttpSync& sync, SharedChain& chain, const std::string& local_genesis,
                     std::uint64_t local_chain_id, bool all);

/// The identity check of a peer with the right genesis: the problem found,
/// or none. `other_chain_id` is set to the peer's chain id when the problem
/// is a chain id mismatch, and `relay` (when given) to whether the peer
/// names itself a relay, when its identity says.
std::optional<std::string> check_identity(HttpSync& sync, const std::string& url, const std::string& local_genesis,
                                          std::uint64_t local_chain_id, std::optional<std::uint64_t>& other_chain_id,
                                          std::optional<bool>* relay = nullptr);

}  // namespace http_sync
