// The lines peers cause: each host's share a minute per kind of line, and a
// total a minute across every host, whatever the number of hosts; every line
// left out is counted in a line printed once its minute is over.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "net_fixture.hpp"

namespace {

using namespace znet;
using namespace znet_test;

std::string host_address(std::size_t i) { return fmt::format("10.{}.{}.{}:4100", i >> 16 & 255, i >> 8 & 255, i & 255); }

// What a node printed, read back: the lines peers caused and the counts of
// those left out (per host, and for every peer together).
struct Printed {
  std::size_t caused = 0;  // lines of the flood itself
  std::size_t host_counts = 0, total_counts = 0;
  std::size_t counted = 0;  // lines the count lines say were left out
};
Printed read_lines(const std::vector<std::string>& lines) {
  static const std::regex host_count(R"(^⚠️ P2P: (\d+) ligne\(s\) de plus sur \S+ non affichée\(s\) en 60 s$)");
  static const std::regex total_count(
      R"(^⚠️ P2P: (\d+) ligne\(s\) de plus de l'ensemble des peers non affichée\(s\) en 60 s \(au plus \d+ par minute\)$)");
  Printed p;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, host_count)) {
      ++p.host_counts;
      p.counted += std::stoul(m[1]);
    } else if (std::regex_match(line, m, total_count)) {
      ++p.total_counts;
      p.counted += std::stoul(m[1]);
    } else {
      ++p.caused;
    }
  }
  return p;
}

std::size_t windows_held(Network& net) {
  return net.refusal_lines->with([](const PeerLines& t) { return t.windows.size(); });
}

// Thousands of hosts, each causing a few lines of several kinds every ten
// seconds for five minutes: each minute prints at most the total (the hosts'
// counts among it) and the total's own count, the table of windows stays
// small, and every line left out is in a count once the last minute is over.
TEST(PeerLines, AFloodFromThousandsOfHostsPrintsAtMostTheTotalAMinuteAndCountsTheRest) {
  NetNode n;
  const NetLimits& limits = n.net.limits;
  constexpr std::size_t kHostsPerStep = 1500;
  constexpr PeerLineKind kKinds[] = {PeerLineKind::Connection, PeerLineKind::Identity, PeerLineKind::Frame};
  std::size_t caused = 0;
  std::size_t host = 0;
  std::size_t largest_table = 0;
  for (int minute = 0; minute < 5; ++minute) {
    const std::size_t before = n.log.lines().size();
    // The minute before is over: its count, and those of hosts, as the prune tick prints them.
    if (minute > 0) prune_dead_peers_tick(n.net, n.clock.steady_now());
    for (int step = 0; step < 6; ++step) {
      for (std::size_t k = 0; k < kHostsPerStep; ++k, ++host) {
        // A host comes back now and then: a third of the hosts are old ones.
        const std::string peer = host_address(k % 3 == 0 ? host / 7 : host);
        for (PeerLineKind kind : kKinds) {
          peer_line(n.net, peer, false, "line from " + peer, kind);
          ++caused;
        }
      }
      largest_table = std::max(largest_table, windows_held(n.net));
      n.clock.advance(seconds(10));
    }
    const std::size_t printed = n.log.lines().size() - before;
    EXPECT_LE(printed, limits.peer_lines_total + 1) << "minute " << minute;
    EXPECT_GE(printed, limits.peer_lines_total) << "the total is printed, not less";
  }
  EXPECT_LE(largest_table, 4 * limits.peer_lines_total);
  // Counts the total had no room for come with the minute after.
  for (int i = 0; i < 2; ++i) {
    n.clock.advance(seconds(61));
    flush_peer_lines(n.net, n.clock.steady_now());
  }
  const Printed p = read_lines(n.log.out_lines());
  EXPECT_GE(p.total_counts, 5u);
  EXPECT_EQ(p.caused + p.counted, caused) << "every line is printed or counted, once";
}

// A host's share holds however many other hosts cause lines meanwhile (the
// total set high enough to let them all through): a host naming a new
// network on each of its 32 connections prints its share, and the rest are
// counted in one line naming it.
TEST(PeerLines, AHostsShareHoldsWhateverTheNumberOfOtherHosts) {
  NetLimits limits;
  limits.peer_lines_total = 1'000'000;
  NetNode n(limits);
  const std::string flooder = "10.99.0.1";
  for (int connection = 0; connection < 32; ++connection) {
    for (std::size_t k = 0; k < 200; ++k) {
      const std::string other = host_address(connection * 200 + k);
      peer_line(n.net, other, false, "connected " + other, PeerLineKind::Connection);
      peer_line(n.net, other, false, "named " + other, PeerLineKind::Identity);
    }
    peer_line(n.net, fmt::format("{}:{}", flooder, 30'000 + connection), false, "named by the flooder",
              PeerLineKind::Identity);
  }
  std::size_t shown = 0;
  for (const auto& line : n.log.out_lines()) shown += line == "named by the flooder";
  EXPECT_EQ(shown, limits.refusal_lines);
  n.clock.advance(seconds(61));
  flush_peer_lines(n.net, n.clock.steady_now());
  EXPECT_TRUE(has_line(n.log.out_lines(),
                       fmt::format("⚠️ P2P: {} ligne(s) de plus sur {} non affichée(s) en 60 s", 32 - limits.refusal_lines,
                                   flooder)));
}

// The counts follow the total's rules too: a host's count the total has no
// room for joins the total's, printed once the total's minute is over or
// when the next line comes after it; a cause with no address uses the total
// alone; IPv6 hosts are one host whatever the form of their address.
TEST(PeerLines, CountsAreHeldToTheTotalAndGoWithTheNextLineOrTheFlush) {
  NetLimits limits;
  limits.refusal_lines = 2;
  limits.peer_lines_total = 5;
  NetNode n(limits);
  // One host uses its share and more; the total fills up.
  for (int i = 0; i < 4; ++i) peer_line(n.net, "[::1]:" + std::to_string(4000 + i), true, "from v6");
  peer_line(n.net, "::1", true, "from v6, bare");
  for (int i = 0; i < 5; ++i) peer_line(n.net, {}, true, "accept error");
  EXPECT_EQ(n.log.err_lines(), (std::vector<std::string>{"from v6", "from v6", "accept error", "accept error",
                                                         "accept error"}));
  // The minute is over: the next line brings the total's count first; the
  // host's count, due now too, comes when the host's next line does.
  n.clock.advance(seconds(60));
  peer_line(n.net, "10.0.0.1:1", false, "next");
  peer_line(n.net, "[::1]:4100", false, "v6 again");
  EXPECT_EQ(n.log.out_lines(),
            (std::vector<std::string>{
                "⚠️ P2P: 2 ligne(s) de plus de l'ensemble des peers non affichée(s) en 60 s (au plus 5 par minute)",
                "next", "⚠️ P2P: 3 ligne(s) de plus sur [::1] non affichée(s) en 60 s", "v6 again"}));
  // A host's count due while the total is full joins the total's count.
  n.clock.advance(seconds(60));
  for (int i = 0; i < 4; ++i) peer_line(n.net, "10.0.0.5:1", false, "over its share");
  n.clock.advance(seconds(60));
  for (int i = 0; i < 5; ++i) peer_line(n.net, fmt::format("10.0.1.{}:1", i), false, "fills the total");
  peer_line(n.net, "10.0.0.5:1", false, "past the total");
  n.clock.advance(seconds(60));
  flush_peer_lines(n.net, n.clock.steady_now());
  const auto out = n.log.out_lines();
  EXPECT_TRUE(has_line(out, "⚠️ P2P: 3 ligne(s) de plus de l'ensemble des peers non affichée(s) en 60 s (au plus 5 "
                            "par minute)"));
  EXPECT_FALSE(has_line(out, "sur 10.0.0.5 non affichée(s)"));
  // Every line is printed or counted, once.
  const Printed p = read_lines(out);
  EXPECT_EQ(p.caused + p.counted + n.log.err_lines().size(), 4u + 1u + 5u + 1u + 1u + 4u + 5u + 1u);
}

// Lines that go together (a banner) go whole or not at all, and use the
// share as the lines they are.
TEST(PeerLines, ABannerGoesWholeOrNotAtAll) {
  NetNode n;
  const std::vector<HeldLine> banner{{true, "╔═"}, {true, "║ event"}, {true, "╚═"}};
  for (int i = 0; i < 5; ++i) peer_lines(n.net, "10.0.0.1:" + std::to_string(i + 1), banner, PeerLineKind::Chain);
  // A share of 10: three banners use 9 lines, and the fourth goes while one is left.
  EXPECT_EQ(n.log.err_lines().size(), 12u);
  n.clock.advance(seconds(61));
  flush_peer_lines(n.net, n.clock.steady_now());
  EXPECT_TRUE(has_line(n.log.out_lines(), "⚠️ P2P: 3 ligne(s) de plus sur 10.0.0.1 non affichée(s) en 60 s"));
}

}  // namespace
