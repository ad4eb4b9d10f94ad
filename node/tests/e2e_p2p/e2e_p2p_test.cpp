// Real nodes joined by the TCP peer network on loopback: a producer and a
// follower, a follower restarted, and five nodes in a line.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/loopback_listener.hpp"
#include "support/prerequisite.hpp"
#include "znet/raw_peer.hpp"

namespace {

using namespace p2p_test;

const std::string kReceiver = "zPub00000000000000000000000000000000000000cc";

// A block can reach B in two ways, and this test covers both: pushed by A over a live link, and
// fetched by B when it starts behind.
TEST(PeerNetwork, FollowerConnectsReceivesBlocksAndTransfersAndCatchesUpAfterRestart) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Producer a;
  FollowerFiles files(a.seed());
  auto b = files.start();
  EXPECT_TRUE(b->wait_for_stdout("🔗 TCP P2P: connecté à " + a.seed())) << b->stdout_text();
  EXPECT_TRUE(b->wait_for_stdout(fmt::format("🔌 P2P listener on :{}", files.p2p_port)));
  EXPECT_TRUE(a.node.wait_for_stdout("🔗 P2P: nouveau peer entrant 127.0.0.1:"));
  // The count is a hex string, hence "0x1". Each end registers the link in its own time, so both
  // are polled rather than read once.
  EXPECT_TRUE(eventually([&] { return call(*b, "net_peerCount", "[]")["result"] == "0x1"; }));
  EXPECT_TRUE(eventually([&] { return call(a.node, "net_peerCount", "[]")["result"] == "0x1"; }));
  // B was behind by the initial block: it asks A and is level.
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();
  // Each transfer of 10^18 credits the receiver 0.01% less, 999900000000000000, and three of them
  // make 2999700000000000000.
  EXPECT_EQ(balance(*b, kReceiver), "2999700000000000000");
  EXPECT_EQ(balance(*b, kReceiver), balance(a.node, kReceiver));
  // The initial block is #1 and the three transfers make one block each, so the last one announced
  // is #4.
  EXPECT_TRUE(a.node.wait_for_stdout("📡 Bloc #4 propagé à 1 peer(s) TCP"));

  // Restarted while A moved on: it reconnects and is level again.
  b->kill();
  // Sent only after B is killed, so B cannot have been handed this block live and has to ask for
  // it on its return.
  ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
  b = files.start();
  EXPECT_TRUE(b->wait_for_stdout("🔗 TCP P2P: connecté à " + a.seed())) << b->stdout_text();
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();
  EXPECT_EQ(balance(*b, kReceiver), balance(a.node, kReceiver));
  // Level tips alone would hide a block that was refused and then taken on another try, so the
  // restarted process's output is searched too.
  for (const auto& line : b->stdout_lines()) {
    EXPECT_EQ(line.find("rejected"), std::string::npos) << line;
    EXPECT_EQ(line.find("❌ Bloc"), std::string::npos) << line;
  }
}

/// A producer and four followers in a line, each the seed of the next.
struct LineOfFive {
  // The order of these members matters twice. The tests unpack them by position as a, files, line,
  // and destruction runs backwards, so the followers' processes go before their files and the
  // producer goes last.
  Producer a;
  std::vector<std::unique_ptr<FollowerFiles>> files;
  std::vector<std::unique_ptr<NodeProcess>> line;
  // Starts the followers one at a time, each dialling the address of the one before. A fatal
  // assertion cannot be used in a constructor, so failures here are only recorded, and a test has
  // to check HasFailure() before relying on the line.
  LineOfFive() {
    std::string seed = a.seed();
    for (int i = 0; i < 4; ++i) {
      files.push_back(std::make_unique<FollowerFiles>(seed));
      line.push_back(files.back()->start());
      EXPECT_TRUE(line.back()->wait_for_stdout("🔗 TCP P2P: connecté à " + seed)) << line.back()->stdout_text();
      seed = files.back()->seed();
      // The next follower dials this port as soon as it starts, so the listener must be up before
      // the loop goes round.
      EXPECT_TRUE(line.back()->wait_for_stdout("🔌 P2P listener on :"));
    }
  }
};

TEST(PeerNetwork, ABlockMadeAtOneEndOfALineOfFiveReachesTheOther) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  LineOfFive five;
  auto& [a, files, line] = five;
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (auto& node : line) EXPECT_TRUE(eventually([&] { return tip_of(*node) == tip_of(a.node); }));

  ASSERT_TRUE(a.transfer(kReceiver, "5000000000000000000").contains("result"));
  // Read once, after the transfer is answered, so that every node is held to the same tip.
  const Tip expected = tip_of(a.node);
  for (std::size_t i = 0; i < line.size(); ++i)
    EXPECT_TRUE(eventually([&] { return tip_of(*line[i]) == expected; })) << "node " << i + 1;
  // The producer's effects applied the same everywhere.
  for (auto& node : line) {
    EXPECT_EQ(balance(*node, kReceiver), balance(a.node, kReceiver));
    // An address the transfer does not name, compared as well so that agreement covers more of the
    // state than the receiver's balance.
    EXPECT_EQ(balance(*node, "zPub0000000000000000000000000000000000000001"),
              balance(a.node, "zPub0000000000000000000000000000000000000001"));
  }
}

TEST(PeerNetwork, ALineOfFiveConvergesAgainAfterItsMiddleNodeIsKilledAndRestarted) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  LineOfFive five;
  auto& [a, files, line] = five;
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (auto& node : line) ASSERT_TRUE(eventually([&] { return tip_of(*node) == tip_of(a.node); }));

  // The middle of the line (A, 1, 2, 3, 4) goes; the two halves part.
  line[1]->kill();
  // Made while line[1] is down: line[0] can still get this block from A, but line[2] and line[3]
  // have no path to it.
  ASSERT_TRUE(a.transfer(kReceiver, "5000000000000000000").contains("result"));
  EXPECT_TRUE(eventually([&] { return tip_of(*line[0]) == tip_of(a.node); }));
  EXPECT_NE(tip_of(*line[3]), tip_of(a.node));
  // Restarted, it dials its seed, and the node behind it dials it again:
  // over TCP alone the line is whole again.
  line[1] = files[1]->start();
  ASSERT_TRUE(line[2]->wait_for_stdout("🔗 TCP P2P: reconnecté à " + files[1]->seed(), 60s)) << line[2]->stderr_text();
  // This block builds on the one made during the cut, so a node that reaches its tip must also
  // have obtained the block it missed.
  ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
  const Tip expected = tip_of(a.node);
  for (std::size_t i = 0; i < line.size(); ++i)
    EXPECT_TRUE(eventually([&] { return tip_of(*line[i]) == expected; }, 60s)) << "node " << i + 1;
  for (auto& node : line) EXPECT_EQ(balance(*node, kReceiver), balance(a.node, kReceiver));
}

/// A TCP link between two nodes that the test can hold: while held, nothing
/// crosses it in either direction.
class HeldLink {
 public:
  // The listener is opened before the thread starts because run() polls it at once. The port it
  // got is what address() hands out.
  explicit HeldLink(std::uint16_t target) : target_(target) {
    listener_ = ztest::listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the listener is closed, since run() still polls it. The
  // descriptors of the link itself are closed by run() as it ends.
  ~HeldLink() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // Both sockets stay open while held, so neither node sees a disconnect. What they send waits in
  // the kernel's buffers and crosses after release(). The flag is read once per pass, so a chunk
  // already being copied still gets through.
  void hold() { held_ = true; }
  void release() { held_ = false; }

 private:
  // Carries one connection at a time, and dials the target only once somebody has dialled in. The
  // 20 ms poll timeouts let an idle loop notice stop_. When either end closes, the pump stops for
  // good and a later dial is not served.
  void run() {
    int in = -1, out = -1;
    while (!stop_) {
      if (in < 0) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        in = ::accept(listener_, nullptr, nullptr);
        out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(target_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If the target refuses, the caller is dropped too and the loop goes back to waiting, so a
        // later dial can still succeed.
        if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(in);
          ::close(out);
          in = out = -1;
        }
        continue;
      }
      if (held_) {
        // Sleeps instead of polling: with unread bytes waiting, poll would return at once and the
        // loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP counts as readable so that recv gets to report the end of the stream.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          stop_ = true;
          break;
        }
        const int to = i == 0 ? out : in;
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed socket into an error instead of a SIGPIPE that would kill the test.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += w;
        }
      }
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  // Written by the test's thread and read by the pump's, hence atomic.
  std::atomic<bool> stop_{false}, held_{false};
  std::thread thread_;
};

// Two nodes that both accept writes, joined by a peer link, each take a
// transfer at the same height: the network has split, and both say so.
TEST(PeerNetwork, TwoWritingNodesThatSplitBothReportTheFork) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Producer a;
  // B is given the link's address as its seed, not A's, so that hold() can cut the two apart.
  HeldLink link(a.node.p2p_port());
  FollowerFiles files(link.address());
  // B writes too: a validator of its own (the placeholder, which becomes its
  // own address), no PRIMARY_NODE_URL, no SEED_PEERS. It learns A's chain first.
  std::ofstream(files.config, std::ios::app) << "validator_address = \"0x1234567890abcdef1234567890abcdef12345678\"\n";
  auto b = files.start();
  ASSERT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();

  link.hold();
  ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
  const json at_b = call(*b, "submit_transaction",
                         ztest::signer(fmt::format("transfer {} {} 2000000000000000000 1000 {}", a.secret, kReceiver,
                                                   ++a.nonce)));
  ASSERT_TRUE(at_b.contains("result")) << at_b.dump();
  // Kept from before the release: the events below must name these hashes, and the tips must still
  // be the same at the end.
  const Tip tip_a = tip_of(a.node), tip_b = tip_of(*b);
  ASSERT_NE(tip_a, tip_b);
  link.release();

  for (NodeProcess* node : {&a.node, b.get()}) {
    EXPECT_TRUE(node->wait_for_stderr("⚠️  ForkGuard: fourche avec ", 30s)) << node->stderr_text();
    EXPECT_TRUE(eventually([&] {
      const json events = ztest::answer_json(node->get("/api/fork/events").body)["events"];
      return events.is_array() && !events.empty() && events.back()["event_type"] == "PEER_FORK";
    }));
    const json event = ztest::answer_json(node->get("/api/fork/events").body)["events"].back();
    EXPECT_FALSE(event["peer"].get<std::string>().empty());
    // The reports mirror each other: each node calls its own tip canonical and the other's block
    // offending.
    EXPECT_EQ(event["canonical_tip"], node == &a.node ? tip_a.hash : tip_b.hash);
    EXPECT_EQ(event["offending_block_hash"], node == &a.node ? tip_b.hash : tip_a.hash);
    EXPECT_EQ(ztest::answer_json(node->get("/api/fork/count").body)["count"], 1);
    EXPECT_EQ(node->get("/health").body, "OK");
  }
  // Nothing is rolled back: each keeps its own branch.
  EXPECT_EQ(tip_of(a.node), tip_a);
  EXPECT_EQ(tip_of(*b), tip_b);
}

// The second field of statm is the resident size in pages, hence the multiplication. If the file
// cannot be read the result is 0.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A client that knows only the frame layout throws everything at a real node.
TEST(PeerNetwork, AHostileClientLeavesTheNodeUpBoundedAndAnswering) {
  using namespace znet_test;
  NodeProcess b;
  ASSERT_TRUE(b.wait_for_health()) << b.stderr_text();
  ASSERT_TRUE(b.wait_for_stdout(fmt::format("🔌 P2P listener on :{}", b.p2p_port())));
  const std::size_t rss_before = resident_bytes(b.pid());

  RawClient c(b.p2p_port());
  zblock::ZBlock genesis_copy;
  {
    ASSERT_TRUE(c.send_all(frame(znet::GetBlocks{0, 0})));
    auto answer = c.next_blocks();
    ASSERT_TRUE(answer.has_value());
    genesis_copy = answer->blocks.at(0);
  }
  zblock::ZBlock future = genesis_copy;
  // The genesis moved to height 1 and dated 4,000,000,000 seconds after the epoch, in 2096, which
  // gets it refused for its timestamp.
  future.index = 1;
  future.timestamp.seconds = 4'000'000'000;
  Bytes truncated = frame(znet::NewBlock{genesis_copy});
  truncated.erase(truncated.end() - 10, truncated.end());
  // The length is rewritten to match the shortened frame, leaving out the 4 header bytes: a
  // 200-byte frame cut to 190 declares 186. With the old length the node would take the first 10
  // bytes of the next frame as the end of this one.
  Bytes fixed = raw_header(static_cast<std::uint32_t>(truncated.size() - 4));
  std::copy(fixed.begin(), fixed.end(), truncated.begin());
  znet::Peers flood;
  // The addresses come to 16,416,334 characters, a little under 16 MiB (16,777,216). The remainder
  // keeps each port between 1 and 60000.
  for (int i = 0; i < 43'690; ++i) flood.addresses.push_back(std::string(370, 'h') + ":" + std::to_string(i % 60000 + 1));
  // The zero bytes are 20,000 headers of empty frames. The request for blocks must stay last: its
  // answer shows that the node read past everything before it without dropping the connection.
  ASSERT_TRUE(c.send_all(concat({raw_header(4), {9, 0, 0, 0}, Bytes(4 * 20'000, 0), truncated,
                                 frame(znet::NewBlock{future}), frame(znet::NewBlock{genesis_copy}), frame(flood),
                                 frame(znet::GetBlocks{0, 0})})));
  ASSERT_TRUE(c.next_blocks().has_value()) << "the same connection still answers";
  EXPECT_TRUE(b.wait_for_stdout("❌ Bloc #1 rejeté: timestamp dans le futur"));
  // One byte over 16 MiB, and only the header is sent, so the node has to refuse on the declared
  // length without waiting for a body.
  ASSERT_TRUE(c.send_all(raw_header(16'777'217)));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(b.wait_for_stderr("❌ P2P: message trop grand (16777217 bytes) de 127.0.0.1:"));

  std::vector<std::unique_ptr<RawClient>> crowd;
  // The clients are kept in a vector so that all 500 connections are open together, which is what
  // brings the node to its limit.
  for (int i = 0; i < 500; ++i) crowd.push_back(std::make_unique<RawClient>(b.p2p_port()));
  EXPECT_TRUE(b.wait_for_stderr("connexions entrantes au maximum"));
  const json peers = call(b, "net_peerCount", "[]");
  EXPECT_LE(std::stoul(peers["result"].get<std::string>(), nullptr, 16), 1000u);
  // Closes the crowd's connections to free their places, so that the late client can be let in.
  crowd.clear();

  RawClient late(b.p2p_port());
  ASSERT_TRUE(late.send_all(frame(znet::GetBlocks{0, 0})));
  EXPECT_TRUE(late.next_blocks().has_value());
  EXPECT_EQ(b.get("/health").status, 200);
  EXPECT_TRUE(b.running());
  // Allows 314,572,800 bytes of growth. The sizes are unsigned, so the smaller figure is
  // subtracted: going from 80 MiB to 60 counts as 60 - 60 = 0, not as a huge number.
  EXPECT_LT(resident_bytes(b.pid()) - std::min(resident_bytes(b.pid()), rss_before), std::size_t{300} << 20);
}

}  // namespace
