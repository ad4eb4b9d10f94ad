// The sync state: one status per peer, which client serves a URL, and the
// reconnection line.
#include <gtest/gtest.h>

#include "http_sync/sync_state.hpp"
#include "support/capture_sink.hpp"

namespace {

using http_sync::SyncPeerState;

struct SyncStateTest : ::testing::Test {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1'780'000'000, 0}};
};

TEST_F(SyncStateTest, UrlGivenTwiceHasOneStatusCountedOnce) {
  auto sync = http_sync::new_http_sync({"http://a:1", "http://b:2", "http://a:1"}, log, clock);
  EXPECT_EQ(sync.peers.size(), 3u);
  ASSERT_EQ(sync.peer_status.size(), 2u);
  mark_peer_online(sync, sync.peer_status.at("http://a:1"), 7);
  sync.peer_status.at("http://b:2").state = SyncPeerState::Quarantined;
  const auto counts = http_sync::peer_state_counts(sync);
  EXPECT_EQ(counts.online, 1u);
  EXPECT_EQ(counts.unreachable, 0u);
}

TEST_F(SyncStateTest, LoopbackUrlsUseTheShortTimeLimit) {
  auto sync = http_sync::new_http_sync({}, log, clock);
  const struct {
    const char* url;
    long seconds;
  } cases[] = {
      {"http://127.0.0.1:8080", 2},
      {"http://mylocalhostbox.example:80", 2},
      {"http://localhost", 2},
      {"http://LOCALHOST:8080", 10},
      {"https://seed.example", 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(http_sync::client_for(sync, c.url).timeout()).count(),
              c.seconds)
        << c.url;
}

TEST_F(SyncStateTest, ReconnectionLineOnFirstSuccessAndOnReturnOnly) {
  auto sync = http_sync::new_http_sync({"http://127.0.0.1:9"}, log, clock);
  auto& status = sync.peer_status.at("http://127.0.0.1:9");
  mark_peer_online(sync, status, 5);
  mark_peer_online(sync, status, 6);
  status.state = SyncPeerState::Unreachable;
  status.failed_attempts = 3;
  clock.advance(30);
  mark_peer_online(sync, status, 8);
  EXPECT_EQ(log.out_lines(), (std::vector<std::string>{"🔄 Peer reconnecté: http://127.0.0.1:9 (hauteur 5)",
                                                        "🔄 Peer reconnecté: http://127.0.0.1:9 (hauteur 8)"}));
  EXPECT_EQ(status.failed_attempts, 0u);
  EXPECT_EQ(status.last_success, 1'780'000'030u);
  EXPECT_EQ(status.last_attempt, 1'780'000'030u);
  EXPECT_EQ(status.height, 8u);
}

TEST_F(SyncStateTest, PrintedUrlsHideCredentialsAndPeerTextIsEscaped) {
  EXPECT_EQ(http_sync::printable_url("https://user:secret@seed.example/x@y"), "https://***@seed.example/x@y");
  EXPECT_EQ(http_sync::printable_url("http://127.0.0.1:80"), "http://127.0.0.1:80");
  EXPECT_EQ(http_sync::printable_peer_text("é\x1b[2Jab", 3), "é\\x1b[");
  EXPECT_EQ(http_sync::printable_peer_text("abc", 60), "abc");
}

}  // namespace
