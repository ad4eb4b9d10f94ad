#pragma once
// The blocks a relay's primary carries in its answers to passed-on writes:
// kept until the block before each is on the chain, then taken in order by
// whichever thread finds it next (a relay thread, or the catch-up).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.hpp"
#include "util/record.hpp"
#include "util/shared.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace zchain {
struct Blockchain;
}

namespace http_sync {

class PrimaryStandings;

class CarriedBlocks {
 public:
  /// `standings`: where a block not taken places the primary that carried it
  /// (a fork, a block the chain refuses), and a block taken ends a refusal;
  /// none: not kept.
  explicit CarriedBlocks(std::shared_ptr<PrimaryStandings> standings = nullptr) : standings_(std::move(standings)) {}

  /// Keeps the blocks (checked already, without the chain) and takes every
  /// kept block that comes next on the chain, in order, under one hold of
  /// the chain lock. The chain's tip index when any was taken.
  std::optional<std::uint64_t> offer(util::Record<zchain::Blockchain>& chain, std::vector<zchain::PreparedBlock> blocks);
  /// As `offer`, under the chain lock the caller holds, so that what it
  /// looks at next (is its block here?) costs no second hold.
  std::optional<std::uint64_t> offer_locked(zchain::Blockchain& chain, std::vector<zchain::PreparedBlock> blocks);
  /// Takes the kept blocks that now come next (others took blocks before them).
  std::optional<std::uint64_t> take_next(util::Record<zchain::Blockchain>& chain);
  /// Keeps the blocks without the chain lock: whoever holds it or takes it
  /// next takes them in their turn.
  void keep(std::vector<zchain::PreparedBlock> blocks);
  /// Whether the block `hash` at `index` went on the chain through this
  /// record (recent blocks only), without the chain lock: the chain only
  /// grows, so a block taken stays. False says nothing.
  bool took(std::uint64_t index, std::string_view hash);
  /// Whether the block at `height` (the chain's next) is kept: a thread that
  /// just let go of the chain lock takes it, since whoever kept it may have
  /// found the lock held and left it to that holder.
  bool has_next(std::uint64_t height);
  /// Notes a block the catch-up put on the chain, for `took`.
  void note_taken(std::uint64_t index, std::string hash);
  /// The lowest index kept, if any: the blocks before it are missing.
  std::optional<std::uint64_t> lowest();
  /// Whether blocks are kept or being checked, or answers that may carry
  /// some are on their way: more are coming.
  bool expecting();
  /// An answer that may carry blocks is on its way (a write passed on), until
  /// `answer_came`: each block travels in one answer, not in all of them.
  void answer_due();
  void answer_came();
  /// Whether a carried block is still wanted: not held (below `height`), not
  /// kept, and not being checked by another thread, which it now is by the
  /// caller until offered or `drop`ped. Many answers carry the same blocks:
  /// each is checked once.
  bool claim(std::uint64_t index, std::uint64_t height);
  void drop(std::uint64_t index);

 private:
  // The chain lock is held (the caller's `chain`); takes this record's lock inside it.
  std::uint64_t take_in_order(zchain::Blockchain& chain);

  const std::shared_ptr<PrimaryStandings> standings_;
  util::Mutex mu_;
  std::map<std::uint64_t, zchain::PreparedBlock> kept_ GUARDED_BY(mu_);
  std::set<std::uint64_t> claimed_ GUARDED_BY(mu_);
  std::map<std::uint64_t, std::string> taken_ GUARDED_BY(mu_);
  std::size_t answers_due_ GUARDED_BY(mu_) = 0;
};

}  // namespace http_sync
