#include "node/write_path.hpp"

#include <deque>
#include <string>
#include <vector>

#include "node/read_indexes.hpp"
#include "util/mutex.hpp"
#include "zcore/zchain/tx_pool.hpp"

namespace node {

namespace {

// Bounds memory if no announcer drains the queue for a long time.
constexpr std::size_t kMaxQueued = 10'000;

}  // namespace

struct HeldLine {
  ztypes::LogSink* console;
  bool is_err;
  std::string text;
};

struct WritePath {
  // Guards lines, items and announcer; held while they are printed and
  // handed over, which keeps them in order whoever flushes.
  util::Mutex mu;
  std::vector<HeldLine> lines GUARDED_BY(mu);
  std::deque<BroadcastItem> items GUARDED_BY(mu);
  std::shared_ptr<BlockAnnouncer> announcer GUARDED_BY(mu);
  // Set once at construction.
  std::shared_ptr<ChainRecord> chain;
  std::shared_ptr<zcore::KvStore> store;  // the chain's when the path was made
};

std::shared_ptr<WritePath> new_write_path(std::shared_ptr<ChainRecord> chain) {
  auto path = std::make_shared<WritePath>();
  if (chain) path->store = chain->with([](const zchain::Blockchain& c) { return c.books.store; });
  path->chain = std::move(chain);
  return path;
}

void read_guard_ahead(AppState& state, zchain::VerifiedTransfer& transfer) {
  if (auto& store = state.writes->store) zchain::read_guard_ahead(transfer, *store);
}



void set_block_announcer(AppState& state, std::shared_ptr<BlockAnnouncer> announcer) {
  auto& path = *state.writes;
  util::MutexLock lock(path.mu);
  path.announcer = std::move(announcer);
}

void queue_broadcast(AppState& state, BroadcastItem item) {
  if (state.durable) item.write_mark = state.durable->last_write_mark();
  auto& path = *state.writes;
  util::MutexLock lock(path.mu);
  if (path.items.size() >= kMaxQueued) path.items.pop_front();
  path.items.push_back(std::move(item));
}

void print_paid_lines(const BroadcastItem& item) {
  if (item.console)
    for (const auto& line : item.paid_lines) item.console->out(line);
}

void flush_broadcasts(AppState& state) {
  auto& path = *state.writes;
  util::MutexLock lock(path.mu);
  for (const auto& line : path.lines) line.is_err ? line.console->err(line.text) : line.console->out(line.text);
  path.lines.clear();
  for (auto& item : path.items) {
    if (path.announcer) path.announcer->announce(std::move(item));
    // With no one to wait for the sync (no peer layer yet), said at once.
    else print_paid_lines(item);
  }
  path.items.clear();
}

void seal_due_queued(AppState& state) {
  // Each seal may bring the next nonce's turn; the queue is looked at until
  // nothing in it is due (or the store refuses).
  for (bool sealed = true; sealed;) {
    sealed = detail::chain_to_change(state).change([&](zchain::Blockchain& chain) {
      detail::HeldLines held(state, chain);
      const std::uint64_t height_before = chain.height;
      auto out = zchain::seal_due_queued_tx(chain);
      if (!out.ok() || !out->has_value()) return false;
      (void)detail::queue_if_sealed(state, chain, height_before, SealedWith::Transfer, held);
      return true;
    });
    flush_broadcasts(state);
  }
}

namespace detail {

ChainRecord& chain_to_change(AppState& state) { return chain_to_change(*state.writes); }
ChainRecord& chain_to_change(WritePath& path) { return *path.chain; }

HeldLines::HeldLines(AppState& state, zchain::Blockchain& chain)
    : path_(*state.writes), chain_(chain), console_(chain.books.env.log) {
  if (console_) chain_.books.env.log = this;
}

HeldLines::~HeldLines() {
  chain_.books.env.log = console_;
  // Paid lines no block took (none is expected): said with the others.
  for (auto& line : paid_) out(line);
}

void HeldLines::out(std::string_view line) {
  util::MutexLock lock(path_.mu);
  path_.lines.push_back({console_, false, std::string(line)});
}

void HeldLines::err(std::string_view line) {
  util::MutexLock lock(path_.mu);
  path_.lines.push_back({console_, true, std::string(line)});
}

void HeldLines::out_once_stored(std::string_view line) { paid_.emplace_back(line); }

bool queue_if_sealed(AppState& state, const zchain::Blockchain& chain, std::uint64_t height_before, SealedWith with,
                     HeldLines& held) {
  if (chain.height == height_before || chain.blocks.empty()) return false;
  const zblock::ZBlock& sealed = chain.blocks.back();
  std::optional<ztx::ZTx> transfer;
  if (with == SealedWith::Transfer && !sealed.transactions.empty()) transfer = sealed.transactions.front();
  BroadcastItem item{sealed, std::move(transfer), sealed.index};
  item.console = held.console();
  item.paid_lines = held.take_paid();
  queue_broadcast(state, std::move(item));
  return zchain::queued_tx_due(chain, &sealed);
}

}  // namespace detail

}  // namespace node
