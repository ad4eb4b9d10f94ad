/*
 * Turns a peer's full-block answer into a block offered to the chain, and keeps the peer's
 * standing in step with the outcome. attempt_from prepares the block without the chain;
 * offer_block then goes through the shared chain to offer_block_locked, which gets a verdict from
 * judge_block and turns it into an Offer and, on a refusal, a reason text. Two memories in
 * HttpSync cut repeated work: the last block refused at a tip, and the last refusal reported.
 * mark_failure, set_aside and took_block_from change the peer's entry in peer_status and ignore a
 * url that has none.
 */
#include "http_sync/offer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http_sync/standing.hpp"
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
  // Only the step from Online to Unreachable is logged; further failures just raise the count.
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
  // Reads refusals before it is raised: 60, 120, 240, 480, then 960 cut to 600. Capping the shift
  // at 4 keeps a large count from shifting the bits out.
  const std::uint64_t wait = std::min(kLongestSetAside, kFirstSetAside << std::min<std::uint32_t>(status.refusals, 4));
  if (status.refusals < UINT32_MAX) ++status.refusals;
  status.set_aside_until = now_seconds(sync) + wait;
  sync.log->err(fmt::format("⚠️  Peer {} mis à l'écart {} s : bloc refusé", printable_url(url), wait));
}

void took_block_from(HttpSync& sync, const std::string& url) {
  if (auto it = sync.peer_status.find(url); it != sync.peer_status.end()) {
    // The next refusal starts at 60 s again.
    it->second.refusals = 0;
    ++it->second.delivered;
  }
}

namespace {

using Kind = zchain::ForeignVerdict::Kind;

// The door's verdict, or the one it gave this block at this tip before
// (`refused_key`) when its checks refused it.
zchain::ForeignVerdict judge_block(HttpSync& sync, zchain::Blockchain& c, const std::string& url,
                                   zchain::PreparedBlock& block, const std::string& refused_key, bool followed) {
  // The key holds the tip's hash, so a block refused earlier is judged again once the chain has
  // moved.
  if (refused_key == sync.last_refused_hash) return {Kind::Refused, sync.last_refused_reason};
  const auto role = sync.primaries.empty() ? zchain::NodeRole::Primary : zchain::NodeRole::Relay;
  auto verdict = zchain::take_foreign_block(c, block, {url, followed}, role);
  // A refusal by the store says nothing about the block, so it is not remembered and the block
  // gets a full check next time.
  if (verdict.kind == Kind::Refused && !verdict.store_refused) {
    sync.last_refused_hash = refused_key;
    sync.last_refused_reason = verdict.reason;
  }
  return verdict;
}

// A refusal in the catch-up's terms.
std::string refusal_text(const zchain::ForeignVerdict& verdict, const OfferedBlock& offered, std::uint64_t height) {
  switch (verdict.kind) {
    case Kind::Fork:
      return fmt::format("bloc d'une autre branche (hash {})", zfork_guard::cut_utf8(offered.hash, 20));
    case Kind::Ahead:
      // Asked for the next height, the peer answered a later block.
      return fmt::format("block #{} is beyond the next one (#{})", offered.index, height);
    case Kind::HeldBack:
      return "block from a peer that is not the followed primary";
    case Kind::Taken:
    case Kind::Held:
    case Kind::Future:
    case Kind::Refused:
      break;
  }
  return verdict.reason;
}

}  // namespace

Offer offer_block_locked(HttpSync& sync, zchain::Blockchain& c, const std::string& url, zchain::PreparedBlock block,
                         std::string& reason) {
  // Copied first: judge_block passes the block on by non-const reference, and these fields are
  // still needed after it.
  const OfferedBlock offered{block.block().index, block.hash(), block.block().previous_hash};
  const std::string refused_key = offered.hash + "@" + c.tip_hash;
  const bool followed = followed_primary(sync) == url;
  const zchain::ForeignVerdict verdict = judge_block(sync, c, url, block, refused_key, followed);
  if (verdict.kind == Kind::Taken || verdict.kind == Kind::Held) {
    if (verdict.kind == Kind::Taken && sync.standings && is_primary(sync, url)) sync.standings->took_block(url);
    return Offer::Added;
  }
  // Leaves before reason is set and before the primary is placed, so a store that takes no writes
  // does not count against the peer.
  if (verdict.store_refused) return Offer::StoreRefused;
  reason = refusal_text(verdict, offered, c.height);
  place_primary(sync, url, place_verdict(c, offered, verdict, followed));
  // Asked again at every look, a block refused is reported once per block, tip and reason.
  std::string report = refused_key + "\n" + reason;
  if (report == sync.last_reported_refusal) return Offer::RefusedAgain;
  sync.last_reported_refusal = std::move(report);
  return Offer::Refused;
}

Offer offer_block(HttpSync& sync, SharedChain& chain, const std::string& url, zchain::PreparedBlock block,
                  std::string& reason) {
  // The lambda moves the block away, so it can be run only once.
  return chain.change_after_waiters(
      [&](zchain::Blockchain& c) { return offer_block_locked(sync, c, url, std::move(block), reason); });
}

Attempt attempt_from(FullBlockAnswer answer, const std::function<bool(const zblock::ZBlock&)>& links,
                     peer_checks::SignatureCache* signatures) {
  switch (answer.kind) {
    case FullBlockAnswer::Kind::Block: {
      // Must come before the next line moves the answer's block away.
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
  // No result and an unreadable answer both end here, as a failed fetch with the answer's own
  // text.
  return {Attempt::Kind::FetchFailed, std::move(answer.error), std::nullopt};
}

std::string chain_tip_hash(SharedChain& chain) {
  // The hash is returned by value and outlives the lock; the tip may have changed by the time it
  // is used.
  return chain.with([](const zchain::Blockchain& c) { return c.tip_hash; });
}

}  // namespace http_sync
