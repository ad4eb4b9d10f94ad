// Deferred work learns that its client has gone: a request's client_gone
// turns true once the connection it came on closes, over HTTP/1.1 and HTTP/2,
// and stays false while the client waits for its answer. Asked from any
// thread, the socket tells the client's close or reset however late its I/O
// thread; over HTTP/2, a stream's reset is gone for its request alone.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "http_client.hpp"
#include "server_fixture.hpp"
#include "support/loopback_listener.hpp"
#include "zapi/http/client_watch.hpp"
#include "zapi/http/h2_session.hpp"

using namespace ztest_http;
using namespace std::chrono_literals;

namespace {

// "/watch?ms" waits up to `ms` for its client to go, then answers what it saw.
struct Watcher {
  std::promise<bool> saw_gone;
  std::atomic<bool> told{false};

  zapi::http::Handler handler() {
    return [this](zapi::http::Request&& req) -> zapi::http::Reply {
      return zapi::http::Deferred([this, req = std::move(req)] {
        const auto limit = std::chrono::milliseconds(std::stoi(req.query));
        const auto until = std::chrono::steady_clock::now() + limit;
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < until) {
          gone = req.client_gone && req.client_gone->gone();
          std::this_thread::sleep_for(5ms);
        }
        if (!told.exchange(true)) saw_gone.set_value(gone);
        zapi::http::Response r;
        r.body = gone ? "gone" : "here";
        return r;
      });
    };
  }
};

TEST(ClientGone, Http11ClientThatClosesIsSeenGone) {
  Watcher watcher;
  auto seen = watcher.saw_gone.get_future();
  TestServer server;
  server.start(watcher.handler());
  {
    RawConnection c(server.port);
    ASSERT_TRUE(c.send_all("GET /watch?10000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
  }  // closed while the work runs
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST(ClientGone, Http2ClientThatClosesIsSeenGone) {
  Watcher watcher;
  auto seen = watcher.saw_gone.get_future();
  TestServer server;
  server.start(watcher.handler());
  FetchOptions h2;
  h2.http2_prior_knowledge = true;
  h2.timeout_ms = 300;  // curl gives up and closes the connection
  (void)fetch(server.url("/watch?10000"), h2);
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST(ClientGone, AClientThatWaitsIsHere) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Watcher watcher;
    TestServer server;
    server.start(watcher.handler());
    FetchOptions options;
    options.http2_prior_knowledge = h2;
    EXPECT_EQ(fetch(server.url("/watch?300"), options).body, "here");
    // A keep-alive connection goes on serving after a watched request.
    EXPECT_EQ(fetch(server.url("/watch?1"), options).body, "here");
  }
}

// What a connection's watch says from another thread, with nothing read
// from its socket (as when its I/O thread is busy): the client's close or
// reset is gone, even behind a request nobody read; bytes alone are a client
// still there. A stream's watch follows its connection's.
TEST(ClientWatch, TheSocketSaysWhetherTheClientIsThereNow) {
  enum class Client { Waits, SendsMore, Closes, SendsThenCloses, Resets };
  struct Case {
    const char* name;
    Client client;
    bool gone;
  };
  const Case cases[] = {
      {"waits for its answer", Client::Waits, false},
      {"sends its next request", Client::SendsMore, false},
      {"closes", Client::Closes, true},
      {"sends its next request and closes", Client::SendsThenCloses, true},
      {"resets", Client::Resets, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    const int listener = ztest::listen_on_loopback(port);
    auto client = std::make_unique<RawConnection>(port);
    const int served = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_TRUE(client->ok());
    ASSERT_GE(served, 0);
    auto connection = std::make_shared<zapi::http::ClientWatch>();
    connection->watch_socket(served);
    const zapi::http::ClientWatch stream(connection);
    EXPECT_FALSE(connection->gone_now());

    if (c.client == Client::SendsMore || c.client == Client::SendsThenCloses)
      ASSERT_TRUE(client->send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (c.client == Client::Resets) {
      const linger reset{1, 0};
      ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (c.client != Client::Waits && c.client != Client::SendsMore) client.reset();
    // What the client did has reached the socket (a guard for a loaded machine).
    pollfd arrived{served, POLLIN, 0};
    ASSERT_EQ(c.client == Client::Waits ? 1 : ::poll(&arrived, 1, 10'000), 1);

    EXPECT_EQ(connection->gone_now(), c.gone);
    EXPECT_EQ(stream.gone_now(), c.gone);
    EXPECT_FALSE(stream.gone()) << "nothing read the socket";
    // A socket let go is asked no more: its number may be another's by now.
    connection->socket_closing();
    ::close(served);
    EXPECT_TRUE(connection->gone_now());
    EXPECT_TRUE(stream.gone());
  }
}

// A client of an HTTP/2 session in memory: what it sends is fed to the
// session; what the session sends reaches it only through `receive`.
struct H2Client {
  explicit H2Client(zapi::http::H2Session& to) : server(to) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_client_new(&session, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session); }
  std::int32_t get() {
    auto header = [](const char* name, const char* value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                        std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv request[] = {header(":method", "GET"), header(":scheme", "http"), header(":path", "/"),
                                  header(":authority", "x")};
    return nghttp2_submit_request(session, nullptr, request, 4, nullptr, nullptr);
  }
  bool send() {
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
      if (!server.feed(data, static_cast<std::size_t>(n))) return false;
    return true;
  }
  // Takes what the session has to send, and answers it (window updates).
  bool receive() {
    const std::string out = server.take_output();
    return nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(out.data()), out.size()) >= 0 &&
           send();
  }

  zapi::http::H2Session& server;
  nghttp2_session* session = nullptr;
};

// Over HTTP/2 the client may reset one stream and keep its connection: that
// request's watch is gone, the others' and the connection's are not.
TEST(ClientWatch, AnHttp2StreamResetIsGoneForItsRequestAlone) {
  auto connection = std::make_shared<zapi::http::ClientWatch>();
  std::map<std::int32_t, std::shared_ptr<const zapi::http::ClientWatch>> watches;
  zapi::http::H2Session server({}, connection, [&](std::int32_t id, zapi::http::Request&& request) {
    watches[id] = request.client_gone;
  });
  ASSERT_TRUE(server.start());
  H2Client client(server);
  const std::int32_t reset = client.get();
  const std::int32_t kept = client.get();
  ASSERT_TRUE(client.send());
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_FALSE(watches[reset]->gone());
  EXPECT_FALSE(watches[kept]->gone());

  ASSERT_EQ(nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL), 0);
  ASSERT_TRUE(client.send());
  EXPECT_TRUE(watches[reset]->gone());
  EXPECT_FALSE(watches[kept]->gone());
  EXPECT_FALSE(connection->gone());

  connection->mark_gone();
  EXPECT_TRUE(watches[kept]->gone());
}

// What an answer holds until it is sent (Response::held_until_sent) goes once
// the answer is out, while the connection stays for the next request; for a
// client that never reads, once its connection goes.
TEST(AnswerRelease, HeldUntilSentOrTheConnectionGoes) {
  constexpr std::size_t kUnread = std::size_t{64} << 20;  // more than any socket buffers take
  std::mutex mu;
  std::vector<std::weak_ptr<const void>> held;
  auto answer = [&](std::size_t bytes) {
    zapi::http::Response response;
    response.body.assign(bytes, 'x');
    auto token = std::make_shared<int>(0);
    {
      std::lock_guard lock(mu);
      held.push_back(token);
    }
    response.held_until_sent = std::move(token);
    return response;
  };
  // Waits (a failure guard only) until `count` answers were made and the last is let go or not.
  auto last_is = [&](std::size_t count, bool let_go) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mu);
        if (held.size() == count && held.back().expired() == let_go) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  {
    SCOPED_TRACE("HTTP/1.1");
    TestServer server;
    server.start([&](zapi::http::Request&& req) -> zapi::http::Reply { return answer(std::stoul(req.query)); });
    RawConnection read(server.port);
    ASSERT_TRUE(read.send_all("GET /?100000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(split_answers(read.read_answers(1, 10s)).size(), 1u);
    EXPECT_TRUE(last_is(1, true)) << "an answer sent was kept while its connection waits for the next request";

    auto unread = std::make_unique<RawConnection>(server.port);
    ASSERT_TRUE(unread->send_all("GET /?" + std::to_string(kUnread) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(last_is(2, false)) << "never made, or let go before it was sent";
    unread.reset();  // closed with the answer unread: the server's write fails
    EXPECT_TRUE(last_is(2, true)) << "kept after its client left";
  }
  {
    SCOPED_TRACE("HTTP/2");
    auto server = std::make_unique<zapi::http::H2Session>(zapi::http::H2Limits{}, nullptr,
                                                           [](std::int32_t, zapi::http::Request&&) {});
    ASSERT_TRUE(server->start());
    auto client = std::make_unique<H2Client>(*server);
    const std::int32_t small = client->get();
    const std::int32_t unread = client->get();
    ASSERT_TRUE(client->send());
    server->respond(small, answer(1000), false);
    ASSERT_TRUE(client->receive());
    EXPECT_TRUE(last_is(3, true)) << "an answer sent was kept";
    // Past the stream's window: the rest waits for the client to read it.
    server->respond(unread, answer(1 << 20), false);
    ASSERT_TRUE(client->receive());
    EXPECT_TRUE(last_is(4, false)) << "let go before it was sent";
    client.reset();
    server.reset();  // the connection goes
    EXPECT_TRUE(last_is(4, true)) << "kept after its connection went";
  }
}

}  // namespace
