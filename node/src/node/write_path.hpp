#pragma once
// The way of a write, read straight through: a handler (or block
// production) checks its request, then seal_and_announce runs the chain
// operation under the chain lock; a block it appended is queued for peers
// there, in the order the chain appended it, and the queue is handed to the
// node's announcer once the lock is released. The announcer tells peers from
// its own thread once a sync covers the blocks: neither the answer to the
// client nor the thread that sealed waits for peers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "node/app_state.hpp"
#include "node/chain_lock.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace node {

struct BroadcastItem {
  zblock::ZBlock block;
  std::optional<ztx::ZTx> transaction;  // a client's transfer sealed in `block`
  std::uint64_t height = 0;               // the index recorded as the local height
  /// The store's mark of the write that stored `block` (set when queued):
  /// peers hear of the block only once a sync covers it.
  std::uint64_t write_mark = 0;
  /// What the chain said `block` paid, for `console`: printed once a sync
  /// covers the block, never while the store could still lose it.
  ztypes::LogSink* console = nullptr;
  std::vector<std::string> paid_lines;
};

/// Prints an item's paid lines (once its block is stored).
void print_paid_lines(const BroadcastItem& item);

/// Tells peers of the blocks this node sealed. Called with no chain lock
/// held, one item at a time, in the order the chain appended the blocks,
/// with the write path's queue lock held: it must not wait (it takes the
/// item over; waiting for the item's write mark to be synced, then printing
/// its paid lines, is its own thread's business).
class BlockAnnouncer {
 public:
  virtual ~BlockAnnouncer() = default;
  virtual void announce(BroadcastItem item) = 0;
};

/// The node's write path: the queue of sealed blocks not yet announced and
/// the announcer they go to (defined in write_path.cpp; guards itself).
struct WritePath;
std::shared_ptr<WritePath> new_write_path(std::shared_ptr<ChainRecord> chain);

/// Installs the announcer (start-up, once the peer network exists); until
/// then sealed blocks are dropped, not held.
void set_block_announcer(AppState& state, std::shared_ptr<BlockAnnouncer> announcer);

/// Queues an item; call while holding the chain lock that appended the
/// block, so the store's latest mark read there covers it.
void queue_broadcast(AppState& state, BroadcastItem item);

/// Reads a transfer's replay guard from the chain's store before the chain
/// lock is taken, so that the check under it rarely reads the store.
void read_guard_ahead(AppState& state, zchain::VerifiedTransfer& transfer);

/// Prints the chain's held lines, then hands every queued item to the
/// announcer, in order, without waiting; call after releasing the chain lock.
/// Concurrent callers never reorder lines or items.
void flush_broadcasts(AppState& state);

/// What peers hear with a sealed block: the block alone, or also the client's
/// transfer sealed in it (its first transaction), gossiped on its own.
enum class SealedWith { BlockOnly, Transfer };

namespace detail {
// The chain's changing side, for the templates below alone.
ChainRecord& chain_to_change(AppState& state);
ChainRecord& chain_to_change(WritePath& path);
// While it lives (under the chain lock), what the chain prints is queued in
// the order printed and written out by flush_broadcasts once the lock is let
// go: the console's write is not paid while others wait for the chain.
// Lines that say what a block paid go with the block instead, and wait for
// its sync (queue_if_sealed takes them).
class HeldLines final : public ztypes::LogSink {
 public:
  HeldLines(AppState& state, zchain::Blockchain& chain);
  ~HeldLines() override;
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  void out(std::string_view line) override;
  void err(std::string_view line) override;
  void out_once_stored(std::string_view line) override;
  /// The paid lines so far, for the item of the block they are about.
  std::vector<std::string> take_paid() { return std::exchange(paid_, {}); }
  ztypes::LogSink* console() const { return console_; }

 private:
  WritePath& path_;
  zchain::Blockchain& chain_;
  ztypes::LogSink* const console_;
  std::vector<std::string> paid_;  // under the chain lock, as the sink is
};
// Queues the newest block when `seal` appended one, with the paid lines
// `held` kept; true when it let a queued wallet transaction of one of its
// senders have its turn.
bool queue_if_sealed(AppState& state, const zchain::Blockchain& chain, std::uint64_t height_before,
                     SealedWith with, HeldLines& held);
// What both ways of sealing run under the chain lock: `seal`, with the
// chain's lines held until the lock is let go and the block it appended
// queued; `queued_due` tells whether a queued transaction's turn came.
template <class R, class Seal>
R seal_under_lock(AppState& state, zchain::Blockchain& chain, SealedWith with, Seal& seal, bool& queued_due) {
  HeldLines held(state, chain);
  const std::uint64_t height_before = chain.height;
  R out = seal(chain);
  if (out.ok()) queued_due = queue_if_sealed(state, chain, height_before, with, held);
  return out;
}
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<ztypes::Result<T>> : std::true_type {};
}  // namespace detail

/// Seals, one after the other and each in a block of its own, the queued
/// wallet transactions whose turn has come (zchain/tx_pool.hpp), announcing
/// each as any sealed block. Start-up calls it once the announcer is in place.
void seal_due_queued(AppState& state);

/// The one way a handler seals: runs `seal` (a chain operation returning a
/// ztypes::Result) on the chain under its lock; when it succeeded and
/// appended a block, that block is queued there, and the queue is flushed
/// once the lock is released. A queued wallet transaction whose turn the
/// block brought is sealed after it. Returns what `seal` returned.
template <class Seal>
auto seal_and_announce(AppState& state, SealedWith with, Seal&& seal) {
  using R = std::decay_t<decltype(seal(std::declval<zchain::Blockchain&>()))>;
  static_assert(detail::IsResult<R>::value, "a sealing operation returns a ztypes::Result");
  bool queued_due = false;
  R sealed = detail::chain_to_change(state).change([&](zchain::Blockchain& chain) -> R {
    return detail::seal_under_lock<R>(state, chain, with, seal, queued_due);
  });
  flush_broadcasts(state);
  if (queued_due) seal_due_queued(state);
  return sealed;
}

/// The same, waiting at most `patience` for the chain lock: nothing (nothing
/// run, nothing queued) when it stayed taken.
template <class Seal>
auto seal_and_announce_within(AppState& state, ChainPatience patience, SealedWith with, Seal&& seal) {
  using R = std::decay_t<decltype(seal(std::declval<zchain::Blockchain&>()))>;
  static_assert(detail::IsResult<R>::value, "a sealing operation returns a ztypes::Result");
  bool queued_due = false;
  ChainRecord& record = detail::chain_to_change(state);
  auto sealed = detail::try_holder<zchain::Blockchain>(
      [&](auto& run) { return record.try_change(run); }, patience, [&](zchain::Blockchain& chain) -> R {
        return detail::seal_under_lock<R>(state, chain, with, seal, queued_due);
      });
  if (sealed) flush_broadcasts(state);
  if (queued_due) seal_due_queued(state);
  return sealed;
}

/// The one way to change the chain without appending a block (bridge
/// records, promotional contacts, votes' balance notes, validators): runs
/// `work` on the chain under its lock and returns what it returned.
template <class Work>
decltype(auto) change_chain(AppState& state, Work&& work) {
  return detail::chain_to_change(state).change(std::forward<Work>(work));
}

/// The same through the write path alone, for work that has left its
/// request and keeps only the parts of the node it needs.
template <class Work>
decltype(auto) change_chain(WritePath& path, Work&& work) {
  return detail::chain_to_change(path).change(std::forward<Work>(work));
}

}  // namespace node
