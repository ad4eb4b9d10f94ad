#pragma once
// Writes handed to a writer thread: the caller (who holds the chain lock)
// only queues its batch; the writer puts queued batches in the store in the
// order they came, many in one store write. Reads see every queued write at
// once. A write survives a killed process once the writer has written it
// (wait_logged), a power loss once sync_log has covered it.
//
// A failed log sync leaves the log in doubt: the kernel may have dropped
// writes it was to make stay, and later syncs of the same log may report
// success over the gap. So nothing more is acknowledged from it: writes and
// syncs are refused until the writer has reopened the store from its files
// and written again, then synced, every batch written since the last sync
// that succeeded (kept for that purpose). A store write that keeps failing
// (a full disk: RocksDB stops for good after a failed write to its log) is
// healed the same way, so writes are taken again once space is back. A store
// that stopped on a damaged table (Reopenable::damage) is not reopened: no
// write can land in it any more, and reads go on. What was queued then is let
// go (reads see the store as it is), and the owner is told of those writes
// (on_damage) before their waiters hear that they failed.
#include <atomic>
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

#include "util/mutex.hpp"
#include "zcore/kv_store.hpp"
#include "ztypes/log.hpp"

namespace storage {

class WriteBehind final : public zcore::KvStore {
 public:
  /// Writes go to `inner`. While more than `max_queued_bytes` wait, writers
  /// wait for room. A failed store write is written to `log` (may be null),
  /// which must outlive this object.
  explicit WriteBehind(std::shared_ptr<zcore::KvStore> inner, ztypes::LogSink* log = nullptr,
                       std::size_t max_queued_bytes = std::size_t{64} << 20);
  /// Writes what is queued, then stops the writer.
  ~WriteBehind() override;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  ztypes::Result<std::optional<std::string>> get(std::string_view key) override;
  ztypes::Status put(std::string_view key, std::string_view value) override;
  ztypes::Status remove(std::string_view key) override;
  /// Queued, not yet written. Refused while the writer cannot write: the
  /// caller undoes its change, as for any failed write. A refusal says what
  /// failed and what to do (code WritesRefused, or StoreDamaged once a
  /// damaged table stopped writes), never the store's own text: that is
  /// logged once per cause.
  ztypes::Status write(const zcore::WriteBatch& batch) override;
  ztypes::Status write_owned(zcore::WriteBatch&& batch) override;
  ztypes::Status flush() override;
  std::uint64_t last_write_mark() const override;
  /// Once every write queued before the call is written, the inner store's
  /// sync; the mark of the last write it covers. A sync that fails stops
  /// writes, and a sync running beside it fails too: refused as writes are,
  /// the cause logged once.
  ztypes::Result<std::uint64_t> sync_log() override;
  /// Raised by every sync that succeeded, its own (past the retained bytes'
  /// bound, or once a failed write was taken again and what was queued
  /// before it is written) as well as those asked for, and by a reopening,
  /// which writes the retained batches again and syncs them.
  std::uint64_t synced_mark() const override { return synced_mark_.load(); }
  ztypes::Status scan(std::string_view from,
                      const std::function<bool(std::string_view, std::string_view)>& visit) override;
  ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                  const std::function<bool(std::string_view, std::string_view)>& visit) override;
  ztypes::Status remove_range(std::string_view from, std::string_view to) override;
  /// The inner store's snapshot with the queued writes under the prefix laid
  /// over it; none when the inner store gives none. The queued values are
  /// shared with their batches, never copied, so a snapshot taken under the
  /// chain lock costs no more for a large value.
  std::shared_ptr<zcore::KvReader> snapshot(std::string_view prefix) override;
  /// The queued entries snapshots have looked at so far (tests).
  std::uint64_t snapshot_entries_walked() const { return snapshot_walked_.load(); }

  /// Blocks until every write queued before the call is written (or the
  /// writer failed): from then on it survives a killed process.
  void wait_logged();
  /// True while writes are refused: the writer cannot write (a full disk, a
  /// store that went read-only) or the store is being reopened after a
  /// failed sync. Clears by itself once the writer's retries get through,
  /// never after a damaged table stopped writes.
  bool writes_refused() const {
    return failed_.load() || stopped_.load() || damaged_.load() || inner_damage().has_value();
  }

  /// Called once, on the writer thread with no lock of this object held,
  /// when a damaged table stops writes for good while writes are queued:
  /// with those writes, in the order they came, which no read sees any more
  /// and which never land. Syncs waiting for them fail only once it
  /// returns; meanwhile reads and refused writes go on, and it may take the
  /// locks its owner's writers hold. Set before the first write.
  using UnstoredWrites = std::function<void(std::vector<zcore::WriteBatch> unstored)>;
  void on_damage(UnstoredWrites observer);
  const std::shared_ptr<zcore::KvStore>& inner() const { return inner_; }

 private:
  // The latest queued op on a key, read in place in its queued batch (the
  // one `queued_batches_` holds under `mark`): the entry leaves (or moves to
  // a later op) before that batch is let go.
  struct Pending {
    std::uint64_t mark = 0;
    const zcore::WriteBatch::Op* op = nullptr;
  };
  // Batches never change once queued: the queue, the writer, the retained
  // batches and snapshots share them.
  using SharedBatch = std::shared_ptr<const zcore::WriteBatch>;

  struct Retained {
    std::uint64_t mark = 0;  // the last write the batch holds
    SharedBatch batch;
  };

  ztypes::Status enqueue(zcore::WriteBatch batch);
  // Waits until every write up to `mark` is written; the writer's error when
  // it cannot write. A sync waits for the owner to be told of writes that
  // never land; others (reads, a writer under its owner's locks) do not.
  ztypes::Status drain(std::uint64_t mark, bool until_damage = true);
  // Drained before a scan, which reads the inner store.
  ztypes::Status drained_for_reads();
  // The inner store's sync of the writes up to `covered`, all written.
  ztypes::Result<std::uint64_t> sync_written(std::uint64_t covered);
  void raise_synced_mark(std::uint64_t mark);
  void run();
  // Writer thread: reopens the inner store and writes the retained batches
  // again until that works or the object goes away.
  void recover(util::UniqueLock& queue_lock) REQUIRES(queue_mu_);
  ztypes::Status write_retained_again();
  // Why the inner store stopped writes for good (Reopenable::damage).
  std::optional<std::string> inner_damage() const;
  // The refusal of a write once the damage stopped writes (what clients see).
  ztypes::Error damage_refusal() const;
  // Writer thread: lets go of the queued writes, which never land, and tells
  // the owner of them, then fails their waiters.
  void give_up_unstored(util::UniqueLock& queue_lock, std::vector<zcore::WriteBatch> unstored) REQUIRES(queue_mu_);

  std::shared_ptr<zcore::KvStore> inner_;
  ztypes::LogSink* log_;
  const std::size_t max_queued_bytes_;
  const bool reopenable_;  // the inner store can be opened again from its files

  // Lock order: queue_mu_, then unwritten_mu_ or state_mu_.
  util::Mutex queue_mu_;
  std::condition_variable work_;  // the writer: something queued, or stop
  std::condition_variable room_;  // writers: the queue shrank, or a failure
  std::vector<SharedBatch> queue_ GUARDED_BY(queue_mu_);  // the last one has queued_mark_
  std::size_t queued_bytes_ GUARDED_BY(queue_mu_) = 0;
  std::atomic<std::uint64_t> queued_mark_{0};
  bool stopping_ GUARDED_BY(queue_mu_) = false;
  UnstoredWrites damage_observer_ GUARDED_BY(queue_mu_);
  // Set (under queue_mu_ and state_mu_) once a damaged table stopped writes
  // and the queue was let go; stays set.
  std::atomic<bool> damaged_{false};

  // Readers take only this lock.
  util::Mutex unwritten_mu_ ACQUIRED_AFTER(queue_mu_);
  // Keyed by the op's own key, in key order: a snapshot walks the entries
  // under its prefix alone, however many others wait.
  std::map<std::string_view, Pending, std::less<>> unwritten_ GUARDED_BY(unwritten_mu_);
  std::atomic<std::uint64_t> snapshot_walked_{0};
  // By mark, the batches `unwritten_` reads in.
  std::map<std::uint64_t, SharedBatch> queued_batches_ GUARDED_BY(unwritten_mu_);

  util::Mutex state_mu_ ACQUIRED_AFTER(queue_mu_);
  std::condition_variable written_;  // written_mark_ moved, or a failure
  std::atomic<std::uint64_t> written_mark_{0};
  std::atomic<std::uint64_t> synced_mark_{0};  // only rises
  std::atomic<bool> failed_{false};

  // Lock order: queue_mu_, then sync_mu_, then retained_mu_.
  util::Mutex sync_mu_ ACQUIRED_AFTER(queue_mu_);
  std::uint64_t failed_syncs_ GUARDED_BY(sync_mu_) = 0;
  std::string stop_reason_ GUARDED_BY(sync_mu_);  // the failed sync's error while writes are stopped
  std::atomic<bool> stopped_{false};               // set and cleared under queue_mu_

  // Batches written and not yet covered by a sync that succeeded.
  util::Mutex retained_mu_ ACQUIRED_AFTER(sync_mu_);
  std::vector<Retained> retained_ GUARDED_BY(retained_mu_);
  std::size_t retained_bytes_ GUARDED_BY(retained_mu_) = 0;

  // The writer's alone: the mark it syncs by itself once written, after a
  // failed write was taken again (0: none).
  std::uint64_t owed_sync_ = 0;

  std::thread writer_;
};

/// Blocks until the store's queued writes are written, for a store that
/// queues them (WriteBehind); at once for any other.
void wait_logged(zcore::KvStore& store);
/// Whether a store that queues its writes (WriteBehind) refuses them now;
/// false for any other.
bool writes_refused(const zcore::KvStore& store);

}  // namespace storage
