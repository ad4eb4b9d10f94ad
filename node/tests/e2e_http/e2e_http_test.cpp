// The transport and router in the real node program, on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/node_process.hpp"
#include "zapi_http/http_client.hpp"
#include "support/prerequisite.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool have_node() { return fs::exists(ztest::node_binary_path()); }

TEST(E2eHttp, RouterRulesOverBothProtocols) {
  ZTEST_REQUIRE(have_node(), "the node program is not built");
  ztest::NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  std::string base = node.base_url();
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    ztest_http::FetchOptions o;
    o.http2_prior_knowledge = h2;
    auto health = ztest_http::fetch(base + "/health", o);
    EXPECT_EQ(health.body, "OK");
    EXPECT_EQ(health.header("access-control-allow-origin"), "*");
    auto info = ztest_http::fetch(base + "/jsonrpc", o);
    EXPECT_EQ(info.body.rfind("{\n  \"chain_id\": \"0x52736851\",", 0), 0u) << info.body.substr(0, 80);

    auto head = o;
    head.head = true;
    auto h = ztest_http::fetch(base + "/health", head);
    EXPECT_EQ(h.header("content-length"), "2");
    EXPECT_EQ(h.body, "");

    auto put = o;
    put.method = "PUT";
    auto refused = ztest_http::fetch(base + "/", put);
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("allow"), "GET,HEAD,POST");

    // A mistyped API path is an error a script sees; a page path keeps the explorer.
    auto mistyped = ztest_http::fetch(base + "/api/no-such-route", o);
    EXPECT_EQ(mistyped.status, 404);
    EXPECT_EQ(mistyped.header("content-type"), "application/json");
    EXPECT_EQ(mistyped.body, R"({"error":"No API route matches this path","success":false})");
    auto fallback = ztest_http::fetch(base + "/no-such-page", o);
    EXPECT_EQ(fallback.status, 200);
    EXPECT_EQ(fallback.header("content-type"), "text/html; charset=utf-8");

    auto post = o;
    post.method = "POST";
    post.send_body = true;
    post.body = "{}";
    auto untyped = ztest_http::fetch(base + "/api/wallet/create-account", post);
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
    post.headers = {"Content-Type: application/json"};
    post.body = std::string(2'097'153, ' ');
    auto big = ztest_http::fetch(base + "/jsonrpc", post);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  }
  // The node goes on serving after all of this.
  EXPECT_EQ(node.get("/health").body, "OK");
}

// A self-signed pair in the test's own folder, named to the node.
ztest::NodeOptions https_options(const ztest::TempDir& certs) {
  const std::string d = certs.path().string();
  EXPECT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -keyout " + d + "/key.pem -out " + d +
                         "/cert.pem -days 2 -nodes -subj /CN=localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  ztest::NodeOptions options;
  options.env["TLS_CERT_PATH"] = d + "/cert.pem";
  options.env["TLS_KEY_PATH"] = d + "/key.pem";
  return options;
}

bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// A node serving HTTPS too, on a self-signed pair of its own.
struct HttpsNode {
  ztest::TempDir certs;
  ztest::NodeProcess node{https_options(certs)};

  // Both listeners are up.
  void wait_ready() {
    ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
    ASSERT_TRUE(node.wait_for_stderr("[STARTUP] HTTPS server spawned", 10s)) << node.stderr_text();
  }
};

TEST(E2eHttp, HttpsServesAndReportsABareConnect) {
  ZTEST_REQUIRE(have_node(), "the node program is not built");
  ZTEST_REQUIRE(have_openssl(), "the openssl command is not available");
  HttpsNode https_node;
  ASSERT_NO_FATAL_FAILURE(https_node.wait_ready());
  ztest::NodeProcess& node = https_node.node;
  std::string https = "https://127.0.0.1:" + std::to_string(node.https_port());
  ztest_http::FetchOptions insecure;
  insecure.insecure_tls = true;
  auto r = ztest_http::fetch(https + "/health", insecure);
  EXPECT_EQ(r.body, "OK") << r.error;
  // Same request, same answer on both listeners.
  EXPECT_EQ(ztest_http::fetch(https + "/get_genesis_info", insecure).body, node.get("/get_genesis_info").body);
  EXPECT_EQ(node.stderr_text().find("[HTTPS] TLS handshake error"), std::string::npos);
  { ztest_http::RawConnection bare(node.https_port()); }
  EXPECT_TRUE(node.wait_for_stderr("[HTTPS] TLS handshake error: ", 5s)) << node.stderr_text();
  std::this_thread::sleep_for(200ms);
  auto text = node.stderr_text();
  auto first = text.find("[HTTPS] TLS handshake error");
  EXPECT_EQ(text.find("[HTTPS] TLS handshake error", first + 1), std::string::npos) << "one line only";
}

// Bare connects to the HTTPS port from twelve loopback addresses, each of
// which the node reports as a failed handshake: one address's lines stop at
// its share (ten a minute), and all of them at the total (a hundred).
TEST(E2eHttp, HttpsHandshakeLinesAreHeldToEachAddressesShareAndTheTotal) {
  ZTEST_REQUIRE(have_node(), "the node program is not built");
  ZTEST_REQUIRE(have_openssl(), "the openssl command is not available");
  HttpsNode https_node;
  ASSERT_NO_FATAL_FAILURE(https_node.wait_ready());
  ztest::NodeProcess& node = https_node.node;
  // Each client leaves before the handshake and waits for the node's close,
  // by which time the node has printed or counted its line.
  auto bare_connects = [&](const std::string& source, int count) {
    for (int i = 0; i < count; ++i) {
      ztest_http::RawConnection bare(node.https_port(), source.c_str());
      ASSERT_TRUE(bare.ok()) << source;
      ::shutdown(bare.fd(), SHUT_WR);
      ASSERT_TRUE(bare.closed_within(20s)) << source;
    }
  };
  auto printed = [&] {
    std::size_t lines = 0;
    for (const auto& line : node.stderr_lines()) lines += line.rfind("[HTTPS] TLS handshake error: ", 0) == 0;
    return lines;
  };
  bare_connects("127.0.0.60", 13);
  for (int a = 61; a <= 68; ++a) bare_connects("127.0.0." + std::to_string(a), 10);
  EXPECT_EQ(printed(), 90u) << "the first address's share of 10, then eight others' 10 each";
  for (int a = 69; a <= 71; ++a) bare_connects("127.0.0." + std::to_string(a), 10);
  EXPECT_EQ(printed(), 100u) << "the total of 100 a minute";
  EXPECT_EQ(node.get("/health").body, "OK");
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// 10 connections of 100 streams, each stream announcing a 2 MB body and never
// finishing it: the node holds a bounded amount per connection and in all
// (flow control keeps the rest at the client, streams past the bound are
// reset), instead of up to 2 GB, and still answers others.
TEST(E2eHttp, Http2UnfinishedBodiesStayWithinTheBudgets) {
  ZTEST_REQUIRE(have_node(), "the node program is not built");
  ztest::NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  constexpr int kConnections = 10, kStreams = 100;
  // Bodies held: at most 4 MiB and a 64 KiB window per connection; the rest
  // is room for allocator slack and a loaded machine.
  constexpr std::size_t kRssGrowthBound = std::size_t{200} << 20;
  // A node without budgets lets the client send everything: stop well before
  // that, the bound is broken by then.
  constexpr std::size_t kEnoughSent = std::size_t{600} << 20;
  const std::size_t rss_before = resident_bytes(node.pid());
  ASSERT_GT(rss_before, 0u);

  std::vector<std::unique_ptr<ztest_http::UnfinishedBodies>> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.push_back(std::make_unique<ztest_http::UnfinishedBodies>(node.port(), kStreams));
  const auto granted =
      ztest_http::UnfinishedBodies::send_all_granted(clients, kEnoughSent, std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(granted) << "the node closed or stalled a connection";
  const std::size_t sent = *granted;
  const std::size_t rss_after = resident_bytes(node.pid());
  int resets = 0;
  for (auto& c : clients) resets += c->resets();
  EXPECT_LT(sent, kEnoughSent) << "the node kept taking unfinished bodies";
  EXPECT_LT(rss_after - std::min(rss_after, rss_before), kRssGrowthBound)
      << "RSS " << (rss_before >> 20) << " MiB -> " << (rss_after >> 20) << " MiB, " << (sent >> 20)
      << " MiB of body sent, " << resets << " streams reset";
  EXPECT_GT(resets, 0);
  // Everyone else is still served, over both protocols.
  EXPECT_EQ(node.get("/health").body, "OK");
  ztest_http::FetchOptions h2;
  h2.http2_prior_knowledge = true;
  h2.method = "POST";
  h2.send_body = true;
  h2.headers = {"Content-Type: application/json"};
  h2.body = R"({"jsonrpc":"2.0","method":"get_latest_block","params":[],"id":1})";
  EXPECT_NE(ztest_http::fetch(node.base_url() + "/jsonrpc", h2).body.find("\"result\""), std::string::npos);
}

}  // namespace
