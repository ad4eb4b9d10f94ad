/*
 * Holds blocks for peers in a bounded queue: queue_broadcast adds at the back, and
 * flush_broadcasts pops from the front under delivery_mu, which keeps a second flusher from
 * overtaking the first.
 */
#include "zapi/handlers/broadcast.hpp"

#include <mutex>

#include "storage/group_commit.hpp"
#include "zapi/handlers/rpc_caches.hpp"

namespace zapi {

namespace {

// Bounds memory if no sink drains the queue for a long time.
constexpr std::size_t kMaxQueued = 10'000;

}  // namespace

void set_broadcast_sink(AppState& state, BroadcastSink sink) {
  auto& q = state.rpc->broadcasts;
  std::lock_guard lock(q.mu);
  q.sink = std::move(sink);
}

void queue_broadcast(AppState& state, BroadcastItem item) {
  if (state.durable) item.write_mark = state.durable->thread_write_mark();
  auto& q = state.rpc->broadcasts;
  std::lock_guard lock(q.mu);
  // At 10,000 items the oldest is dropped to admit the new one.
  if (q.items.size() >= kMaxQueued) q.items.pop_front();
  q.items.push_back(std::move(item));
}

void flush_broadcasts(AppState& state) {
  auto& q = state.rpc->broadcasts;
  std::lock_guard delivery(q.delivery_mu);
  while (true) {
    BroadcastItem item;
    BroadcastSink sink;
    {
      std::lock_guard lock(q.mu);
      if (q.items.empty()) return;
      item = std::move(q.items.front());
      q.items.pop_front();
      sink = q.sink;
    }
    // Called without q.mu, so others can queue while the sink works.
    if (sink) sink(state, item);
  }
}

}  // namespace zapi
