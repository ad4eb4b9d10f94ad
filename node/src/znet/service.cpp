#include "util/threads.hpp"
#include "znet/service.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/mutex.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "znet/handling.hpp"
#include "znet/peer_identity.hpp"

namespace znet {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::size_t kReadBuffer = 65'536;
// Most queued frames gathered into one socket write.
constexpr std::size_t kFramesPerWrite = 64;
constexpr std::size_t kBytesPerWrite = 256u << 10;

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

std::string error_text(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

struct PeerService::Impl {
  std::shared_ptr<util::Shared<Network>> shared;
  Network net;  // clones of the record's handles; the parts lock themselves
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::thread inbox_thread;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::size_t> inbound{0};
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> connections_made{0};
  std::optional<tcp::acceptor> acceptor;
  std::size_t refused_accepts = 0;

  using Time = std::chrono::steady_clock::time_point;

  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), wake(io), watchdog(io) {}
    tcp::socket socket;
    asio::steady_timer wake;
    asio::steady_timer watchdog;
    std::string address;
    std::uint64_t number = 0;  // tells this connection from earlier ones of the address
    std::string remote_ip;  // inbound: the per-address count it belongs to
    std::shared_ptr<OutQueue> queue;
    bool inbound = false;
    bool ended = false;
    Time read_deadline;
    std::optional<Time> write_deadline;
    // Received bytes held for this connection: its frame buffer's share and
    // its messages not yet handled (these give their share back when handled).
    std::shared_ptr<std::atomic<std::size_t>> held = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t reserved = 0;  // of `held`, the frame buffer's share
    std::optional<Time> frame_started;  // an unfinished frame's first byte
    Time last_frame;                    // the last whole frame
    Time connected_at;
  };

  // Inbound connections (I/O thread only): all, and how many per address.
  std::vector<std::weak_ptr<Connection>> inbound_connections;
  std::unordered_map<std::string, std::size_t> inbound_by_address;

  // Outbound peers dialled again when their connection is lost.
  struct Dial {
    Time next_attempt{};
    std::chrono::seconds backoff{1};
    bool connected = false;
    bool dialling = false;
    // The peer named another network: it is dialled again as after a failure.
    bool named_other_network = false;
    Time connected_at{};
  };
  util::Mutex dials_mu;
  std::map<std::string, Dial> dials GUARDED_BY(dials_mu);

  explicit Impl(std::shared_ptr<util::Shared<Network>> network) : shared(std::move(network)) {
    net = shared->with([](Network& n) { return n; });
    work.emplace(io.get_executor());
    io_thread = std::thread([this] {
      util::name_this_thread("zn-p2p-io");
      io.run();
    });
  }

  ~Impl() { shutdown(); }

  void shutdown() {
    if (stopping.exchange(true)) return;
    net.inbox->close();
    asio::post(io, [this] {
      if (acceptor) acceptor->close();
    });
    // Every connection ends with its queue closed.
    auto queues = net.connections->with([](const ConnectionTable& c) { return c; });
    for (auto& [a, q] : queues) q->close();
    work.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
    if (inbox_thread.joinable()) inbox_thread.join();
  }

  // ---- connections ----------------------------------------------------------------

  void end(const std::shared_ptr<Connection>& c) {
    if (c->ended) return;
    c->ended = true;
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->wake.cancel();
    c->watchdog.cancel();
    close_connection_entry(net, c->address, c->queue);
    // The reader gives its bytes back when it sees the end (it always resumes).
    if (c->inbound) {
      --inbound;
      if (auto it = inbound_by_address.find(c->remote_ip); it != inbound_by_address.end() && --it->second == 0)
        inbound_by_address.erase(it);
    }
  }

  // Gives back the frame buffer's share beyond `keep`.
  void release_reserved(Connection& c, std::size_t keep = 0) {
    if (c.reserved <= keep) return;
    const std::size_t excess = c.reserved - keep;
    net.received->give_back(excess);
    c.held->fetch_sub(excess);
    c.reserved = keep;
  }

  // What the frame buffer must be able to hold before the next read: what it
  // holds and one read, and the whole of a frame begun. A frame's room is
  // taken at once, so connections that each hold part of a large frame can
  // never together use up the budget without one of them finishing.
  static std::size_t room_needed(const std::vector<std::uint8_t>& pending) {
    std::size_t want = pending.size() + kReadBuffer;
    if (pending.size() >= 4) {
      const std::size_t frame = 4 + std::size_t{frame_length(pending.data())};
      if (frame <= 4 + kMaxFramePayload) want = std::max(want, frame + kReadBuffer);
    }
    return want;
  }

  std::shared_ptr<Connection> start_connection(tcp::socket socket, std::string address, std::shared_ptr<OutQueue> queue,
                                               bool is_inbound) {
    auto c = std::make_shared<Connection>(io);
    c->socket = std::move(socket);
    c->address = std::move(address);
    c->number = ++connections_made;
    c->queue = std::move(queue);
    c->inbound = is_inbound;
    c->last_frame = c->connected_at = std::chrono::steady_clock::now();
    c->read_deadline = std::chrono::steady_clock::now() + net.limits.idle_timeout;
    c->wake.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<Connection> weak = c;
    c->queue->set_wake([this, weak] {
      asio::post(io, [weak] {
        if (auto conn = weak.lock()) conn->wake.cancel();
      });
    });
    asio::co_spawn(io, reader(c), asio::detached);
    asio::co_spawn(io, writer(c), asio::detached);
    asio::co_spawn(io, watch(c), asio::detached);
    return c;
  }

  // A line about a connection that its peer caused: held to the peer's share.
  void connection_line(const Connection& c, bool to_err, const std::string& line,
                       PeerLineKind kind = PeerLineKind::Connection) {
    peer_line(net, c.inbound ? c.remote_ip : c.address, to_err, line, kind);
  }

  void deserialize_error(Connection& c, const std::string& text) {
    connection_line(c, true,
                    fmt::format("⚠️ P2P: deserialize error from {}: {}", c.address, ztypes::escape_peer_text(text)),
                    PeerLineKind::Frame);
  }

  // Waits until the frame buffer has room for the next read: within the
  // connection's cap, and within the node's budget unless what it holds stays
  // under its floor. False when the connection or the node ends.
  awaitable<bool> room_for_read(const std::shared_ptr<Connection>& c, const std::vector<std::uint8_t>& pending,
                                asio::steady_timer& retry) {
    for (;;) {
      if (stopping || c->ended) co_return false;
      const std::size_t want = room_needed(pending);
      if (want <= c->reserved) co_return true;
      const std::size_t extra = want - c->reserved;
      if (c->held->load() + extra <= net.limits.connection_bytes &&
          net.received->take(extra, want <= net.limits.connection_floor)) {
        c->held->fetch_add(extra);
        c->reserved = want;
        co_return true;
      }
      // This node is the one not reading: the peer is not idle.
      c->read_deadline = std::chrono::steady_clock::now() + net.limits.idle_timeout;
      boost::system::error_code ec;
      retry.expires_after(std::chrono::milliseconds(5));
      co_await retry.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Hands `n` bytes of the frame buffer's share to a message (or drops them).
  FrameBytes take_frame_bytes(Connection& c, std::size_t n) {
    c.reserved -= n;
    return FrameBytes(net.received, c.held, n);
  }

  awaitable<void> reader(std::shared_ptr<Connection> c) {
    // However the reader ends, the bytes it holds go back.
    struct GiveBack {
      Impl& impl;
      Connection& c;
      ~GiveBack() { impl.release_reserved(c); }
    } give_back{*this, *c};
    std::vector<std::uint8_t> buffer(kReadBuffer);
    std::vector<std::uint8_t> pending;  // received bytes not yet a whole frame
    asio::steady_timer retry(io);
    for (;;) {
      if (!co_await room_for_read(c, pending, retry)) co_return;
      boost::system::error_code ec;
      std::size_t n = co_await c->socket.async_read_some(asio::buffer(buffer),
                                                         asio::redirect_error(use_awaitable, ec));
      if (c->ended) co_return;
      if (ec == asio::error::eof) {
        connection_line(*c, false, fmt::format("🔌 P2P: peer {} déconnecté", c->address));
        end(c);
        co_return;
      }
      if (ec) {
        connection_line(*c, true, fmt::format("⚠️ P2P: read error from {}: {}", c->address, error_text(ec)));
        end(c);
        co_return;
      }
      const auto now = std::chrono::steady_clock::now();
      c->read_deadline = now + net.limits.idle_timeout;
      pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      std::size_t offset = 0;
      bool whole_frame = false;
      while (pending.size() - offset >= 4) {
        const std::uint32_t length = frame_length(pending.data() + offset);
        if (length > kMaxFramePayload) {
          connection_line(*c, true, fmt::format("❌ P2P: message trop grand ({} bytes) de {}", length, c->address));
          end(c);
          co_return;
        }
        if (pending.size() - offset < 4 + std::size_t{length}) break;
        auto decoded = decode_p2p_message(std::span(pending.data() + offset + 4, length));
        offset += 4 + std::size_t{length};
        whole_frame = true;
        FrameBytes bytes = take_frame_bytes(*c, 4 + std::size_t{length});
        if (!decoded) {
          deserialize_error(*c, decoded.error());
          continue;
        }
        // A peer of another network: nothing after its naming is read or
        // handed on, and the connection ends once this node's own naming
        // (queued first) has gone out, so that the peer learns why.
        if (const auto* ping = std::get_if<Ping>(&*decoded);
            ping && judge_peer_naming(net, c->address, c->number, ping->text) == PeerNaming::Other) {
          if (!c->inbound) note_named_other_network(c->address);
          c->queue->finish();
          co_return;
        }
        InboxItem item{c->address, std::move(*decoded), std::move(bytes), c->number};
        // A full inbox holds this socket's reading only.
        while (!net.inbox->try_push(item)) {
          if (stopping || c->ended) co_return;
          retry.expires_after(std::chrono::milliseconds(2));
          co_await retry.async_wait(asio::redirect_error(use_awaitable, ec));
          c->read_deadline = std::chrono::steady_clock::now() + net.limits.idle_timeout;
        }
      }
      if (whole_frame) c->last_frame = now;
      // One compaction per read.
      if (offset > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
      // The share not needed for the frame under way goes back.
      release_reserved(*c, pending.empty() ? 0 : room_needed(pending));
      // A frame's clock starts with its first byte.
      if (pending.empty()) {
        c->frame_started.reset();
        if (pending.capacity() > (1u << 20)) std::vector<std::uint8_t>().swap(pending);
      } else if (whole_frame || !c->frame_started) {
        c->frame_started = now;
      }
    }
  }

  awaitable<void> writer(std::shared_ptr<Connection> c) {
    for (;;) {
      if (c->ended) co_return;
      auto frame = c->queue->pop();
      if (!frame) {
        if (c->queue->closed()) {
          end(c);
          co_return;
        }
        boost::system::error_code ec;
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      // The frames queued meanwhile go in the same write: a burst of small
      // blocks costs a few system calls, here and at the reader, not one each.
      std::vector<std::shared_ptr<const Bytes>> frames;
      std::vector<asio::const_buffer> buffers;
      std::size_t bytes = frame->size();
      frames.push_back(std::move(frame));
      while (frames.size() < kFramesPerWrite && bytes < kBytesPerWrite) {
        auto next = c->queue->pop();
        if (!next) break;
        bytes += next->size();
        frames.push_back(std::move(next));
      }
      buffers.reserve(frames.size());
      for (const auto& f : frames) buffers.push_back(asio::buffer(*f));
      boost::system::error_code ec;
      c->write_deadline = std::chrono::steady_clock::now() + net.limits.write_timeout;
      co_await asio::async_write(c->socket, buffers, asio::redirect_error(use_awaitable, ec));
      c->write_deadline.reset();
      if (c->ended) co_return;
      if (ec) {
        connection_line(*c, true, fmt::format("⚠️ P2P: write error to {}: {}", c->address, error_text(ec)));
        end(c);
        co_return;
      }
    }
  }

  // Idle reads and stuck writes end the connection.
  awaitable<void> watch(std::shared_ptr<Connection> c) {
    for (;;) {
      boost::system::error_code ec;
      c->watchdog.expires_after(std::chrono::seconds(1));
      co_await c->watchdog.async_wait(asio::redirect_error(use_awaitable, ec));
      if (c->ended) co_return;
      const auto now = std::chrono::steady_clock::now();
      if (now > c->read_deadline) {
        connection_line(*c, true, fmt::format("⚠️ P2P: read error from {}: no data for {} s", c->address,
                                              net.limits.idle_timeout.count()));
        end(c);
        co_return;
      }
      if (c->frame_started && now - *c->frame_started > net.limits.frame_timeout) {
        connection_line(*c, true, fmt::format("⚠️ P2P: read error from {}: message incomplet après {} s", c->address,
                                              net.limits.frame_timeout.count()));
        end(c);
        co_return;
      }
      if (c->write_deadline && now > *c->write_deadline) {
        connection_line(*c, true, fmt::format("⚠️ P2P: write error to {}: timed out after {} s", c->address,
                                              net.limits.write_timeout.count()));
        end(c);
        co_return;
      }
    }
  }

  // ---- listener -------------------------------------------------------------------

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
      if (stopping) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Held to the total of the lines peers cause: a flood of aborted connections is one.
        peer_line(net, {}, true, fmt::format("⚠️ P2P accept error: {}", error_text(ec)), PeerLineKind::Connection);
        if (ec == asio::error::no_descriptors) {
          asio::steady_timer pause(io);
          pause.expires_after(std::chrono::milliseconds(100));
          co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        continue;
      }
      boost::system::error_code ep_ec;
      const auto remote = socket.remote_endpoint(ep_ec);
      if (ep_ec) continue;
      const std::string remote_ip = remote.address().to_string();
      std::optional<std::string> refusal;
      if (inbound_by_address[remote_ip] >= net.limits.inbound_per_address)
        refusal = fmt::format("{} connexions entrantes au maximum depuis {}", net.limits.inbound_per_address, remote_ip);
      else if (!make_room_inbound(remote))
        refusal = fmt::format("{} connexions entrantes au maximum", net.limits.inbound_connections);
      if (refusal) {
        if (inbound_by_address[remote_ip] == 0) inbound_by_address.erase(remote_ip);
        refused_accepts++;
        // Of the node's slots rather than of one host: held to the total alone.
        if (refused_accepts == 1 || refused_accepts % 100 == 0)
          peer_line(net, {}, true, fmt::format("⚠️ P2P: {}, {} refusée(s)", *refusal, refused_accepts),
                    PeerLineKind::Connection);
        socket.close(ep_ec);
        continue;
      }
      ++inbound;
      ++inbound_by_address[remote_ip];
      socket.set_option(tcp::no_delay(true), ep_ec);
      std::string address = endpoint_text(remote);
      auto queue = open_connection_entry(net, address, first_frames(false));
      register_peer(net, address, true);
      peer_line(net, remote_ip, false, fmt::format("🔗 P2P: nouveau peer entrant {}", address),
                PeerLineKind::Connection);
      auto c = start_connection(std::move(socket), std::move(address), std::move(queue), true);
      c->remote_ip = remote_ip;
      std::erase_if(inbound_connections, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
      inbound_connections.push_back(c);
    }
  }

  // Whether a newcomer may have an inbound slot, making one if it must.
  // Peers that give blocks or answers keep theirs; connections that gave
  // nothing (pings alone count for nothing) hold at most the slots not kept
  // for useful peers, and the one of them connected longest makes way once
  // its grace is over. Only a table full of useful peers falls back on
  // letting the idlest of them go.
  bool make_room_inbound(const tcp::endpoint& newcomer) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Connection>> live, gave_nothing;
    for (const auto& weak : inbound_connections) {
      auto c = weak.lock();
      if (!c || c->ended) continue;
      live.push_back(c);
      if (!is_useful(net, c->address)) gave_nothing.push_back(c);
    }
    const std::size_t cap = net.limits.inbound_connections;
    const std::size_t kept = std::min(net.limits.inbound_kept_for_useful, cap);
    if (live.size() < cap && gave_nothing.size() < cap - kept) return true;
    std::shared_ptr<Connection> longest;
    for (const auto& c : gave_nothing)
      if (now - c->connected_at >= net.limits.newcomer_grace && (!longest || c->connected_at < longest->connected_at))
        longest = c;
    if (longest) {
      connection_line(*longest, true,
                      fmt::format("⚠️ P2P: {} n'a rien apporté en {} s, déconnecté pour faire place à {}",
                                  longest->address,
                                  std::chrono::duration_cast<std::chrono::seconds>(now - longest->connected_at).count(),
                                  endpoint_text(newcomer)));
      end(longest);
      return true;
    }
    return live.size() < cap ? false : evict_idle_inbound(newcomer);
  }

  // The inbound table is full of useful peers: the one that has sent no
  // whole frame for longest makes way, if that is long enough.
  bool evict_idle_inbound(const tcp::endpoint& newcomer) {
    std::shared_ptr<Connection> idlest;
    for (const auto& weak : inbound_connections) {
      auto c = weak.lock();
      if (!c || c->ended) continue;
      if (!idlest || c->last_frame < idlest->last_frame) idlest = c;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!idlest || now - idlest->last_frame < net.limits.evict_idle_after) return false;
    connection_line(*idlest, true,
                    fmt::format("⚠️ P2P: {} inactif depuis {} s, déconnecté pour faire place à {}", idlest->address,
                                std::chrono::duration_cast<std::chrono::seconds>(now - idlest->last_frame).count(),
                                endpoint_text(newcomer)));
    end(idlest);
    return true;
  }

  void listen(std::uint16_t wanted) {
    boost::system::error_code ec;
    tcp::acceptor a(io);
    tcp::endpoint ep(asio::ip::address_v4::any(), wanted);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      net.log->err(fmt::format("❌ P2P listener failed to bind :{} — {}", wanted, error_text(ec)));
      return;
    }
    port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    net.log->out(fmt::format("🔌 P2P listener on :{}", wanted));
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // ---- outbound connections ----------------------------------------------------------

  bool connected(const std::string& address) {
    return net.connections->with([&](const ConnectionTable& c) {
      auto it = c.find(address);
      return it != c.end() && !it->second->closed();
    });
  }

  struct Attempt {
    std::optional<tcp::socket> socket;
    std::string error;
  };

  // Resolves "host:port" and tries each address in turn, each within the
  // connect time limit.
  awaitable<Attempt> attempt_connect(std::string address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return Attempt{std::nullopt, "invalid socket address"};
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string service = address.substr(colon + 1);
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, service, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Attempt{std::nullopt, error_text(ec)};
    if (results.empty()) co_return Attempt{std::nullopt, "could not resolve to any address"};
    boost::system::error_code last = asio::error::host_unreachable;
    for (const auto& entry : results) {
      tcp::socket socket(executor);
      asio::steady_timer limit(executor);
      limit.expires_after(net.limits.connect_timeout);
      bool timed_out = false;
      limit.async_wait([&](boost::system::error_code e) {
        if (!e) {
          timed_out = true;
          boost::system::error_code ignored;
          socket.cancel(ignored);
        }
      });
      co_await socket.async_connect(entry.endpoint(), asio::redirect_error(use_awaitable, ec));
      limit.cancel();
      if (!ec) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        co_return Attempt{std::move(socket), {}};
      }
      last = timed_out ? asio::error::timed_out : ec;
    }
    co_return Attempt{std::nullopt, error_text(last)};
  }

  // What a connection says first: this node's network, on both sides, and
  // on a connection this node opened, its height.
  std::vector<std::shared_ptr<const Bytes>> first_frames(bool outbound) {
    std::vector<std::shared_ptr<const Bytes>> frames;
    if (net.identity_frame) frames.push_back(net.identity_frame);
    if (outbound)
      if (auto height = encode_frame(Height{local_height(net)}))
        frames.push_back(std::make_shared<const Bytes>(std::move(*height)));
    return frames;
  }

  // The connection's entry with its first frames, and the peer.
  std::shared_ptr<OutQueue> open_outbound(const std::string& address) {
    auto queue = open_connection_entry(net, address, first_frames(true));
    register_peer(net, address);
    return queue;
  }

  void note_named_other_network(const std::string& address) {
    util::MutexLock lock(dials_mu);
    if (auto it = dials.find(address); it != dials.end()) it->second.named_other_network = true;
  }

  void remember_dial(const std::string& address) {
    util::MutexLock lock(dials_mu);
    auto [it, fresh] = dials.try_emplace(address);
    if (fresh) it->second.next_attempt = std::chrono::steady_clock::now() + it->second.backoff;
  }

  void mark_dialled(const std::string& address) {
    util::MutexLock lock(dials_mu);
    Dial& dial = dials[address];
    dial.connected = true;
    dial.connected_at = std::chrono::steady_clock::now();
  }

  // Lost outbound peers are dialled again, waiting longer after each failure.
  awaitable<void> redial_loop() {
    asio::steady_timer timer(io);
    for (;;) {
      boost::system::error_code ec;
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopping) co_return;
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::string> due;
      {
        util::MutexLock lock(dials_mu);
        for (auto& [address, dial] : dials) {
          if (dial.dialling) continue;
          if (dial.connected) {
            if (connected(address)) continue;
            // Lost: a connection that lasted starts the waits afresh; a peer
            // that named another network waits longer each time, as a failure.
            dial.connected = false;
            if (now - dial.connected_at >= std::chrono::seconds(30)) dial.backoff = std::chrono::seconds(1);
            dial.next_attempt = now + dial.backoff;
            if (dial.named_other_network) dial.backoff = std::min(dial.backoff * 2, net.limits.redial_max_backoff);
            dial.named_other_network = false;
            continue;
          }
          if (now < dial.next_attempt || connected(address)) continue;
          dial.dialling = true;
          due.push_back(address);
        }
      }
      for (auto& address : due) asio::co_spawn(io, redial(std::move(address)), asio::detached);
    }
  }

  awaitable<void> redial(std::string address) {
    Attempt attempted = co_await attempt_connect(address);
    if (stopping) co_return;
    util::MutexLock lock(dials_mu);
    Dial& dial = dials[address];
    dial.dialling = false;
    if (!attempted.socket) {
      const auto wait = dial.backoff;
      dial.next_attempt = std::chrono::steady_clock::now() + wait;
      dial.backoff = std::min(dial.backoff * 2, net.limits.redial_max_backoff);
      // One line per wait, so a peer that stays down costs at most a line a minute.
      net.log->err(fmt::format("⚠️  TCP P2P: impossible de reconnecter à {}: {} (nouvel essai dans {} s)", address,
                               attempted.error, wait.count()));
      co_return;
    }
    if (connected(address)) co_return;  // an inbound-side or start-up dial won meanwhile
    auto queue = open_outbound(address);
    start_connection(std::move(*attempted.socket), address, std::move(queue), false);
    dial.connected = true;
    dial.connected_at = std::chrono::steady_clock::now();
    net.log->out(fmt::format("🔗 TCP P2P: reconnecté à {}", address));
  }

  // ---- periodic tasks ----------------------------------------------------------------

  awaitable<void> periodic() {
    PeriodicTasks tasks;
    asio::steady_timer timer(io);
    for (;;) {
      if (stopping) co_return;
      // Ticks queue frames and may take the chain lock briefly; they never wait on a socket.
      SteadyTime next = run_due_tasks(net, tasks, net.clock->steady_now());
      boost::system::error_code ec;
      timer.expires_at(next);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
};

PeerService::PeerService(std::shared_ptr<util::Shared<Network>> network)
    : impl_(std::make_shared<Impl>(std::move(network))) {}

PeerService::~PeerService() { impl_->shutdown(); }

void PeerService::stop() { impl_->shutdown(); }

std::uint16_t PeerService::listening_port() const { return impl_->port; }

std::optional<std::chrono::seconds> PeerService::redial_wait(const std::string& address) const {
  util::MutexLock lock(impl_->dials_mu);
  auto it = impl_->dials.find(address);
  if (it == impl_->dials.end()) return std::nullopt;
  return it->second.backoff;
}

ztypes::Status PeerService::connect_to_peer(const std::string& address) {
  Impl& s = *impl_;
  if (s.connected(address)) return {};
  if (address.rfind(':') == std::string::npos) return ztypes::err("invalid socket address");
  // Dialled again whenever it is lost, and from now on if this attempt fails.
  s.remember_dial(address);
  // No lock is held while connecting.
  auto future = asio::co_spawn(s.io, s.attempt_connect(address), asio::use_future);
  Impl::Attempt attempted = future.get();
  if (!attempted.socket) return ztypes::err(attempted.error);
  // Under the Network lock: the entry, the first frame, the task, the peer.
  s.shared->with([&](Network&) {
    auto socket = std::make_shared<tcp::socket>(std::move(*attempted.socket));
    auto impl = impl_;
    auto queue = s.open_outbound(address);
    asio::post(s.io, [impl, socket, address, queue]() mutable {
      impl->start_connection(std::move(*socket), address, queue, false);
    });
  });
  s.mark_dialled(address);
  return {};
}

void PeerService::start_p2p(std::uint16_t port) {
  Impl& s = *impl_;
  if (s.started.exchange(true)) return;
  s.shared->with([&](Network& record) {
    // This node's own listener is never a peer of its own.
    for (const char* host : {"127.0.0.1", "localhost", "0.0.0.0", "[::1]"})
      record.own_addresses.insert(fmt::format("{}:{}", host, port));
    s.net.own_addresses = record.own_addresses;
    auto impl = impl_;
    asio::post(s.io, [impl, port] {
      asio::co_spawn(impl->io, impl->periodic(), asio::detached);
      asio::co_spawn(impl->io, impl->redial_loop(), asio::detached);
      impl->listen(port);
    });
    s.inbox_thread = std::thread([impl] {
      util::name_this_thread("zn-p2p-inbox");
      Network net = impl->net;
      run_inbox(net);
    });
  });
}

}  // namespace znet
