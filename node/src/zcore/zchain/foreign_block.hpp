#pragma once
// The one door for blocks made by other nodes, whatever brought them (a peer's
// frame, the HTTP catch-up, a block carried back in a primary's answer): every
// node applies the same acceptance rule, as seal_and_announce is the one way
// for its own blocks. The callers keep their transport: the lock, fetching,
// and what they print or ask next for each verdict.
#include <string>
#include <string_view>

#include "zcore/zchain/prepared_block.hpp"

namespace zchain {

/// How a node grows its chain from others' blocks. A primary (a node that
/// writes, or follows nobody) takes any sender's block that fits; a relay's
/// chain is its primary's, so a block from any other sender is only compared
/// with it.
enum class NodeRole { Primary, Relay };

/// Who sent a foreign block: named in fork records and refusal reports.
/// `followed_primary`: the sender is the primary this relay follows.
struct BlockSender {
  std::string_view name;
  bool followed_primary = false;
};

struct ForeignVerdict {
  enum class Kind {
    Taken,     // it linked, passed every check and is the new tip
    Held,      // this very block is on the chain already (it came again)
    Ahead,     // beyond the next index: blocks are missing before it
    HeldBack,  // a relay does not take it from this sender (not its primary)
    Fork,      // another branch at the tip's index or the next; the sender is recorded once
    Future,    // dated more than kMaxFutureSeconds after the chain's clock
    Refused,   // the chain's checks refused it (a stale block among them)
  };
  Kind kind = Kind::Refused;
  /// Why, for Future and Refused.
  std::string reason;
  /// Refused only because this node's store takes no writes (a damaged
  /// table, a full disk): the store logged that once, so nothing is said of
  /// the block or its sender.
  bool store_refused = false;
};

/// The verdict on a block from `from`, by the chain's clock, under the chain
/// lock. Only Taken changes the chain; Held notes the sender on this chain and
/// Fork records it on another branch. `block` is moved into the chain's checks
/// when it gets that far (Taken, Refused) and left as it was otherwise.
ForeignVerdict take_foreign_block(Blockchain& chain, PreparedBlock& block, BlockSender from, NodeRole role);

}  // namespace zchain
