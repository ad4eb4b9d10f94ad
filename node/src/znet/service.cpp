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
#include <thread>

#include "zcore/zchain/blockchain.hpp"
#include "znet/handling.hpp"

namespace znet {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::size_t kReadBuffer = 65'536;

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
  std::shared_ptr<config::Shared<Network>> shared;
  Network net;  // clones of the record's handles; the parts lock themselves
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::thread inbox_thread;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::size_t> inbound{0};
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::optional<tcp::acceptor> acceptor;
  std::size_t refused_accepts = 0;

  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), wake(io), watchdog(io) {}
    tcp::socket socket;
    asio::steady_timer wake;
    asio::steady_timer watchdog;
    std::string address;
    std::shared_ptr<OutQueue> queue;
    bool inbound = false;
    bool ended = false;
    std::chrono::steady_clock::time_point read_deadline;
    std::optional<std::chrono::steady_clock::time_point> write_deadline;
    std::size_t error_lines = 0;
    std::size_t errors_unprinted = 0;
    std::chrono::steady_clock::time_point error_window{};
  };

  explicit Impl(std::shared_ptr<config::Shared<Network>> network) : shared(std::move(network)) {
    net = shared->with([](const Network& n) { return n; });
    work.emplace(io.get_executor());
    io_thread = std::thread([this] { io.run(); });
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
    if (c->inbound) --inbound;
  }

  void start_connection(tcp::socket socket, std::string address, std::shared_ptr<OutQueue> queue, bool is_inbound) {
    auto c = std::make_shared<Connection>(io);
    c->socket = std::move(socket);
    c->address = std::move(address);
    c->queue = std::move(queue);
    c->inbound = is_inbound;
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
  }

  void deserialize_error(Connection& c, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (now - c.error_window >= std::chrono::minutes(1)) {
      if (c.errors_unprinted > 0)
        net.log->err(fmt::format("⚠️ P2P: {} autre(s) erreur(s) de désérialisation de {} non affichée(s)",
                                 c.errors_unprinted, c.address));
      c.error_window = now;
      c.error_lines = 0;
      c.errors_unprinted = 0;
    }
    if (c.error_lines < net.limits.decode_error_lines) {
      ++c.error_lines;
      net.log->err(fmt::format("⚠️ P2P: deserialize error from {}: {}", c.address, ztypes::escape_peer_text(text)));
    } else {
      ++c.errors_unprinted;
    }
  }

  awaitable<void> reader(std::shared_ptr<Connection> c) {
    std::vector<std::uint8_t> buffer(kReadBuffer);
    std::vector<std::uint8_t> pending;  // received bytes not yet a whole frame
    asio::steady_timer retry(io);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await c->socket.async_read_some(asio::buffer(buffer),
                                                         asio::redirect_error(use_awaitable, ec));
      if (c->ended) co_return;
      if (ec == asio::error::eof) {
        net.log->out(fmt::format("🔌 P2P: peer {} déconnecté", c->address));
        end(c);
        co_return;
      }
      if (ec) {
        net.log->err(fmt::format("⚠️ P2P: read error from {}: {}", c->address, error_text(ec)));
        end(c);
        co_return;
      }
      c->read_deadline = std::chrono::steady_clock::now() + net.limits.idle_timeout;
      pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      std::size_t offset = 0;
      while (pending.size() - offset >= 4) {
        const std::uint32_t length = frame_length(pending.data() + offset);
        if (length > kMaxFramePayload) {
          net.log->err(fmt::format("❌ P2P: message trop grand ({} bytes) de {}", length, c->address));
          end(c);
          co_return;
        }
        if (pending.size() - offset < 4 + std::size_t{length}) break;
        auto decoded = decode_p2p_message(std::span(pending.data() + offset + 4, length));
        offset += 4 + std::size_t{length};
        if (!decoded) {
          deserialize_error(*c, decoded.error());
          continue;
        }
        InboxItem item{c->address, std::move(*decoded)};
        // A full inbox holds this socket's reading only.
        while (!net.inbox->try_push(item)) {
          if (stopping || c->ended) co_return;
          retry.expires_after(std::chrono::milliseconds(2));
          co_await retry.async_wait(asio::redirect_error(use_awaitable, ec));
          c->read_deadline = std::chrono::steady_clock::now() + net.limits.idle_timeout;
        }
      }
      // One compaction per read.
      if (offset > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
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
      boost::system::error_code ec;
      c->write_deadline = std::chrono::steady_clock::now() + net.limits.write_timeout;
      co_await asio::async_write(c->socket, asio::buffer(*frame), asio::redirect_error(use_awaitable, ec));
      c->write_deadline.reset();
      if (c->ended) co_return;
      if (ec) {
        net.log->err(fmt::format("⚠️ P2P: write error to {}: {}", c->address, error_text(ec)));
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
        net.log->err(fmt::format("⚠️ P2P: read error from {}: no data for {} s", c->address,
                                 net.limits.idle_timeout.count()));
        end(c);
        co_return;
      }
      if (c->write_deadline && now > *c->write_deadline) {
        net.log->err(fmt::format("⚠️ P2P: write error to {}: timed out after {} s", c->address,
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
        net.log->err(fmt::format("⚠️ P2P accept error: {}", error_text(ec)));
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
      if (inbound >= net.limits.inbound_connections) {
        refused_accepts++;
        if (refused_accepts == 1 || refused_accepts % 100 == 0)
          net.log->err(fmt::format("⚠️ P2P: {} connexions entrantes au maximum, {} refusée(s)",
                                   net.limits.inbound_connections, refused_accepts));
        socket.close(ep_ec);
        continue;
      }
      ++inbound;
      socket.set_option(tcp::no_delay(true), ep_ec);
      std::string address = endpoint_text(remote);
      auto queue = open_connection_entry(net, address);
      register_peer(net, address, true);
      net.log->out(fmt::format("🔗 P2P: nouveau peer entrant {}", address));
      start_connection(std::move(socket), std::move(address), std::move(queue), true);
    }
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

PeerService::PeerService(std::shared_ptr<config::Shared<Network>> network)
    : impl_(std::make_shared<Impl>(std::move(network))) {}

PeerService::~PeerService() { impl_->shutdown(); }

void PeerService::stop() { impl_->shutdown(); }

std::uint16_t PeerService::listening_port() const { return impl_->port; }

ztypes::Status PeerService::connect_to_peer(const std::string& address) {
  Impl& s = *impl_;
  const bool already = s.net.connections->with([&](const ConnectionTable& c) {
    auto it = c.find(address);
    return it != c.end() && !it->second->closed();
  });
  if (already) return {};
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return ztypes::err("invalid socket address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string service = address.substr(colon + 1);

  // No lock is held while connecting.
  struct Attempt {
    std::optional<tcp::socket> socket;
    std::string error;
  };
  auto attempt = [&]() -> awaitable<Attempt> {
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
      limit.expires_after(s.net.limits.connect_timeout);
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
      if (!ec) co_return Attempt{std::move(socket), {}};
      last = timed_out ? asio::error::timed_out : ec;
    }
    co_return Attempt{std::nullopt, error_text(last)};
  };
  auto future = asio::co_spawn(s.io, attempt(), asio::use_future);
  Attempt attempted = future.get();
  if (!attempted.socket) return ztypes::err(attempted.error);
  auto& connected = attempted.socket;
  boost::system::error_code ignored;
  connected->set_option(tcp::no_delay(true), ignored);

  // Under the Network lock: the entry, the first frame, the task, the peer.
  s.shared->with([&](Network&) {
    auto queue = open_connection_entry(s.net, address);
    auto frame = encode_frame(Height{local_height(s.net)});
    if (frame) queue->push(std::make_shared<const Bytes>(std::move(*frame)));
    auto socket = std::make_shared<tcp::socket>(std::move(*connected));
    auto impl = impl_;
    asio::post(s.io, [impl, socket, address, queue]() mutable {
      impl->start_connection(std::move(*socket), address, queue, false);
    });
    register_peer(s.net, address);
  });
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
      impl->listen(port);
    });
    s.inbox_thread = std::thread([impl] {
      Network net = impl->net;
      run_inbox(net);
    });
  });
}

}  // namespace znet
