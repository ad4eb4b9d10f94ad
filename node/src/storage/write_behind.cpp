#include "storage/write_behind.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/rocks_store.hpp"
#include "util/threads.hpp"

namespace storage {
namespace {

constexpr std::size_t kOpOverhead = 64;
constexpr auto kFirstRetry = std::chrono::milliseconds(10);
constexpr auto kLastRetry = std::chrono::seconds(1);
// Reopening replays the write-ahead log: not too often while the disk stays
// full, yet soon enough once space is back.
constexpr auto kFirstReopenRetry = std::chrono::milliseconds(100);
constexpr auto kLastReopenRetry = std::chrono::seconds(10);
// What a write is refused with while the store takes none: what failed and
// what to do. The store's own text names the data directory's files; it goes
// to the log, once per cause.
constexpr std::string_view kWriteFailedRefusal =
    "The store cannot take writes: its last write to disk failed (the disk may be full or failing); the node takes "
    "writes again by itself once the disk takes them: send the change again later";
constexpr std::string_view kSyncFailedRefusal =
    "The store cannot take writes: a sync of its log to disk failed and the store is being reopened: send the change "
    "again shortly";

ztypes::Error write_refusal() { return ztypes::err(ztypes::ErrorCode::WritesRefused, std::string(kWriteFailedRefusal)); }
ztypes::Error sync_refusal() { return ztypes::err(ztypes::ErrorCode::WritesRefused, std::string(kSyncFailedRefusal)); }

// Past this much written and never synced, the writer syncs by itself, so
// that what it keeps for a failed sync stays bounded. Kept small: a node that
// never syncs on its own (a follower taking peer blocks) would otherwise hold
// every batch it writes for a long while, its heap growing on fresh pages,
// and free it all at once.
constexpr std::size_t kMaxRetainedBytes = std::size_t{4} << 20;

std::size_t batch_bytes(const zcore::WriteBatch& batch) {
  std::size_t bytes = 0;
  for (const auto& op : batch.ops) bytes += op.key.size() + op.value.size() + kOpOverhead;
  return bytes;
}

// Only the last op on a key decides what the store ends up holding, so a run
// of batches written as one leaves the earlier ones out. Readers may still
// read the queued ops in place: a lone batch is written as it is (shared), a
// run is copied.
std::shared_ptr<const zcore::WriteBatch> merged(const std::vector<std::shared_ptr<const zcore::WriteBatch>>& batches) {
  if (batches.size() == 1) return batches.front();
  std::size_t total = 0;
  for (const auto& batch : batches) total += batch->ops.size();
  std::unordered_set<std::string_view> later;
  later.reserve(total);
  std::vector<const zcore::WriteBatch::Op*> kept;
  kept.reserve(total);
  for (auto batch = batches.rbegin(); batch != batches.rend(); ++batch)
    for (auto op = (*batch)->ops.rbegin(); op != (*batch)->ops.rend(); ++op)
      if (later.insert(op->key).second) kept.push_back(&*op);
  auto out = std::make_shared<zcore::WriteBatch>();
  out->ops.reserve(kept.size());
  for (auto op = kept.rbegin(); op != kept.rend(); ++op) out->ops.push_back(**op);
  return out;
}

}  // namespace

WriteBehind::WriteBehind(std::shared_ptr<zcore::KvStore> inner, ztypes::LogSink* log, std::size_t max_queued_bytes)
    : inner_(std::move(inner)),
      log_(log),
      max_queued_bytes_(max_queued_bytes),
      reopenable_(dynamic_cast<Reopenable*>(inner_.get()) != nullptr) {
  writer_ = std::thread([this] {
    util::name_this_thread("zn-store-write");
    run();
  });
}

WriteBehind::~WriteBehind() {
  {
    util::MutexLock lock(queue_mu_);
    stopping_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  writer_.join();
}

ztypes::Status WriteBehind::enqueue(zcore::WriteBatch batch) {
  const std::size_t bytes = batch_bytes(batch);
  util::UniqueLock lock(queue_mu_);
  // Room for a batch larger than the whole bound is made by an empty queue.
  while (!(failed_.load() || stopped_.load() || damaged_.load() || stopping_ || queue_.empty() ||
           queued_bytes_ + bytes <= max_queued_bytes_))
    lock.wait(room_);
  // The store stopped on a damaged table: refused at once, before the
  // writer has met the damage with a write of its own.
  if (damaged_.load() || inner_damage()) return damage_refusal();
  if (stopped_.load()) return sync_refusal();
  if (failed_.load()) return write_refusal();
  const std::uint64_t mark = queued_mark_.load() + 1;
  auto shared = std::make_shared<const zcore::WriteBatch>(std::move(batch));
  {
    util::MutexLock readers(unwritten_mu_);
    queued_batches_.emplace(mark, shared);
    for (const auto& op : shared->ops) {
      auto at = unwritten_.lower_bound(std::string_view(op.key));
      if (at == unwritten_.end() || at->first != op.key) {
        unwritten_.emplace_hint(at, std::string_view(op.key), Pending{mark, &op});
        continue;
      }
      // Keyed by the later op's key: the earlier batch may go first.
      const auto next = std::next(at);
      auto entry = unwritten_.extract(at);
      entry.key() = op.key;
      entry.mapped() = Pending{mark, &op};
      unwritten_.insert(next, std::move(entry));
    }
  }
  queued_mark_.store(mark);
  const bool was_idle = queue_.empty();
  queue_.push_back(std::move(shared));
  queued_bytes_ += bytes;
  lock.unlock();
  if (was_idle) work_.notify_one();
  return {};
}

ztypes::Status WriteBehind::drain(std::uint64_t mark, bool until_damage) {
  if (written_mark_.load() >= mark) return {};
  util::UniqueLock lock(state_mu_);
  while (!(written_mark_.load() >= mark || failed_.load() || (until_damage && damaged_.load()))) lock.wait(written_);
  if (written_mark_.load() >= mark) return {};
  if (damaged_.load()) return damage_refusal();
  return write_refusal();
}

ztypes::Result<std::optional<std::string>> WriteBehind::get(std::string_view key) {
  {
    util::MutexLock lock(unwritten_mu_);
    // An entry leaves this table only once the inner store holds its write.
    if (auto at = unwritten_.find(key); at != unwritten_.end()) {
      const auto& op = *at->second.op;
      return op.is_delete ? std::optional<std::string>{} : std::optional<std::string>{op.value};
    }
  }
  return inner_->get(key);
}

namespace {

// Queued writes over the inner store's snapshot, both as they were together.
class QueuedOverSnapshot final : public zcore::KvReader {
 public:
  // Each op shared with its queued batch, keyed by the op's own key.
  using Queued = std::map<std::string_view, std::shared_ptr<const zcore::WriteBatch::Op>, std::less<>>;
  QueuedOverSnapshot(std::shared_ptr<zcore::KvReader> inner, Queued queued)
      : inner_(std::move(inner)), queued_(std::move(queued)) {}
  ztypes::Result<std::optional<std::string>> get(std::string_view key) override {
    if (auto at = queued_.find(key); at != queued_.end()) return value_of(*at->second);
    return inner_->get(key);
  }
  bool expired() const override { return inner_->expired(); }
  // The inner snapshot's entries and the queued ones merged in key order, a
  // queued write over the entry it replaces or removes.
  ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                  const std::function<bool(std::string_view, std::string_view)>& visit) override {
    const std::string_view start = std::max(prefix, from);
    auto queued = queued_.lower_bound(start);
    auto queued_left = [&] { return queued != queued_.end() && queued->first.starts_with(prefix); };
    // Visits the queued entries before `key` (all that are left when none);
    // false once `visit` asked to stop.
    auto visit_queued_before = [&](std::optional<std::string_view> key) {
      for (; queued_left() && (!key || queued->first < *key); ++queued)
        if (!queued->second->is_delete && !visit(queued->first, queued->second->value)) return false;
      return true;
    };
    bool stopped = false;
    auto scanned = inner_->scan_prefix_from(prefix, start, [&](std::string_view key, std::string_view value) {
      if (!visit_queued_before(key)) return !(stopped = true);
      if (queued_left() && queued->first == key) {
        const bool go_on = queued->second->is_delete || visit(key, queued->second->value);
        ++queued;
        return go_on || !(stopped = true);
      }
      return visit(key, value) || !(stopped = true);
    });
    if (!scanned.ok() || stopped) return scanned;
    visit_queued_before(std::nullopt);
    return {};
  }

 private:
  static std::optional<std::string> value_of(const zcore::WriteBatch::Op& op) {
    return op.is_delete ? std::optional<std::string>{} : std::optional<std::string>{op.value};
  }

  const std::shared_ptr<zcore::KvReader> inner_;
  const Queued queued_;
};

}  // namespace

std::shared_ptr<zcore::KvReader> WriteBehind::snapshot(std::string_view prefix) {
  // Under the readers' lock an entry leaves the table only after the inner
  // store holds its write, so the two taken together agree.
  util::MutexLock lock(unwritten_mu_);
  auto inner = inner_->snapshot(prefix);
  if (!inner) return nullptr;
  QueuedOverSnapshot::Queued queued;
  std::uint64_t walked = 0;
  for (auto it = unwritten_.lower_bound(prefix); it != unwritten_.end() && it->first.starts_with(prefix); ++it) {
    ++walked;
    // Shares the op with its batch (the key views the op's own).
    const auto& batch = queued_batches_.at(it->second.mark);
    queued.emplace_hint(queued.end(), it->first, std::shared_ptr<const zcore::WriteBatch::Op>(batch, it->second.op));
  }
  snapshot_walked_.fetch_add(walked, std::memory_order_relaxed);
  return std::make_shared<QueuedOverSnapshot>(std::move(inner), std::move(queued));
}

ztypes::Status WriteBehind::put(std::string_view key, std::string_view value) {
  zcore::WriteBatch batch;
  batch.put(std::string(key), std::string(value));
  return enqueue(std::move(batch));
}

ztypes::Status WriteBehind::remove(std::string_view key) {
  zcore::WriteBatch batch;
  batch.remove(std::string(key));
  return enqueue(std::move(batch));
}

ztypes::Status WriteBehind::write(const zcore::WriteBatch& batch) {
  if (batch.empty()) return {};
  return enqueue(batch);
}

ztypes::Status WriteBehind::write_owned(zcore::WriteBatch&& batch) {
  if (batch.empty()) return {};
  return enqueue(std::move(batch));
}

ztypes::Status WriteBehind::flush() {
  if (auto drained = drain(queued_mark_.load()); !drained.ok()) return drained;
  return inner_->flush();
}

std::uint64_t WriteBehind::last_write_mark() const { return queued_mark_.load(); }

ztypes::Result<std::uint64_t> WriteBehind::sync_log() {
  const std::uint64_t covered = queued_mark_.load();
  if (auto drained = drain(covered, /*until_damage=*/false); !drained.ok()) {
    // Writes stopped on a damaged table: what landed before is still made to
    // stay, as the chain taken back from the store holds it.
    if (damaged_.load()) (void)sync_written(written_mark_.load());
    return std::move(drained).take_error();
  }
  return sync_written(covered);
}

ztypes::Result<std::uint64_t> WriteBehind::sync_written(std::uint64_t covered) {
  std::uint64_t failures_before = 0;
  {
    util::MutexLock lock(sync_mu_);
    if (!stop_reason_.empty()) return sync_refusal();
    failures_before = failed_syncs_;
  }
  auto synced = inner_->sync_log();
  bool stops_now = false;
  bool refused = false;
  {
    util::MutexLock lock(sync_mu_);
    if (!synced.ok()) {
      refused = true;
      if (failed_syncs_ == failures_before) {
        ++failed_syncs_;
        stop_reason_ = synced.error();
        stops_now = true;
      }
    } else if (failed_syncs_ != failures_before) {
      // A sync beside this one failed: nothing more is acknowledged from that log.
      refused = true;
    } else {
      util::MutexLock kept(retained_mu_);
      auto end = std::find_if(retained_.begin(), retained_.end(), [&](const Retained& r) { return r.mark > covered; });
      for (auto it = retained_.begin(); it != end; ++it) retained_bytes_ -= batch_bytes(*it->batch);
      retained_.erase(retained_.begin(), end);
    }
  }
  if (stops_now) {
    if (log_)
      log_->err("🛑 Write-ahead log sync failed: " + synced.error() +
                " — store writes stopped; reopening the store before accepting writes again");
    {
      util::MutexLock lock(queue_mu_);
      stopped_.store(true);
    }
    room_.notify_all();
    work_.notify_all();
  }
  // The failure was logged once, by the sync that stopped writes.
  if (refused) return sync_refusal();
  raise_synced_mark(covered);
  return covered;
}

void WriteBehind::raise_synced_mark(std::uint64_t mark) {
  std::uint64_t seen = synced_mark_.load();
  while (seen < mark && !synced_mark_.compare_exchange_weak(seen, mark)) {
  }
}

ztypes::Status WriteBehind::scan(std::string_view from,
                                 const std::function<bool(std::string_view, std::string_view)>& visit) {
  if (auto drained = drained_for_reads(); !drained.ok()) return drained;
  return inner_->scan(from, visit);
}

ztypes::Status WriteBehind::scan_prefix_from(std::string_view prefix, std::string_view from,
                                             const std::function<bool(std::string_view, std::string_view)>& visit) {
  if (auto drained = drained_for_reads(); !drained.ok()) return drained;
  return inner_->scan_prefix_from(prefix, from, visit);
}

ztypes::Status WriteBehind::drained_for_reads() {
  if (damaged_.load()) return {};
  auto drained = drain(queued_mark_.load());
  // Writes stopped for good on a damaged table: what is left queued never
  // lands (nor was it acknowledged), and the store's records still read.
  if (!drained.ok() && inner_damage()) return {};
  return drained;
}

ztypes::Status WriteBehind::remove_range(std::string_view from, std::string_view to) {
  // Synced first: a batch written before the removal must never be written
  // again after it, as a failed sync would have it.
  if (auto synced = sync_log(); !synced.ok()) return ztypes::err(synced.error());
  return inner_->remove_range(from, to);
}

void WriteBehind::wait_logged() { (void)drain(queued_mark_.load()); }

void WriteBehind::run() {
  auto retry_in = std::chrono::milliseconds(kFirstRetry);
  util::UniqueLock lock(queue_mu_);
  for (;;) {
    while (!(stopping_ || !queue_.empty() || stopped_.load())) lock.wait(work_);
    if (queue_.empty()) {
      if (stopping_) return;
      recover(lock);
      continue;
    }
    std::vector<SharedBatch> batches;
    batches.swap(queue_);
    const std::uint64_t last = queued_mark_.load();
    queued_bytes_ = 0;
    lock.unlock();
    room_.notify_all();

    const SharedBatch batch = merged(batches);
    auto status = inner_->write(*batch);
    const bool failed_first = !status.ok();
    auto reopen_in = std::chrono::milliseconds(kFirstReopenRetry);
    auto reopen_at = std::chrono::steady_clock::now() + reopen_in;
    bool reopen_failure_logged = false;
    // The same writes again until they land: later ones must not overtake them.
    while (!status.ok()) {
      // A damaged table stops writes for good (the store reports it): none
      // can land, and reopening does not mend it.
      const bool damaged = inner_damage().has_value();
      lock.lock();
      if (damaged) {
        std::vector<zcore::WriteBatch> unstored;
        for (const auto& queued : batches) unstored.push_back(*queued);
        give_up_unstored(lock, std::move(unstored));
        while (!stopping_) lock.wait(work_);
        return;
      }
      {
        util::MutexLock state(state_mu_);
        if (!failed_.load() && log_)
          log_->err("🛑 Store write failed: " + status.error() + " — retrying; new changes are refused meanwhile");
        failed_.store(true);
      }
      written_.notify_all();
      room_.notify_all();
      if (damaged)
        while (!stopping_) lock.wait(work_);
      if (stopping_) {
        if (log_) log_->err("🛑 Store write failed at shutdown: unacknowledged changes not stored");
        return;
      }
      const auto until = std::chrono::steady_clock::now() + retry_in;
      while (!stopping_ && lock.wait_until(work_, until)) {
      }
      retry_in = std::min<std::chrono::milliseconds>(retry_in * 2, kLastRetry);
      lock.unlock();
      status = inner_->write(*batch);
      if (status.ok() || !reopenable_ || std::chrono::steady_clock::now() < reopen_at) continue;
      // A store that stopped for good on the failure (RocksDB after a failed
      // write to its log, a full disk among the causes) takes writes again
      // only once reopened from its files, as after a failed sync.
      if (auto reopened = write_retained_again(); reopened.ok()) {
        if (log_) log_->err("✅ Store reopened after the failed write; retrying it");
        // The reopening did what a failed sync waits for: a stop it caused is over.
        {
          util::MutexLock queue(queue_mu_);
          {
            util::MutexLock sync(sync_mu_);
            stop_reason_.clear();
          }
          stopped_.store(false);
        }
        room_.notify_all();
        status = inner_->write(*batch);
      } else if (!reopen_failure_logged && log_) {
        reopen_failure_logged = true;
        log_->err("🛑 Store reopen failed: " + reopened.error() + " — retrying until it opens");
      }
      reopen_in = std::min<std::chrono::milliseconds>(reopen_in * 2, kLastReopenRetry);
      reopen_at = std::chrono::steady_clock::now() + reopen_in;
    }
    retry_in = kFirstRetry;
    // Writes are refused until failed_ clears below: this is all that was
    // queued when the write failed.
    if (failed_first) owed_sync_ = std::max(owed_sync_, queued_mark_.load());

    {
      util::MutexLock readers(unwritten_mu_);
      for (const auto& op : batch->ops)
        if (auto at = unwritten_.find(std::string_view(op.key)); at != unwritten_.end() && at->second.mark <= last)
          unwritten_.erase(at);
      // No entry reads these batches any more (snapshots may still share them).
      queued_batches_.erase(queued_batches_.begin(), queued_batches_.upper_bound(last));
    }
    batches.clear();
    bool sync_now = false;
    {
      util::MutexLock kept(retained_mu_);
      retained_bytes_ += batch_bytes(*batch);
      retained_.push_back({last, batch});
      sync_now = retained_bytes_ > kMaxRetainedBytes;
    }
    {
      util::MutexLock state(state_mu_);
      if (failed_.load() && log_) log_->err("✅ Store writes resumed");
      failed_.store(false);
      written_mark_.store(last);
    }
    written_.notify_all();
    // The syncs asked for the writes queued before a failure failed with
    // it, and an idle node asks for none again: once written, they are
    // synced here, so the store's synced mark reaches all it holds.
    if (owed_sync_ != 0 && last >= owed_sync_) {
      owed_sync_ = 0;
      sync_now = true;
    }
    if (sync_now) (void)sync_written(last);
    lock.lock();
  }
}

void WriteBehind::on_damage(UnstoredWrites observer) {
  util::MutexLock lock(queue_mu_);
  damage_observer_ = std::move(observer);
}

ztypes::Error WriteBehind::damage_refusal() const {
  const auto* reopenable = dynamic_cast<const Reopenable*>(inner_.get());
  auto answer = reopenable ? reopenable->damage_answer() : std::nullopt;
  return ztypes::err(ztypes::ErrorCode::StoreDamaged, answer.value_or("The store is damaged"));
}

// The caller's guard stays in place: the mutex is let go and taken again
// under it, and held again when this returns.
void WriteBehind::give_up_unstored(util::UniqueLock& queue_lock, std::vector<zcore::WriteBatch> unstored) {
  (void)queue_lock;
  for (const auto& later : queue_) unstored.push_back(*later);
  queue_.clear();
  queued_bytes_ = 0;
  {
    // Every entry reads one of these batches.
    util::MutexLock readers(unwritten_mu_);
    unwritten_.clear();
    queued_batches_.clear();
  }
  {
    util::MutexLock state(state_mu_);
    damaged_.store(true);
  }
  UnstoredWrites observer = damage_observer_;
  queue_mu_.unlock();
  room_.notify_all();
  written_.notify_all();
  if (observer) observer(std::move(unstored));
  {
    util::MutexLock state(state_mu_);
    failed_.store(true);
  }
  written_.notify_all();
  queue_mu_.lock();
}

std::optional<std::string> WriteBehind::inner_damage() const {
  const auto* reopenable = dynamic_cast<const Reopenable*>(inner_.get());
  return reopenable ? reopenable->damage() : std::nullopt;
}

ztypes::Status WriteBehind::write_retained_again() {
  auto* reopenable = dynamic_cast<Reopenable*>(inner_.get());
  if (!reopenable) return ztypes::err("this store cannot be reopened");
  util::MutexLock kept(retained_mu_);
  std::vector<const zcore::WriteBatch*> rewrite;
  rewrite.reserve(retained_.size());
  for (const auto& retained : retained_) rewrite.push_back(retained.batch.get());
  if (auto s = reopenable->reopen(rewrite); !s.ok()) return s;
  retained_.clear();
  retained_bytes_ = 0;
  // Only the writer writes, and it is here: what it wrote is synced now.
  raise_synced_mark(written_mark_.load());
  return {};
}

// The caller's guard stays in place: the mutex is let go and taken again
// under it, and held again whenever this waits or returns.
void WriteBehind::recover(util::UniqueLock& queue_lock) {
  auto retry_in = std::chrono::milliseconds(kFirstRetry);
  // Said once: retries while the disk stays full would fill the log.
  bool failure_logged = false;
  if (inner_damage()) {
    while (!stopping_) queue_lock.wait(work_);
    return;
  }
  while (!stopping_) {
    queue_mu_.unlock();
    std::size_t batches = 0;
    {
      util::MutexLock kept(retained_mu_);
      batches = retained_.size();
    }
    const auto recovered = write_retained_again();
    queue_mu_.lock();
    if (recovered.ok()) {
      {
        util::MutexLock lock(sync_mu_);
        stop_reason_.clear();
      }
      stopped_.store(false);
      queue_mu_.unlock();
      if (log_)
        log_->err("✅ Store reopened after the failed sync: " + std::to_string(batches) +
                  " batch(es) since the last good sync written again and synced; writes accepted again");
      room_.notify_all();
      queue_mu_.lock();
      return;
    }
    if (log_ && !failure_logged)
      log_->err("🛑 Store reopen failed: " + recovered.error() + " — store writes stay stopped; retrying until it opens");
    failure_logged = true;
    const auto until = std::chrono::steady_clock::now() + retry_in;
    while (!stopping_ && queue_lock.wait_until(work_, until)) {
    }
    retry_in = std::min<std::chrono::milliseconds>(retry_in * 2, kLastReopenRetry);
  }
}

void wait_logged(zcore::KvStore& store) {
  if (auto* queued = dynamic_cast<WriteBehind*>(&store)) queued->wait_logged();
}

bool writes_refused(const zcore::KvStore& store) {
  const auto* queued = dynamic_cast<const WriteBehind*>(&store);
  return queued && queued->writes_refused();
}

}  // namespace storage
