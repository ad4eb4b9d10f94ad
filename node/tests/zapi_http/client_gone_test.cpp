// Deferred work learns that its client has gone: a request's client_gone
// turns true once the connection it came on closes, over HTTP/1.1 and HTTP/2,
// and stays false while the client waits for its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http_client.hpp"
#include "server_fixture.hpp"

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
          gone = req.client_gone && req.client_gone->load();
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

}  // namespace
