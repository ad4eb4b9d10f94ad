// The lines clients cause (failed handshakes and connections, handler
// failures, the connection cap): each address has a share a minute per kind
// of line, every client together a total a minute, whatever the number of
// addresses, and the lines left out are counted once the minute is over.
// The server's clock is the test's, so a minute passes when the test says.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "http_client.hpp"
#include "server_fixture.hpp"
#include "support/prerequisite.hpp"

using namespace ztest_http;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A monotonic clock that moves only when the test moves it.
struct TestClock {
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> seconds{0};
  zapi::http::ClientLines::Now now() {
    return [this] { return base + std::chrono::seconds(seconds.load()); };
  }
  void advance(std::int64_t s) { seconds += s; }
};

// Waits for what the server does on its own threads; false past a generous guard.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds guard = 30s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The count lines among what was printed: how many, and the lines they say were left out.
struct Counts {
  std::size_t host_lines = 0, total_lines = 0, counted = 0;
  std::map<std::string, std::size_t> by_host;
};
Counts read_counts(const std::vector<std::string>& lines) {
  static const std::regex host(R"(^⚠️ HTTP: (\d+) ligne\(s\) de plus sur (\S+) non affichée\(s\) en 60 s$)");
  static const std::regex total(
      R"(^⚠️ HTTP: (\d+) ligne\(s\) de plus de l'ensemble des clients non affichée\(s\) en 60 s \(au plus \d+ par minute\)$)");
  Counts c;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, host)) {
      ++c.host_lines;
      c.counted += std::stoul(m[1]);
      c.by_host[m[2]] += std::stoul(m[1]);
    } else if (std::regex_match(line, m, total)) {
      ++c.total_lines;
      c.counted += std::stoul(m[1]);
    }
  }
  return c;
}

// A self-signed pair made by the openssl command in a folder of the test's own.
struct Certificate {
  fs::path dir = fs::temp_directory_path() / ("zapi-http-lines-" + std::to_string(::getpid()));
  std::shared_ptr<const zapi::http::TlsConfig> config;
  Certificate() {
    fs::create_directories(dir);
    const std::string d = dir.string();
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + d + "/key.pem -out " +
                     d + "/cert.pem -days 2 -nodes -subj /CN=localhost >/dev/null 2>&1")
                        .c_str()) != 0)
      return;
    auto loaded = zapi::http::load_tls_config(d + "/cert.pem", d + "/key.pem");
    if (loaded) config = *loaded;
  }
  ~Certificate() { fs::remove_all(dir); }
};

struct LinesServer {
  TestClock clock;
  TestServer server;
  std::shared_ptr<zapi::http::ClientLines> lines;
  LinesServer(util::LineLimits limits, zapi::http::Handler handler, zapi::http::ServerOptions options = {},
              std::shared_ptr<const zapi::http::TlsConfig> tls = nullptr) {
    lines = std::make_shared<zapi::http::ClientLines>(limits, clock.now());
    options.client_lines = lines;
    server.start(std::move(handler), std::move(options), std::move(tls));
  }
  // The loops stop before the sink and the clock they print with go.
  ~LinesServer() { server.runtime.reset(); }
};

zapi::http::Handler health() {
  return [](zapi::http::Request&&) -> zapi::http::Reply {
    zapi::http::Response r;
    r.body = "OK";
    return r;
  };
}

// A client that connects to the TLS port and leaves before any handshake:
// it waits for the server to close, so the server has taken its line.
bool leave_before_handshake(unsigned short port, const char* source) {
  RawConnection c(port, source);
  if (!c.ok()) return false;
  ::shutdown(c.fd(), SHUT_WR);
  return c.closed_within(20s);
}

// A client that completes the handshake, starts a request, then sends a
// record that does not decrypt: the server's read fails past the handshake.
bool break_after_handshake(unsigned short port, const char* source) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
  boost::system::error_code ec;
  auto& socket = tls.next_layer();
  socket.open(asio::ip::tcp::v4(), ec);
  socket.bind({asio::ip::make_address(source), 0}, ec);
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return false;
  asio::write(tls, asio::buffer(std::string_view("GET / HTTP/1.1\r\n")), ec);
  std::string record("\x17\x03\x03\x00\x20", 5);
  record.append(32, 'x');
  asio::write(socket, asio::buffer(record), ec);
  if (ec) return false;
  // The server closes once it has read the broken record.
  char scratch[4096];
  socket.non_blocking(true, ec);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block)
      std::this_thread::sleep_for(10ms);
    else if (ec)
      return true;
  }
  return false;
}

// Eight addresses each opening six connections that fail their handshake:
// one minute prints each address's share until the total is used up, the
// rest is counted (per address, and past the total in one line) once the
// minute is over, and the next minute prints again.
TEST(HttpsClientLines, FailedHandshakesFromManyAddressesPrintAtMostTheTotalAMinute) {
  Certificate cert;
  ZTEST_REQUIRE(cert.config != nullptr, "the openssl command could not make a certificate");
  const util::LineLimits limits{3, 12};
  LinesServer s(limits, health(), {}, cert.config);
  constexpr int kAddresses = 8, kEach = 6;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = fmt::format("127.0.0.{}", 10 + a);
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(leave_before_handshake(s.server.port, source.c_str())) << source;
  }
  const auto minute = s.server.log.err_lines();
  EXPECT_EQ(count_starting(minute, "[HTTPS] TLS handshake error: "), limits.total);
  EXPECT_EQ(minute.size(), limits.total) << "no count before the minute is over";

  s.clock.advance(61);
  // The total's count, then a count per address that printed its share (a
  // line each of the next minute's total).
  ASSERT_TRUE(wait_until([&] { return read_counts(s.server.log.err_lines()).host_lines == 4; }));
  const auto all = s.server.log.err_lines();
  Counts counts = read_counts(all);
  EXPECT_EQ(counts.total_lines, 1u);
  for (int a = 0; a < 4; ++a) EXPECT_EQ(counts.by_host[fmt::format("127.0.0.{}", 10 + a)], kEach - limits.share);
  EXPECT_EQ(limits.total + counts.counted, std::size_t{kAddresses * kEach}) << "every line printed or counted, once";

  // The bound is a rate: the next minute prints again.
  ASSERT_TRUE(leave_before_handshake(s.server.port, "127.0.0.30"));
  EXPECT_EQ(count_starting(s.server.log.err_lines(), "[HTTPS] TLS handshake error: "), limits.total + 1);
}

// One address's lines of each kind have their own share: a flood of broken
// connections hides no failed handshake, and each kind's count names the address.
TEST(HttpsClientLines, EachKindOfLineHasItsShare) {
  Certificate cert;
  ZTEST_REQUIRE(cert.config != nullptr, "the openssl command could not make a certificate");
  const util::LineLimits limits{3, 100};
  LinesServer s(limits, health(), {}, cert.config);
  const char* source = "127.0.0.40";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(break_after_handshake(s.server.port, source));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(leave_before_handshake(s.server.port, source));
  const auto minute = s.server.log.err_lines();
  EXPECT_EQ(count_starting(minute, "[HTTPS] connection error: "), limits.share);
  EXPECT_EQ(count_starting(minute, "[HTTPS] TLS handshake error: "), limits.share);
  s.clock.advance(61);
  ASSERT_TRUE(wait_until([&] { return read_counts(s.server.log.err_lines()).host_lines == 2; }));
  Counts counts = read_counts(s.server.log.err_lines());
  EXPECT_EQ(counts.by_host[source], 4u);
  EXPECT_EQ(counts.total_lines, 0u);
}

// A handler that fails on a request a client can send again and again: its
// reports are held to the client's share, and the rest counted.
TEST(HttpClientLines, HandlerFailuresAreHeldToTheClientsShare) {
  std::atomic<int> reported{0};
  zapi::http::ServerOptions options;
  options.on_handler_failure = [&](std::exception_ptr) { ++reported; };
  const util::LineLimits limits{3, 100};
  LinesServer s(limits, [](zapi::http::Request&&) -> zapi::http::Reply { throw std::runtime_error("boom"); },
                options);
  for (bool h2 : {false, true}) {
    FetchOptions o;
    o.http2_prior_knowledge = h2;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(s.server.url("/fails"), o).status, 0);
  }
  EXPECT_EQ(reported.load(), 3);
  s.clock.advance(61);
  ASSERT_TRUE(wait_until([&] { return read_counts(s.server.log.err_lines()).host_lines == 1; }));
  EXPECT_EQ(read_counts(s.server.log.err_lines()).by_host["127.0.0.1"], 5u);
}

// Clients at the connection cap make it reached and cleared at each
// connection: those lines are held to the total.
TEST(HttpClientLines, TheConnectionCapsLinesAreHeldToTheTotal) {
  zapi::http::ServerOptions options;
  options.max_connections = 2;
  const util::LineLimits limits{3, 6};
  LinesServer s(limits, health(), options);
  const std::string health_request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](RawConnection& c) {
    return c.send_all(health_request) && c.read_answers(1, 5s).find("\r\n\r\nOK") != std::string::npos;
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(s.server.port));
    ASSERT_TRUE(served(*held.back()));
  }
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    RawConnection refused(s.server.port);
    ASSERT_TRUE(refused.closed_within(20s));  // the cap is reached
    held.erase(held.begin());
    // The server sees the close on its own time: a newcomer is served once it has.
    ASSERT_TRUE(wait_until([&] {
      auto c = std::make_unique<RawConnection>(s.server.port);
      if (!served(*c)) return false;
      held.push_back(std::move(c));  // the cap is cleared
      return true;
    }));
  }
  const auto lines = s.server.log.err_lines();
  EXPECT_EQ(lines.size(), limits.total);
  s.clock.advance(61);
  ASSERT_TRUE(wait_until([&] { return read_counts(s.server.log.err_lines()).total_lines == 1; }));
  EXPECT_EQ(read_counts(s.server.log.err_lines()).counted, 2u * kRounds - limits.total);
}

}  // namespace
