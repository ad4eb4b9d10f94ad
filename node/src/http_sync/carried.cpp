/*
 * Buffers checked blocks by index, so they may arrive in any order but go on the chain strictly by
 * height. A block is claimed, then kept, then moved out and applied once its index equals the
 * chain's height, and its hash is remembered afterwards. The record's own lock is held just for
 * short map and counter work, and is let go before the chain lock is asked for.
 */
#include "http_sync/carried.hpp"

#include "http_sync/standing.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/foreign_block.hpp"

namespace http_sync {

namespace {

// Blocks kept at most: a relay has no more writes than this on their way.
constexpr std::size_t kMostKept = 1024;
// Hashes of blocks taken that are remembered for `took`: an answer is
// looked at within moments of its block's arrival.
constexpr std::size_t kMostRemembered = 4096;

}  // namespace

// With height 7 and blocks 7, 8 and 10 kept, this takes 7 and 8, finds no 9, returns 2 and leaves
// 10 waiting.
std::uint64_t CarriedBlocks::take_in_order(zchain::Blockchain& chain) {
  std::uint64_t taken = 0;
  for (;;) {
    std::optional<zchain::PreparedBlock> next;
    {
      util::MutexLock lock(mu_);
      // Height is the next index to fill, so lower entries already have a block on the chain.
      std::erase_if(kept_, [&](const auto& entry) { return entry.first < chain.height; });
      auto it = kept_.find(chain.height);
      if (it == kept_.end()) return taken;
      // Moved out and erased under the lock, so the slow apply below runs without it and no other
      // thread can pick up the same block.
      next.emplace(std::move(it->second));
      kept_.erase(it);
    }
    // Copied before the apply, since the index and hash are needed after it.
    OfferedBlock offered{next->block().index, next->hash(), next->block().previous_hash};
    // Its primary's block, which a relay takes as the catch-up would.
    const std::string primary = next->source();
    const auto verdict = zchain::take_foreign_block(chain, *next, {primary, true}, zchain::NodeRole::Relay);
    if (verdict.kind != zchain::ForeignVerdict::Kind::Taken) {
      // A fork or a refusal places the primary at once, so the writes waiting
      // for its blocks are answered now; the catch-up sees to the rest.
      if (standings_) {
        Placement found = place_verdict(chain, offered, verdict, true);
        if (found.place != PrimaryPlace::Unknown) standings_->place(primary, std::move(found));
      }
      return taken;
    }
    if (standings_) standings_->took_block(primary);
    note_taken(offered.index, std::move(offered.hash));
    ++taken;
  }
}

void CarriedBlocks::keep(std::vector<zchain::PreparedBlock> blocks) {
  util::MutexLock lock(mu_);
  for (auto& block : blocks) {
    const std::uint64_t index = block.block().index;
    // The claim ends under the same lock that keeps the block, so `claim` sees no gap between the
    // two.
    claimed_.erase(index);
    // At the cap the highest index makes room, being the furthest from its turn.
    if (kept_.size() >= kMostKept) kept_.erase(std::prev(kept_.end()));
    // For a duplicate index the block kept first stays.
    kept_.try_emplace(index, std::move(block));
  }
}

std::optional<std::uint64_t> CarriedBlocks::offer(util::Record<zchain::Blockchain>& chain,
                                                  std::vector<zchain::PreparedBlock> blocks) {
  keep(std::move(blocks));
  return take_next(chain);
}

std::optional<std::uint64_t> CarriedBlocks::offer_locked(zchain::Blockchain& chain,
                                                         std::vector<zchain::PreparedBlock> blocks) {
  keep(std::move(blocks));
  if (take_in_order(chain) == 0) return std::nullopt;
  return chain.height - 1;
}

std::optional<std::uint64_t> CarriedBlocks::take_next(util::Record<zchain::Blockchain>& chain) {
  {
    util::MutexLock lock(mu_);
    if (kept_.empty()) return std::nullopt;
  }
  std::optional<std::uint64_t> tip;
  chain.change([&](zchain::Blockchain& c) {
    if (take_in_order(c) > 0) tip = c.height - 1;
  });
  return tip;
}

bool CarriedBlocks::has_next(std::uint64_t height) {
  util::MutexLock lock(mu_);
  return kept_.contains(height);
}

bool CarriedBlocks::took(std::uint64_t index, std::string_view hash) {
  util::MutexLock lock(mu_);
  auto it = taken_.find(index);
  return it != taken_.end() && it->second == hash;
}

void CarriedBlocks::note_taken(std::uint64_t index, std::string hash) {
  util::MutexLock lock(mu_);
  // The map is ordered by index, so trimming below drops the lowest heights first.
  taken_.insert_or_assign(index, std::move(hash));
  while (taken_.size() > kMostRemembered) taken_.erase(taken_.begin());
}

bool CarriedBlocks::claim(std::uint64_t index, std::uint64_t height) {
  util::MutexLock lock(mu_);
  // With height 100, index 99 is refused and 100 may be claimed.
  if (index < height || kept_.contains(index) || claimed_.size() >= kMostKept) return false;
  return claimed_.insert(index).second;
}

void CarriedBlocks::drop(std::uint64_t index) {
  util::MutexLock lock(mu_);
  claimed_.erase(index);
}

std::optional<std::uint64_t> CarriedBlocks::lowest() {
  util::MutexLock lock(mu_);
  if (kept_.empty()) return std::nullopt;
  return kept_.begin()->first;
}

bool CarriedBlocks::expecting() {
  util::MutexLock lock(mu_);
  return !kept_.empty() || !claimed_.empty() || answers_due_ > 0;
}

void CarriedBlocks::answer_due() {
  util::MutexLock lock(mu_);
  ++answers_due_;
}

void CarriedBlocks::answer_came() {
  util::MutexLock lock(mu_);
  // The count is unsigned: a surplus call at zero would wrap it and leave `expecting` true.
  if (answers_due_ > 0) --answers_due_;
}

}  // namespace http_sync
