#pragma once
// The long-running HTTP catch-up: a census of the sync peers at start and
// every minute, and a catch-up cycle at start and after every interval. It
// runs on a thread of its own, since every request waits on the network.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_sync/catch_up.hpp"
#include "http_sync/carried.hpp"
#include "http_sync/standing.hpp"
#include "util/mutex.hpp"

namespace http_sync {

/// Lets others cut the task's pause short: a relay whose write its primary
/// answered (the primary is alive, and its answer named its tip).
class SyncWake {
 public:
  void notify();
  /// The primary at `url` said its newest block is at `index`; wakes the task.
  void notify_tip(const std::string& url, std::uint64_t index);

  /// Only wakes a waiter (a fetch came back), asking for nothing.
  void stir();
  enum class Woke { TimedOut, Stirred, Asked };
  /// Waits at most `pause`: Asked when called (or a tip is named and not
  /// taken), Stirred when only stirred.
  Woke wait_for(std::chrono::milliseconds pause);
  /// The tips named since the last call, highest per primary.
  std::map<std::string, std::uint64_t> take_tips();
  /// The tip named for one primary since the last call, if any.
  std::optional<std::uint64_t> take_tip(const std::string& url);
  /// Ends every pause at once from now on; `stopped` then answers true.
  void stop();
  bool stopped();

 private:
  util::Mutex mu_;
  std::condition_variable cv_;
  bool woken_ GUARDED_BY(mu_) = false;
  bool stirred_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::uint64_t> tips_ GUARDED_BY(mu_);
};

/// Tells a relay's waiting answers that blocks arrived, so none polls: each
/// is woken once blocks have come as far as it needs, and no sooner.
class BlockArrivals {
 public:
  /// Blocks were taken; the chain's tip index is now `tip_index`.
  void announce(std::uint64_t tip_index);
  /// The highest tip index announced (0 before any).
  std::uint64_t tip_index();
  /// Waits until blocks have come as far as index `needed` and `ready` holds
  /// (looked at only then, without this record's lock held), or the deadline
  /// passes; `ready`'s last word.
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::uint64_t needed,
                  const std::function<bool()>& ready);

 private:
  struct Waiter {
    std::uint64_t needed;
    std::condition_variable cv;
  };
  util::Mutex mu_;
  std::uint64_t arrivals_ GUARDED_BY(mu_) = 0;
  std::uint64_t tip_index_ GUARDED_BY(mu_) = 0;
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
};

struct SyncTaskSettings {
  std::vector<std::string> peers;  // not empty
  std::shared_ptr<SharedChain> chain;
  std::uint64_t interval_seconds = 5;
  /// Where the quarantine file lives; none: in memory only.
  std::optional<std::string> data_dir;
  std::uint64_t chain_id = 0;
  ztypes::LogSink* log = nullptr;
  const ztypes::Clock* clock = nullptr;
  /// Waits between cycles; answering false ends the task (tests). Default: sleeps.
  std::function<bool(std::chrono::seconds)> sleep;
  /// When set, waits between cycles in place of `sleep`, and a wake starts the
  /// next catch-up at once (such a cycle does not count towards the census).
  std::shared_ptr<SyncWake> wake;
  /// The node's memory of checked signatures (none: every one is checked).
  std::shared_ptr<peer_checks::SignatureCache> signatures;
  /// A relay's primaries, in the order its writes go to them (each is one
  /// of `peers`); empty on a node that writes itself.
  std::vector<std::string> primaries;
  /// Told when blocks arrive (a relay's waiting answers); may be none.
  std::shared_ptr<BlockArrivals> arrivals;
  /// The blocks a relay's primary carried in its answers; may be none.
  std::shared_ptr<CarriedBlocks> carried;
  /// Where a relay's primaries stand against its chain, for its write path;
  /// may be none (then not kept).
  std::shared_ptr<PrimaryStandings> standings;
  /// How this node names itself to its peers (none: it does not).
  SelfName self_name;
};

/// The task body; returns only when `sleep` answers false.
void http_sync_task(SyncTaskSettings settings);

/// The census period in cycles for an interval: 60 / max(interval, 1) when
/// that is at most 60, else 0 (every cycle).
std::uint64_t census_period(std::uint64_t interval_seconds);

/// The task on a thread of its own, named "zn-sync", until the handle goes:
/// the task then ends at its next pause and the thread is joined. The
/// settings' `sleep` is replaced by a pause that ends early on the stop.
std::jthread start_http_sync_task(SyncTaskSettings settings);

}  // namespace http_sync
