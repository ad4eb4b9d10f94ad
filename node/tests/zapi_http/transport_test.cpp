// The transport on loopback: HTTP/1.1 keep-alive, pipelining, HEAD, bodies,
// limits and time-outs, HTTP/2 by prior knowledge, deferred work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "http_client.hpp"
#include "server_fixture.hpp"
#include "zapi/http/runtime_asio.hpp"
#include "support/prerequisite.hpp"
#include "ztypes/utf8.hpp"

using namespace ztest_http;
using namespace std::chrono_literals;

namespace {

// Echoes what it was given; "/slow" waits on a gate as a chain handler would.
struct Echo {
  std::mutex gate;
  std::atomic<int> calls{0};
  std::mutex senders_mu;
  std::vector<std::jthread> senders;  // joined before the rest goes

  zapi::http::Handler handler() {
    return [this](zapi::http::Request&& req) -> zapi::http::Reply {
      ++calls;
      if (req.path == "/slow") {
        return zapi::http::Deferred([this] {
          std::lock_guard lock(gate);
          zapi::http::Response r;
          r.body = "slow";
          return r;
        });
      }
      if (req.path == "/throw") throw std::runtime_error("boom");
      if (req.path.starts_with("/held")) {
        // An answer given at once whose hold sends it later from a thread of
        // its own (as a relay's does), at once, or fails.
        zapi::http::Response r;
        r.body = "not yet";
        r.hold = [this, path = req.path, body = req.body](zapi::http::Response, zapi::http::Send send) {
          zapi::http::Response answer;
          answer.body = "held " + body;
          if (path == "/held-throws") throw std::runtime_error("no hold");
          if (path == "/held-at-once") return send(std::move(answer));
          std::lock_guard lock(senders_mu);
          senders.emplace_back([send = std::move(send), answer = std::move(answer)]() mutable {
            std::this_thread::sleep_for(5ms);
            send(std::move(answer));
          });
        };
        return r;
      }
      if (req.path == "/deferred") {
        // Deferred work owning the request, as the router's is.
        return zapi::http::Deferred([req = std::move(req)] {
          zapi::http::Response r;
          r.body = "deferred " + req.method + " " + req.body;
          return r;
        });
      }
      zapi::http::Response r;
      r.add_header("content-type", "text/plain");
      if (req.path == "/health") {
        r.body = "OK";
      } else {
        std::string state = req.body_state == zapi::http::BodyState::TooLarge ? "too-large" : "complete";
        r.body = req.method + " " + req.path + " q=" + req.query + " v=" + std::to_string(req.http_version) +
                 " body=" + std::to_string(req.body.size()) + " " + state +
                 " loopback=" + (req.remote_is_loopback ? "1" : "0");
      }
      return r;
    };
  }
};

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends GET /health on the connection; true when "OK" comes back on it.
bool answers_health(RawConnection& c) {
  if (!c.ok() || !c.send_all(kHealth)) return false;
  auto answers = split_answers(c.read_answers(1, 10s));
  return answers.size() == 1 && answers[0].second == "OK";
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    zapi::http::ServerOptions o;
    o.header_timeout = 1000ms;  // short, yet long enough for a loaded machine
    o.idle_timeout = 2000ms;
    server.start(echo.handler(), o);
  }
  Echo echo;
  TestServer server;
};

TEST_F(Transport, AnswersHttp11WithQueryAndBody) {
  auto r = fetch(server.url("/a/b?x=1&y=%41"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /a/b q=x=1&y=%41 v=11 body=0 complete loopback=1");
  FetchOptions post;
  post.method = "POST";
  post.body = std::string(1000, 'x');
  post.send_body = true;
  auto p = fetch(server.url("/p"), post);
  EXPECT_EQ(p.body, "POST /p q= v=11 body=1000 complete loopback=1");
}

TEST_F(Transport, HeadKeepsContentLengthWithoutBody) {
  FetchOptions head;
  head.head = true;
  auto r = fetch(server.url("/health"), head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "2");
  EXPECT_EQ(r.body, "");
}

TEST_F(Transport, PipelinedRequestsAnswerInOrder) {
  RawConnection c(server.port);
  ASSERT_TRUE(c.ok());
  c.send_all("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = split_answers(c.read_answers(3, 5s));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(answers[0].second.find("/one"), std::string::npos);
  EXPECT_NE(answers[1].second.find("/two"), std::string::npos);
  EXPECT_EQ(answers[2].second, "OK");
}

TEST_F(Transport, UnreadBodyDoesNotDesyncTheNextRequest) {
  // A 1 MiB body to a handler that ignores it, then a pipelined request.
  RawConnection c(server.port);
  ASSERT_TRUE(c.ok());
  std::string body(1 << 20, 'G');
  body.replace(0, 20, "GET /smuggled HTTP/1.1");
  c.send_all("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
             "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = split_answers(c.read_answers(2, 5s));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(answers[0].second.find("POST /ignore"), std::string::npos);
  EXPECT_EQ(answers[1].second, "OK");
  EXPECT_EQ(echo.calls.load(), 2);
}

TEST_F(Transport, OversizedBodyIsMarkedAndTheConnectionClosed) {
  for (const char* framing : {"content-length", "chunked"}) {
    SCOPED_TRACE(framing);
    RawConnection c(server.port);
    ASSERT_TRUE(c.ok());
    std::string big(2'097'153, 'a');
    std::string req;
    if (std::string(framing) == "chunked") {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", big.size());
      req = "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + big +
            "\r\n0\r\n\r\n";
    } else {
      req = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
    }
    req += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    std::thread sender([&] { c.send_all(req); });
    std::string raw = c.read_until_close(5s);
    sender.join();
    auto answers = split_answers(raw);
    ASSERT_EQ(answers.size(), 1u) << raw.substr(0, 300);
    EXPECT_NE(answers[0].second.find("too-large"), std::string::npos);
    EXPECT_NE(answers[0].first.find("Connection: close"), std::string::npos);
  }
  // Exactly the limit is read.
  FetchOptions post;
  post.method = "POST";
  post.body = std::string(2'097'152, 'b');
  post.send_body = true;
  EXPECT_NE(fetch(server.url("/edge"), post).body.find("body=2097152 complete"), std::string::npos);
}

TEST_F(Transport, SilentConnectionIsClosedAfterHeaderTimeout) {
  RawConnection idle(server.port);
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle.closed_within(3s));
  // A slow header is cut too.
  RawConnection slow(server.port);
  slow.send_all("GET /x HTTP/1.1\r\n");
  EXPECT_TRUE(slow.closed_within(3s));
}

// RFC 9112: an HTTP/1.1 request without Host, and any request with two, is
// answered 400 and closed; HTTP/1.0 needs none.
TEST_F(Transport, HostIsRequiredOnceOnHttp11) {
  const struct {
    const char* request;
    const char* status_line;
  } cases[] = {
      {"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /health HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.0 400 "},
      {"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
      {"GET /health HTTP/1.1\r\nhost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(server.port);
    ASSERT_TRUE(conn.send_all(c.request));
    const std::string raw = conn.read_until_close(5s);
    EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw.substr(0, 100);
  }
  EXPECT_EQ(echo.calls.load(), 2);
}

// A keep-alive connection may wait idle between requests, but once the next
// request has begun its head must arrive within the header limit, as the
// first one's must: a client trickling heads cannot hold it for the idle limit.
TEST(TransportTimeouts, EveryRequestHeadGetsTheHeaderLimit) {
  Echo echo;
  TestServer server;
  zapi::http::ServerOptions o;
  o.header_timeout = 500ms;
  o.idle_timeout = 60s;
  server.start(echo.handler(), o);

  RawConnection waits(server.port);
  ASSERT_TRUE(answers_health(waits));
  std::this_thread::sleep_for(1500ms);  // idle past the header limit: still open
  EXPECT_TRUE(answers_health(waits));

  RawConnection trickles(server.port);
  ASSERT_TRUE(answers_health(trickles));
  ASSERT_TRUE(trickles.send_all("GET /health HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(trickles.closed_within(20s)) << "the second head had the idle limit";
}

TEST_F(Transport, OversizedHeadersGet431) {
  RawConnection c(server.port);
  c.send_all("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 * 1024, 'h') + "\r\n\r\n");
  auto raw = c.read_until_close(3s);
  EXPECT_EQ(raw.rfind("HTTP/1.1 431", 0), 0u) << raw.substr(0, 100);
  FetchOptions h2;
  h2.http2_prior_knowledge = true;
  h2.headers = {"X-Big: " + std::string(20 * 1024, 'h')};
  EXPECT_EQ(fetch(server.url("/"), h2).status, 431);
  EXPECT_EQ(echo.calls.load(), 0);
}

// Input that cannot be read is answered with its status, then closed; the
// answer must arrive even though the client is still sending (a close with
// unread input resets the connection and loses it).
TEST_F(Transport, UnreadableInputGetsItsStatusBeforeTheClose) {
  const std::string junk(256 * 1024, '\0');
  const struct {
    const char* name;
    std::string bytes;
    bool half_close;  // the client then stops sending and waits for the answer
    const char* status_line;
  } cases[] = {
      {"bad chunk size", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n" + junk,
       false, "HTTP/1.1 400 "},
      {"preface with a wrong ending", "PRI * HTTP/2.0\r\n\r\nXY\r\n\r\n" + junk, false, "HTTP/1.1 400 "},
      {"preface without its request line ending", "PRI * HTTP/2.0\n\nSM\n\n", true, "HTTP/1.1 400 "},
      {"preface cut short", "PRI * HTTP/2.0\r\n\r\nSM\r\n", true, "HTTP/1.1 400 "},
      {"1 MB header line", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", false,
       "HTTP/1.1 431 "},
      {"1 MB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port);
    ASSERT_TRUE(conn.ok());
    // Everything is sent before anything is read, as most clients do, and
    // in pieces as over a real network: a server that closes without
    // reading the rest resets the connection meanwhile.
    bool sent = true;
    for (std::size_t at = 0; at < c.bytes.size() && sent; at += 64 * 1024) {
      sent = conn.send_all(c.bytes.substr(at, 64 * 1024));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(sent);
    if (c.half_close) ::shutdown(conn.fd(), SHUT_WR);
    const std::string raw = conn.read_until_close(5s);
    EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw.substr(0, 100);
    EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(echo.calls.load(), 0);
  EXPECT_EQ(fetch(server.url("/health")).body, "OK");
}

TEST_F(Transport, Http2PriorKnowledge) {
  FetchOptions h2;
  h2.http2_prior_knowledge = true;
  auto r = fetch(server.url("/h2?q=1"), h2);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "GET /h2 q=q=1 v=20 body=0 complete loopback=1");

  h2.method = "POST";
  h2.send_body = true;
  h2.body = std::string(300'000, 'z');  // several DATA frames
  EXPECT_EQ(fetch(server.url("/p"), h2).body, "POST /p q= v=20 body=300000 complete loopback=1");

  h2.body = std::string(2'097'153, 'z');
  EXPECT_NE(fetch(server.url("/p"), h2).body.find("too-large"), std::string::npos);

  FetchOptions head;
  head.http2_prior_knowledge = true;
  head.head = true;
  auto h = fetch(server.url("/health"), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "2");
  EXPECT_EQ(h.body, "");

  // Plain HTTP/1.1 on the same port still works, Upgrade is not honoured.
  FetchOptions upgrade;
  upgrade.headers = {"Connection: Upgrade, HTTP2-Settings", "Upgrade: h2c", "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA"};
  auto u = fetch(server.url("/up"), upgrade);
  EXPECT_EQ(u.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(u.status, 200);
}

TEST_F(Transport, Http2ManyStreamsOnOneConnection) {
  ZTEST_REQUIRE(std::system("h2load --version >/dev/null 2>&1") == 0, "h2load (nghttp2-client) is not installed");
  // 2 connections, 50 concurrent streams each.
  std::string cmd = "h2load -n 2000 -c 2 -m 50 " + server.url("/health") + " 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  ::pclose(out);
  EXPECT_NE(text.find("2000 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos) << text;
}

// HTTP/2 bodies that never finish are held against a budget per connection
// and one for the process: a stream past them is reset (the client may send
// it again), the connections stay up and keep serving, and closed
// connections give their bytes back.
TEST(TransportLimits, Http2BodiesHeldWithinTheBudgets) {
  Echo echo;
  TestServer server;
  constexpr std::size_t kProcessBudget = 1 << 20;
  server.runtime_options.h2_body_budget = kProcessBudget;
  zapi::http::ServerOptions o;
  o.h2_connection_body_budget = 512 * 1024;
  server.start(echo.handler(), o);
  const auto& held = *server.runtime->impl().h2_bodies;

  std::vector<std::unique_ptr<UnfinishedBodies>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<UnfinishedBodies>(server.port, 30, "/p"));
  const auto sent = UnfinishedBodies::send_all_granted(clients, std::size_t{64} << 20, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(sent) << "a connection failed";
  EXPECT_LT(*sent, std::size_t{64} << 20);
  EXPECT_LE(held.held(), kProcessBudget);
  int resets = 0;
  for (auto& c : clients) resets += c->resets();
  EXPECT_GT(resets, 0);
  EXPECT_EQ(echo.calls.load(), 0);

  FetchOptions h2;
  h2.http2_prior_knowledge = true;
  h2.method = "POST";
  h2.send_body = true;
  h2.body = std::string(1000, 'b');
  EXPECT_EQ(fetch(server.url("/p"), h2).body, "POST /p q= v=20 body=1000 complete loopback=1");

  clients.clear();
  for (int wait = 0; wait < 1000 && held.held() != 0; ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held.held(), 0u) << "closed connections kept their share of the budget";
}

// One connection holds no more than its own budget, though the process's
// has room for all it sends: past it its streams are reset, and another
// connection's request still finds room.
TEST(TransportLimits, Http2ConnectionBudgetLeavesRoomForOthers) {
  Echo echo;
  TestServer server;
  zapi::http::ServerOptions o;
  o.h2_connection_body_budget = o.body_limit;  // the least a connection is given
  constexpr int kStreams = 4;
  // Every body the connection sends fits the process's budget, with a little
  // to spare: only the connection's own budget can stop it.
  server.runtime_options.h2_body_budget = kStreams * (UnfinishedBodies::kAnnounced - 1) + 64 * 1024;
  server.start(echo.handler(), o);
  const auto& held = *server.runtime->impl().h2_bodies;

  std::vector<std::unique_ptr<UnfinishedBodies>> greedy;
  greedy.push_back(std::make_unique<UnfinishedBodies>(server.port, kStreams, "/p"));
  const auto sent = UnfinishedBodies::send_all_granted(greedy, std::size_t{64} << 20, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(sent) << "the connection failed";
  EXPECT_GT(greedy[0]->resets(), 0);
  EXPECT_LE(held.held(), o.h2_connection_body_budget);
  EXPECT_EQ(echo.calls.load(), 0);

  FetchOptions h2;
  h2.http2_prior_knowledge = true;
  h2.method = "POST";
  h2.send_body = true;
  h2.body = std::string(512 * 1024, 'b');
  EXPECT_EQ(fetch(server.url("/p"), h2).body, "POST /p q= v=20 body=524288 complete loopback=1");
}

// A body past the limit over HTTP/2 is answered at once, as HTTP/1.1
// answers it; a client that goes on past a second limit's worth (or
// announced that much) has its stream reset once the answer is out, and
// stops after at most one stream window more. The bytes left unread do not
// hold the connection's window, which serves a later body larger than that
// window. (A client just past the limit finishes and reads its answer:
// served_test.)
TEST(TransportLimits, Http2BodyPastTheLimitIsAnsweredAndItsStreamReset) {
  Echo echo;
  TestServer server;
  server.start(echo.handler());
  constexpr std::size_t kLimit = 2'097'152, kStreamWindow = 65'535;
  struct Case {
    const char* what;
    std::optional<std::size_t> announced;
    std::size_t most_taken;
  };
  const Case cases[] = {
      {"no length announced", std::nullopt, 2 * kLimit + kStreamWindow},
      {"a length above twice the limit announced", std::size_t{64} << 20, kStreamWindow},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<UnfinishedBodies>> clients;
    clients.push_back(std::make_unique<UnfinishedBodies>(server.port, 1, "/p", c.announced));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto sent = UnfinishedBodies::send_all_granted(clients, std::size_t{32} << 20, deadline);
    ASSERT_TRUE(sent) << c.what;
    EXPECT_LE(*sent, c.most_taken) << c.what;
    EXPECT_EQ(clients[0]->resets(), 1) << c.what;
    ASSERT_EQ(clients[0]->statuses(), std::vector<int>{200}) << c.what;  // the echo's "too-large" answer
    EXPECT_EQ(clients[0]->finished_request("/p", 200'000, deadline), std::optional<int>(200)) << c.what;
  }
}

TEST_F(Transport, BlockedWorkDoesNotStopFastAnswers) {
  std::unique_lock hold(echo.gate);
  std::vector<std::future<Fetched>> slow;
  for (int i = 0; i < 64; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return fetch(server.url("/slow")); }));
  std::this_thread::sleep_for(200ms);
  FetchOptions quick;
  quick.timeout_ms = 5000;
  auto r = fetch(server.url("/health"), quick);
  EXPECT_EQ(r.body, "OK") << r.error;
  FetchOptions h2 = quick;
  h2.http2_prior_knowledge = true;
  EXPECT_EQ(fetch(server.url("/health"), h2).body, "OK");
  hold.unlock();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

TEST_F(Transport, DeferredWorkOwningTheRequest) {
  for (bool h2 : {false, true}) {
    FetchOptions post;
    post.method = "POST";
    post.send_body = true;
    post.http2_prior_knowledge = h2;
    for (int i = 0; i < 20; ++i) {
      post.body = std::string(1000 + i, 'd');
      EXPECT_EQ(fetch(server.url("/deferred"), post).body, "deferred POST " + post.body);
    }
  }
  EXPECT_EQ(fetch(server.url("/health")).body, "OK");
}

// An answer given at once with a hold goes out when the hold sends it, not
// as it was given, on HTTP/1.1 and HTTP/2; a hold that fails closes only its
// connection (HTTP/1.1) or stream (HTTP/2).
TEST_F(Transport, AnAnswerGivenAtOnceWaitsForItsHold) {
  for (bool h2 : {false, true}) {
    FetchOptions post;
    post.method = "POST";
    post.send_body = true;
    post.http2_prior_knowledge = h2;
    for (const char* path : {"/held", "/held-at-once"})
      for (int i = 0; i < 5; ++i) {
        post.body = std::string(10 + i, 'h');
        const auto r = fetch(server.url(path), post);
        EXPECT_EQ(r.status, 200) << path << (h2 ? " h2" : "");
        EXPECT_EQ(r.body, "held " + post.body) << path << (h2 ? " h2" : "");
      }
    FetchOptions failing;
    failing.http2_prior_knowledge = h2;
    failing.timeout_ms = 5000;
    const auto failed = fetch(server.url("/held-throws"), failing);
    EXPECT_EQ(failed.status, 0) << failed.body;
    const auto lines = server.log.err_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("no hold"), std::string::npos);
  }
  EXPECT_EQ(fetch(server.url("/health")).body, "OK");
}

TEST_F(Transport, ThrowingHandlerClosesOnlyItsConnection) {
  auto r = fetch(server.url("/throw"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fetch(server.url("/health")).body, "OK");
  auto lines = server.log.err_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("boom"), std::string::npos);
}

TEST(TransportLimits, ConnectionCapRefusesAndRecovers) {
  Echo echo;
  TestServer server;
  zapi::http::ServerOptions o;
  o.max_connections = 3;
  server.start(echo.handler(), o);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(server.port));
  std::this_thread::sleep_for(200ms);
  RawConnection extra(server.port);
  EXPECT_TRUE(extra.closed_within(2s));
  held.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fetch(server.url("/health")).body, "OK");
  auto lines = server.log.err_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("limit reached"), std::string::npos);
  EXPECT_NE(lines[1].find("cleared"), std::string::npos);
}

// One address cannot take every connection: past its share, its new
// connections are closed unanswered, while other addresses are still served
// and the address itself is served again once some of its connections end.
TEST(TransportLimits, PerAddressCapLeavesRoomForOthers) {
  Echo echo;
  TestServer server;
  zapi::http::ServerOptions o;
  o.max_connections_per_address = 3;
  server.start(echo.handler(), o);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port));
    ASSERT_TRUE(answers_health(*held.back()));  // accepted, and kept open
  }
  for (int i = 0; i < 2; ++i) {
    RawConnection extra(server.port);
    ASSERT_TRUE(extra.ok());
    extra.send_all(kHealth);
    EXPECT_EQ(extra.read_until_close(5s), "");
  }
  RawConnection other(server.port, "127.0.0.2");
  EXPECT_TRUE(answers_health(other));

  held.clear();
  // The server sees the closes on its own time: retry until a slot is free.
  bool served_again = false;
  for (int attempt = 0; attempt < 100 && !served_again; ++attempt) {
    RawConnection again(server.port);
    served_again = answers_health(again);
    if (!served_again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served_again);
  EXPECT_TRUE(server.log.err_lines().empty());  // the listener-wide cap was never reached
}

// A few addresses holding every connection and reopening what is closed
// cannot lock others out: the last slots are kept for addresses holding none
// or few, and once those are taken a newcomer from such an address closes an
// idle connection of the address holding the most. Loopback gives each
// client an address of its own (127.0.0.0/8).
TEST(TransportLimits, FullTableMakesRoomForAddressesHoldingFew) {
  Echo echo;
  TestServer server;
  zapi::http::ServerOptions o;
  o.max_connections = 64;  // 4 of them kept for addresses holding none, 4 more for those holding few
  server.start(echo.handler(), o);
  constexpr int kHeavy = 4, kEach = 14;
  const auto heavy_address = [](int h) { return "127.0.0." + std::to_string(2 + h); };
  std::vector<std::vector<std::unique_ptr<RawConnection>>> heavy(kHeavy);
  for (int h = 0; h < kHeavy; ++h)
    for (int i = 0; i < kEach; ++i) {
      heavy[h].push_back(std::make_unique<RawConnection>(server.port, heavy_address(h).c_str()));
      ASSERT_TRUE(answers_health(*heavy[h].back()));  // admitted, then idle on keep-alive
    }
  // The heavy addresses now hold all but the reserve: they get no more.
  RawConnection more(server.port, heavy_address(0).c_str());
  ASSERT_TRUE(more.ok());
  more.send_all(kHealth);
  EXPECT_EQ(more.read_until_close(10s), "");

  // A connection at work on a request is never the one closed.
  std::unique_lock hold(echo.gate);
  const int calls_before = echo.calls.load();
  RawConnection& busy = *heavy[kHeavy - 1][0];
  ASSERT_TRUE(busy.send_all("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int wait = 0; wait < 2000 && echo.calls.load() == calls_before; ++wait) std::this_thread::sleep_for(5ms);
  ASSERT_GT(echo.calls.load(), calls_before);

  // 8 newcomers take the reserved slots, 20 more close idle heavy connections.
  constexpr int kLight = 28;
  std::vector<std::unique_ptr<RawConnection>> light;
  for (int i = 0; i < kLight; ++i) {
    const std::string address = "127.0.1." + std::to_string(1 + i);
    light.push_back(std::make_unique<RawConnection>(server.port, address.c_str()));
    ASSERT_TRUE(answers_health(*light.back())) << "newcomer " << i << " from " << address;
  }
  // Always from the address holding the most: each heavy address lost 5.
  std::vector<int> lost(kHeavy, 0);
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::vector<bool>> seen(kHeavy, std::vector<bool>(kEach, false));
  while (closed < 20 && std::chrono::steady_clock::now() < deadline) {
    for (int h = 0; h < kHeavy; ++h)
      for (int i = 0; i < kEach; ++i) {
        if (seen[h][i]) continue;
        pollfd p{heavy[h][i]->fd(), POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 0) == 1 && ::recv(heavy[h][i]->fd(), &byte, 1, 0) <= 0) {
          seen[h][i] = true;
          ++lost[h];
          ++closed;
        }
      }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(closed, 20);
  for (int h = 0; h < kHeavy; ++h) EXPECT_EQ(lost[h], 5) << heavy_address(h);
  EXPECT_FALSE(seen[kHeavy - 1][0]);
  hold.unlock();
  auto slow = split_answers(busy.read_answers(1, 10s));
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].second, "slow");
  // Reopening what was closed takes nothing back, and a probe still gets in.
  RawConnection reopened(server.port, heavy_address(1).c_str());
  reopened.send_all(kHealth);
  EXPECT_EQ(reopened.read_until_close(10s), "");
  RawConnection probe(server.port, "127.0.2.1");
  EXPECT_TRUE(answers_health(probe));
  const auto lines = server.log.err_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("limit reached"), std::string::npos) << lines.front();
}

// Many addresses each holding a few busy connections (none of which may be
// closed) fill the table up to the newcomers' share: an address holding none
// is still answered, while those holding some get no more. The addresses open
// their connections one after the other, so the last of them take newcomers'
// slots with their first connection, as a real crowd would.
TEST(TransportLimits, BusyAddressesHoldingFewLeaveRoomForNewcomers) {
  Echo echo;
  TestServer server;
  zapi::http::ServerOptions o;
  o.max_connections = 64;  // the last 4 for addresses holding none, the 4 before for those holding few
  server.start(echo.handler(), o);
  std::unique_lock hold(echo.gate);
  constexpr int kAddresses = 16, kEach = 4;
  std::vector<std::unique_ptr<RawConnection>> crowd;
  int admitted = 0;
  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kEach; ++i) {
      const std::string address = "127.0.3." + std::to_string(1 + a);
      auto c = std::make_unique<RawConnection>(server.port, address.c_str());
      ASSERT_TRUE(c->ok());
      const int calls_before = echo.calls.load();
      c->send_all("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
      // Admitted: its request reaches the handler, where it waits on the gate.
      for (int wait = 0; wait < 200 && echo.calls.load() == calls_before; ++wait) std::this_thread::sleep_for(5ms);
      if (echo.calls.load() > calls_before) {
        ++admitted;
        crowd.push_back(std::move(c));
      }
    }
  // 15 addresses fill what those holding some may take; the 16th gets one
  // newcomer's slot with its first connection and no more.
  EXPECT_EQ(admitted, 61);
  RawConnection more(server.port, "127.0.3.1");
  ASSERT_TRUE(more.ok());
  more.send_all(kHealth);
  EXPECT_EQ(more.read_until_close(10s), "");
  for (int n = 0; n < 3; ++n) {
    const std::string address = "127.0.4." + std::to_string(1 + n);
    RawConnection newcomer(server.port, address.c_str());
    EXPECT_TRUE(answers_health(newcomer)) << "newcomer from " << address;
  }
  hold.unlock();
  for (auto& c : crowd) EXPECT_EQ(split_answers(c->read_answers(1, 10s)).size(), 1u);
}

TEST(TransportHelpers, QueryAndPercentDecoding) {
  EXPECT_EQ(zapi::http::percent_decode("zPub%41bc%2"), "zPubAbc%2");
  EXPECT_EQ(zapi::http::percent_decode("a+b%20c"), "a+b c");
  auto q = zapi::http::decode_query("address=zPub%41&x=a+b&&flag&bad=%FF");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"address", "zPubA"}));
  EXPECT_EQ(q[1].second, "a b");
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[3].second, "\xEF\xBF\xBD");
  // Each byte that starts no well-formed sequence is replaced on its own.
  struct Lossy {
    std::string query, value;
  };
  const Lossy lossy[] = {
      {"v=a%C3%A9%C3", "a\xC3\xA9\xEF\xBF\xBD"},
      {"v=%E2%82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"v=%ED%A0%80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"v=%F0%9F%98%80x%C0%AF", "\xF0\x9F\x98\x80x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : lossy) EXPECT_EQ(zapi::http::decode_query(c.query).at(0).second, c.value) << c.query;
  EXPECT_TRUE(ztypes::is_valid_utf8("é€😀"));
  EXPECT_FALSE(ztypes::is_valid_utf8("\xFF"));
  EXPECT_FALSE(ztypes::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

// A task that throws on an I/O loop ends alone, with one line naming the
// loop and the reason; the loop runs on.
TEST(TransportRuntime, ATaskThatThrowsIsReportedOnceAndItsLoopGoesOn) {
  ztest::CaptureSink log;
  zapi::http::RuntimeOptions options{1, 1};
  options.log = &log;
  zapi::http::Runtime runtime(options);
  auto& loop = runtime.impl().main_loop();
  boost::asio::post(loop, [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  boost::asio::post(loop, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.err_lines(), std::vector<std::string>{"⚠️ [HTTP] a task on zn-io-0 failed and was dropped: boom"});
}

// The transport prints nowhere by itself: a server without a sink is refused
// and its listening socket released.
TEST(TransportOptions, ServingWithoutALogSinkIsRefused) {
  zapi::http::Runtime runtime(zapi::http::RuntimeOptions{1, 1});
  auto fd = zapi::http::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(fd.ok()) << fd.error();
  auto served = zapi::http::serve_http(runtime, *fd, [](zapi::http::Request&&) -> zapi::http::Reply { return zapi::http::Response{}; }, {});
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error(), "no log sink");
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);  // closed by the server, as on its other refusals
}

}  // namespace
