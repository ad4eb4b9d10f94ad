/*
 * Watches a test node's requests from within and can keep its answer runners occupied. Hooks on
 * the in-memory store and the RPC state fire while a request is served, and a probe tells whether
 * the chain lock could be had at that moment. Read counting and shaping watches share the store's
 * snapshot hook, each replacing and then clearing it, so they must not overlap.
 */
#include "off_lock.hpp"

#include <string>
#include <thread>

#include "node/chain_lock.hpp"
#include "storage/memory_store.hpp"
#include "zapi/rpc/rpc_caches.hpp"

namespace zapi::eth_testing {

bool chain_lock_free(node::AppState& state) {
  bool free = false;
  // Asked from a thread of its own, so a lock held by the reading thread itself counts as held.
  std::thread([&] {
    free = node::try_chain(state, node::kChainMoment, [](const zchain::Blockchain&) { return true; }).has_value();
  }).join();
  return free;
}

StoreReadCount::StoreReadCount(EthNode& node) : node_(node) {
  auto& store = dynamic_cast<storage::MemoryStore&>(node_.store());
  auto seen = [this](std::string_view) {
    ++reads;
    if (!chain_lock_free(node_.state())) ++reads_under_lock;
  };
  store.on_read = seen;
  store.on_snapshot_read = seen;
}

StoreReadCount::~StoreReadCount() {
  auto& store = dynamic_cast<storage::MemoryStore&>(node_.store());
  store.on_read = nullptr;
  store.on_snapshot_read = nullptr;
}

ReadsWatched call_counting_reads(EthNode& node, const std::string& method, const std::string& params) {
  StoreReadCount count(node);
  json answer = node.call(method, params);
  return {std::move(answer), count.reads, count.reads_under_lock};
}

MadeWatched call_watching_made(EthNode& node, const std::string& method, const std::string& params,
                               std::string_view read_prefix) {
  auto& store = dynamic_cast<storage::MemoryStore&>(node.store());
  std::atomic<int> made = 0, read_before = 0;
  std::atomic<bool> lock_free = true;
  node.state().rpc->before_shaping = [&] {
    ++made;
    if (lock_free && !chain_lock_free(node.state())) lock_free = false;
  };
  store.on_snapshot_read = [&](std::string_view key) {
    // Only matching reads ahead of the first shaping count: two, a shaping, then a third gives 2.
    if (key.starts_with(read_prefix) && made == 0) ++read_before;
  };
  json answer = node.call(method, params);
  node.state().rpc->before_shaping = nullptr;
  store.on_snapshot_read = nullptr;
  return {std::move(answer), made, lock_free, read_before};
}

RunnersHeld::RunnersHeld(EthNode& node) : node_(node), limits_(node.state().rpc->answers.limits()) {
  CallRunner& runners = node_.state().rpc->answers;
  for (unsigned i = 0; i < limits_.total; ++i) {
    CallJob job;
    job.client = "held " + std::to_string(i);
    job.run = [this](const CallStop&) {
      std::unique_lock lock(mu_);
      released_cv_.wait(lock, [this] { return released_; });
    };
    runners.submit(std::move(job));
  }
  while (runners.running() < limits_.total) std::this_thread::yield();
  // Waiting room goes only once every runner is held, so a further job finds neither a runner nor
  // a place.
  CallLimits full = limits_;
  full.waiting = 0;
  runners.set_limits(full);
}

RunnersHeld::~RunnersHeld() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
  // The held jobs use this object's mutex and condition variable, so they must end before it does.
  CallRunner& runners = node_.state().rpc->answers;
  while (runners.running() > 0) std::this_thread::yield();
  runners.set_limits(limits_);
}

}  // namespace zapi::eth_testing
