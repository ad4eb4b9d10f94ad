#pragma once
// What a node does with each received message, and the periodic peer tasks.
// Each function takes the locks of the parts it touches, one at a time (the
// chain lock is never held while waiting on a socket); the connection tasks
// do the writing.
#include <cstdint>
#include <functional>
#include <vector>

#include "zcore/zchain/prepared_block.hpp"
#include "znet/network.hpp"

namespace znet {

/// Most bytes of blocks in one answer to GetBlocks, and blocks per answer.
inline constexpr std::size_t kMaxBlocksPerAnswer = 101;
/// A peer not heard from for longer is dropped from the table.
inline constexpr seconds kDeadPeerAge{300};

/// A received block with the work done that needs no chain: the prepared
/// block (hash, ids, signature verdicts), its pool keys, and for a NewBlock
/// its relay frame (or why none could be made).
struct ReadyBlock {
  zchain::PreparedBlock prepared;
  std::uint64_t index = 0;
  std::vector<std::string> pool_keys;
  std::shared_ptr<const Bytes> relay_frame;
  std::string relay_error;
  bool relay = false;  // a NewBlock, passed on once taken (when another connection was open as it came)
  // Once taken: whether it is at or below the chain's stored tip.
  bool stored = true;
};
/// Safe on any thread. Without `links` (the block does not link to the
/// chain's tip nor to a block before it in the inbox), nothing but its hash
/// is made: its signatures are not worth checking.
ReadyBlock ready_block(zblock::ZBlock block, bool relay, zchain::SignatureMemo* memo = nullptr, bool links = true);

/// Applies the rule of the message's kind; replies go to the sender only.
void handle_p2p_message(Network& net, InboxItem item);

/// Runs one block check; the check sets its own result.
using CheckRunner = std::function<void(std::function<void()>)>;

/// Handles the inbox's messages in order until it is closed and drained,
/// preparing the blocks of the next ones meanwhile: on the check pool, or
/// through `run_check` when given (tests that fix when checks end).
void run_inbox(Network& net, const CheckRunner& run_check = {});

/// The five periodic tasks' schedules: the first tick at once, then fixed
/// multiples of the period from the start; missed ticks run back to back.
struct PeriodicTasks {
  struct Schedule {
    seconds period;
    SteadyTime next{};
    bool started = false;
  };
  Schedule announce{seconds(30)};
  Schedule prune{seconds(60)};
  Schedule heartbeat{seconds(60)};
  Schedule peer_list{seconds(300)};
  Schedule gossip{seconds(10)};
};

/// Runs every tick due at `now`, in task order; returns when the next one is due.
SteadyTime run_due_tasks(Network& net, PeriodicTasks& tasks, SteadyTime now);

// One tick of each task.
void announce_height_tick(Network& net);
void prune_dead_peers_tick(Network& net, SteadyTime now);
void heartbeat_tick(Network& net);
void peer_list_tick(Network& net);
void tx_gossip_tick(Network& net);

}  // namespace znet
