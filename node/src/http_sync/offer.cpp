#include "http_sync/offer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/foreign_block.hpp"

namespace http_sync {

void mark_failure(HttpSync& sync, const std::string& url) {
  auto it = sync.peer_status.find(url);
  if (it == sync.peer_status.end()) return;
  SyncPeerStatus& status = it->second;
  if (status.failed_attempts < UINT32_MAX) ++status.failed_attempts;
  status.last_attempt = now_seconds(sync);
  if (status.state == SyncPeerState::Online)
    sync.log->out(fmt::format("⚠️  Peer déconnecté: {} (tentative {})", printable_url(status.url), status.failed_attempts));
  status.state = SyncPeerState::Unreachable;
  if (is_primary(sync, url)) schedule_primary_retry(sync, status);
}

namespace {

// 60 s, doubling up to 10 minutes while the peer goes on.
constexpr std::uint64_t kFirstSetAside = 60;
constexpr std::uint64_t kLongestSetAside = 600;

}  // namespace

void set_aside(HttpSync& sync, const std::string& url) {
  // The chain a relay follows is its primary's: there is no other to take.
  if (is_primary(sync, url)) return;
  auto it = sync.peer_status.find(url);
  if (it == sync.peer_status.end()) return;
  SyncPeerStatus& status = it->second;
  const std::uint64_t wait = std::min(kLongestSetAside, kFirstSetAside << std::min<std::uint32_t>(status.refusals, 4));
  if (status.refusals < UINT32_MAX) ++status.refusals;
  status.set_aside_until = now_seconds(sync) + wait;
  sync.log->err(fmt::format("⚠️  Peer {} mis à l'écart {} s : bloc refusé", printable_url(url), wait));
}

void took_block_from(HttpSync& sync, const std::string& url) {
  if (auto it = sync.peer_status.find(url); it != sync.peer_status.end()) {
    it->second.refusals = 0;
    ++it->second.delivered;
  }
}

namespace {

// The door's verdict in the catch-up's terms.
Offer judge_block(HttpSync& sync, zchain::Blockchain& c, const std::string& url, zchain::PreparedBlock block,
                  std::string& reason) {
  using Kind = zchain::ForeignVerdict::Kind;
  const std::string hash = block.hash();
  const std::string refused_key = hash + "@" + c.tip_hash;
  if (refused_key == sync.last_refused_hash) {
    reason = sync.last_refused_reason;
    return Offer::Refused;
  }
  const auto role = sync.primaries.empty() ? zchain::NodeRole::Primary : zchain::NodeRole::Relay;
  const std::uint64_t index = block.block().index;
  const auto verdict = zchain::take_foreign_block(c, block, {url, followed_primary(sync) == url}, role);
  switch (verdict.kind) {
    case Kind::Taken:
    case Kind::Held:
      return Offer::Added;
    case Kind::Fork:
      reason = fmt::format("bloc d'une autre branche (hash {})", zfork_guard::cut_utf8(hash, 20));
      return Offer::Refused;
    case Kind::Ahead:
      // Asked for the next height, the peer answered a later block.
      reason = fmt::format("block #{} is beyond the next one (#{})", index, c.height);
      return Offer::Refused;
    case Kind::HeldBack:
      reason = "block from a peer that is not the followed primary";
      return Offer::Refused;
    case Kind::Future:
      reason = verdict.reason;
      return Offer::Refused;
    case Kind::Refused:
      break;
  }
  reason = verdict.reason;
  sync.last_refused_hash = refused_key;
  sync.last_refused_reason = reason;
  return Offer::Refused;
}

}  // namespace

Offer offer_block_locked(HttpSync& sync, zchain::Blockchain& c, const std::string& url, zchain::PreparedBlock block,
                         std::string& reason) {
  const std::uint64_t index = block.block().index;
  const std::string parent = block.block().previous_hash;
  const Offer offer = judge_block(sync, c, url, std::move(block), reason);
  // A primary's block that does not follow this chain shows its branch.
  if (offer == Offer::Refused && index > 0) place_off_branch(sync, c, url, index - 1, parent);
  return offer;
}

Offer offer_block(HttpSync& sync, SharedChain& chain, const std::string& url, zchain::PreparedBlock block,
                  std::string& reason) {
  return chain.change_after_waiters(
      [&](zchain::Blockchain& c) { return offer_block_locked(sync, c, url, std::move(block), reason); });
}

Attempt attempt_from(FullBlockAnswer answer, const std::function<bool(const zblock::ZBlock&)>& links,
                     peer_checks::SignatureCache* signatures) {
  switch (answer.kind) {
    case FullBlockAnswer::Kind::Block: {
      const bool linked = links(answer.block);
      return {Attempt::Kind::Ready, {}, zchain::prepare_peer_block(std::move(answer.block), signatures, linked)};
    }
    case FullBlockAnswer::Kind::Malformed:
      return {Attempt::Kind::Malformed, std::move(answer.error), std::nullopt};
    case FullBlockAnswer::Kind::TooLarge:
      return {Attempt::Kind::TooLarge, std::move(answer.error), std::nullopt};
    case FullBlockAnswer::Kind::NoResult:
    case FullBlockAnswer::Kind::Unreadable:
      break;
  }
  return {Attempt::Kind::FetchFailed, std::move(answer.error), std::nullopt};
}

std::string chain_tip_hash(SharedChain& chain) {
  return chain.with([](const zchain::Blockchain& c) { return c.tip_hash; });
}

}  // namespace http_sync
