#pragma once
// The census of the sync peers: each is asked for its genesis and sorted
// into online, unreachable or quarantined.
#include <cstdint>
#include <optional>
#include <string>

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

/// The identity check of a peer with the right genesis: the problem found,
/// or none. `chain_id_mismatch` is set when the problem is a chain id mismatch.
std::optional<std::string> check_identity(HttpSync& sync, const std::string& url, const std::string& local_genesis,
                                          std::uint64_t local_chain_id, bool& chain_id_mismatch);

}  // namespace http_sync
