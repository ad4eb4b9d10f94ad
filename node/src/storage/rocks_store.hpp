#pragma once
// The RocksDB-backed store of a data directory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zcore/kv_store.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace storage {

struct RocksOptions {
  /// Keeps RocksDB's count of write-ahead log syncs (log_sync_count).
  bool count_log_syncs = false;
  /// Asked before each log sync; a text fails that sync with it (test hooks).
  std::function<std::optional<std::string>()> sync_fault;
  /// Bytes of one memtable (kWriteBufferBytes when none; test hooks).
  std::optional<std::size_t> write_buffer_bytes;
  /// Writes table files with one index and filter block each, as stores
  /// written before partitioned ones did (test hooks).
  bool whole_table_filters = false;
  /// Where a damaged table met by the store's own work (a compaction) is
  /// reported, once, when it is met; may be null. Must outlive the store.
  ztypes::LogSink* log = nullptr;
  /// Runs compactions only once the store is open and before each write,
  /// and waits there until no flush or compaction runs or waits to run, or
  /// the store stopped on an error (test hooks): a damaged table a
  /// compaction meets is then met as a queued write is about to be written.
  bool settle_background_work = false;
};

/// One memtable: small enough that the node's memory and the log replayed at
/// start-up stay small, large enough that flushes stay rare. It fills and
/// empties every few seconds under steady writes, so its size is the swing
/// of the node's resident memory; a log written with a larger one replays
/// into several.
inline constexpr std::size_t kWriteBufferBytes = std::size_t{8} << 20;
/// The block cache, which also holds the files' index and filter blocks.
inline constexpr std::size_t kBlockCacheBytes = std::size_t{8} << 20;

/// A store that can be closed and opened again from its files, after a
/// failed log sync left what it holds in memory in doubt.
class Reopenable {
 public:
  virtual ~Reopenable() = default;
  /// Opens the store again from its files, writes `rewrite` in order and
  /// syncs the log, all before any other call sees the store again.
  virtual ztypes::Status reopen(const std::vector<const zcore::WriteBatch*>& rewrite) = 0;
  /// Why writes stopped for good: a table file that cannot be read, met by
  /// a compaction (its name, key range and how to recover). No reopening
  /// mends that; none while the store takes writes or can be reopened.
  virtual std::optional<std::string> damage() const { return std::nullopt; }
  /// The same damage as a client is answered it: the table and its keys,
  /// without the store's own text (which names the data directory's files)
  /// or the way to recover.
  virtual std::optional<std::string> damage_answer() const { return std::nullopt; }
};

/// Opens (creating when missing) the RocksDB database in folder `path`.
/// Fails with RocksDB's text, or, when another process (a second node over
/// the same folder) holds the store's lock, with a line saying so.
ztypes::Result<std::shared_ptr<zcore::KvStore>> open_rocks_store(const std::string& path,
                                                                 const RocksOptions& how = {});

/// How many times RocksDB synced the write-ahead log files of a store opened
/// with count_log_syncs (0 without); none for a store of another kind.
std::optional<std::uint64_t> log_sync_count(const zcore::KvStore& store);

/// The damage that stopped a store's writes for good (Reopenable::damage),
/// through a store that queues its writes; none for a store of another kind.
std::optional<std::string> store_damage(const zcore::KvStore& store);

}  // namespace storage
