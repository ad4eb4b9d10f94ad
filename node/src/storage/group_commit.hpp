#pragma once
// Group commit: writes land in the store unsynced, in the order the chain
// makes them under its lock; whoever must answer for a write waits here,
// outside that lock, until a sync of the write-ahead log covers it. One sync
// serves every write made before it began. A few syncs may run at once, so a
// waiter need not sit out a sync that began before its write.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/mutex.hpp"
#include "zcore/kv_store.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace storage {

class GroupCommit {
 public:
  /// Called once with the outcome of the sync that covered the write.
  using Done = std::function<void(const ztypes::Status&)>;

  /// Starts `syncs_at_once` syncing threads (at least one). A failed sync is
  /// written to `log` (may be null), which must outlive this object.
  explicit GroupCommit(std::shared_ptr<zcore::KvStore> store, ztypes::LogSink* log = nullptr,
                       unsigned syncs_at_once = 4);
  /// Syncs for whoever still waits, then stops the threads.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  /// The store's mark of its latest write, whoever made it (0: none).
  std::uint64_t last_write_mark() const { return store_->last_write_mark(); }

  /// Calls `done` once a sync covering `mark` ended: at once on this thread
  /// when one already has, else on a syncing thread (keep it short). A
  /// failed sync gives its error to every write it was meant to cover.
  void after_sync(std::uint64_t mark, Done done);
  /// Blocks until a sync covers `mark`; its outcome.
  ztypes::Status wait(std::uint64_t mark);
  /// The same, but asks for no sync of its own while one runs: it takes the
  /// first that covers `mark`, and a sync starts for it only once none runs
  /// or waits to. For whoever follows writes others already wait for (the
  /// peers' announcer): it costs no syncs beside theirs. A failed sync gives
  /// its error to every such waiter still waiting.
  ztypes::Status wait_riding(std::uint64_t mark);
  /// The same without blocking: `done` is called once as after_sync calls it.
  void after_sync_riding(std::uint64_t mark, Done done);

  /// Called on a syncing thread after every sync (test hooks).
  void on_sync(std::function<void()> observer);
  /// Syncs done so far, failed ones included.
  std::uint64_t sync_count() const;
  const std::shared_ptr<zcore::KvStore>& store() const { return store_; }

 private:
  struct Waiter {
    std::uint64_t mark;
    Done done;
  };
  void run();
  // Queues `waiter` for the next sync, waking a syncing thread for the first.
  void ask_sync(Waiter waiter) REQUIRES(mu_);
  // Riders a sync just ended for: those now covered (or all, when it failed)
  // leave, to be called with its outcome; the rest go to waiting_ when no
  // sync runs or is asked for.
  std::vector<Waiter> riders_done(bool synced_ok) REQUIRES(mu_);

  std::shared_ptr<zcore::KvStore> store_;
  ztypes::LogSink* log_;
  mutable util::Mutex mu_;
  std::condition_variable wake_;
  std::vector<Waiter> waiting_ GUARDED_BY(mu_);
  std::vector<Waiter> riders_ GUARDED_BY(mu_);  // wait_riding's, while syncs run
  unsigned running_ GUARDED_BY(mu_) = 0;        // syncs under way
  std::uint64_t synced_ GUARDED_BY(mu_) = 0;  // every mark up to this one is synced
  std::uint64_t syncs_ GUARDED_BY(mu_) = 0;
  std::function<void()> observer_ GUARDED_BY(mu_);
  // One call of the observer at a time; taken with mu_ let go.
  util::Mutex observer_mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace storage
