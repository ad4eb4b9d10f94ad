#pragma once
// Where an answer's store reads happen, and where it is made, against the
// chain lock: for tests that answers read history with the lock let go.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "eth_node.hpp"
#include "zapi/rpc/call_runner.hpp"

namespace zapi::eth_testing {

/// Whether another thread finds the chain lock free now.
bool chain_lock_free(node::AppState& state);

/// Counts the node's store reads while it lives, and those made while the
/// chain lock was held.
class StoreReadCount {
 public:
  explicit StoreReadCount(EthNode& node);
  ~StoreReadCount();
  StoreReadCount(const StoreReadCount&) = delete;
  StoreReadCount& operator=(const StoreReadCount&) = delete;

  std::atomic<int> reads = 0;
  std::atomic<int> reads_under_lock = 0;

 private:
  EthNode& node_;
};

/// An answer, with how many reads the store had meanwhile and how many of
/// them were made while the chain lock was held.
struct ReadsWatched {
  json answer;
  int reads = 0;
  int reads_under_lock = 0;
};
ReadsWatched call_counting_reads(EthNode& node, const std::string& method, const std::string& params);

/// An answer, with how often it was about to be made, whether the chain lock
/// was free each time, and how many store reads of keys starting with
/// `read_prefix` came before it was first about to be made (where the
/// request is taken, not where answers are made).
struct MadeWatched {
  json answer;
  int made = 0;
  bool lock_free = true;
  int read_before = 0;
};
MadeWatched call_watching_made(EthNode& node, const std::string& method, const std::string& params,
                               std::string_view read_prefix = "");

/// Every answer runner held busy, and no room to wait for one, while it
/// lives: an answer sent to the runners is refused at once (-32005), one
/// made where the request is taken is not.
class RunnersHeld {
 public:
  explicit RunnersHeld(EthNode& node);
  ~RunnersHeld();
  RunnersHeld(const RunnersHeld&) = delete;
  RunnersHeld& operator=(const RunnersHeld&) = delete;

 private:
  EthNode& node_;
  CallLimits limits_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

}  // namespace zapi::eth_testing
