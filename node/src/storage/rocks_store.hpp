#pragma once
// The RocksDB-backed store of a data directory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zcore/kv_store.hpp"
#include "ztypes/result.hpp"

namespace storage {

struct RocksOptions {
  /// Keeps RocksDB's count of write-ahead log syncs (log_sync_count).
  bool count_log_syncs = false;
};

/// Opens (creating when missing) the RocksDB database in folder `path`.
/// Fails with RocksDB's text, e.g. when another process holds its lock.
ztypes::Result<std::shared_ptr<zcore::KvStore>> open_rocks_store(const std::string& path,
                                                                 const RocksOptions& how = {});

/// How many times RocksDB synced the write-ahead log files of a store opened
/// with count_log_syncs (0 without); none for a store of another kind.
std::optional<std::uint64_t> log_sync_count(const zcore::KvStore& store);

}  // namespace storage
