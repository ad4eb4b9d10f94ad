/*
 * Keeps the store's entries in one sorted map under a mutex and counts writes, so that a mark is
 * simply the number of writes that had landed. Failure switches are looked at before the map is
 * touched, so a refused operation changes neither entries nor marks. A sync copies the write count
 * into the synced mark. Snapshots copy their entries out and share just a counter with the store,
 * which tells them when they have been let go.
 */
#include "storage/memory_store.hpp"

#include <optional>

#include "zcore/stored_records.hpp"

namespace storage {

namespace {

// Holds its own copy of the entries in const members, so it reads without the store's lock and
// sees no later write.
class CopiedEntries final : public zcore::KvReader {
 public:
  struct Failure {
    ztypes::ErrorCode code;
    std::string text;
  };
  CopiedEntries(std::map<std::string, std::string, std::less<>> entries, std::function<void(std::string_view)> on_read,
                std::optional<Failure> failure, std::shared_ptr<const std::atomic<std::uint64_t>> let_go)
      : entries_(std::move(entries)),
        on_read_(std::move(on_read)),
        failure_(std::move(failure)),
        let_go_(std::move(let_go)),
        taken_at_(let_go_->load()) {}
  ztypes::Result<std::optional<std::string>> get(std::string_view key) override {
    // The hook runs before the expiry check: if it lets the views go, this very read already fails
    // as reopened.
    if (on_read_) on_read_(key);
    if (expired()) return zcore::store_reopened();
    if (failure_) return ztypes::err(failure_->code, failure_->text);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                  const std::function<bool(std::string_view, std::string_view)>& visit) override {
    if (failure_) return ztypes::err(failure_->code, failure_->text);
    // Starts at the later of the two keys: with prefix "b/", from "a" starts at "b/" and from
    // "b/3" starts there, while from "c" visits nothing.
    for (auto it = entries_.lower_bound(std::max(prefix, from)); it != entries_.end() && it->first.starts_with(prefix);
         ++it) {
      if (on_read_) on_read_(it->first);
      if (expired()) return zcore::store_reopened();
      if (!visit(it->first, it->second)) break;
    }
    return {};
  }
  bool expired() const override { return let_go_->load() != taken_at_; }

 private:
  const std::map<std::string, std::string, std::less<>> entries_;
  const std::function<void(std::string_view)> on_read_;
  const std::optional<Failure> failure_;
  // Shared ownership keeps the counter alive even if the snapshot outlives the store. It must stay
  // declared before taken_at_, which is initialised by reading through it.
  const std::shared_ptr<const std::atomic<std::uint64_t>> let_go_;
  const std::uint64_t taken_at_;
};

}  // namespace

std::shared_ptr<zcore::KvReader> MemoryStore::snapshot(std::string_view prefix) {
  util::MutexLock lock(mu_);
  std::map<std::string, std::string, std::less<>> copied;
  for (auto it = data_.lower_bound(prefix); it != data_.end() && it->first.starts_with(prefix); ++it)
    copied.emplace_hint(copied.end(), it->first, it->second);
  // A snapshot reads the same damaged files as the store.
  std::optional<CopiedEntries::Failure> failure;
  // The failure is fixed at this moment: clearing fail_reads later does not mend a snapshot
  // already taken.
  if (fail_reads) failure = CopiedEntries::Failure{fail_code, fail_text};
  return std::make_shared<CopiedEntries>(std::move(copied), on_snapshot_read, std::move(failure), views_let_go_);
}

std::uint64_t MemoryStore::last_write_mark() const {
  util::MutexLock lock(mu_);
  return writes_;
}

ztypes::Result<std::uint64_t> MemoryStore::sync_log() {
  util::MutexLock lock(mu_);
  if (fail_syncs) return ztypes::err(fail_code, fail_text);
  ++syncs_;
  synced_ = writes_;
  return writes_;
}

std::uint64_t MemoryStore::synced_mark() const {
  util::MutexLock lock(mu_);
  return track_syncs ? synced_ : writes_;
}

std::size_t MemoryStore::sync_count() const {
  util::MutexLock lock(mu_);
  return syncs_;
}

ztypes::Result<std::optional<std::string>> MemoryStore::get(std::string_view key) {
  // Called before the mutex is taken, so the hook may itself use the store.
  if (on_read) on_read(key);
  util::MutexLock lock(mu_);
  ++reads_;
  if (fail_reads) return ztypes::err(fail_code, fail_text);
  auto it = data_.find(key);
  if (it == data_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

ztypes::Status MemoryStore::put(std::string_view key, std::string_view value) {
  util::MutexLock lock(mu_);
  if (fail_writes) return ztypes::err(fail_code, fail_text);
  data_.insert_or_assign(std::string(key), std::string(value));
  ++writes_;
  return {};
}

ztypes::Status MemoryStore::remove(std::string_view key) {
  util::MutexLock lock(mu_);
  if (fail_writes) return ztypes::err(fail_code, fail_text);
  auto it = data_.find(key);
  if (it != data_.end()) data_.erase(it);
  // Counts as a write even when the key was absent.
  ++writes_;
  return {};
}

ztypes::Status MemoryStore::write(const zcore::WriteBatch& batch) {
  util::MutexLock lock(mu_);
  // With batches_before_failure at 2, two batches take it to 1 and 0 and the third fails; at -1 it
  // never counts down.
  if (fail_writes || batches_before_failure == 0) return ztypes::err(fail_code, fail_text);
  if (batches_before_failure > 0) --batches_before_failure;
  // Operations apply in order, so the last one on a key wins; the whole batch advances the mark by
  // one.
  for (const auto& op : batch.ops) {
    if (op.is_delete) {
      auto it = data_.find(op.key);
      if (it != data_.end()) data_.erase(it);
    } else {
      data_.insert_or_assign(op.key, op.value);
    }
  }
  ++writes_;
  return {};
}

ztypes::Status MemoryStore::flush() {
  util::MutexLock lock(mu_);
  if (fail_writes) return ztypes::err(fail_code, fail_text);
  ++flushes_;
  return {};
}

ztypes::Status MemoryStore::scan(std::string_view from,
                                 const std::function<bool(std::string_view, std::string_view)>& visit) {
  // Visiting a copy with the lock released lets visit write to the store; the scan does not see
  // those changes.
  std::map<std::string, std::string> copy;
  {
    util::MutexLock lock(mu_);
    if (fail_reads) return ztypes::err(fail_code, fail_text);
    copy.insert(data_.lower_bound(from), data_.end());
  }
  for (const auto& [k, v] : copy) {
    if (on_read) on_read(k);
    if (!visit(k, v)) break;
  }
  return {};
}

ztypes::Status MemoryStore::remove_range(std::string_view from, std::string_view to) {
  util::MutexLock lock(mu_);
  if (fail_writes) return ztypes::err(fail_code, fail_text);
  // Removes from inclusive to exclusive: "b" to "d" drops "b" and "c" and keeps "d". The start
  // must not sort after the end.
  data_.erase(data_.lower_bound(from), data_.lower_bound(to));
  ++writes_;
  return {};
}

std::map<std::string, std::string> MemoryStore::entries() const {
  util::MutexLock lock(mu_);
  return {data_.begin(), data_.end()};
}

}  // namespace storage
