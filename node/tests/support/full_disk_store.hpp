#pragma once
// A data directory's disk in memory, for the fakes of a full disk and a
// failing log. Once full it stops taking writes for good, as RocksDB does
// after a failed write to its log: every later write fails the same way until
// it is reopened from its files, which fails while the disk stays full. Its
// log syncs can be held or made to fail.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/rocks_store.hpp"
#include "support/memory_backed_store.hpp"

namespace ztest {

class FullDiskStore final : public MemoryBackedStore, public storage::Reopenable {
 public:
  ztypes::Status write(const zcore::WriteBatch& batch) override {
    {
      std::lock_guard lock(mu_);
      if (full_) stopped_ = true;
      if (stopped_) return ztypes::err("IO error: No space left on device: While appending to file: 000013.log");
    }
    return inner_.write(batch);
  }
  ztypes::Result<std::uint64_t> sync_log() override {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !syncs_held_; });
      if (syncs_fail_) return ztypes::err("IO error: While fdatasync: 000013.log: Input/output error");
    }
    return inner_.sync_log();
  }
  ztypes::Status reopen(const std::vector<const zcore::WriteBatch*>& rewrite) override {
    std::lock_guard lock(mu_);
    ++reopens_;
    if (full_) return ztypes::err("IO error: No space left on device: While appending to file: 000014.sst");
    stopped_ = false;
    for (const auto* batch : rewrite)
      if (auto s = inner_.write(*batch); !s.ok()) return s;
    return {};
  }
  std::shared_ptr<zcore::KvReader> snapshot(std::string_view prefix) override { return inner_.snapshot(prefix); }

  void set_full(bool full) { set([&] { full_ = full; }); }
  void fail_syncs(bool fail) { set([&] { syncs_fail_ = fail; }); }
  /// While held, a log sync waits.
  void hold_syncs(bool held) { set([&] { syncs_held_ = held; }); }
  int reopens() {
    std::lock_guard lock(mu_);
    return reopens_;
  }
  std::map<std::string, std::string> entries() const { return inner_.entries(); }

 private:
  template <class Change>
  void set(Change change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool full_ = false;
  bool stopped_ = false;
  bool syncs_fail_ = false;
  bool syncs_held_ = false;
  int reopens_ = 0;
};

}  // namespace ztest
