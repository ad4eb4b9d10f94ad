#pragma once
// The peer layer's shared record: peer table, announced height, inbox, rate
// windows, gossip pool and the outbound queues of open connections. Each part
// has its own lock; the record itself sits behind AppState.network.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "peer_checks/signature_cache.hpp"
#include "peer_checks/work_pool.hpp"
#include "util/deep_shared.hpp"
#include "util/line_shares.hpp"
#include "util/mutex.hpp"
#include "util/record.hpp"
#include "util/shared.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/ztx/ztx.hpp"
#include "znet/message.hpp"
#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"

namespace zchain {
struct Blockchain;
}

namespace znet {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::seconds;

/// Monotonic and wall time for the peer layer; tests drive their own.
class NetClock {
 public:
  virtual ~NetClock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual ztypes::UtcTime utc_now() const = 0;
};
/// The process clocks.
const NetClock& system_net_clock();

/// Limits on everything an outsider can make the node hold.
struct NetLimits {
  std::size_t inbox_items = 1024;
  /// Received bytes held (unfinished frames and messages not yet handled), in
  /// all and per connection; a connection may always hold its floor.
  std::size_t inbox_bytes = 64u << 20;
  std::size_t connection_bytes = (16u << 20) + (128u << 10);
  std::size_t connection_floor = 256u << 10;
  std::size_t queue_bytes = 64u << 20;  // per connection's unsent frames
  std::size_t inbound_connections = 128;
  std::size_t inbound_per_address = 8;
  /// Inbound slots kept for peers that give something of use (blocks, answers):
  /// connections that gave nothing hold at most the others, and the one of
  /// them connected longest makes way for a newcomer once its grace is over.
  std::size_t inbound_kept_for_useful = 32;
  seconds newcomer_grace{10};
  /// When the table is full of useful peers, one with no whole frame for this
  /// long makes way for a newcomer.
  seconds evict_idle_after{90};
  std::size_t peer_table = 1000;
  std::size_t tx_pool = 10'000;
  std::size_t tx_pool_per_peer = 2'500;
  seconds tx_pool_age{600};
  std::uint64_t rate_budget = 100;  // messages per window and address
  seconds rate_window{60};
  /// Bytes of blocks (with the transfers sealed in them) sent to one address
  /// per window, counted by size rather than by block: a producer's burst of
  /// thousands of one-transfer blocks reaches its peers whole, while a flood
  /// past it (blocks relayed for an abusive peer among them) is held.
  std::uint64_t block_bytes_budget = 64u << 20;
  seconds block_bytes_window{10};
  /// Bytes of blocks one connection may be sent in answer to GetBlocks per
  /// window; each request counts at least the minimum.
  std::uint64_t block_answer_bytes = 64u << 20;
  std::uint64_t block_answer_min = 16u << 10;
  seconds block_answer_window{10};
  seconds connect_timeout{10};
  seconds write_timeout{60};
  seconds idle_timeout{600};
  /// A frame must be whole this long after its first byte came.
  seconds frame_timeout{60};
  /// Longest wait between two attempts to dial a lost outbound peer.
  seconds redial_max_backoff{60};
  /// Lines a peer's host may cause per minute and kind of line (refused
  /// blocks, decoding errors, connections, the networks it names); the rest
  /// are counted.
  std::size_t refusal_lines = 10;
  /// Lines all peers together may cause per minute, the counts of their hosts
  /// included, however many hosts there are; the rest are counted in one line.
  std::size_t peer_lines_total = 100;
};

struct PeerInfo {
  std::string address;
  SteadyTime last_seen{};
  std::uint64_t height = 0;  // as the peer last said
  bool inbound = false;  // keyed by the remote's ephemeral address: not dialable
  /// The peer gave a block this node took since it connected: its height
  /// counts towards the sync status.
  bool delivered = false;
  /// The peer gave a block this node did not hold, or answered a request of
  /// this node with blocks of its chain: its inbound slot is kept for it.
  bool useful = false;
};

/// Received bytes the node holds, shared by all connections.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t cap) : cap_(cap) {}
  /// Takes `n` bytes when they fit under the cap, or whatever the count when
  /// `always`; false (nothing taken) otherwise.
  bool take(std::size_t n, bool always);
  void give_back(std::size_t n);
  std::size_t used() const { return used_.load(); }

 private:
  std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

/// The bytes of one received frame, counted against the budget and against
/// its connection until the message is handled.
class FrameBytes {
 public:
  FrameBytes() = default;
  FrameBytes(std::shared_ptr<ByteBudget> budget, std::shared_ptr<std::atomic<std::size_t>> connection, std::size_t n)
      : budget_(std::move(budget)), connection_(std::move(connection)), n_(n) {}
  FrameBytes(FrameBytes&& other) noexcept { *this = std::move(other); }
  FrameBytes& operator=(FrameBytes&& other) noexcept;
  // A copy of a message counts nothing: the bytes are the original's.
  FrameBytes(const FrameBytes&) {}
  FrameBytes& operator=(const FrameBytes& other) {
    if (this != &other) release();
    return *this;
  }
  ~FrameBytes() { release(); }
  void release();

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::shared_ptr<std::atomic<std::size_t>> connection_;
  std::size_t n_ = 0;
};

struct RateWindow {
  std::uint64_t count = 0;
  SteadyTime window_end{};
};

/// One window rule: counts a message and says whether it may go.
bool allow_in_window(RateWindow& window, SteadyTime now, std::uint64_t budget, seconds length);

/// A connection's outbound queue: whole frames in order. Never blocks; refuses
/// once closed, and closes itself when its unsent bytes pass the cap.
class OutQueue {
 public:
  explicit OutQueue(std::size_t byte_cap) : byte_cap_(byte_cap) {}
  enum class Push { Queued, Closed, Overflow };
  Push push(std::shared_ptr<const Bytes> frame);
  /// The frames in order, all or none: one lock and at most one wake.
  Push push_all(const std::vector<std::shared_ptr<const Bytes>>& frames);
  /// The next frame, or none when empty.
  std::shared_ptr<const Bytes> pop();
  void close();
  /// Refuses frames from now on, as close does, but those queued already
  /// still go out: the connection's writer ends it once they have.
  void finish();
  bool closed() const;
  /// Called (outside the queue lock) after a push to an empty queue: the
  /// connection's writer sleeps only once it has found the queue empty, and
  /// while frames wait it comes back for them by itself.
  void set_wake(std::function<void()> wake);

 private:
  mutable util::Mutex mu_;
  std::deque<std::shared_ptr<const Bytes>> frames_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::size_t byte_cap_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> wake_ GUARDED_BY(mu_);
};

/// A received message with the connection it came from: its address, and
/// the connection's number (an address may come back on a new connection).
struct InboxItem {
  std::string from;
  P2pMessage message;
  FrameBytes bytes{};
  std::uint64_t connection = 0;
};

/// The bounded inbox: senders wait (or are told to) while it is full.
class Inbox {
 public:
  explicit Inbox(std::size_t cap) : cap_(cap) {}
  /// False when full (the caller retries later with the same item, which is
  /// left untouched) or closed. Takes the item only on success.
  bool try_push(InboxItem& item);
  /// Waits for the next item; none once closed and drained.
  std::optional<InboxItem> pop();
  /// Without waiting.
  std::optional<InboxItem> try_pop();
  void close();
  std::size_t size() const;

 private:
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<InboxItem> items_ GUARDED_BY(mu_);
  std::size_t cap_;
  bool closed_ GUARDED_BY(mu_) = false;
};

/// The gossip pool: arrival order, no duplicates, capped (the oldest goes),
/// each peer's share capped too, entries expire; transactions seen in blocks
/// leave it and are not taken again.
struct PoolEntry {
  std::string key;
  ztx::ZTx tx;
  std::string source;
  SteadyTime arrived{};
};
struct TxPool {
  std::deque<PoolEntry> entries;
  std::unordered_set<std::string> keys;  // of entries
  std::unordered_map<std::string, std::size_t> per_source;
  std::deque<std::string> applied_order;
  std::unordered_set<std::string> applied;  // recently seen in blocks
};
/// The pool key: the SHA3 id of the transaction's signing bytes.
std::string pool_key(const ztx::ZTx& tx);

using PeerTable = std::unordered_map<std::string, PeerInfo>;
using RateTable = std::unordered_map<std::string, RateWindow>;
/// The lines peers cause, a minute at a time: a window per host and kind,
/// and the total across every host (util/line_shares.hpp).
using PeerLines = util::LineShares;
using ConnectionTable = std::unordered_map<std::string, std::shared_ptr<OutQueue>>;
template <class T>
using Locked = std::shared_ptr<util::Shared<T>>;

/// A node's network: its chain id and genesis, as a peer names them.
struct NetworkIdentity {
  std::uint64_t chain_id = 0;
  std::string genesis_hash;
  bool operator==(const NetworkIdentity&) const = default;
};

/// Connections whose peer named another network (by address and number,
/// the newest kept), and the networks already reported per host (the newest
/// kept: one forgotten is reported again, within its host's share).
struct ForeignPeers {
  std::deque<std::pair<std::string, std::uint64_t>> order;
  std::set<std::pair<std::string, std::uint64_t>> connections;
  std::deque<std::string> reported_order;
  std::unordered_set<std::string> reported;
};

struct Network {
  Locked<PeerTable> peers;
  Locked<std::uint64_t> local_height;
  // The validator set is reached through the chain, under the chain's lock.
  // Read only to whoever holds the network const (the HTTP handlers).
  util::DeepShared<util::Record<zchain::Blockchain>> chain;
  std::shared_ptr<Inbox> inbox;
  Locked<RateTable> rate_windows;
  Locked<RateTable> block_answers;  // GetBlocks answer bytes per connection
  Locked<RateTable> block_sends;    // bytes of blocks offered per connection
  Locked<PeerLines> refusal_lines;
  Locked<TxPool> tx_pool;
  Locked<ConnectionTable> connections;
  std::shared_ptr<ByteBudget> received;
  /// This node's network, told to every peer in the first frame of each
  /// connection (no frame while the chain has no genesis).
  NetworkIdentity identity;
  std::shared_ptr<const Bytes> identity_frame;
  Locked<ForeignPeers> foreign_peers;
  NetLimits limits;
  const NetClock* clock = nullptr;
  ztypes::LogSink* log = nullptr;
  std::shared_ptr<ztypes::LogSink> console;  // the log when none was given
  /// The node's block checks: their threads and the memory of checked
  /// signatures (shared with the HTTP catch-up).
  std::shared_ptr<peer_checks::WorkPool> check_pool;
  std::shared_ptr<peer_checks::SignatureCache> signatures;
  /// Addresses that name this node's own listener, never registered as peers.
  std::unordered_set<std::string> own_addresses;
  /// A relay: its chain grows from its primary's blocks alone (fetched by its
  /// catch-up); a peer's block is compared with it, and one that would link
  /// only calls `block_heard`, so the catch-up looks at the primary now.
  bool follows_primary = false;
  std::function<void()> block_heard;
  /// Told once blocks of a TCP peer were taken (none: nobody listens): a
  /// node without a validator of its own then follows that peer's network.
  std::function<void()> peer_block_taken;
};

/// A peer layer with no peers, sharing the chain, with its own check pool and
/// signature memory, naming the chain's network to its peers. `clock` and
/// `log` default to the system clock and console.
Network new_network(std::shared_ptr<util::Record<zchain::Blockchain>> chain, NetLimits limits = {},
                    const NetClock* clock = nullptr, ztypes::LogSink* log = nullptr);

// ---- operations (callers hold the Network lock or own clones of the parts) --

/// Adds the address unless present (last_seen kept) or the table is full.
/// False when it was not added.
bool register_peer(Network& net, const std::string& address, bool inbound = false);
/// Counts one message towards the address's window; whether it may be sent.
bool allow_peer_message(Network& net, const std::string& address);
/// Counts `bytes` of blocks towards the address's window; whether they may be sent.
bool allow_block_bytes(Network& net, const std::string& address, std::uint64_t bytes);
/// Offers a block to every connection (its bytes counted against each one's
/// window of block bytes); the count of copies queued.
std::size_t broadcast_block(Network& net, const zblock::ZBlock& block, const std::string& except = {});
/// The same with the block's NewBlock frame already made (the pool is not touched).
std::size_t broadcast_block_frame(Network& net, std::uint64_t index, std::shared_ptr<const Bytes> frame,
                                  const std::string& except = {});
/// Blocks this node sealed, in chain order, with the client transfers sealed
/// in them: the transfers go first, in as few Transactions messages as fit a
/// frame, then each block's NewBlock frame. A connection takes the whole
/// batch, or none of it when its window of block bytes has no room (it then
/// asks for what it lacks when the next block does not link). Prints the
/// "📡" line of each block that reached a connection; the count of
/// connections that took the batch.
std::size_t broadcast_sealed(Network& net, const std::vector<zblock::ZBlock>& blocks, std::vector<ztx::ZTx> transfers);
/// Offers one transaction to every connection (rate-checked).
std::size_t broadcast_transaction(Network& net, const ztx::ZTx& tx);
/// Raises the announced height (never lowers it).
void set_local_height(Network& net, std::uint64_t height);
std::uint64_t local_height(const Network& net);
/// Peers with an open connection.
std::uint64_t peer_count(const Network& net);

struct SyncStatus {
  bool syncing = false;
  std::uint64_t local = 0;
  std::uint64_t highest = 0;
};
/// Highest height among connected peers that gave a block this node took.
SyncStatus sync_status(const Network& net);

/// Makes the record a relay's: see Network::follows_primary.
void follow_primary_only(Network& net, std::function<void()> block_heard);

/// The peer of the connection gave something of use (see PeerInfo::useful).
void note_useful(Network& net, const std::string& address);
/// Whether the connection's peer has given something of use.
bool is_useful(const Network& net, const std::string& address);

/// Whether a GetBlocks answer of `bytes` may go to the connection now.
bool allow_block_answer(Network& net, const std::string& address, std::uint64_t bytes);
/// Prints a line a peer caused unless its host's share for the minute, or
/// the total of every peer's lines for the minute, is used up. What the
/// host's share leaves out is counted in a line naming the host when its
/// next minute opens (or at the next flush); what the total leaves out, in
/// one line when the total's minute is over. Those count lines are held to
/// the total too (a host's count the total leaves out joins the total's), so
/// a flood from any number of hosts prints at most the total a minute and
/// its count. The share is the host's: a peer's connections, and its
/// reconnections, share one. Each `kind` of line has its share, so a flood
/// of one kind hides no other. An empty `peer` (the cause has no address)
/// is held to the total alone.
enum class PeerLineKind { Block, Frame, Connection, Identity, Chain, Other };
void peer_line(Network& net, const std::string& peer, bool to_err, const std::string& line,
               PeerLineKind kind = PeerLineKind::Block);
/// Lines that go together or not at all (a banner): they go while the
/// shares have room for a line, use as much of them as they have lines, and
/// are counted as the lines they are when left out. Printed to `sink` (the
/// record's log when none); the counts always go to the record's log.
struct HeldLine {
  bool to_err = false;
  std::string text;
};
void peer_lines(Network& net, const std::string& peer, const std::vector<HeldLine>& lines,
                PeerLineKind kind = PeerLineKind::Block, ztypes::LogSink* sink = nullptr);
/// The host of a peer's "host:port" address, an IPv6 one in brackets
/// ("[::1]" for "[::1]:4100" and "::1" alike).
std::string peer_host(const std::string& peer);
/// Prints the counts of lines held back in windows that have ended.
void flush_peer_lines(Network& net, SteadyTime now);

/// Queues one frame on one connection; false when the connection is gone.
/// Past the backlog cap the connection is closed with a line.
bool queue_frame(Network& net, const std::string& address, std::shared_ptr<const Bytes> frame);
/// Queues one frame on every connection (no rate check); the count queued.
std::size_t queue_everywhere(Network& net, std::shared_ptr<const Bytes> frame);

/// A new queue stored under the address (an older one is closed and
/// replaced), holding `first` before anyone else can queue on it.
std::shared_ptr<OutQueue> open_connection_entry(Network& net, const std::string& address,
                                                const std::vector<std::shared_ptr<const Bytes>>& first = {});
/// Removes the address's entry and rate windows if the entry is still
/// `queue`; the peer's claimed height is forgotten (an inbound peer's entry,
/// named by its ephemeral port, goes).
void close_connection_entry(Network& net, const std::string& address, const std::shared_ptr<OutQueue>& queue);

/// True for texts worth keeping in the peer table: host:port, printable ASCII,
/// at most 255 bytes, port 1 to 65535.
bool acceptable_peer_address(const std::string& address);

// ---- pool ------------------------------------------------------------------

/// Adds a transaction unless pooled, recently applied, without sender,
/// receiver or signature (Unfit), or its source's share is used up (Full).
/// A full pool lets its oldest entry go.
enum class PoolAdd { Added, Duplicate, Unfit, Full };
PoolAdd pool_add(Network& net, const ztx::ZTx& tx, const std::string& source = {});
/// Drops entries older than the pool's age limit.
void pool_expire(Network& net, SteadyTime now);
/// Removes the block's transactions and remembers them as applied.
void pool_forget_block(Network& net, const zblock::ZBlock& block);
/// The same by pool keys.
void pool_forget_keys(Network& net, const std::vector<std::string>& keys);

}  // namespace znet
