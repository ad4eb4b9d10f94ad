#pragma once
// The ordered key-value store the chain state is written to. The chain only
// sees this interface; the RocksDB implementation and an in-memory fake live
// in the storage module.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ztypes/result.hpp"

namespace zcore {

/// Puts and deletes applied together: all of them or none.
struct WriteBatch {
  struct Op {
    std::string key;
    std::string value;
    bool is_delete = false;
  };
  std::vector<Op> ops;

  void put(std::string key, std::string value) { ops.push_back({std::move(key), std::move(value), false}); }
  void remove(std::string key) { ops.push_back({std::move(key), {}, true}); }
  bool empty() const { return ops.empty(); }
};

/// Reads of single keys.
class KvReader {
 public:
  virtual ~KvReader() = default;
  /// The value last written under `key`, none when absent, or the store's error.
  virtual ztypes::Result<std::optional<std::string>> get(std::string_view key) = 0;
  /// Visits the entries whose keys begin with `prefix`, in ascending order,
  /// until `visit` returns false. A store that can bound its reads reads
  /// nothing past the prefix's keys, so damage beside them is not met here.
  ztypes::Status scan_prefix(std::string_view prefix,
                             const std::function<bool(std::string_view key, std::string_view value)>& visit) {
    return scan_prefix_from(prefix, prefix, visit);
  }
  /// The same from the first key >= `from` (a key under `prefix`): the keys
  /// before it, and the deletions left among them, are not read. A reader
  /// that cannot list its keys refuses.
  virtual ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                          const std::function<bool(std::string_view key, std::string_view value)>& visit) {
    (void)prefix, (void)from, (void)visit;
    return ztypes::err("this reader cannot list its keys");
  }
  /// True once the reader can no longer be read: a view of the store that a
  /// reopening let go (its reads fail with StoreReopened); a fresh view reads.
  virtual bool expired() const { return false; }
};

class KvStore : public KvReader {
 public:
  /// Writes `value` under `key`, replacing any earlier value.
  virtual ztypes::Status put(std::string_view key, std::string_view value) = 0;
  /// Removes `key`; removing an absent key succeeds.
  virtual ztypes::Status remove(std::string_view key) = 0;
  /// Applies the whole batch atomically, in order.
  virtual ztypes::Status write(const WriteBatch& batch) = 0;
  /// The same for a batch the caller is done with: a store that keeps
  /// batches takes this one without copying it.
  virtual ztypes::Status write_owned(WriteBatch&& batch) { return write(batch); }
  /// Makes every earlier write durable.
  virtual ztypes::Status flush() = 0;
  /// Writes survive a killed process once in the write-ahead log (at once,
  /// unless the store queues them), a power loss only once that log is
  /// synced. Each write gets a mark larger than the ones
  /// before it; this is the mark of the latest write to this store, whoever
  /// made it: 0 when none was made (or when writes are synced as they land).
  virtual std::uint64_t last_write_mark() const { return 0; }
  /// Syncs the write-ahead log: every write made before the call then
  /// survives a power loss. The mark up to which writes are now synced.
  virtual ztypes::Result<std::uint64_t> sync_log() { return std::uint64_t{0}; }
  /// The mark up to which every write survives a power loss: a sync that
  /// succeeded covered it. A store that syncs as it writes, or gives no
  /// marks, answers its latest mark.
  virtual std::uint64_t synced_mark() const { return last_write_mark(); }
  /// Visits entries in ascending byte order of the keys, starting at the first
  /// key >= `from`, until `visit` returns false. An iteration error is returned.
  virtual ztypes::Status scan(std::string_view from,
                              const std::function<bool(std::string_view key, std::string_view value)>& visit) = 0;
  using KvReader::scan_prefix;
  ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                  const std::function<bool(std::string_view key, std::string_view value)>& visit) override {
    return scan(std::max(prefix, from), [&](std::string_view key, std::string_view value) {
      return key.substr(0, prefix.size()) == prefix && visit(key, value);
    });
  }
  /// The keys under `prefix` as they are now, read (and listed, with
  /// scan_prefix_from under that prefix) later on any thread while writes go
  /// on; none when the store cannot keep such a view.
  virtual std::shared_ptr<KvReader> snapshot(std::string_view prefix) {
    (void)prefix;
    return nullptr;
  }
  /// Removes every key in [from, to) and compacts that range.
  virtual ztypes::Status remove_range(std::string_view from, std::string_view to) = 0;
};

}  // namespace zcore
