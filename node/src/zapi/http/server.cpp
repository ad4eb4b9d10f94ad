// Accept loops and connections: HTTP/1.1 (Beast) or HTTP/2 (nghttp2) chosen
// by the first bytes, over plain TCP or TLS.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <mutex>
#include <unordered_map>

#include "zapi/http/connection_table.hpp"
#include "zapi/http/h2_session.hpp"
#include "zapi/http/runtime_asio.hpp"
#include "zapi/http/tls_internal.hpp"

namespace zapi::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Past its request line, an opening can only be a broken HTTP/2 preface.
constexpr std::size_t kPrefaceRequestLine = std::string_view("PRI * HTTP/2.0").size();
// The first read of a keep-alive connection's next request.
constexpr std::size_t kFirstReadBytes = 4096;

// Prints the counts of the lines clients caused once their minute is over,
// every second while one is to come.
awaitable<void> flush_client_lines(std::shared_ptr<ClientLines> lines, ztypes::LogSink* log) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  do {
    tick.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
  } while (lines->flush(*log));
}

struct ServerShared {
  Runtime::Impl* runtime = nullptr;
  Handler handler;
  ServerOptions options;
  ztypes::LogSink* log = nullptr;
  std::shared_ptr<const TlsConfig> tls;
  std::unique_ptr<ConnectionTable> table;
  std::shared_ptr<ClientLines> lines;
  std::atomic<bool> cap_reported{false};

  // Whether a line a client caused goes now: one client, or many, opening
  // connections must not flood the log.
  bool may_print(const std::string& address, ClientLineKind kind) { return lines->take(*log, address, kind); }
  void client_line(const std::string& address, ClientLineKind kind, const std::string& line) {
    if (may_print(address, kind)) log->err(line);
  }

  void handler_failed(std::exception_ptr e, const std::string& address) {
    if (!may_print(address, ClientLineKind::Handler)) return;
    if (options.on_handler_failure) {
      options.on_handler_failure(e);
      return;
    }
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    log->err("[HTTP] request handler failed: " + what);
  }
};

template <class Stream>
struct Conn {
  Conn(Stream s, std::shared_ptr<ServerShared> srv_in, asio::any_io_executor ex)
      : stream(std::move(s)), timer(ex), wake(ex), srv(std::move(srv_in)) {
    gone->watch_socket(beast::get_lowest_layer(stream).native_handle());
  }
  ~Conn() {
    close();
    if (slot) srv->table->release(*slot);
  }

  Stream stream;
  asio::steady_timer timer;  // the watchdog
  asio::steady_timer wake;   // HTTP/2 writer wake-up
  Clock::time_point deadline;
  int busy = 0;  // handlers running: the watchdog waits for them
  bool done = false;
  bool timed_out = false;
  beast::flat_buffer buffer;
  std::string head;  // status line and headers of the answer being sent, reused
  std::shared_ptr<ServerShared> srv;
  std::string remote;
  bool loopback = false;
  std::shared_ptr<ConnectionTable::Slot> slot;  // idle or at work; null until admitted
  // Handed to every request (over HTTP/2, to each stream's own): whether the
  // client has gone, which work for its answers may ask from any thread.
  std::shared_ptr<ClientWatch> gone = std::make_shared<ClientWatch>();

  void expire_in(std::chrono::milliseconds d) { deadline = Clock::now() + d; }
  void close() {
    // The watch lets go of the socket's number before it can be reused.
    gone->socket_closing();
    error_code ec;
    beast::get_lowest_layer(stream).close(ec);
  }
  // Between requests: a full table may close this connection.
  void idle() { slot->end_work(); }
  // A request begins; false when the table already closed the connection.
  bool at_work() { return slot->begin_work(); }
};

// What a full table calls to close an idle connection: on the connection's
// own loop, quietly, as a time-out would.
template <class Stream>
std::function<void()> closer(const std::shared_ptr<Conn<Stream>>& c, asio::any_io_executor ex) {
  return [weak = std::weak_ptr<Conn<Stream>>(c), ex] {
    asio::post(ex, [weak] {
      if (auto conn = weak.lock()) {
        conn->timed_out = true;
        conn->close();
      }
    });
  };
}

// Closes the connection when its deadline passes; moving the deadline costs
// nothing, the timer is re-armed only when it fires.
template <class Stream>
awaitable<void> watchdog(std::shared_ptr<Conn<Stream>> c) {
  while (!c->done) {
    c->timer.expires_at(c->deadline);
    error_code ec;
    co_await c->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (c->done) break;
    if (Clock::now() < c->deadline) continue;
    if (c->busy > 0) {
      c->expire_in(c->srv->options.idle_timeout);
      continue;
    }
    c->timed_out = true;
    c->close();
    break;
  }
}

Request make_request(const beast_http::request_parser<beast_http::string_body>& parser) {
  const auto& h = parser.get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  std::string_view t = req.target;
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  req.headers.reserve(16);
  for (const auto& f : h) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  req.http_version = static_cast<int>(h.version());
  return req;
}

// While a deferred answer is worked on, nobody reads an HTTP/1 connection:
// this watches it for the client's close, so that work done only for that
// answer can stop. Bytes that arrive instead are the client's next request
// (it is still there), and end the watch.
template <class Stream>
void watch_for_close(const std::shared_ptr<Conn<Stream>>& c) {
  beast::get_lowest_layer(c->stream).async_wait(
      tcp::socket::wait_read, [weak = std::weak_ptr<Conn<Stream>>(c)](error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn) return;
        char byte;
        const ssize_t n =
            ::recv(beast::get_lowest_layer(conn->stream).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) conn->gone->mark_gone();
      });
}

// Hands an answer to its hold, which sends it later from any thread; the
// completion runs on the caller's executor.
template <class Handler, class Executor>
void pass_to_hold(Response response, Handler handler, const Executor& ex) {
  auto hold = std::move(response.hold);
  response.hold = nullptr;
  auto waiting = std::make_shared<Handler>(std::move(handler));
  try {
    hold(std::move(response), [ex, waiting](Response held) {
      asio::post(ex, [waiting, held = std::move(held)]() mutable {
        std::move(*waiting)(std::exception_ptr{}, std::move(held));
      });
    });
  } catch (...) {
    asio::post(ex, [waiting, failure = std::current_exception()]() mutable {
      std::move(*waiting)(failure, Response{});
    });
  }
}

// Runs the job on the worker pool and completes on the caller's executor.
// (No coroutine lambda here: GCC 12 mishandles their captures.)
template <class Token>
auto async_run_deferred(asio::thread_pool& pool, Deferred job, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, Response)>(
      [&pool](auto handler, Deferred work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr failure;
          Response response;
          try {
            response = work();
          } catch (...) {
            failure = std::current_exception();
          }
          work = nullptr;  // the request goes before the answer is sent
          auto ex = asio::get_associated_executor(handler);
          if (!failure && response.hold) {
            // The worker goes back to the pool; the answer follows when the hold sends it.
            pass_to_hold(std::move(response), std::move(handler), ex);
            return;
          }
          asio::post(ex, [handler = std::move(handler), failure, response = std::move(response)]() mutable {
            std::move(handler)(failure, std::move(response));
          });
        });
      },
      token, std::move(job));
}

// An answer given at once with a hold (a write a relay passes on): the hold
// is called here, on the I/O thread, since it only hands the answer on and
// does not wait; no worker is woken for it.
template <class Token>
auto async_held(Response response, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, Response)>(
      [](auto handler, Response answer) {
        auto ex = asio::get_associated_executor(handler);
        pass_to_hold(std::move(answer), std::move(handler), ex);
      },
      token, std::move(response));
}

template <class Stream>
awaitable<void> write_simple(Conn<Stream>& c, int status, unsigned version) {
  beast_http::response<beast_http::empty_body> res{static_cast<beast_http::status>(status), version};
  res.keep_alive(false);
  res.content_length(0);
  error_code ec;
  co_await beast_http::async_write(c.stream, res, asio::redirect_error(use_awaitable, ec));
}

// After an answer to a request whose body was left unread: stop sending,
// then read and drop what the client still sends for a short while, so
// that the answer is not lost to a reset.
template <class Stream>
awaitable<void> linger(Conn<Stream>& c) {
  error_code ec;
  beast::get_lowest_layer(c.stream).shutdown(tcp::socket::shutdown_send, ec);
  c.expire_in(std::chrono::milliseconds(1000));
  std::size_t dropped = 0;
  // Rare: a buffer per lingering connection costs less than one per thread kept for ever.
  auto scratch = std::make_unique<char[]>(16384);
  while (dropped < (4u << 20)) {
    std::size_t n = co_await c.stream.async_read_some(asio::buffer(scratch.get(), 16384),
                                                      asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
}

// Answers a request that cannot be read with its status, then closes.
template <class Stream>
awaitable<void> refuse(Conn<Stream>& c, int status, unsigned version) {
  co_await write_simple(c, status, version);
  co_await linger(c);
}

// Input that breaks the HTTP/1 grammar, as opposed to a client that left.
bool is_parse_error(const error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

// A client that left, or one that left without a TLS close: no failure of ours.
bool is_quiet_end(const error_code& ec) {
  return ec == asio::error::eof || ec == beast_http::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

// RFC 9112: an HTTP/1.1 request names its host, and no request names two.
bool host_is_sound(const Request& req) {
  int hosts = 0;
  for (const auto& h : req.headers)
    if (iequals(h.name, "host")) ++hosts;
  return hosts == 1 || (hosts == 0 && req.http_version < 11);
}

// Sends both buffers whole. On plain TCP the answer usually fits the socket
// buffer: it goes out at once, without a trip through the event loop.
template <class Stream>
awaitable<void> send_all(Conn<Stream>& c, std::array<asio::const_buffer, 2> wire, error_code& ec) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    std::size_t sent = c.stream.write_some(wire, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec) co_return;
    for (auto& part : wire) {
      const std::size_t skip = std::min(sent, part.size());
      part += skip;
      sent -= skip;
    }
    if (wire[0].size() + wire[1].size() == 0) co_return;
  }
  co_await asio::async_write(c.stream, wire, asio::redirect_error(use_awaitable, ec));
}

// HTTP/1.1: one request after the other, answers in order (pipelined
// requests wait in the buffer).
template <class Stream>
awaitable<void> serve_http1(std::shared_ptr<Conn<Stream>> c, bool tls, std::string* failure) {
  auto& opts = c->srv->options;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    error_code ec;
    c->stream.non_blocking(true, ec);  // send_all's first try must not wait
  }
  for (;;) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    parser.body_limit(boost::none);  // checked below, after routing data is known
    error_code ec;
    co_await beast_http::async_read_header(c->stream, c->buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == beast_http::error::header_limit) {
        co_await refuse(*c, 431, 11);
      } else if (is_parse_error(ec)) {
        co_await refuse(*c, 400, 11);
      } else if (!c->timed_out && failure && !is_quiet_end(ec)) {
        *failure = ec.message();
      }
      co_return;
    }
    if (!c->at_work()) co_return;
    Request req = make_request(parser);
    if (!host_is_sound(req)) {
      co_await refuse(*c, 400, parser.get().version());
      co_return;
    }
    req.tls = tls;
    req.remote_address = c->remote;
    req.remote_is_loopback = c->loopback;
    req.client_gone = c->gone;
    bool keep_alive = parser.get().keep_alive();
    bool unread_body = false;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > opts.body_limit) {
        req.body_state = BodyState::TooLarge;
        unread_body = true;
      } else {
        if (const std::string* expect = req.header("expect"); expect && iequals(*expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(c->stream, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
          if (ec) co_return;
        }
        c->expire_in(opts.body_timeout);
        parser.body_limit(opts.body_limit);
        if (c->buffer.size() > 0) {
          // Body bytes that came with the headers need no trip through the loop.
          c->buffer.consume(parser.put(c->buffer.data(), ec));
          if (ec == beast_http::error::need_more) ec = {};
        }
        if (!ec && !parser.is_done())
          co_await beast_http::async_read(c->stream, c->buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == beast_http::error::body_limit) {
          req.body_state = BodyState::TooLarge;
          unread_body = true;
        } else if (is_parse_error(ec)) {
          co_await refuse(*c, 400, parser.get().version());  // a broken body, e.g. a bad chunk size
          co_return;
        } else if (ec) {
          co_return;  // the client is gone
        } else {
          req.body = std::move(parser.get().body());
        }
      }
    }
    if (unread_body) keep_alive = false;
    const bool head = req.method == "HEAD";
    const unsigned version = static_cast<unsigned>(req.http_version);

    Response res;
    ++c->busy;
    try {
      Reply reply = c->srv->handler(std::move(req));
      if (auto* now = std::get_if<Response>(&reply); now && !now->hold) {
        res = std::move(*now);
      } else {
        watch_for_close(c);
        if (now)
          res = co_await async_held(std::move(*now), use_awaitable);
        else
          res = co_await async_run_deferred(*c->srv->runtime->workers, std::move(std::get<Deferred>(reply)),
                                            use_awaitable);
        error_code not_watched;
        beast::get_lowest_layer(c->stream).cancel(not_watched);
      }
    } catch (...) {
      --c->busy;
      c->srv->handler_failed(std::current_exception(), c->remote);
      co_return;
    }
    --c->busy;

    c->expire_in(opts.idle_timeout);  // bounds a client that reads the answer slowly
    c->head.clear();
    if (write_http1_head(res, version, keep_alive, res.body.size(), c->head)) {
      std::array<asio::const_buffer, 2> wire{asio::buffer(c->head), asio::buffer(res.body.data(), head ? 0 : res.body.size())};
      co_await send_all(*c, wire, ec);
    } else {
      beast_http::response<beast_http::string_body> out{static_cast<beast_http::status>(res.status), version};
      for (auto& h : res.headers) out.insert(h.name, h.value);
      out.content_length(res.body.size());
      out.keep_alive(keep_alive);
      if (head) {
        beast_http::response_serializer<beast_http::string_body> sr{out};
        co_await beast_http::async_write_header(c->stream, sr, asio::redirect_error(use_awaitable, ec));
      } else {
        out.body() = std::move(res.body);
        co_await beast_http::async_write(c->stream, out, asio::redirect_error(use_awaitable, ec));
      }
    }
    res = {};  // sent: its bytes go before the connection waits for the next request
    if (ec) co_return;
    if (unread_body) {
      co_await linger(*c);
      co_return;
    }
    if (!keep_alive) co_return;
    c->idle();
    if (c->buffer.size() == 0) {
      // Between requests the idle limit holds; from the next request's first
      // byte on, its head must come within the header limit like the first.
      c->expire_in(opts.idle_timeout);
      const std::size_t got = co_await c->stream.async_read_some(c->buffer.prepare(kFirstReadBytes),
                                                                 asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (!c->timed_out && failure && !is_quiet_end(ec)) *failure = ec.message();
        co_return;
      }
      c->buffer.commit(got);
    }
    c->expire_in(opts.header_timeout);
  }
}

// HTTP/2: a reader feeding the session and a writer draining it; answers of
// deferred handlers come back to this connection's loop.
template <class Stream>
awaitable<void> serve_http2(std::shared_ptr<Conn<Stream>> c, bool tls) {
  using namespace asio::experimental::awaitable_operators;
  auto& opts = c->srv->options;
  auto ex = co_await asio::this_coro::executor;
  auto closed = std::make_shared<bool>(false);
  std::shared_ptr<H2Session> session;
  std::weak_ptr<Conn<Stream>> weak = c;
  H2Limits limits{opts.header_limit, opts.body_limit, opts.max_h2_streams,
                  std::max(opts.h2_connection_body_budget, opts.body_limit),
                  c->srv->runtime->h2_bodies.get()};
  session = std::make_shared<H2Session>(limits, c->gone, [&, ex, closed](std::int32_t id, Request&& req) {
    req.tls = tls;
    req.remote_address = c->remote;
    req.remote_is_loopback = c->loopback;
    const bool head = req.method == "HEAD";
    c->expire_in(opts.idle_timeout);
    Reply reply;
    try {
      reply = c->srv->handler(std::move(req));
    } catch (...) {
      c->srv->handler_failed(std::current_exception(), c->remote);
      session->reset(id);
      return;
    }
    auto* now = std::get_if<Response>(&reply);
    if (now && !now->hold) {
      session->respond(id, std::move(*now), head);
      return;
    }
    ++c->busy;
    std::weak_ptr<H2Session> ws = session;
    auto done = asio::bind_executor(ex, [weak, ws, closed, id, head](std::exception_ptr e, Response r) {
      auto conn = weak.lock();
      auto s = ws.lock();
      if (!conn || !s || *closed) return;
      --conn->busy;
      if (e) {
        conn->srv->handler_failed(e, conn->remote);
        s->reset(id);
      } else {
        s->respond(id, std::move(r), head);
      }
      conn->wake.cancel();
    });
    if (now)
      async_held(std::move(*now), std::move(done));
    else
      async_run_deferred(*c->srv->runtime->workers, std::move(std::get<Deferred>(reply)), std::move(done));
  });
  if (!session->start()) co_return;
  // The preface and whatever followed it are already in the buffer.
  auto initial = c->buffer.data();
  bool ok = session->feed(static_cast<const std::uint8_t*>(initial.data()), initial.size());
  c->buffer.consume(c->buffer.size());
  c->expire_in(opts.idle_timeout);
  c->wake.expires_at(Clock::time_point::max());
  bool reading_done = !ok;

  auto reader = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    while (!reading_done) {
      if (session->streams() == 0 && session->pending() == 0)
        c->idle();
      else if (!c->at_work())
        break;
      error_code ec;
      std::size_t n = co_await c->stream.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        c->gone->mark_gone();  // answers still being worked on have nobody to go to
        break;
      }
      if (!session->feed(buf.data(), n)) {
        c->wake.cancel();
        break;
      }
      c->wake.cancel();
      if (!session->want_read() && !session->want_write() && session->pending() == 0) break;
    }
    reading_done = true;
    c->wake.cancel();
  };
  auto writer = [&]() -> awaitable<void> {
    for (;;) {
      std::string out = session->take_output();
      if (!out.empty()) {
        error_code ec;
        co_await asio::async_write(c->stream, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        continue;
      }
      if (reading_done && session->pending() == 0) break;
      if (!session->want_read() && !session->want_write() && session->pending() == 0) break;
      error_code ec;
      co_await c->wake.async_wait(asio::redirect_error(use_awaitable, ec));
      c->wake.expires_at(Clock::time_point::max());
    }
    // A writer that stops ends the reader too.
    c->close();
  };
  co_await (reader() && writer());
  *closed = true;
}

enum class Opening { Gone, Http1, Http2, BadPreface };

// Reads until the first bytes tell HTTP/2's preface from anything else.
template <class Stream>
awaitable<Opening> detect_protocol(Conn<Stream>& c) {
  for (;;) {
    auto data = c.buffer.data();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(got.size(), kPreface.size());
    std::size_t same = 0;
    while (same < n && got[same] == kPreface[same]) ++same;
    if (same < n) co_return same >= kPrefaceRequestLine ? Opening::BadPreface : Opening::Http1;
    if (n == kPreface.size()) co_return Opening::Http2;
    error_code ec;
    std::size_t read = co_await c.stream.async_read_some(c.buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof && n >= kPrefaceRequestLine && !c.timed_out) co_return Opening::BadPreface;  // cut short
    if (ec) co_return Opening::Gone;
    c.buffer.commit(read);
  }
}

template <class Stream>
awaitable<void> serve_protocols(std::shared_ptr<Conn<Stream>> c, bool tls, std::string* failure) {
  // (No co_await in a switch or its condition: GCC 12 miscompiles them.)
  const Opening opening = co_await detect_protocol(*c);
  if (opening == Opening::Http2) {
    co_await serve_http2(c, tls);
  } else if (opening == Opening::Http1) {
    co_await serve_http1(c, tls, failure);
  } else if (opening == Opening::BadPreface) {
    co_await refuse(*c, 400, 11);
  }
}

void fill_remote(tcp::socket& s, std::string& remote, bool& loopback) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return;
  auto addr = ep.address();
  remote = addr.to_string();
  loopback = addr.is_loopback() || (addr.is_v6() && addr.to_v6().is_v4_mapped() &&
                                    asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback());
}

awaitable<void> plain_connection(std::shared_ptr<Conn<tcp::socket>> c) {
  co_spawn(c->stream.get_executor(), watchdog(c), asio::detached);
  co_await serve_protocols(c, false, nullptr);
  c->done = true;
  c->timer.cancel();
}

awaitable<void> tls_connection(std::shared_ptr<Conn<asio::ssl::stream<tcp::socket>>> c) {
  co_spawn(c->stream.get_executor(), watchdog(c), asio::detached);
  auto& srv = *c->srv;
  error_code ec;
  c->expire_in(c->srv->options.tls_handshake_timeout);
  co_await c->stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // Every handshake failure is reported, an early close included; only a
    // close after the handshake counts as "peer closed".
    std::string text;
    if (c->timed_out)
      text = "tls handshake timed out";
    else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      text = "tls handshake eof: " + ec.message();
    else
      text = ec.message();
    srv.client_line(c->remote, ClientLineKind::Handshake, "[HTTPS] TLS handshake error: " + text);
  } else {
    c->expire_in(c->srv->options.header_timeout);
    std::string failure;
    co_await serve_protocols(c, true, &failure);
    if (!failure.empty()) srv.client_line(c->remote, ClientLineKind::Connection, "[HTTPS] connection error: " + failure);
  }
  c->done = true;
  c->timer.cancel();
}

bool is_resource_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

// A slot in the connection table for a new connection, else it is closed
// unread. An address past its own share gets no line: it is the one
// flooding, and a line per refusal would flood the log too. Clients at the
// cap can make it reached and cleared at each connection: those lines are
// held to the total (the slots are everyone's, not one address's doing).
template <class Stream>
bool admit(ServerShared& srv, Conn<Stream>& c, std::function<void()> close) {
  auto admitted = srv.table->admit(c.remote, std::move(close));
  const bool full = admitted.evicted || admitted.refusal == ConnectionTable::Refusal::TableFull;
  if (full && !srv.cap_reported.exchange(true))
    srv.client_line({}, ClientLineKind::Capacity,
                    "⚠️ HTTP connection limit reached (" + std::to_string(srv.options.max_connections) +
                        " open): idle connections of the addresses holding the most are closed to make room, other "
                        "new connections are closed");
  if (!full && srv.cap_reported.load(std::memory_order_relaxed) && srv.cap_reported.exchange(false))
    srv.client_line({}, ClientLineKind::Capacity, "HTTP connection limit cleared: accepting connections again");
  c.slot = std::move(admitted.slot);
  return c.slot != nullptr;
}

awaitable<void> accept_loop(std::shared_ptr<ServerShared> srv, std::shared_ptr<tcp::acceptor> acceptor, bool tls) {
  auto& opts = srv->options;
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    auto& loop = srv->runtime->next_loop();
    error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(loop, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (tls) srv->client_line({}, ClientLineKind::Accept, "[HTTPS] accept error: " + ec.message());
      if (is_resource_error(ec)) {
        // Out of descriptors or memory: wait instead of spinning.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(10)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::string remote;
    bool loopback = false;
    fill_remote(socket, remote, loopback);
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    if (!tls) {
      auto c = std::make_shared<Conn<tcp::socket>>(std::move(socket), srv, ex);
      c->remote = std::move(remote);
      if (!admit(*srv, *c, closer(c, ex))) continue;
      c->loopback = loopback;
      c->expire_in(opts.header_timeout);
      co_spawn(ex, plain_connection(std::move(c)), asio::detached);
    } else {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_context(*srv->tls));
      auto c = std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(std::move(stream), srv, ex);
      c->remote = std::move(remote);
      if (!admit(*srv, *c, closer(c, ex))) continue;
      c->loopback = loopback;
      c->expire_in(opts.tls_handshake_timeout);
      co_spawn(ex, tls_connection(std::move(c)), asio::detached);
    }
  }
}

ztypes::Status start_serving(Runtime& runtime, int listen_fd, Handler handler, ServerOptions options,
                             std::shared_ptr<const TlsConfig> tls) {
  if (!options.log) {
    ::close(listen_fd);
    return ztypes::err("no log sink");
  }
  auto srv = std::make_shared<ServerShared>();
  srv->runtime = &runtime.impl();
  srv->handler = std::move(handler);
  srv->options = std::move(options);
  srv->log = srv->options.log;
  srv->tls = std::move(tls);
  srv->lines = srv->options.client_lines ? srv->options.client_lines : std::make_shared<ClientLines>();
  // Counts due when no line follows are printed from a timer on this runtime,
  // while it serves.
  srv->lines->set_flusher([weak = std::weak_ptr<ServerShared>(srv)] {
    auto server = weak.lock();
    if (!server) return false;
    co_spawn(server->runtime->main_loop(), flush_client_lines(server->lines, server->log), asio::detached);
    return true;
  });
  const std::size_t cap = srv->options.max_connections;
  srv->table = std::make_unique<ConnectionTable>(ConnectionTable::Limits{
      cap, srv->options.max_connections_per_address, cap / kConnectionReserveShare, kFewConnectionsPerAddress,
      cap / kNewcomerShare});
  auto& loop = runtime.impl().main_loop();
  auto acceptor = std::make_shared<tcp::acceptor>(loop);
  error_code ec;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd);
    return ztypes::err(std::strerror(errno));
  }
  acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    return ztypes::err(ec.message());
  }
  bool is_tls = srv->tls != nullptr;
  co_spawn(loop, accept_loop(srv, acceptor, is_tls), asio::detached);
  return {};
}

}  // namespace

ztypes::Status serve_http(Runtime& runtime, int listen_fd, Handler handler, ServerOptions options) {
  return start_serving(runtime, listen_fd, std::move(handler), std::move(options), nullptr);
}

ztypes::Status serve_https(Runtime& runtime, int listen_fd, std::shared_ptr<const TlsConfig> tls, Handler handler,
                           ServerOptions options) {
  if (!tls) return ztypes::err("no TLS configuration");
  return start_serving(runtime, listen_fd, std::move(handler), std::move(options), std::move(tls));
}

ztypes::Result<int> bind_listener(std::string_view ipv4_address, std::uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(ipv4_address), ec);
  if (ec) return ztypes::err(ec.message());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ztypes::err(ztypes::os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr.to_uint());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return ztypes::err(ztypes::os_error_text(e));
  }
  return fd;
}

std::uint16_t listener_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace zapi::http
