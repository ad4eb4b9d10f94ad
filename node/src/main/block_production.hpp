#pragma once
// The node's own block producer: an initial block on a fresh chain, then a
// tick every 3 s that seals waiting transactions in batches and makes a
// heartbeat block every block_time seconds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace boost::asio {
class io_context;
}

namespace znode {

/// A block this task made, as read under the chain lock right after.
struct ProducedBlock {
  std::uint64_t height = 0;   // Blockchain.height after the block
  std::size_t tx_count = 0;   // transactions in the block
  std::string hash;           // the block's id text
};

/// What block production needs of the chain and the peer layer. Each call
/// takes and releases its own locks (never across a wait).
class ProductionChain {
 public:
  virtual ~ProductionChain() = default;
  /// Blocks of the chain, genesis included (chain lock).
  virtual std::size_t block_count() = 0;
  /// Waiting transactions (chain lock).
  virtual std::size_t pending_count() = 0;
  /// The stake-weighted producer, or `fallback` when none is chosen (chain,
  /// then validator set lock).
  virtual std::string choose_producer(const std::string& fallback) = 0;
  /// Makes a block in the producer's name with an empty signature and queues
  /// it for peers in the same hold of the chain lock, as every write does, so
  /// blocks leave in chain order; the node's announcer tells peers once a
  /// sync covers it, and records the height. Nothing here waits for that.
  /// The start-up block of a fresh chain is made so too: a peer connected
  /// before it hears of it like of any other.
  virtual ztypes::Result<ProducedBlock> produce(const std::string& producer) = 0;
};

/// The durations of the task; the node uses the defaults, tests scale them.
struct ProductionTimings {
  std::chrono::milliseconds initial_wait{30'000};
  std::chrono::milliseconds relay_initial_wait{120'000};
  std::chrono::milliseconds tick{3'000};
  std::chrono::milliseconds batch_grace{10'000};
  /// Length of one second of block_time (the heartbeat period).
  std::chrono::milliseconds second{1'000};
};

inline constexpr std::size_t kBatchSize = 100;
inline constexpr int kBatchGraceSeconds = 10;

/// "1j", "2h", "1min", "45s": the block time by truncating division.
std::string duration_text(std::uint64_t seconds);

/// The two lines printed just before the task starts.
std::vector<std::string> announcement_lines(std::uint64_t block_time, const std::string& validator);

struct BlockProductionArgs {
  std::string validator_address;
  std::shared_ptr<ProductionChain> chain;
  std::uint64_t block_time = 86'400;
  bool relay = false;
  ProductionTimings timings;
  ztypes::LogSink* log = nullptr;  // nullptr: the console
  /// Set by the test build alone: while it answers true after the initial
  /// wait, the initial phase waits on.
  std::function<bool()> hold_initial;
};

/// Starts the task, detached, on the runtime; it never ends by itself. A
/// fatal error inside it is reported and ends only the task.
void start_block_production(boost::asio::io_context& io, BlockProductionArgs args);

/// The line a relay prints where a producer announces its production: it
/// makes no block, and takes its primary's.
std::string relay_mode_line(std::size_t block_count);

}  // namespace znode
