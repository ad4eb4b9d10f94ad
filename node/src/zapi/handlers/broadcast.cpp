#include "zapi/handlers/broadcast.hpp"

#include <deque>
#include <mutex>

namespace zapi {

namespace {

struct Queue {
  std::mutex mu;           // guards items and sink
  std::mutex delivery_mu;  // one deliverer at a time keeps the order
  std::deque<BroadcastItem> items;
  BroadcastSink sink;
};

Queue& queue() {
  static Queue q;
  return q;
}

// Bounds memory if no sink drains the queue for a long time.
constexpr std::size_t kMaxQueued = 10'000;

}  // namespace

void set_broadcast_sink(BroadcastSink sink) {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  q.sink = std::move(sink);
}

void queue_broadcast(BroadcastItem item) {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  if (q.items.size() >= kMaxQueued) q.items.pop_front();
  q.items.push_back(std::move(item));
}

void flush_broadcasts(AppState& state) {
  auto& q = queue();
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
    if (sink) sink(state, item);
  }
}

}  // namespace zapi
