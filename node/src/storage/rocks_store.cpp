#include "storage/rocks_store.hpp"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/transaction_log.h>
#include <rocksdb/write_batch.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/write_behind.hpp"
#include "util/mutex.hpp"
#include "util/threads.hpp"
#include "zcore/stored_records.hpp"
#include "ztypes/log.hpp"

namespace storage {
namespace {

// RocksDB's own LOG writer aborts the process (a failed assertion in the
// library) on its next line after a failed one, which a full disk causes.
// This one appends warnings and errors to the same file, at most a few MiB
// a run, and drops what it cannot write.
class StoreLog final : public rocksdb::Logger {
 public:
  explicit StoreLog(const std::string& path)
      : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL), file_(std::fopen(path.c_str(), "a")) {}
  ~StoreLog() override {
    if (file_) std::fclose(file_);
  }

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    char line[1024];
    const int length = std::vsnprintf(line, sizeof line, format, ap);
    if (length < 0 || !file_) return;
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 2);
    line[size] = '\n';
    util::MutexLock lock(mu_);
    if (written_ + size + 1 > kMaxBytes) return;
    written_ += size + 1;
    std::fwrite(line, 1, size + 1, file_);
    std::fflush(file_);
  }

 private:
  static constexpr std::size_t kMaxBytes = 4u << 20;
  util::Mutex mu_;
  std::FILE* file_;
  std::size_t written_ GUARDED_BY(mu_) = 0;
};

// A failed write (disk full) leaves the database read-only. RocksDB's own
// recovery waits for a whole write buffer (64 MiB) of free space and polls
// every few seconds, and its Resume can wait for ever on a flush that cannot
// end; instead the next write is refused at once, and the store's owner
// reopens it from its files (see WriteBehind), which works as soon as the
// disk has room.
//
// A compaction that meets a damaged table is no failed write: the table
// stays damaged however often the store is reopened, and every compaction
// that takes it in fails again. Writes stop for good (RocksDB makes that
// error fatal), reads go on, and the table is named with its key range.
class StopOnError final : public rocksdb::EventListener {
 public:
  explicit StopOnError(ztypes::LogSink* log) : log_(log) {}

  std::atomic<bool> stopped{false};
  std::atomic<bool> damaged{false};  // stays set: no reopening mends it
  util::Mutex mu;
  std::string reason GUARDED_BY(mu);  // once damaged, the damage as damaged_record words it
  // Once damaged, the damage as clients are told it: the table and its keys,
  // without RocksDB's text, which names the data directory's files.
  std::string answer GUARDED_BY(mu);

  // Called before the background error it causes, with the failed
  // compaction's input tables still live: their key ranges are noted.
  void OnCompactionCompleted(rocksdb::DB* db, const rocksdb::CompactionJobInfo& info) override {
    if (!info.status.IsCorruption()) return;
    std::vector<rocksdb::LiveFileMetaData> live;
    db->GetLiveFilesMetaData(&live);
    std::vector<Table> inputs;
    for (const auto& input : info.input_file_infos)
      for (const auto& file : live)
        if (file.file_number == input.file_number)
          inputs.push_back({std::filesystem::path(file.name).filename().string(), file.smallestkey, file.largestkey});
    util::MutexLock lock(mu);
    failed_inputs_ = std::move(inputs);
  }

  void OnBackgroundError(rocksdb::BackgroundErrorReason why, rocksdb::Status* error) override {
    if (!error || error->ok()) return;
    std::string logged;
    {
      util::MutexLock lock(mu);
      if (why == rocksdb::BackgroundErrorReason::kCompaction && error->IsCorruption()) {
        if (!damaged.load()) {
          const std::string tables = damaged_tables(error->ToString());
          reason = zcore::damaged_record(tables, error->ToString()).message;
          answer = zcore::damaged_answer(tables).message;
          damaged = true;
          logged = reason;
        }
      } else if (reason.empty()) {
        reason = error->ToString();
      }
      stopped = true;
    }
    if (!logged.empty() && log_) log_->err("🛑 " + logged + " Writes are refused from now on; reads go on.");
  }
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status, bool* auto_recovery) override {
    *auto_recovery = false;
  }

 private:
  struct Table {
    std::string name;
    std::string first;
    std::string last;
  };

  static std::string named(const Table& table) {
    return "the table " + table.name + " (the records from " + ztypes::escape_peer_text(table.first) + " to " +
           ztypes::escape_peer_text(table.last) + ")";
  }

  // The table the error names, with its keys; the compaction's inputs when
  // it names none of them.
  std::string damaged_tables(const std::string& text) REQUIRES(mu) {
    const auto sst = text.find(".sst");
    if (sst != std::string::npos) {
      const auto slash = text.rfind('/', sst);
      const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
      const std::string file = text.substr(start, sst + 4 - start);
      for (const auto& table : failed_inputs_)
        if (table.name == file) return named(table);
      return "the table " + file;
    }
    if (failed_inputs_.empty()) return "a table that a compaction read";
    std::string out = "one of the tables ";
    for (std::size_t i = 0; i < failed_inputs_.size(); ++i) out += (i ? ", " : "") + named(failed_inputs_[i]);
    return out;
  }

  ztypes::LogSink* const log_;
  std::vector<Table> failed_inputs_ GUARDED_BY(mu);  // of the last compaction that met damage
};

// Lets the compactions that are due run, then waits until no flush or
// compaction runs or waits to run, or the store stopped on an error (bounded,
// as a guard). Automatic compactions stay off otherwise, so a compaction runs
// only here, as a write is about to begin: the write a damaged table stops is
// known, and it was queued before the damage was met.
void settle(rocksdb::DB& db, const StopOnError& errors) {
  (void)db.SetOptions({{"disable_auto_compactions", "false"}});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto busy = [&db] {
    for (const char* property : {"rocksdb.num-running-compactions", "rocksdb.num-running-flushes",
                                 "rocksdb.compaction-pending", "rocksdb.mem-table-flush-pending"}) {
      std::uint64_t value = 0;
      if (db.GetIntProperty(property, &value) && value > 0) return true;
    }
    return false;
  };
  while (!errors.stopped.load() && busy() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)db.SetOptions({{"disable_auto_compactions", "true"}});
}

// A walk over the store's keys reads them in chunks of at most this many
// entries and bytes (at least one entry) under the store's lock; its first
// chunk is small, as many walks want a few keys.
constexpr std::size_t kFirstChunkEntries = 16;
constexpr std::size_t kChunkEntries = 4096;
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

class RocksStore;

// A RocksDB snapshot, released when the reader goes or, before that, when
// the store is reopened (its reads then fail).
class SnapshotReader final : public zcore::KvReader {
 public:
  SnapshotReader(std::shared_ptr<RocksStore> store, std::string prefix)
      : store_(std::move(store)), prefix_(std::move(prefix)) {}
  ~SnapshotReader() override;
  ztypes::Result<std::optional<std::string>> get(std::string_view key) override;
  ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                  const std::function<bool(std::string_view, std::string_view)>& visit) override;
  bool expired() const override { return released.load(); }

  const std::shared_ptr<RocksStore> store_;
  const std::string prefix_;
  // Set and cleared under the store's db_mu_ taken alone (a reader of the
  // store's own scans sets it again under it shared: no other thread sees
  // that reader), read under it shared.
  const rocksdb::Snapshot* handle = nullptr;
  // Set once a reopening let the snapshot go: its reads fail from then on.
  std::atomic<bool> released{false};
};

class RocksStore final : public zcore::KvStore, public Reopenable, public std::enable_shared_from_this<RocksStore> {
 public:
  RocksStore(std::unique_ptr<rocksdb::DB> db, std::shared_ptr<StopOnError> errors, rocksdb::Options options,
             RocksOptions how, std::string path)
      : db_(std::move(db)),
        errors_(std::move(errors)),
        options_(std::move(options)),
        how_(std::move(how)),
        path_(std::move(path)) {}

  std::uint64_t last_write_mark() const override { return last_mark_.load(); }

  ztypes::Result<std::uint64_t> sync_log() override {
    util::ReadLock open(db_mu_);
    if (!db_) return ztypes::err(closed_text());
    // A write that failed may have left part of a record in the log: what
    // follows it would not be read back, so nothing is synced (and RocksDB's
    // log writer is not asked to) until the store is reopened.
    if (write_failed_.load()) return ztypes::err(write_failed_text());
    // Every write up to the latest sequence is in a log file already (it is
    // written there before it becomes visible); the sync makes it stay.
    const std::uint64_t covered = db_->GetLatestSequenceNumber();
    std::unique_ptr<rocksdb::LogFile> current;
    if (auto s = db_->GetCurrentWalFile(&current); !s.ok()) return ztypes::err(s.ToString());
    const std::uint64_t number = current->LogNumber();
    const std::string file = path_ + current->PathName();
    bool synced_before = false;
    {
      util::MutexLock lock(sync_mu_);
      synced_before = number == synced_log_;
    }
    // Older logs were synced when this one was, and take no more writes:
    // the current one alone is synced, through a descriptor of its own,
    // opened before the sync takes its turn. The kernel reports a failed
    // write-back once to each open file: an older shared descriptor, or one
    // opened after another sync was told, would not hear of it.
    const int fd = synced_before ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    auto turn = begin_sync();
    if (!turn) {
      if (fd >= 0) ::close(fd);
      return ztypes::err(turn.error());
    }
    std::string failure;
    if (how_.sync_fault) failure = how_.sync_fault().value_or("");
    if (failure.empty() && fd >= 0) {
      // Syncs of the file may overlap; the kernel lets them share the disk's flushes.
      if (::fdatasync(fd) == 0)
        ++own_syncs_;
      else
        failure = "IO error: While fdatasync: " + file + ": " + std::strerror(errno);
    } else if (failure.empty()) {
      // A log not synced before (or gone meanwhile, a newer one taking
      // over): RocksDB syncs every live log up to the current one, and the
      // folder that names them.
      if (auto s = db_->SyncWAL(); !s.ok()) {
        failure = s.ToString();
      } else {
        util::MutexLock lock(sync_mu_);
        if (number > synced_log_) synced_log_ = number;
      }
    }
    if (fd >= 0) ::close(fd);
    if (auto ended = end_sync(*turn, failure); !ended.ok()) return ztypes::err(ended.error());
    std::uint64_t seen = synced_mark_.load();
    while (seen < covered && !synced_mark_.compare_exchange_weak(seen, covered)) {
    }
    return covered;
  }

  std::uint64_t synced_mark() const override { return synced_mark_.load(); }

  // Closes the database and opens it from its files, so that nothing of
  // what a failed sync left in memory is taken for written. Replay stops at
  // the first damaged record of the log: what follows it was never synced,
  // and is in `rewrite`.
  ztypes::Status reopen(const std::vector<const zcore::WriteBatch*>& rewrite) override {
    if (auto damaged = damage_answer()) return ztypes::err(ztypes::ErrorCode::StoreDamaged, *damaged);
    util::WriteLock open(db_mu_);
    {
      util::MutexLock lock(snapshots_mu_);
      for (auto* reader : snapshots_) {
        if (db_ && reader->handle) db_->ReleaseSnapshot(reader->handle);
        reader->handle = nullptr;
        reader->released = true;
      }
    }
    if (db_) {
      (void)db_->Close();
      db_.reset();
    }
    {
      util::MutexLock lock(sync_mu_);
      synced_log_ = 0;
    }
    rocksdb::Options options = options_;
    options.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
    rocksdb::DB* raw = nullptr;
    const util::ThreadNameScope named("zn-rocksdb");  // RocksDB's timer thread takes it
    auto s = rocksdb::DB::Open(options, path_, &raw);
    if (!s.ok()) {
      // Opening to write needs room (a flush of what the log holds); reading
      // needs none. Reads go on from the files until the next attempt.
      rocksdb::DB* reader = nullptr;
      if (rocksdb::DB::OpenForReadOnly(options, path_, &reader).ok()) {
        db_.reset(reader);
        (void)failed_write(s);
      }
      return ztypes::err(s.ToString());
    }
    db_.reset(raw);
    {
      util::MutexLock lock(errors_->mu);
      errors_->reason.clear();
    }
    errors_->stopped = false;
    {
      util::MutexLock lock(failed_write_mu_);
      failed_write_.clear();
    }
    write_failed_ = false;
    rocksdb::WriteBatch again;
    for (const auto* batch : rewrite)
      for (const auto& op : batch->ops) {
        s = op.is_delete ? again.Delete(op.key) : again.Put(op.key, op.value);
        if (!s.ok()) return ztypes::err(s.ToString());
      }
    rocksdb::WriteOptions synced;
    synced.sync = true;
    if (s = db_->Write(synced, &again); !s.ok()) return ztypes::err(s.ToString());
    util::MutexLock lock(turns_mu_);
    log_failure_.clear();
    return {};
  }

  std::optional<std::string> damage() const override {
    if (!errors_->damaged.load()) return std::nullopt;
    util::MutexLock lock(errors_->mu);
    return errors_->reason;
  }

  std::optional<std::string> damage_answer() const override {
    if (!errors_->damaged.load()) return std::nullopt;
    util::MutexLock lock(errors_->mu);
    return errors_->answer;
  }

  std::uint64_t log_syncs() const {
    return own_syncs_ + (options_.statistics ? options_.statistics->getTickerCount(rocksdb::WAL_FILE_SYNCED) : 0);
  }

  ztypes::Result<std::optional<std::string>> get(std::string_view key) override {
    util::ReadLock open(db_mu_);
    if (!db_) return zcore::store_closed();
    std::string value;
    auto s = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
    if (s.IsNotFound()) return std::optional<std::string>{};
    if (!s.ok()) return ztypes::err(described(s));
    return std::optional<std::string>{std::move(value)};
  }

  std::shared_ptr<zcore::KvReader> snapshot(std::string_view prefix) override {
    return taken_snapshot(std::string(prefix));
  }

  ztypes::Result<std::optional<std::string>> get_in(const SnapshotReader& reader, std::string_view key) {
    util::ReadLock open(db_mu_);
    if (!db_) return zcore::store_closed();
    if (!reader.handle) return zcore::store_reopened();
    rocksdb::ReadOptions options;
    options.snapshot = reader.handle;
    std::string value;
    auto s = db_->Get(options, rocksdb::Slice(key.data(), key.size()), &value);
    if (s.IsNotFound()) return std::optional<std::string>{};
    if (!s.ok()) return ztypes::err(described(s));
    return std::optional<std::string>{std::move(value)};
  }

  void release(SnapshotReader& reader) {
    util::ReadLock open(db_mu_);
    {
      util::MutexLock lock(snapshots_mu_);
      snapshots_.erase(&reader);
    }
    if (db_ && reader.handle) db_->ReleaseSnapshot(reader.handle);
    reader.handle = nullptr;
  }

  ztypes::Status put(std::string_view key, std::string_view value) override {
    util::ReadLock open(db_mu_);
    if (!db_) return ztypes::err(closed_text());
    if (auto stopped = refuse_if_stopped(); !stopped.ok()) return stopped;
    auto s = db_->Put(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size()),
                      rocksdb::Slice(value.data(), value.size()));
    if (!s.ok()) return failed_write(s);
    note_write();
    return {};
  }

  ztypes::Status remove(std::string_view key) override {
    util::ReadLock open(db_mu_);
    if (!db_) return ztypes::err(closed_text());
    if (auto stopped = refuse_if_stopped(); !stopped.ok()) return stopped;
    auto s = db_->Delete(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size()));
    if (!s.ok()) return failed_write(s);
    note_write();
    return {};
  }

  ztypes::Status write(const zcore::WriteBatch& batch) override {
    rocksdb::WriteBatch wb;
    for (const auto& op : batch.ops) {
      rocksdb::Status s = op.is_delete ? wb.Delete(op.key) : wb.Put(op.key, op.value);
      if (!s.ok()) return ztypes::err(s.ToString());
    }
    util::ReadLock open(db_mu_);
    if (!db_) return ztypes::err(closed_text());
    if (how_.settle_background_work) settle(*db_, *errors_);
    if (auto stopped = refuse_if_stopped(); !stopped.ok()) return stopped;
    // The write-ahead log makes the batch survive a killed process; a power
    // loss once the log is synced (sync_log), outside the caller's locks.
    auto s = db_->Write(rocksdb::WriteOptions(), &wb);
    if (!s.ok()) return failed_write(s);
    note_write();
    return {};
  }

  ztypes::Status flush() override {
    util::ReadLock open(db_mu_);
    if (!db_) return ztypes::err(closed_text());
    if (auto stopped = refuse_if_stopped(); !stopped.ok()) return stopped;
    auto s = db_->Flush(rocksdb::FlushOptions());
    if (!s.ok()) return ztypes::err(s.ToString());
    return {};
  }

  // The store's own scans read it as it was when they began, through a
  // snapshot of their own; one that a reopening lets go is taken again on the
  // store reopened, from the key the scan has reached.
  ztypes::Status scan(std::string_view from,
                      const std::function<bool(std::string_view, std::string_view)>& visit) override {
    auto own = taken_snapshot("");
    return walk(*own, /*take_again=*/true, from, std::nullopt, visit);
  }

  ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                  const std::function<bool(std::string_view, std::string_view)>& visit) override {
    auto own = taken_snapshot("");
    return walk(*own, /*take_again=*/true, std::max(prefix, from), past_prefix(prefix), visit);
  }

  ztypes::Status scan_in(SnapshotReader& reader, std::string_view prefix, std::string_view from,
                         const std::function<bool(std::string_view, std::string_view)>& visit) {
    return walk(reader, /*take_again=*/false, std::max(prefix, from), past_prefix(prefix), visit);
  }

  ztypes::Status remove_range(std::string_view from, std::string_view to) override {
    util::ReadLock open(db_mu_);
    if (!db_) return ztypes::err(closed_text());
    if (auto stopped = refuse_if_stopped(); !stopped.ok()) return stopped;
    rocksdb::Slice begin(from.data(), from.size()), end(to.data(), to.size());
    auto s = db_->DeleteRange(rocksdb::WriteOptions(), db_->DefaultColumnFamily(), begin, end);
    if (!s.ok()) return failed_write(s);
    note_write();
    s = db_->CompactRange(rocksdb::CompactRangeOptions(), &begin, &end);
    if (!s.ok()) return ztypes::err(s.ToString());
    return {};
  }

 private:
  // The refusal while RocksDB stopped on a background error: only reopening
  // ends it.
  ztypes::Status refuse_if_stopped() REQUIRES_SHARED(db_mu_) {
    if (!errors_->stopped.load()) return {};
    std::string reason, answer;
    {
      util::MutexLock lock(errors_->mu);
      reason = errors_->reason;
      answer = errors_->answer;
    }
    // Refused before reaching the log, which stays sound: syncs go on, so
    // what was written before is still acknowledged.
    if (errors_->damaged.load()) return ztypes::err(ztypes::ErrorCode::StoreDamaged, answer);
    write_failed_ = true;  // nothing is synced either
    {
      util::MutexLock lock(failed_write_mu_);
      if (failed_write_.empty()) failed_write_ = reason;
    }
    return ztypes::err("IO error: the store stopped after a failed write (" + reason +
                       "); it takes writes again once reopened");
  }

  // Syncs take turns in the order they begin. A sync's success stands only
  // once every sync begun before it is done and no sync has failed since it
  // began; after a failure the log is in doubt, and every sync fails until
  // the store is reopened.
  struct Turn {
    std::uint64_t number = 0;
    std::uint64_t failures_before = 0;
  };
  ztypes::Result<Turn> begin_sync() {
    util::MutexLock lock(turns_mu_);
    if (!log_failure_.empty())
      return ztypes::err("IO error: a sync of the write-ahead log failed (" + log_failure_ +
                         "); nothing more is synced until the store is reopened");
    return Turn{next_turn_++, failures_};
  }
  ztypes::Status end_sync(const Turn& turn, const std::string& failure) {
    util::UniqueLock lock(turns_mu_);
    if (!failure.empty()) {
      ++failures_;
      if (log_failure_.empty()) log_failure_ = failure;
    }
    turns_done_.push_back(turn.number);
    std::sort(turns_done_.begin(), turns_done_.end());
    std::size_t absorbed = 0;
    while (absorbed < turns_done_.size() && turns_done_[absorbed] == turns_done_below_) {
      ++absorbed;
      ++turns_done_below_;
    }
    turns_done_.erase(turns_done_.begin(), turns_done_.begin() + static_cast<std::ptrdiff_t>(absorbed));
    if (absorbed > 0) turn_done_.notify_all();
    while (turns_done_below_ <= turn.number) lock.wait(turn_done_);
    if (!failure.empty()) return ztypes::err(failure);
    if (failures_ != turn.failures_before)
      return ztypes::err("IO error: a sync of the write-ahead log beside this one failed (" + log_failure_ + ")");
    return {};
  }

  // The latest sequence includes the caller's write, which is visible by now;
  // writers beside it may note theirs in any order.
  void note_write() REQUIRES_SHARED(db_mu_) {
    const std::uint64_t mark = db_->GetLatestSequenceNumber();
    std::uint64_t seen = last_mark_.load();
    while (seen < mark && !last_mark_.compare_exchange_weak(seen, mark)) {
    }
  }

  std::string closed_text() const { return "IO error: the store at " + path_ + " is closed: it could not be reopened"; }

  // The failure of a write, kept until the store is reopened.
  ztypes::Status failed_write(const rocksdb::Status& s) {
    // RocksDB refused it for the damage just met, before it reached the log.
    if (auto damaged = damage_answer()) return ztypes::err(ztypes::ErrorCode::StoreDamaged, *damaged);
    {
      util::MutexLock lock(failed_write_mu_);
      if (failed_write_.empty()) failed_write_ = s.ToString();
    }
    write_failed_ = true;
    return ztypes::err(s.ToString());
  }
  std::string write_failed_text() {
    util::MutexLock lock(failed_write_mu_);
    return "IO error: a write to the store failed (" + failed_write_ + "); nothing more is synced until the store is reopened";
  }

  // Shared by every use of the database, taken alone to reopen it.
  mutable util::SharedMutex db_mu_;
  std::unique_ptr<rocksdb::DB> db_ GUARDED_BY(db_mu_);
  // Snapshots not yet released, released at a reopen.
  util::Mutex snapshots_mu_ ACQUIRED_AFTER(db_mu_);
  std::unordered_set<SnapshotReader*> snapshots_ GUARDED_BY(snapshots_mu_);
  std::shared_ptr<SnapshotReader> taken_snapshot(std::string prefix) {
    auto reader = std::make_shared<SnapshotReader>(shared_from_this(), std::move(prefix));
    util::ReadLock open(db_mu_);
    if (!db_) return reader;  // its reads fail, as the store's do
    reader->handle = db_->GetSnapshot();
    util::MutexLock lock(snapshots_mu_);
    snapshots_.insert(reader.get());
    return reader;
  }

  // The first key past every key that begins with `prefix`; none when no
  // key is (an empty prefix, or one of 0xff bytes alone).
  static std::optional<std::string> past_prefix(std::string_view prefix) {
    std::string bound(prefix);
    while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xff) bound.pop_back();
    if (bound.empty()) return std::nullopt;
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
    return bound;
  }

  // Where a walk stands between two chunks.
  struct WalkPlace {
    std::string last;      // the last key read
    bool read_any = false;
    std::size_t chunk_entries = kFirstChunkEntries;
  };
  using Chunk = std::vector<std::pair<std::string, std::string>>;

  // Visits the keys from `from` on, below `upper` if any, as `view` sees
  // them, until `visit` declines or they end. No caller's code runs under
  // the store's lock: the entries are read in bounded chunks under it and
  // visited with it let go, so a visit may read the store again and a
  // reopening waits for one chunk at most. Between chunks the view is
  // looked at again: one that a reopening let go fails the walk (a
  // StoreReopened error, no damage), or, when `take_again` (the store's own
  // scans), is taken again on the store reopened.
  ztypes::Status walk(SnapshotReader& view, bool take_again, std::string_view from,
                      const std::optional<std::string>& upper,
                      const std::function<bool(std::string_view, std::string_view)>& visit) {
    WalkPlace place;
    for (;;) {
      Chunk chunk;
      bool more = false;
      ztypes::Status ended;
      {
        util::ReadLock open(db_mu_);
        if (!db_) return zcore::store_closed();
        if (!view.handle) {
          if (!take_again) return zcore::store_reopened();
          view.handle = db_->GetSnapshot();
          view.released = false;
        }
        ended = read_chunk(view, from, upper, place, chunk, more);
      }
      for (const auto& [key, value] : chunk)
        if (!visit(key, value)) return {};
      if (!more) return ended;
      place.chunk_entries = std::min(place.chunk_entries * 2, kChunkEntries);
    }
  }

  // Reads the next chunk of a walk: from the key after `place.last` (from
  // `from` at first) until the chunk is full (`more` is then set) or the
  // keys end; the walk's error when they end on one.
  // RocksDB can end an iteration without an error where the next table's
  // first block cannot be read: a seek past the last key read reaches that
  // block directly, so it reports the damage (or finds the keys passed over,
  // which are read in turn). Every walk that runs out ends with that seek.
  // The upper bound bounds the reads: no block beyond it is read, so damage
  // there is reported by its own readers.
  ztypes::Status read_chunk(const SnapshotReader& view, std::string_view from, const std::optional<std::string>& upper,
                            WalkPlace& place, Chunk& chunk, bool& more) REQUIRES_SHARED(db_mu_) {
    rocksdb::ReadOptions options;
    options.snapshot = view.handle;
    rocksdb::Slice bound;
    if (upper) {
      bound = rocksdb::Slice(*upper);
      options.iterate_upper_bound = &bound;
    }
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options));
    auto past = [&] { return place.read_any ? place.last + '\0' : std::string(from); };
    it->Seek(rocksdb::Slice(past()));
    std::size_t bytes = 0;
    for (;;) {
      for (; it->Valid(); it->Next()) {
        if (chunk.size() >= place.chunk_entries || (!chunk.empty() && bytes >= kChunkBytes)) {
          more = true;
          return {};
        }
        auto k = it->key();
        auto v = it->value();
        bytes += k.size() + v.size();
        chunk.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        place.last.assign(k.data(), k.size());
        place.read_any = true;
      }
      if (!it->status().ok()) return ztypes::err(described(it->status()));
      it->Seek(rocksdb::Slice(past()));
      if (!it->status().ok()) {
        // The seek may open the table after the bound, which this range
        // does not reach: its damage is for its own readers to report.
        const auto table = damaged_table(it->status());
        if (place.read_any && table && upper && rocksdb::Slice(table->first).compare(bound) >= 0) return {};
        return ztypes::err(described(it->status()));
      }
      if (!it->Valid()) return {};
    }
  }

  // The first and last keys of the table file a read error names.
  std::optional<std::pair<std::string, std::string>> damaged_table(const rocksdb::Status& status)
      REQUIRES_SHARED(db_mu_) {
    const std::string text = status.ToString();
    const auto sst = text.find(".sst");
    if (sst == std::string::npos) return std::nullopt;
    const auto slash = text.rfind('/', sst);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = "/" + text.substr(start, sst + 4 - start);
    std::vector<rocksdb::LiveFileMetaData> live;
    db_->GetLiveFilesMetaData(&live);
    for (const auto& file : live)
      if (file.name == name || "/" + file.name == name) return std::pair{file.smallestkey, file.largestkey};
    return std::nullopt;
  }

  // A read error with the keys of the table file it names: the damage may
  // lie beside the range being read.
  std::string described(const rocksdb::Status& status) REQUIRES_SHARED(db_mu_) {
    std::string text = status.ToString();
    if (const auto table = damaged_table(status))
      text += "; that table holds the records from " + ztypes::escape_peer_text(table->first) + " to " +
              ztypes::escape_peer_text(table->second);
    return text;
  }

  std::shared_ptr<StopOnError> errors_;
  const rocksdb::Options options_;
  const RocksOptions how_;
  const std::string path_;
  util::Mutex sync_mu_ ACQUIRED_AFTER(db_mu_);
  std::uint64_t synced_log_ GUARDED_BY(sync_mu_) = 0;  // the newest log RocksDB synced with all before it
  util::Mutex turns_mu_;
  std::condition_variable turn_done_;
  std::uint64_t next_turn_ GUARDED_BY(turns_mu_) = 0;
  std::uint64_t turns_done_below_ GUARDED_BY(turns_mu_) = 0;  // every sync numbered below it is done
  std::vector<std::uint64_t> turns_done_ GUARDED_BY(turns_mu_);  // done, waiting for an earlier one to be
  std::uint64_t failures_ GUARDED_BY(turns_mu_) = 0;
  std::string log_failure_ GUARDED_BY(turns_mu_);  // the first failure since the store was (re)opened
  std::atomic<std::uint64_t> own_syncs_{0};
  std::atomic<std::uint64_t> last_mark_{0};  // of the latest write through this object
  std::atomic<std::uint64_t> synced_mark_{0};  // covered by the latest sync that succeeded
  std::atomic<bool> write_failed_{false};    // since the store was (re)opened
  util::Mutex failed_write_mu_;
  std::string failed_write_ GUARDED_BY(failed_write_mu_);  // the first such failure's text
};

// Level 1 of the store's files: about two level-0 compactions' input, so
// that each rewrites a few times its input, not dozens.
constexpr std::uint64_t kLevelOneBytes = std::uint64_t{32} << 20;
// Level-0 files that start a compaction into level 1. Each spans every kind
// of key, so each such compaction rewrites all of level 1; a flushed 8 MiB
// memtable makes a file of about 2 MiB, and with RocksDB's four a compaction
// rewrote about five times its input once history had filled level 1 (the
// store's compaction CPU per write doubled between 10,000 and 100,000
// contract calls), with eight about three.
constexpr int kLevelZeroFilesToCompact = 8;
// A table file written by a compaction.
constexpr std::uint64_t kTableFileBytes = std::uint64_t{8} << 20;

// ---- the write-ahead log's last block ---------------------------------------
// RocksDB reads a record whose length runs past the end of the last log file
// as a write a crash cut short, and drops it with every record after it. A
// damaged length field looks the same, and would silently drop acknowledged
// writes. A cut record's bytes never match its checksum; a record whose
// checksum matches some shorter payload was complete, so its length is damaged.

constexpr std::size_t kLogBlockSize = 32768;
constexpr std::size_t kLogHeaderSize = 7;  // checksum (4), length (2), type (1)
constexpr std::uint8_t kLastLegacyType = 4;  // full, first, middle, last

std::uint32_t crc32c_extend(std::uint32_t crc, std::uint8_t byte) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  crc = table[(crc ^ byte) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// RocksDB stores its checksums masked.
std::uint32_t masked(std::uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

// Empty when the last block of the log file holds only whole records and
// at most one record cut at the end; otherwise what is wrong.
std::string check_log_tail(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size == 0) return {};
  const std::uintmax_t block_start = (size - 1) / kLogBlockSize * kLogBlockSize;
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(block_start));
  std::string block(static_cast<std::size_t>(size - block_start), '\0');
  if (!in.read(block.data(), static_cast<std::streamsize>(block.size()))) return {};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(block[i]); };
  std::size_t pos = 0;
  while (block.size() - pos >= kLogHeaderSize) {
    const std::uint32_t stored = byte(pos) | byte(pos + 1) << 8 | byte(pos + 2) << 16 | std::uint32_t{byte(pos + 3)} << 24;
    const std::size_t length = byte(pos + 4) | byte(pos + 5) << 8;
    const std::uint8_t type = byte(pos + 6);
    if (type == 0 || type > kLastLegacyType) return {};  // padding, or a form RocksDB checks itself
    const std::size_t payload = pos + kLogHeaderSize;
    if (payload + length <= block.size()) {
      pos = payload + length;
      continue;
    }
    std::uint32_t crc = crc32c_extend(0, type);
    for (std::size_t i = payload; i < block.size(); ++i) {
      crc = crc32c_extend(crc, byte(i));
      if (masked(crc) == stored)
        return "Corruption: a record length in " + file.filename().string() + " runs past its end (offset " +
               std::to_string(block_start + pos) + ")";
    }
    return {};  // cut short by a crash
  }
  return {};
}

// Checks every write-ahead log file of the store folder.
std::string check_logs(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".log" ||
        name.find_first_not_of("0123456789") != name.size() - 4)
      continue;
    if (auto damage = check_log_tail(entry.path()); !damage.empty()) return damage;
  }
  return {};
}

SnapshotReader::~SnapshotReader() { store_->release(*this); }

ztypes::Result<std::optional<std::string>> SnapshotReader::get(std::string_view key) {
  if (!key.starts_with(prefix_)) return ztypes::err("a snapshot read outside its prefix");
  return store_->get_in(*this, key);
}

ztypes::Status SnapshotReader::scan_prefix_from(std::string_view prefix, std::string_view from,
                                                const std::function<bool(std::string_view, std::string_view)>& visit) {
  if (!prefix.starts_with(prefix_)) return ztypes::err("a snapshot read outside its prefix");
  return store_->scan_in(*this, prefix, from, visit);
}

// RocksDB takes an fcntl lock on the store's LOCK file, which fails with
// EAGAIN or EACCES only while another process holds it.
bool locked_by_another_process(const rocksdb::Status& s) {
  if (!s.IsIOError()) return false;
  const std::string text = s.ToString();
  if (text.find("While lock file: ") == std::string::npos) return false;
  for (const int held : {EAGAIN, EACCES})
    if (text.find(std::generic_category().message(held)) != std::string::npos) return true;
  return false;
}

}  // namespace

ztypes::Result<std::shared_ptr<zcore::KvStore>> open_rocks_store(const std::string& path, const RocksOptions& how) {
  rocksdb::Options options;
  if (how.count_log_syncs) {
    options.statistics = rocksdb::CreateDBStatistics();
    options.statistics->set_stats_level(rocksdb::StatsLevel::kExceptHistogramOrTimers);
  }
  options.create_if_missing = true;
  options.write_buffer_size = how.write_buffer_bytes.value_or(kWriteBufferBytes);
  // Level 1 is sized to what a level-0 compaction brings it (a few flushed
  // memtables), not RocksDB's 256 MiB meant for 64 MiB memtables: with that,
  // each level-0 compaction rewrote up to 30 times its input once history
  // filled level 1, and the compaction CPU per write doubled with history.
  // Smaller output files also bound what a compaction holds of each (its
  // index and filter) until the file ends.
  options.max_bytes_for_level_base = kLevelOneBytes;
  options.level0_file_num_compaction_trigger = kLevelZeroFilesToCompact;
  options.target_file_size_base = kTableFileBytes;
  rocksdb::BlockBasedTableOptions table;
  // Lookups of ids never seen (the common case) stay cheap.
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  // Index and filter blocks grow with the store: held in the bounded block
  // cache rather than beside it, so memory stays flat as history grows. The
  // newest files' stay pinned, where most lookups land. Both are cut into
  // small partitions under a pinned top level: a whole file's filter outgrows
  // a cache shard, so it would be read again from the file on every lookup
  // (and its buffer churn the allocator) once history is large.
  table.block_cache = rocksdb::NewLRUCache(kBlockCacheBytes);
  table.cache_index_and_filter_blocks = true;
  table.cache_index_and_filter_blocks_with_high_priority = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  if (!how.whole_table_filters) {
    table.index_type = rocksdb::BlockBasedTableOptions::IndexType::kTwoLevelIndexSearch;
    table.partition_filters = true;
    table.metadata_block_size = 4096;
    table.pin_top_level_index_and_filter = true;
  }
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.memtable_whole_key_filtering = true;
  options.memtable_prefix_bloom_size_ratio = 0.02;
  // A record cut short at the end of the write-ahead log is a write the crash
  // interrupted, never answered: dropped. Damage anywhere else would silently
  // drop every later acknowledged write, so opening stops instead.
  options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  options.disable_auto_compactions = how.settle_background_work;  // run by settle() alone
  auto errors = std::make_shared<StopOnError>(how.log);
  options.listeners.push_back(errors);
  std::error_code ignored;  // DB::Open reports a folder it cannot make
  std::filesystem::create_directories(path, ignored);
  options.info_log = std::make_shared<StoreLog>(path + "/LOG");
  if (auto damage = check_logs(path); !damage.empty())
    return ztypes::err("The store at " + path + " is damaged: " + damage);
  rocksdb::DB* raw = nullptr;
  const util::ThreadNameScope named("zn-rocksdb");  // RocksDB's timer thread takes it
  auto s = rocksdb::DB::Open(options, path, &raw);
  if (s.IsCorruption()) return ztypes::err("The store at " + path + " is damaged: " + s.ToString());
  if (locked_by_another_process(s))
    return ztypes::err("another node is using the data directory " + path +
                       " (it holds the lock of the store there): stop that node first, or start this one on another "
                       "data directory");
  if (!s.ok()) return ztypes::err(s.ToString());
  if (how.settle_background_work) settle(*raw, *errors);
  return std::shared_ptr<zcore::KvStore>(
      std::make_shared<RocksStore>(std::unique_ptr<rocksdb::DB>(raw), std::move(errors), options, how, path));
}

std::optional<std::string> store_damage(const zcore::KvStore& store) {
  if (const auto* queued = dynamic_cast<const WriteBehind*>(&store)) return store_damage(*queued->inner());
  const auto* reopenable = dynamic_cast<const Reopenable*>(&store);
  if (!reopenable) return std::nullopt;
  return reopenable->damage();
}

std::optional<std::uint64_t> log_sync_count(const zcore::KvStore& store) {
  if (const auto* queued = dynamic_cast<const WriteBehind*>(&store)) return log_sync_count(*queued->inner());
  const auto* rocks = dynamic_cast<const RocksStore*>(&store);
  if (!rocks) return std::nullopt;
  return rocks->log_syncs();
}

}  // namespace storage
