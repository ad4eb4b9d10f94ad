#pragma once
// An in-memory store for tests, which can be told to fail.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/mutex.hpp"
#include "zcore/kv_store.hpp"

namespace storage {

class MemoryStore final : public zcore::KvStore {
 public:
  /// While set, every operation of that kind fails with `fail_text` (reads
  /// too from snapshots taken meanwhile).
  bool fail_reads = false;
  bool fail_writes = false;
  /// When not negative: that many more batch writes land, then every batch
  /// write fails, as when a process dies between two writes.
  int batches_before_failure = -1;
  std::string fail_text = "IO error: injected failure";
  ztypes::ErrorCode fail_code = ztypes::ErrorCode::Unspecified;
  /// While set, sync_log fails with `fail_text`.
  bool fail_syncs = false;
  /// When set, a write counts as synced (synced_mark) only once a sync_log
  /// that succeeded covered it, as on disk; otherwise as soon as it lands.
  bool track_syncs = false;
  /// When set, snapshots taken from then on call it with each key they are
  /// asked for, on the reading thread (tests see where reads happen).
  std::function<void(std::string_view key)> on_snapshot_read;
  /// When set, called with each key the store itself is asked for or scans
  /// past, on the reading thread, before it is read.
  std::function<void(std::string_view key)> on_read;

  ztypes::Result<std::optional<std::string>> get(std::string_view key) override;
  ztypes::Status put(std::string_view key, std::string_view value) override;
  ztypes::Status remove(std::string_view key) override;
  ztypes::Status write(const zcore::WriteBatch& batch) override;
  ztypes::Status flush() override;
  /// Marks count the writes; a sync covers every write so far.
  std::uint64_t last_write_mark() const override;
  ztypes::Result<std::uint64_t> sync_log() override;
  std::uint64_t synced_mark() const override;
  ztypes::Status scan(std::string_view from,
                      const std::function<bool(std::string_view, std::string_view)>& visit) override;
  ztypes::Status remove_range(std::string_view from, std::string_view to) override;
  /// A copy of the entries under the prefix.
  std::shared_ptr<zcore::KvReader> snapshot(std::string_view prefix) override;
  /// Lets go of every snapshot taken so far, as a reopening of the RocksDB
  /// store does: they expire, and their reads from then on fail with
  /// StoreReopened (any thread; a snapshot's read hook may call it).
  void let_views_go() { views_let_go_->fetch_add(1); }

  /// A copy of every entry, for comparisons in tests.
  std::map<std::string, std::string> entries() const;
  std::size_t flush_count() const {
    util::MutexLock lock(mu_);
    return flushes_;
  }
  std::size_t sync_count() const;
  /// Reads of single keys so far (`get`), failed ones included.
  std::size_t read_count() const {
    util::MutexLock lock(mu_);
    return reads_;
  }

 private:
  mutable util::Mutex mu_;
  std::map<std::string, std::string, std::less<>> data_ GUARDED_BY(mu_);
  std::size_t flushes_ GUARDED_BY(mu_) = 0;
  std::uint64_t writes_ GUARDED_BY(mu_) = 0;
  std::size_t syncs_ GUARDED_BY(mu_) = 0;
  std::uint64_t synced_ GUARDED_BY(mu_) = 0;  // writes_ at the last sync that succeeded
  std::size_t reads_ GUARDED_BY(mu_) = 0;
  // How many times let_views_go was called; shared with the snapshots.
  const std::shared_ptr<std::atomic<std::uint64_t>> views_let_go_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace storage
