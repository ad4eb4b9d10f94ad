// Catch-up from an honest node beside a seed that claims to be far ahead and
// answers what cannot be taken (made-up linked blocks, a block larger than
// any answer, endless JSON, nesting without end): the follower, a relay of
// the honest node listed first, takes every block from it, asking the seed
// for a handful at most.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "../http_sync/fake_peer.hpp"
#include "support/genesis_vectors.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using namespace std::chrono_literals;
using sync_test::FakePeer;
using sync_test::FakeReply;
using sync_test::FakeRequest;
using sync_test::http_answer;

constexpr std::uint64_t kBlocks = 2000;

json latest(const NodeProcess& node) { return ztest::rpc_try(node, "get_latest_block", "[]")["result"]; }

std::string envelope(const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; }

bool is_block_request(const FakeRequest& r) { return r.body.find("get_full_block") != std::string::npos; }

std::uint64_t height_asked(const FakeRequest& r) {
  return json::parse(r.body, nullptr, false).value("params", json::object()).value("height", std::uint64_t{0});
}

/// A seed of this network that claims to be ten times as far as the honest
/// node and answers each block request as `block` says.
class HostileSeed {
 public:
  explicit HostileSeed(std::function<FakeReply(std::uint64_t)> block)
      : peer_([this, block = std::move(block)](const FakeRequest& r) -> FakeReply {
          if (r.path == "/node_identity") return http_answer("", 404);
          if (r.body.find("get_genesis_info") != std::string::npos)
            return http_answer(envelope(ztest::genesis_info_json(1383295057)));
          if (is_block_request(r)) return block(height_asked(r));
          return http_answer(envelope(
              R"({"height":20000,"hash":"zTxfar","previous_hash":"zTxnear","timestamp":"2026-03-05T00:00:00+00:00",)"
              R"("transactions":0,"validator":""})"));
        }) {}
  std::string url() const { return peer_.url(); }
  std::size_t block_requests() const {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += is_block_request(r);
    return n;
  }

 private:
  FakePeer peer_;
};

struct Honest {
  ztest::TempDir dir;
  std::unique_ptr<NodeProcess> node;
  Honest() {
    const auto data = dir.path() / "data";
    const std::string writer = fmt::format("{} {} zPub00000000000000000000000000000000000000cc {} > /dev/null",
                                           SYNC_CHAIN_WRITER, data.string(), kBlocks);
    EXPECT_EQ(std::system(writer.c_str()), 0);
    NodeOptions options;
    options.data_dir = data;
    node = std::make_unique<NodeProcess>(options);
    EXPECT_TRUE(node->wait_for_health()) << node->stderr_text();
  }
  // The honest node's block at a height, as it answers it.
  json view(std::uint64_t height) const {
    return ztest::rpc_try(*node, "get_full_block", fmt::format(R"({{"height":{}}})", height))["result"];
  }
};

// Seconds a fresh node joined to `peers` takes to reach the honest tip; 0
// when it does not within the limit. It is a relay of the first of them that
// answers on its chain, and only compares the others' blocks with its own.
double catch_up_seconds(const Honest& honest, const std::string& peers, std::unique_ptr<NodeProcess>& follower) {
  const auto start = std::chrono::steady_clock::now();
  follower = std::make_unique<NodeProcess>(NodeOptions{.args = {"--peers", peers}});
  const json tip = latest(*honest.node);
  const bool level = ztest::eventually([&] { return latest(*follower) == tip; }, 120s);
  return level ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : 0;
}

TEST(HostileSeeds, CatchUpBesideEachKindTakesEveryBlockFromTheHonestNode) {
  Honest honest;
  std::unique_ptr<NodeProcess> alone_node;
  const double alone = catch_up_seconds(honest, honest.node->base_url(), alone_node);
  ASSERT_GT(alone, 0) << alone_node->stdout_text();
  alone_node.reset();

  std::string payload = "[";
  while (payload.size() < (60u << 20)) payload += "1,";
  payload.back() = ']';
  const std::string huge_block =
      envelope(R"({"height":1,"previous_hash":"zTx0","timestamp":"2026-03-05T00:00:00+00:00",)"
               R"("full_transactions":[{"sender":"zPubaa","receiver":"zPubbb","nonce":1,"data_payload":)" +
               payload + "}]}");
  const std::string nested = R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(1u << 20, '[');
  const struct {
    const char* name;
    std::function<FakeReply(std::uint64_t)> block;
  } seeds[] = {
      // Each links to the honest chain, with a state the chain refuses.
      {"made-up linked blocks",
       [&](std::uint64_t h) {
         json view = honest.view(h);
         view["state_root"] = "zTxmadeup" + std::to_string(h);
         view.erase("hash");
         return http_answer(envelope(view.dump()));
       }},
      {"a 60 MiB block", [&](std::uint64_t) { return http_answer(huge_block); }},
      {"endless JSON", [](std::uint64_t) { return FakeReply{FakeReply::Kind::Stream, "[1,"}; }},
      {"deep nesting", [&](std::uint64_t) { return http_answer(nested); }},
  };
  for (const auto& kind : seeds) {
    SCOPED_TRACE(kind.name);
    HostileSeed seed(kind.block);
    std::unique_ptr<NodeProcess> follower;
    const double beside = catch_up_seconds(honest, honest.node->base_url() + "," + seed.url(), follower);
    ASSERT_GT(beside, 0) << follower->stdout_text() << follower->stderr_text();
    std::printf("catch-up of %llu blocks beside %s: %.2f s (alone %.2f s)\n", static_cast<unsigned long long>(kBlocks),
                kind.name, beside, alone);
    EXPECT_LE(seed.block_requests(), 40u);
    EXPECT_EQ(follower->stdout_text().find("synchronisé depuis " + seed.url()), std::string::npos);
    const json tip = latest(*honest.node);
    EXPECT_EQ(latest(*follower)["state_root"], tip["state_root"]);
  }
}

}  // namespace
