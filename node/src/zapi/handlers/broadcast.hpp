#pragma once
// Telling peers about blocks the node made. Items are queued while the chain
// lock is still held, so they leave in the order the chain appended them, and
// are handed to the peer layer after that lock is released; the answer to the
// client never waits for peers.
#include <cstdint>
#include <functional>
#include <optional>

#include "zapi/app_state.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/ztx/ztx.hpp"

namespace zapi {

struct BroadcastItem {
  zblock::ZBlock block;
  std::optional<ztx::ZTx> transaction;  // a client's transfer sealed in `block`
  std::uint64_t height = 0;               // the index recorded as the local height
  /// The store's mark of the write that stored `block` (set when queued):
  /// peers hear of the block only once a sync covers it.
  std::uint64_t write_mark = 0;
};

/// The peer layer's side: called with the Network lock free, one item at a
/// time and in order. Start-up installs it once the peer network exists;
/// until then items are dropped.
using BroadcastSink = std::function<void(AppState& state, const BroadcastItem& item)>;
void set_broadcast_sink(AppState& state, BroadcastSink sink);

/// Queues an item; call while holding the chain lock that appended the
/// block, on the thread that stored it.
void queue_broadcast(AppState& state, BroadcastItem item);

/// Hands every queued item to the sink, in order; call after releasing the
/// chain lock. Concurrent callers never reorder items.
void flush_broadcasts(AppState& state);

}  // namespace zapi
