#include "zcore/zchain/foreign_block.hpp"

#include "zcore/zchain/chain_internal.hpp"

namespace zchain {

ForeignVerdict take_foreign_block(Blockchain& chain, PreparedBlock& block, BlockSender from, NodeRole role) {
  using Kind = ForeignVerdict::Kind;
  const zblock::ZBlock& b = block.block();
  if (from_the_future(b, detail::clock(chain).now())) return {Kind::Future, std::string(kFutureBlockText)};
  const bool takes = role == NodeRole::Primary || from.followed_primary;
  switch (place_peer_block(chain, b.index, b.previous_hash, block.hash())) {
    case PeerBlockPlace::Held:
      note_peer_on_chain(chain, from.name);
      return {Kind::Held, {}};
    case PeerBlockPlace::Fork:
      note_peer_fork(chain, from.name, b.index, block.hash(), b.previous_hash);
      return {Kind::Fork, {}};
    case PeerBlockPlace::Ahead:
      // A gap, not a fork: nothing is recorded against the sender.
      return {takes ? Kind::Ahead : Kind::HeldBack, {}};
    case PeerBlockPlace::Links:
    case PeerBlockPlace::Stale:
      // A stale block goes to the checks, which refuse it as a rewrite of history.
      if (!takes) return {Kind::HeldBack, {}};
      break;
  }
  block.set_source(std::string(from.name));
  if (auto added = add_peer_block(chain, std::move(block)); !added.ok()) {
    return {Kind::Refused, added.error(), ztypes::store_stopped(added.code())};
  }
  note_peer_on_chain(chain, from.name);
  return {Kind::Taken, {}};
}

}  // namespace zchain
