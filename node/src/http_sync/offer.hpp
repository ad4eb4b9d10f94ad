#pragma once
// What the catch-up and a relay's following of its primary share: how a
// peer's answer for one height becomes a block the chain is offered, and
// how the peer's standing changes with the outcome.
#include <functional>
#include <optional>
#include <string>

#include "http_sync/catch_up.hpp"
#include "http_sync/peer_answers.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace http_sync {

/// A failed request to a peer: counted, the peer is unreachable (a relay's
/// primary is asked again after a short wait).
void mark_failure(HttpSync& sync, const std::string& url);
/// A peer whose block was refused (or that is on another branch) is asked
/// for nothing for a while, longer each time; a relay's primary never is.
void set_aside(HttpSync& sync, const std::string& url);
/// The chain took a block from the peer.
void took_block_from(HttpSync& sync, const std::string& url);

/// Refused: refused, and worth a line. RefusedAgain: the same block refused
/// at the same tip for the same reason as at the last refusal, already
/// reported. StoreRefused: refused only because this node's store takes no
/// writes, which the store logged once: neither the block nor its peer is at
/// fault, and the block is offered again once the store takes writes.
enum class Offer { Added, Refused, RefusedAgain, StoreRefused };

/// The chain's verdict on one block (zchain::take_foreign_block), under the
/// chain lock. A block the chain holds already counts as added; any other it
/// does not take is refused: one on another branch is a fork, reported once
/// for the peer; one beyond the next height answers another question; on a
/// relay, one from a peer other than its followed primary is only compared.
/// A block refused at the same tip before is not offered again. A relay's
/// primary is placed by the verdict (place_verdict): on another branch for a
/// fork, refusing for a block of its that links but that the chain refuses;
/// one whose block is taken is on this chain again.
Offer offer_block(HttpSync& sync, SharedChain& chain, const std::string& url, zchain::PreparedBlock block,
                  std::string& reason);
/// The same with the chain lock held by the caller (a run of blocks offered
/// under one hold).
Offer offer_block_locked(HttpSync& sync, zchain::Blockchain& chain, const std::string& url,
                         zchain::PreparedBlock block, std::string& reason);

/// One peer's answer for one height, rebuilt and checked as far as it can be
/// without the chain.
struct Attempt {
  enum class Kind { FetchFailed, TooLarge, Malformed, Ready };
  Kind kind = Kind::FetchFailed;
  std::string error;
  std::optional<zchain::PreparedBlock> block;
};

/// Signatures are checked only for a block that `links` (names the parent
/// expected of it): any other cannot be appended as it stands.
Attempt attempt_from(FullBlockAnswer answer, const std::function<bool(const zblock::ZBlock&)>& links,
                     peer_checks::SignatureCache* signatures);

/// The chain's newest block hash (chain lock).
std::string chain_tip_hash(SharedChain& chain);

}  // namespace http_sync
