// Peers and seeds that try to exhaust a real node's memory on loopback: the
// node's resident size stays bounded, /health keeps answering, and every
// block of a good peer still reaches it. How fast /health answers meanwhile
// is printed for the benchmark (bench/responsiveness.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <fstream>
#include <thread>

#include "e2e_p2p/p2p_nodes.hpp"
#include "http_sync/fake_peer.hpp"
#include "support/genesis_vectors.hpp"
#include "support/prerequisite.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "znet/network.hpp"
#include "znet/raw_peer.hpp"

namespace {

using namespace p2p_test;
using namespace znet_test;

constexpr std::size_t kRssBound = std::size_t{512} << 20;
// /health answers an attack lasts through, at the least.
constexpr std::size_t kProbes = 10;
// Only a failure guard: a probe is answered long before it.
constexpr auto kProbeGuard = std::chrono::seconds(60);
const std::string kReceiver = "zPub00000000000000000000000000000000000000cc";

std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// Watches a node while it is attacked: its largest resident size, and
/// whether /health answers, probe after probe.
class Watch {
 public:
  explicit Watch(const NodeProcess& node) : node_(node), thread_([this] { run(); }) {}
  ~Watch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  /// Probes made so far, answered or not.
  std::size_t probes() const { return probes_; }
  std::size_t largest_rss() const { return largest_rss_; }
  std::size_t unanswered() const { return unanswered_; }
  /// The median time of the answered probes, once stopped (for the figures).
  std::chrono::microseconds median_health() {
    if (times_.empty()) return std::chrono::microseconds::max();
    std::sort(times_.begin(), times_.end());
    return times_[times_.size() / 2];
  }

 private:
  void run() {
    while (!stop_) {
      largest_rss_ = std::max<std::size_t>(largest_rss_, resident_bytes(node_.pid()));
      const auto start = std::chrono::steady_clock::now();
      const auto health = node_.get("/health", kProbeGuard);
      if (health.status == 200)
        times_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
      else
        ++unanswered_;
      ++probes_;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const NodeProcess& node_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> largest_rss_{0};
  std::atomic<std::size_t> unanswered_{0};
  std::atomic<std::size_t> probes_{0};
  std::vector<std::chrono::microseconds> times_;  // read once the thread has ended
  std::thread thread_;
};

// /health answered every probe (at least kProbes of them) while the node stayed
// within its memory; how fast it answered is a figure of the benchmark.
void expect_bounded_and_answering(Watch& watch, const char* attack) {
  EXPECT_TRUE(eventually([&] { return watch.probes() >= kProbes; }, 2 * kProbeGuard));
  watch.stop();
  EXPECT_LT(watch.largest_rss(), kRssBound) << "largest resident size " << (watch.largest_rss() >> 20) << " MiB";
  EXPECT_EQ(watch.unanswered(), 0u) << "of " << watch.probes() << " probes of /health";
  std::printf("/health beside %s: median %.2f ms of %zu probes\n", attack,
              static_cast<double>(watch.median_health().count()) / 1000, watch.probes());
}

/// A good producer A and the node under attack B, which follows A over TCP.
struct Victim {
  Producer a;
  FollowerFiles files{a.seed()};
  std::unique_ptr<NodeProcess> b;
  explicit Victim(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    start(std::move(args), std::move(env));
  }
  /// Joined with --peers to the producer's HTTP address, then to `then`.
  struct JoinedWith {
    std::string then;
  };
  explicit Victim(const JoinedWith& joined) { start({"--peers", a.node.base_url() + "," + joined.then}, {}); }
  void start(std::vector<std::string> args, std::map<std::string, std::string> env) {
    b = files.start(std::move(env), std::move(args));
    EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();
  }
  // A keeps making blocks while the attack goes on; B must end with every one.
  void produce_and_expect_followed(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); }, std::chrono::seconds(60)))
        << b->stdout_text() << b->stderr_text();
    EXPECT_EQ(balance(*b, kReceiver), balance(a.node, kReceiver));
  }
};

// A block that fills a frame with transactions whose signatures are junk.
Bytes bogus_block_frame(std::uint64_t index, const std::string& previous) {
  zblock::ZBlock block;
  block.index = index;
  block.previous_hash = previous;
  block.timestamp = {1'780'000'000, 0};
  ztx::ZTx tx{"zPub" + std::string(40, '1'), "zPub" + std::string(40, '2'), 1, 0, 0, "zSig" + std::string(128, 'a'), {}};
  // Every transaction has the same size: as many as fit.
  const std::size_t room = znet::kMaxFramePayload - znet::p2p_message_size(znet::NewBlock{block}) - 64;
  block.transactions.assign(room / ztx::tx_encoded_size(tx), tx);
  return frame(znet::NewBlock{block});
}

TEST(HostilePeers, FrameSizedBlocksOfJunkSignaturesNeitherSwellNorStallTheNode) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Victim v;
  const std::uint64_t height = tip_of(*v.b).height + 1;
  // At the next index on another branch, and far ahead: neither links.
  const Bytes frames[] = {bogus_block_frame(height, "zTx" + std::string(64, 'f')),
                          bogus_block_frame(height + 1000, "zTx" + std::string(64, 'e'))};
  ASSERT_GT(frames[0].size(), 16'000'000u);
  Watch watch(*v.b);
  std::vector<std::thread> senders;
  // Ten frames each, and on until /health was probed through the attack.
  for (int c = 0; c < 4; ++c)
    senders.emplace_back([&, c] {
      RawClient client(v.files.p2p_port);
      for (int i = 0; i < 10 || watch.probes() < kProbes; ++i)
        if (!client.send_all(frames[(c + i) % 2])) return;
    });
  v.produce_and_expect_followed(5);
  for (auto& t : senders) t.join();
  expect_bounded_and_answering(watch, "frame-sized blocks of junk signatures");
  EXPECT_TRUE(v.b->running());
}

// Connections that each hold a frame they never finish, from several addresses.
TEST(HostilePeers, UnfinishedFramesNeitherSwellNorStallTheNode) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Victim v;
  Watch watch(*v.b);
  std::vector<int> sockets;
  const Bytes chunk(1u << 20, 0);
  for (int k = 0; k < 32; ++k) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002 + k / 8);  // 127.0.0.2 and on, eight each
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(v.files.p2p_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << k << ": " << std::strerror(errno);
    const Bytes header = raw_header(static_cast<std::uint32_t>(znet::kMaxFramePayload));
    ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), 4);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockets.push_back(fd);
  }
  // Each pushes as much of its frame as the node takes, short of the end.
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    std::vector<std::size_t> sent(sockets.size(), 0);
    while (pushing) {
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        const std::size_t left = znet::kMaxFramePayload - 1 - sent[i];
        if (left == 0) continue;
        const ssize_t n = ::send(sockets[i], chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  v.produce_and_expect_followed(5);
  // The frames stay unfinished until /health was probed through them.
  EXPECT_TRUE(eventually([&] { return watch.probes() >= kProbes; }, 2 * kProbeGuard));
  pushing = false;
  pusher.join();
  expect_bounded_and_answering(watch, "32 unfinished frames");
  for (int fd : sockets) ::close(fd);
}

// A sync peer that claims to be 1,000 blocks ahead and answers each block
// with 60 MB. It is named with --peers after the producer's HTTP address:
// the node is a relay of the producer, and asks the seed for its blocks to
// compare them with its own.
TEST(HostilePeers, ASeedWithHugeBlockAnswersNeitherSwellsNorStallsTheNode) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  std::string payload = "[";
  while (payload.size() < 60'000'000) payload += "1,";
  payload.back() = ']';
  std::atomic<int> huge_answers{0};
  sync_test::FakePeer seed([&](const sync_test::FakeRequest& r) {
    auto answer = [](const std::string& result) {
      return sync_test::http_answer(R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
    };
    if (r.path == "/node_identity") return sync_test::http_answer("", 404);
    if (r.body.find("get_genesis_info") != std::string::npos) return answer(ztest::genesis_info_json(1383295057));
    if (r.body.find("get_latest_block") != std::string::npos)
      return answer(R"({"height":1000,"hash":"zTx1","previous_hash":"zTx0","timestamp":"2026-03-02T18:00:00+00:00",)"
                    R"("transactions":1,"validator":""})");
    ++huge_answers;
    return answer(R"({"height":1,"previous_hash":"zTx0","timestamp":"2026-03-02T18:00:00+00:00",)"
                  R"("full_transactions":[{"sender":"zPubaa","receiver":"zPubbb","nonce":1,"data_payload":)" +
                  payload + "}]}");
  });
  Victim v(Victim::JoinedWith{seed.url()});
  Watch watch(*v.b);
  ASSERT_TRUE(eventually([&] { return huge_answers > 0; }, std::chrono::seconds(30)));
  v.produce_and_expect_followed(5);
  // The answer is refused as larger than a block can be, or (on a slow
  // machine) not read within the time limit: either way the seed is dropped.
  EXPECT_TRUE(eventually([&] {
    return v.b->stderr_text().find("mal formé depuis " + seed.url() + " : bloc plus grand que 16777216 octets") !=
               std::string::npos ||
           v.b->stdout_text().find("Peer déconnecté: " + seed.url()) != std::string::npos;
  })) << v.b->stderr_text();
  expect_bounded_and_answering(watch, "a seed answering 60 MB blocks");
}

// One connection sending 100,000 small frames of blocks from the future and
// of producers the node does not know causes a few lines, not one a frame;
// the node still follows its good peer.
TEST(HostilePeers, AHundredThousandFramesOfRefusedBlocksPrintAFewLines) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Victim v;
  auto lines = [&] { return v.b->stdout_lines().size() + v.b->stderr_lines().size(); };
  const std::size_t before = lines();
  const Tip tip = tip_of(*v.b);
  zblock::ZBlock future;
  future.index = tip.height + 1;
  future.previous_hash = tip.hash;
  future.timestamp = {4'000'000'000, 0};
  zblock::ZBlock unknown;
  unknown.index = tip.height + 20;  // past the first ten, whose producer is not looked up
  unknown.previous_hash = "zTx" + std::string(64, 'e');
  unknown.timestamp = {1'780'000'000, 0};
  unknown.validator_signature = "zPub" + std::string(40, '9');
  const Bytes pair = concat({frame(znet::NewBlock{future}), frame(znet::NewBlock{unknown})});
  Bytes burst;
  for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), pair.begin(), pair.end());
  RawClient client(v.files.p2p_port);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.send_all(burst));  // 100,000 frames
  // Handled in order: once this is answered, every frame before it was.
  ASSERT_TRUE(client.send_all(frame(znet::GetBlocks{0, 0})));
  std::optional<znet::Blocks> answer;
  for (int i = 0; i < 200'000 && !answer; ++i) {  // past the requests for what lies ahead
    auto m = client.next();
    ASSERT_TRUE(m.has_value());
    if (auto* b = std::get_if<znet::Blocks>(&*m)) answer = *b;
  }
  const std::size_t caused = lines() - before;
  std::printf("100,000 frames caused %zu log lines\n", caused);
  EXPECT_LE(caused, 300u) << v.b->stdout_text().substr(0, 4000);
  v.produce_and_expect_followed(2);
}

// 1,500 hosts (loopback addresses of their own) connecting again and again,
// each connection naming a new network, or naming nothing and sending junk:
// the lines they cause stay within the total a minute, whatever the number
// of hosts, the count of those left out follows once the minute is over,
// and the producer keeps sealing transfers meanwhile.
TEST(HostilePeers, ThousandsOfHostsNamingNetworksWriteAtMostTheTotalAMinute) {
  constexpr std::size_t kHosts = 1500, kThreads = 4;
  constexpr std::size_t kTotal = znet::NetLimits{}.peer_lines_total;
  Producer a;
  auto peer_lines = [&] {
    std::size_t count = 0;
    for (const auto& lines : {a.node.stdout_lines(), a.node.stderr_lines()})
      for (const auto& line : lines) count += line.find("P2P") != std::string::npos;
    return count;
  };
  const std::size_t before = peer_lines();
  const Tip tip_before = tip_of(a.node);
  const auto started = std::chrono::steady_clock::now();
  // The hosts come round after round until the producer has sealed a few
  // transfers among them (two rounds at least, twenty at most).
  constexpr std::size_t kSealedUnderFlood = 5;
  std::atomic<bool> enough{false};
  std::atomic<std::size_t> finished{0}, connections{0};
  std::vector<std::thread> flood;
  for (std::size_t t = 0; t < kThreads; ++t)
    flood.emplace_back([&, t] {
      for (std::size_t round = 0; round < 20 && (round < 2 || !enough); ++round)
        for (std::size_t host = t; host < kHosts; host += kThreads) {
          const std::uint32_t source = 0x7f010000u + static_cast<std::uint32_t>(host + 1);  // 127.1.x.y
          const std::uint64_t n = round * kHosts + host;
          RawClient client(a.node.p2p_port(), source);
          if (n % 2 == 0)
            client.send_all(frame(znet::Ping{fmt::format("zanvo-network {} zTxnetwork{}", 7'000'000'000ULL + n, n)}));
          else
            client.send_all(concat({frame(znet::Ping{"zanvo-network 12 zTx\x01"}), raw_header(4), {9, 0, 0, 0}}));
          ++connections;
        }
      ++finished;
    });
  // The producer keeps sealing transfers while the hosts come (signed in
  // process: a signing process per transfer would outlast the flood).
  std::size_t sealed = 0;
  while (finished < kThreads) {
    const json answer = call(a.node, "submit_transaction", signed_transfer(a.secret, kReceiver, 1000, ++a.nonce));
    if (answer.contains("result") && ++sealed >= kSealedUnderFlood) enough = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : flood) t.join();
  EXPECT_GE(sealed, kSealedUnderFlood);
  // At least a block each: a transfer whose answer a busy moment cut off may be sealed too.
  EXPECT_GE(tip_of(a.node).height, tip_before.height + sealed);
  // Once the minute is over the count of the lines left out comes (with the
  // next prune, or the next line a peer causes); every line the flood
  // caused is out by then.
  EXPECT_TRUE(a.node.wait_for_stdout("ligne(s) de plus de l'ensemble des peers non affichée(s) en 60 s",
                                     std::chrono::seconds(180)))
      << a.node.stdout_text().substr(0, 4000);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
  const std::size_t caused = peer_lines() - before;
  std::printf("%zu hosts, %zu connections: %zu lines in %ld min; %zu transfers sealed meanwhile\n", kHosts,
              connections.load(), caused, static_cast<long>(minutes.count()), sealed);
  // Each minute of the node's begun meanwhile (the first may have begun
  // before the flood) holds at most the total and one count line.
  EXPECT_LE(caused, (static_cast<std::size_t>(minutes.count()) + 2) * (kTotal + 1))
      << a.node.stdout_text().substr(0, 4000);
}

// 300 connections from 300 addresses that only ping (every 20 s, retrying
// when refused) do not lock a new honest peer out: they hold at most the
// slots not kept for peers that give, the one connected longest makes way,
// and the honest peer gets in and follows.
TEST(HostilePeers, PingingConnectionsFromManyAddressesDoNotLockOutAnHonestPeer) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Producer a;
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    struct Pinger {
      std::unique_ptr<RawClient> client;
      std::chrono::steady_clock::time_point next{};
    };
    std::vector<Pinger> pingers(300);
    const Bytes ping = frame(znet::Ping{"heartbeat"});
    while (flooding) {
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t k = 0; k < pingers.size() && flooding; ++k) {
        Pinger& p = pingers[k];
        if (now < p.next) continue;
        if (!p.client || !p.client->send_all(ping)) {
          p.client = std::make_unique<RawClient>(a.node.p2p_port(), 0x7f000002u + static_cast<std::uint32_t>(k));
          p.client->send_all(ping);
          p.next = now + std::chrono::seconds(5);  // refused ones come back soon
        } else {
          p.next = now + std::chrono::seconds(20);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(12));  // every slot they can take is taken
  FollowerFiles honest(a.seed());
  auto b = honest.start();
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); }, std::chrono::seconds(120)))
      << b->stdout_text() << b->stderr_text();
  flooding = false;
  flood.join();
}

}  // namespace
