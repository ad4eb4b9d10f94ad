/*
 * Holds the state a node shares between its peer connections, and the operations on it. Received
 * messages wait in a bounded inbox; outgoing frames are encoded once and shared by pointer among
 * the per-connection queues, after the peer's budget has been asked. Gossiped transactions stay in
 * a bounded pool until a block takes them, they age out or newer ones push them out. Tables have
 * their own locks, and broadcasts hold the connections lock while they take those of the budgets,
 * the queues and the log lines, so code running under these must not go back to the connections
 * table.
 */
#include "znet/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "util/console.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "znet/peer_identity.hpp"
#include "ztypes/hash.hpp"

namespace znet {

namespace {

class SystemNetClock final : public NetClock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  ztypes::UtcTime utc_now() const override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // What is left after the whole seconds, so the two fields together give the full time.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return {secs.count(), static_cast<std::uint32_t>(nanos.count())};
  }
};

// Applied ids remembered so that gossip of an included transaction stops.
constexpr std::size_t kAppliedMemory = 20'000;

}  // namespace

// The clock is made at the first call and lives until the program ends, so the plain pointer kept
// in a Network stays valid.
const NetClock& system_net_clock() {
  static const SystemNetClock clock;
  return clock;
}

// A fixed window, not a sliding one: the count starts again at the first call after the window has
// ended. With a budget of 3, three calls pass and the fourth is refused until then; refused calls
// are not counted.
bool allow_in_window(RateWindow& window, SteadyTime now, std::uint64_t budget, seconds length) {
  if (window.window_end < now) {
    window.count = 0;
    window.window_end = now + length;
  }
  if (window.count < budget) {
    ++window.count;
    return true;
  }
  return false;
}

// ---- queues -------------------------------------------------------------------

OutQueue::Push OutQueue::push(std::shared_ptr<const Bytes> frame) {
  return push_all(std::vector<std::shared_ptr<const Bytes>>{std::move(frame)});
}

// Either all the frames go in or none does, so a batch is never cut in the middle. The wake
// function is copied under the lock and called after it is released, so it may itself use this
// queue.
OutQueue::Push OutQueue::push_all(const std::vector<std::shared_ptr<const Bytes>>& frames) {
  std::function<void()> wake;
  Push result = Push::Queued;
  {
    util::MutexLock lock(mu_);
    if (closed_) return Push::Closed;
    std::size_t adding = 0;
    for (const auto& frame : frames) adding += frame->size();
    // The room left is worked out first and stops at zero, so nothing wraps: with a cap of 100 and
    // 70 bytes held, 30 more fit and 31 overflow.
    if (adding > byte_cap_ - std::min(bytes_, byte_cap_)) {
      // A peer that stopped reading loses its connection, not our memory.
      closed_ = true;
      frames_.clear();
      bytes_ = 0;
      result = Push::Overflow;
      wake = wake_;
    } else if (!frames.empty()) {
      // Only the step from empty to non-empty wakes the reader. After a wake it has to pop until
      // it gets null, or the rest would wait without another signal.
      if (frames_.empty()) wake = wake_;
      bytes_ += adding;
      frames_.insert(frames_.end(), frames.begin(), frames.end());
    }
  }
  if (wake) wake();
  return result;
}

// Also works once the queue is closed: after finish the remaining frames can still be taken. Null
// alone means that nothing waits now; together with closed() it means that nothing more will come.
std::shared_ptr<const Bytes> OutQueue::pop() {
  util::MutexLock lock(mu_);
  if (frames_.empty()) return nullptr;
  auto frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame->size();
  return frame;
}

// Drops what is waiting, unlike finish. The wake function is moved out, so it runs one last time,
// whatever it captured is let go, and a second close wakes nobody.
void OutQueue::close() {
  std::function<void()> wake;
  {
    util::MutexLock lock(mu_);
    closed_ = true;
    frames_.clear();
    bytes_ = 0;
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
}

// Refuses new frames but keeps the waiting ones so they can still be written. The wake function
// stays set, since the reader may still need waking by a later close.
void OutQueue::finish() {
  std::function<void()> wake;
  {
    util::MutexLock lock(mu_);
    closed_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool OutQueue::closed() const {
  util::MutexLock lock(mu_);
  return closed_;
}

// Does not call the function for frames queued earlier, such as the first ones of
// open_connection_entry, so whoever sets it has to look at the queue once.
void OutQueue::set_wake(std::function<void()> wake) {
  util::MutexLock lock(mu_);
  wake_ = std::move(wake);
}

// Never waits for room. The item is moved from only on success, so after false the caller still
// holds it whole and can offer it again.
bool Inbox::try_push(InboxItem& item) {
  {
    util::MutexLock lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

// Waits for an item or for the close. Items left at the close are still handed out, so an empty
// result means closed and drained.
std::optional<InboxItem> Inbox::pop() {
  util::UniqueLock lock(mu_);
  while (!closed_ && items_.empty()) lock.wait(cv_);
  if (items_.empty()) return std::nullopt;
  InboxItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// Unlike pop, an empty result here says only that nothing is waiting at this moment.
std::optional<InboxItem> Inbox::try_pop() {
  util::MutexLock lock(mu_);
  if (items_.empty()) return std::nullopt;
  InboxItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void Inbox::close() {
  {
    util::MutexLock lock(mu_);
    closed_ = true;
  }
  // All waiting threads have to see the close, whereas one new item needs just one of them.
  cv_.notify_all();
}

std::size_t Inbox::size() const {
  util::MutexLock lock(mu_);
  return items_.size();
}

// With `always` the bytes are counted even past the cap. The total can therefore exceed the cap,
// which is why that is tested before the subtraction.
bool ByteBudget::take(std::size_t n, bool always) {
  std::size_t used = used_.load();
  for (;;) {
    if (!always && (used > cap_ || n > cap_ - used)) return false;
    // On failure the exchange loads the current total into `used`, so the next round tests the cap
    // against the fresh value.
    if (used_.compare_exchange_weak(used, used + n)) return true;
  }
}

// Must be given exactly what was taken: the counter is unsigned and would wrap below zero.
void ByteBudget::give_back(std::size_t n) { used_.fetch_sub(n); }

// Gives back its own bytes before taking over the other's. Setting the other's count to 0 makes
// sure that the moved bytes are returned once, not twice.
FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    connection_ = std::move(other.connection_);
    n_ = std::exchange(other.n_, 0);
  }
  return *this;
}

// Returns the bytes to both the shared budget and the connection's own counter. The count is then
// 0, so a second call does nothing.
void FrameBytes::release() {
  if (n_ == 0) return;
  if (budget_) budget_->give_back(n_);
  if (connection_) connection_->fetch_sub(n_);
  n_ = 0;
}

// Hashes the bytes that get signed, so transactions with the same signing bytes share one key in
// the pool.
std::string pool_key(const ztx::ZTx& tx) { return ztypes::sha3_hex_id(ztx::signing_bytes(tx)); }

// ---- the record ------------------------------------------------------------------

Network new_network(std::shared_ptr<util::Record<zchain::Blockchain>> chain, NetLimits limits, const NetClock* clock,
                    ztypes::LogSink* log) {
  Network n;
  n.peers = std::make_shared<util::Shared<PeerTable>>();
  n.local_height = std::make_shared<util::Shared<std::uint64_t>>(std::uint64_t{0});
  n.chain = std::move(chain);
  n.inbox = std::make_shared<Inbox>(limits.inbox_items);
  n.rate_windows = std::make_shared<util::Shared<RateTable>>();
  n.block_answers = std::make_shared<util::Shared<RateTable>>();
  n.block_sends = std::make_shared<util::Shared<RateTable>>();
  n.refusal_lines = std::make_shared<util::Shared<PeerLines>>();
  n.tx_pool = std::make_shared<util::Shared<TxPool>>();
  n.received = std::make_shared<ByteBudget>(limits.inbox_bytes);
  n.connections = std::make_shared<util::Shared<ConnectionTable>>();
  n.foreign_peers = std::make_shared<util::Shared<ForeignPeers>>();
  // Read once under the chain's lock and then kept, so later uses of the identity need no chain
  // lock.
  n.identity = n.chain->with([](const zchain::Blockchain& c) {
    return NetworkIdentity{c.books.env.chain_id, zchain::canonical_genesis_hash(c)};
  });
  // The frame is encoded once for sharing. It stays null without a genesis hash or when it cannot
  // be encoded, so users have to test it.
  if (!n.identity.genesis_hash.empty())
    if (auto frame = encode_frame(Ping{identity_text(n.identity)}))
      n.identity_frame = std::make_shared<const Bytes>(std::move(*frame));
  n.limits = limits;
  n.clock = clock ? clock : &system_net_clock();
  // The record owns the console sink it makes here, but keeps a plain pointer to a log or clock
  // passed in, and these must outlive it.
  if (!log) {
    n.console = std::make_shared<util::ConsoleSink>();
    log = n.console.get();
  }
  n.log = log;
  n.check_pool = peer_checks::new_check_pool();
  n.signatures = peer_checks::new_signature_cache();
  return n;
}

// Checks the shape alone, printable ASCII as host:port, and resolves nothing. "node:8080" passes;
// "node:", ":8080", "node:0" and "node:70000" do not.
bool acceptable_peer_address(const std::string& address) {
  if (address.empty() || address.size() > 255) return false;
  for (char c : address)
    if (c <= 0x20 || c >= 0x7f) return false;
  // The last colon splits off the port, so an IPv6 host in brackets still passes.
  auto colon = address.rfind(':');
  // At most five digits are let through, so the port sum below stays at 99999 or less and cannot
  // overflow.
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size() || address.size() - colon - 1 > 5)
    return false;
  unsigned port = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return false;
    port = port * 10 + static_cast<unsigned>(address[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

// False means that the address is already known, and its entry is left as it was, or that the
// table is full; no older peer is put out to make room.
bool register_peer(Network& net, const std::string& address, bool inbound) {
  const SteadyTime now = net.clock->steady_now();
  return net.peers->with([&](PeerTable& peers) {
    if (peers.contains(address)) return false;
    if (peers.size() >= net.limits.peer_table) return false;
    peers.emplace(address, PeerInfo{address, now, 0, inbound});
    return true;
  });
}

// Each call that returns true uses up one message of the peer's budget, so ask only when a message
// is really about to be handled or sent.
bool allow_peer_message(Network& net, const std::string& address) {
  const SteadyTime now = net.clock->steady_now();
  return net.rate_windows->with([&](RateTable& windows) {
    auto [it, fresh] = windows.try_emplace(address, RateWindow{0, now});
    return allow_in_window(it->second, now, net.limits.rate_budget, net.limits.rate_window);
  });
}

namespace {

// Queues on one queue, closing the connection when its backlog is over the cap.
bool offer_frames(Network& net, const std::string& address, OutQueue& queue,
                  const std::vector<std::shared_ptr<const Bytes>>& frames) {
  switch (queue.push_all(frames)) {
    case OutQueue::Push::Queued:
      return true;
    case OutQueue::Push::Overflow:
      // The broadcasts reach this line with the connections lock held, so nothing that peer_line
      // calls may take that lock.
      peer_line(net, address, true,
                fmt::format("⚠️ P2P: {} ne lit plus ses messages (plus de {} octets en attente), connexion fermée",
                            ztypes::escape_peer_text(address), net.limits.queue_bytes),
                PeerLineKind::Connection);
      return false;
    case OutQueue::Push::Closed:
      return false;
  }
  return false;
}

bool offer(Network& net, const std::string& address, OutQueue& queue, const std::shared_ptr<const Bytes>& frame) {
  return offer_frames(net, address, queue, {frame});
}

// Returns how many queues took the frame. `allow` is asked last, so a closed or excepted
// connection is not charged. It runs under the connections lock and may take the budget tables'
// locks, but not that one again.
template <class Allow>
std::size_t offer_all(Network& net, const std::shared_ptr<const Bytes>& frame, const std::string& except, Allow allow) {
  return net.connections->with([&](ConnectionTable& connections) {
    std::size_t count = 0;
    for (auto& [address, queue] : connections) {
      if (address == except || queue->closed()) continue;
      if (!allow(address)) continue;
      if (offer(net, address, *queue, frame)) ++count;
    }
    return count;
  });
}

bool any_connection(Network& net) {
  return net.connections->with([](const ConnectionTable& c) { return !c.empty(); });
}

}  // namespace

// The pool forgets the block's transactions first, even with no connection open, so that they are
// not gossiped later.
std::size_t broadcast_block(Network& net, const zblock::ZBlock& block, const std::string& except) {
  pool_forget_block(net, block);
  if (!any_connection(net)) return 0;
  auto frame = encode_frame(NewBlock{block});
  if (!frame) {
    net.log->err("⚠️ Failed to serialize block for propagation: " + frame.error());
    return 0;
  }
  return broadcast_block_frame(net, block.index, std::make_shared<const Bytes>(std::move(*frame)), except);
}

// For a frame made beforehand. Unlike broadcast_block it leaves the pool alone, so the block's
// keys have to be dropped separately through pool_forget_keys.
std::size_t broadcast_block_frame(Network& net, std::uint64_t index, std::shared_ptr<const Bytes> frame,
                                  const std::string& except) {
  if (!any_connection(net)) return 0;
  std::size_t count =
      offer_all(net, frame, except, [&](const std::string& a) { return allow_block_bytes(net, a, frame->size()); });
  if (count > 0) net.log->out(fmt::format("📡 Bloc #{} propagé à {} peer(s) TCP", index, count));
  return count;
}

// Builds one batch with the transfers ahead of their blocks and offers it to each connection in a
// single push. A peer gets the whole batch or none of it, both in its byte budget and in its
// queue.
std::size_t broadcast_sealed(Network& net, const std::vector<zblock::ZBlock>& blocks, std::vector<ztx::ZTx> transfers) {
  for (const auto& block : blocks) pool_forget_block(net, block);
  if (!any_connection(net)) return 0;
  std::vector<std::shared_ptr<const Bytes>> frames;
  std::uint64_t batch_bytes = 0;
  const auto add = [&](Bytes frame) {
    batch_bytes += frame.size();
    frames.push_back(std::make_shared<const Bytes>(std::move(frame)));
  };
  // As many transfers to a message as fit in a frame.
  Transactions gossip;
  // Starts at the size of an empty message and grows by each transfer, so the list does not have
  // to be measured again at every step.
  std::size_t gossip_size = p2p_message_size(gossip);
  gossip.transactions.reserve(transfers.size());
  for (auto& tx : transfers) {
    const std::size_t tx_size = ztx::tx_encoded_size(tx);
    // The test for an empty list lets a transfer that is too large by itself go in alone;
    // encode_frame then refuses it, and the others are still sent.
    if (!gossip.transactions.empty() && gossip_size + tx_size > kMaxFramePayload) {
      if (auto frame = encode_frame(gossip)) add(std::move(*frame));
      gossip.transactions.clear();
      gossip_size = p2p_message_size(gossip);
    }
    gossip.transactions.push_back(std::move(tx));
    gossip_size += tx_size;
  }
  if (!gossip.transactions.empty()) {
    if (auto frame = encode_frame(gossip)) add(std::move(*frame));
    else net.log->err("⚠️ Failed to serialize tx for propagation: " + frame.error());
  }
  std::vector<std::uint64_t> indexes;
  for (const auto& block : blocks) {
    auto frame = encode_frame(NewBlock{block});
    if (!frame) {
      net.log->err("⚠️ Failed to serialize block for propagation: " + frame.error());
      // A block that cannot be encoded is left out of the batch and of the printed indexes; the
      // others still go.
      continue;
    }
    indexes.push_back(block.index);
    add(std::move(*frame));
  }
  if (frames.empty()) return 0;
  const std::size_t count = net.connections->with([&](ConnectionTable& connections) {
    std::size_t took = 0;
    for (auto& [address, queue] : connections) {
      // The budget is charged for the batch's full bytes, transfers included, and not once per
      // frame.
      if (queue->closed() || !allow_block_bytes(net, address, batch_bytes)) continue;
      if (offer_frames(net, address, *queue, frames)) ++took;
    }
    return took;
  });
  if (count > 0)
    for (std::uint64_t index : indexes) net.log->out(fmt::format("📡 Bloc #{} propagé à {} peer(s) TCP", index, count));
  return count;
}

// Charged as one message against the peer's rate budget, whereas blocks are charged by their
// bytes.
std::size_t broadcast_transaction(Network& net, const ztx::ZTx& tx) {
  if (!any_connection(net)) return 0;
  auto frame = encode_frame(Transactions{{tx}});
  if (!frame) {
    net.log->err("⚠️ Failed to serialize tx for propagation: " + frame.error());
    return 0;
  }
  auto shared = std::make_shared<const Bytes>(std::move(*frame));
  return offer_all(net, shared, {}, [&](const std::string& a) { return allow_peer_message(net, a); });
}

// The height only rises, so threads may report blocks in any order and a late, lower value changes
// nothing.
void set_local_height(Network& net, std::uint64_t height) {
  net.local_height->with([&](std::uint64_t& h) { h = std::max(h, height); });
}

std::uint64_t local_height(const Network& net) {
  return net.local_height->with([](const std::uint64_t& h) { return h; });
}

// A closed queue can stay in the table until close_connection_entry removes it, so closed ones are
// not counted.
std::uint64_t peer_count(const Network& net) {
  return net.connections->with([](const ConnectionTable& c) {
    return static_cast<std::uint64_t>(std::count_if(c.begin(), c.end(), [](const auto& e) { return !e.second->closed(); }));
  });
}

SyncStatus sync_status(const Network& net) {
  // A height only counts while its peer is connected and has given a block
  // this node took: a claim alone moves nothing.
  auto connected = net.connections->with([](const ConnectionTable& c) {
    std::unordered_set<std::string> open;
    for (const auto& [address, queue] : c)
      if (!queue->closed()) open.insert(address);
    return open;
  });
  // The open addresses were copied out first, so the connections and peers locks are not held
  // together. The height's lock is taken inside the peers lock, so code holding the height must
  // not ask for the peers.
  return net.peers->with([&](const PeerTable& peers) {
    SyncStatus s;
    s.local = local_height(net);
    for (const auto& [address, info] : peers)
      if (info.delivered && connected.contains(address)) s.highest = std::max(s.highest, info.height);
    // The first test keeps local + 10 from wrapping. At a local height of 100, a highest of 110
    // does not count as syncing and 111 does.
    s.syncing = s.local <= UINT64_MAX - 10 && s.local + 10 < s.highest;
    return s;
  });
}

namespace {

// A window that counts bytes: `cost` goes when it fits what is left.
bool allow_bytes(Locked<RateTable>& table, const std::string& address, SteadyTime now, std::uint64_t cost,
                 std::uint64_t budget, seconds length) {
  return table->with([&](RateTable& windows) {
    auto [it, fresh] = windows.try_emplace(address, RateWindow{0, now});
    RateWindow& w = it->second;
    if (w.window_end < now) {
      w.count = 0;
      w.window_end = now + length;
    }
    // Testing the cost against the budget first keeps the subtraction from wrapping. With a budget
    // of 100 and 60 used, 40 passes and 41 is refused; a cost above the whole budget is refused in
    // a new window too.
    if (cost > budget || w.count > budget - cost) return false;
    w.count += cost;
    return true;
  });
}

}  // namespace

bool allow_block_answer(Network& net, const std::string& address, std::uint64_t bytes) {
  // A small answer is charged at least the minimum, so a run of tiny or empty answers uses up the
  // budget as well.
  const std::uint64_t cost = std::max(bytes, net.limits.block_answer_min);
  return allow_bytes(net.block_answers, address, net.clock->steady_now(), cost, net.limits.block_answer_bytes,
                     net.limits.block_answer_window);
}

// Charges the bytes at once when it returns true, whether or not the frame is queued afterwards,
// so callers look for a closed queue first.
bool allow_block_bytes(Network& net, const std::string& address, std::uint64_t bytes) {
  return allow_bytes(net.block_sends, address, net.clock->steady_now(), bytes, net.limits.block_bytes_budget,
                     net.limits.block_bytes_window);
}

namespace {

std::string held_back_line(std::size_t count, const std::string& key) {
  return fmt::format("⚠️ P2P: {} ligne(s) de plus sur {} non affichée(s) en 60 s", count,
                     ztypes::escape_peer_text(key));
}

std::string total_held_back_line(std::size_t count, std::size_t total) {
  return fmt::format("⚠️ P2P: {} ligne(s) de plus de l'ensemble des peers non affichée(s) en 60 s (au plus {} par "
                     "minute)",
                     count, total);
}

// The count lines, printed once the table's lock is let go.
void print_counts(Network& net, const std::vector<util::HeldBackCount>& counts) {
  // An empty host marks the count kept for all the peers together.
  for (const auto& c : counts)
    net.log->out(c.host.empty() ? total_held_back_line(c.count, net.limits.peer_lines_total)
                                : held_back_line(c.count, c.host));
}

util::LineLimits line_limits(const Network& net) { return {net.limits.refusal_lines, net.limits.peer_lines_total}; }

}  // namespace

// A peer's lines are counted per host, whatever port each of its connections came from.
std::string peer_host(const std::string& peer) {
  // "node:5000" gives "node", and a name without a port comes back whole.
  const auto colon = peer.rfind(':');
  if (colon == std::string::npos || colon == 0) return peer;
  // Cutting a bare IPv6 address at its last colon would lose part of it. The added brackets make
  // it equal to the host of the same address written with brackets and a port.
  if (peer.front() != '[' && peer.find(':') != colon) return '[' + peer + ']';  // a bare IPv6 address
  return peer.substr(0, colon);
}

void peer_line(Network& net, const std::string& peer, bool to_err, const std::string& line, PeerLineKind kind) {
  peer_lines(net, peer, {HeldLine{to_err, line}}, kind);
}

// The lines stand or fall together: one decision covers the group, so a message of several lines
// is not printed in part. Printing waits until the table's lock is released.
void peer_lines(Network& net, const std::string& peer, const std::vector<HeldLine>& lines, PeerLineKind kind,
                ztypes::LogSink* sink) {
  if (lines.empty()) return;
  const SteadyTime now = net.clock->steady_now();
  const util::LineLimits limits = line_limits(net);
  std::vector<util::HeldBackCount> counts;
  const bool print = net.refusal_lines->with([&](PeerLines& t) {
    return util::take_lines(t, peer_host(peer), static_cast<int>(kind), lines.size(), now, limits, counts);
  });
  // These counts are printed even when the new lines are held back, and go to the node's log
  // rather than to `sink`.
  print_counts(net, counts);
  if (!print) return;
  ztypes::LogSink& out = sink ? *sink : *net.log;
  for (const auto& line : lines) line.to_err ? out.err(line.text) : out.out(line.text);
}

// Reports held-back lines without waiting for another line from a peer, so it has to be called
// from time to time.
void flush_peer_lines(Network& net, SteadyTime now) {
  std::vector<util::HeldBackCount> counts;
  const util::LineLimits limits = line_limits(net);
  net.refusal_lines->with([&](PeerLines& t) { util::end_line_windows(t, now, limits, counts); });
  print_counts(net, counts);
}

// The callback is assigned without a lock, so this belongs in the set-up, before other threads use
// the record.
void follow_primary_only(Network& net, std::function<void()> block_heard) {
  net.follows_primary = true;
  net.block_heard = std::move(block_heard);
}

// An address missing from the table is ignored, not added, so a peer that has just gone does not
// come back through this mark.
void note_useful(Network& net, const std::string& address) {
  net.peers->with([&](PeerTable& peers) {
    if (auto it = peers.find(address); it != peers.end()) it->second.useful = true;
  });
}

bool is_useful(const Network& net, const std::string& address) {
  return net.peers->with([&](const PeerTable& peers) {
    auto it = peers.find(address);
    return it != peers.end() && it->second.useful;
  });
}

// The queue's pointer is copied and the table's lock released before the push. If the connection
// ends in between, the pointer keeps the queue alive and the push answers Closed, which gives
// false.
bool queue_frame(Network& net, const std::string& address, std::shared_ptr<const Bytes> frame) {
  std::shared_ptr<OutQueue> queue = net.connections->with([&](ConnectionTable& c) -> std::shared_ptr<OutQueue> {
    auto it = c.find(address);
    return it == c.end() ? nullptr : it->second;
  });
  return queue && offer(net, address, *queue, frame);
}

// Asks no budget, unlike the broadcasts; only a queue's own byte cap can refuse the frame.
std::size_t queue_everywhere(Network& net, std::shared_ptr<const Bytes> frame) {
  return offer_all(net, frame, {}, [](const std::string&) { return true; });
}

std::shared_ptr<OutQueue> open_connection_entry(Network& net, const std::string& address,
                                                const std::vector<std::shared_ptr<const Bytes>>& first) {
  auto queue = std::make_shared<OutQueue>(net.limits.queue_bytes);
  // Queued before the table shows the entry, so a broadcast from another thread cannot get ahead
  // of these frames.
  queue->push_all(first);
  std::shared_ptr<OutQueue> old = net.connections->with([&](ConnectionTable& c) {
    // A new address gets an empty slot here, so `old` is null unless a connection was already
    // listed under it.
    auto& slot = c[address];
    auto previous = std::move(slot);
    slot = queue;
    return previous;
  });
  // The replaced connection is closed outside the table's lock, because close runs its wake
  // function.
  if (old) old->close();
  return queue;
}

// Closes this queue in any case, but clears the address's state only when the table still lists
// this same queue. Otherwise the end of a replaced connection would wipe the entry and budgets of
// the newer one.
void close_connection_entry(Network& net, const std::string& address, const std::shared_ptr<OutQueue>& queue) {
  queue->close();
  bool removed = net.connections->with([&](ConnectionTable& c) {
    auto it = c.find(address);
    if (it == c.end() || it->second != queue) return false;
    c.erase(it);
    return true;
  });
  if (!removed) return;
  net.rate_windows->with([&](RateTable& r) { r.erase(address); });
  net.block_answers->with([&](RateTable& r) { r.erase(address); });
  net.block_sends->with([&](RateTable& r) { r.erase(address); });
  net.peers->with([&](PeerTable& peers) {
    auto it = peers.find(address);
    if (it == peers.end()) return;
    // An inbound peer leaves the table with its connection. An outbound one keeps its address, but
    // its height and marks came from the connection that ended and have to be earned again.
    if (it->second.inbound) {
      peers.erase(it);
    } else {
      it->second.height = 0;
      it->second.delivered = false;
      it->second.useful = false;
    }
  });
}

namespace {

// Needs a pool that is not empty. Keeps the entries, the keys and the per-source counts in step,
// and pops last because `oldest` refers into the front entry. A source whose count reaches 0 is
// removed, so the map holds no idle sources.
void drop_front(TxPool& pool) {
  const PoolEntry& oldest = pool.entries.front();
  pool.keys.erase(oldest.key);
  if (auto it = pool.per_source.find(oldest.source); it != pool.per_source.end() && --it->second == 0)
    pool.per_source.erase(it);
  pool.entries.pop_front();
}

void rebuild_sources(TxPool& pool) {
  pool.per_source.clear();
  for (const auto& entry : pool.entries) ++pool.per_source[entry.source];
}

}  // namespace

PoolAdd pool_add(Network& net, const ztx::ZTx& tx, const std::string& source) {
  // Nothing without a sender, a receiver and a signature could ever be applied.
  if (tx.sender.empty() || tx.receiver.empty() || tx.signature.empty()) return PoolAdd::Unfit;
  // Hashed before the pool's lock is taken, so other threads do not wait for it.
  std::string key = pool_key(tx);
  const SteadyTime now = net.clock->steady_now();
  return net.tx_pool->with([&](TxPool& pool) {
    // A transaction already seen in a block counts as a duplicate too, so late gossip does not
    // bring it back.
    if (pool.keys.contains(key) || pool.applied.contains(key)) return PoolAdd::Duplicate;
    auto share = pool.per_source.find(source);
    // A source that has used up its share is refused before room is made, so its surplus cannot
    // push out entries of others. When the pool as a whole is full, the oldest entries go instead.
    if (share != pool.per_source.end() && share->second >= net.limits.tx_pool_per_peer) return PoolAdd::Full;
    while (!pool.entries.empty() && pool.entries.size() >= net.limits.tx_pool) drop_front(pool);
    // The key is copied into the set here and moved into the entry below, so this order matters.
    pool.keys.insert(key);
    ++pool.per_source[source];
    pool.entries.push_back(PoolEntry{std::move(key), tx, source, now});
    return PoolAdd::Added;
  });
}

// Entries are appended as they arrive, so the walk can stop at the first one that is young enough.
void pool_expire(Network& net, SteadyTime now) {
  net.tx_pool->with([&](TxPool& pool) {
    while (!pool.entries.empty() && now - pool.entries.front().arrived > net.limits.tx_pool_age) drop_front(pool);
  });
}

void pool_forget_block(Network& net, const zblock::ZBlock& block) {
  if (block.transactions.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(block.transactions.size());
  // The keys are all hashed before pool_forget_keys takes the lock.
  for (const auto& tx : block.transactions) keys.push_back(pool_key(tx));
  pool_forget_keys(net, keys);
}

// Removes the pooled transactions with these keys and remembers the keys as applied, including
// those that were never in the pool.
void pool_forget_keys(Network& net, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  net.tx_pool->with([&](TxPool& pool) {
    std::size_t removed = 0;
    for (const auto& key : keys) {
      if (pool.keys.erase(key) > 0) ++removed;
      // The set answers lookups and the list keeps the order of arrival. A key enters the list
      // only when it is new to the set, so both hold the same keys; past 20,000 the oldest is
      // forgotten.
      if (pool.applied.insert(key).second) {
        pool.applied_order.push_back(key);
        if (pool.applied_order.size() > kAppliedMemory) {
          pool.applied.erase(pool.applied_order.front());
          pool.applied_order.pop_front();
        }
      }
    }
    // A producer gossips its transfers just before their blocks, so those a
    // block takes are mostly the oldest: they leave from the front, and the
    // whole pool is walked only when some were elsewhere.
    while (removed > 0 && !pool.entries.empty() && !pool.keys.contains(pool.entries.front().key)) {
      // With entries A, B, C, D and a block that takes A, B and D, A and B leave here, C stops the
      // loop, and `removed` is still 1 for D, so the pool is walked once.
      drop_front(pool);
      --removed;
    }
    if (removed > 0) {
      std::erase_if(pool.entries, [&](const PoolEntry& entry) { return !pool.keys.contains(entry.key); });
      // Erasing from the middle does not touch the per-source counts, so they are counted anew;
      // stale ones would make pool_add refuse a source too early.
      rebuild_sources(pool);
    }
  });
}

}  // namespace znet
