// The benches' chains are chains a follower takes: on nodes opened as the
// program opens them (its EVM and built-in contracts included), every block
// the bench tools write goes through the door for other nodes' blocks, and
// the follower ends exactly where the node that opens the bench's store
// starts, whether that node restores the stored state or replays the blocks.
#include <gtest/gtest.h>

#include <functional>

#include "storage/memory_store.hpp"
#include "storage/rocks_store.hpp"
#include "support/capture_sink.hpp"
#include "support/transfer_blocks.hpp"
#include "zchain/chain_fixture.hpp"
#include "zcore/zchain/foreign_block.hpp"

namespace {

using zchain_test::TempDir;

// Balances and the state root: what a follower and a restart must agree on.
std::string balances_text(const zchain::Blockchain& chain) {
  std::map<std::string, std::string> sorted;
  for (const auto& [address, amount] : chain.ledger.balances) sorted[address] = zchain_test::amount_str(amount);
  std::string out = "root=" + zchain::compute_state_root(chain) + " height=" + std::to_string(chain.height) + "\n";
  for (const auto& [address, amount] : sorted) out += address + "=" + amount + "\n";
  return out;
}

// A node's chain over `store`, opened as the program opens it, whatever the
// bench tools do.
zchain::Blockchain open_like_node(std::shared_ptr<zcore::KvStore> store, const std::string& dir,
                                  ztypes::LogSink& log) {
  zchain::ChainEnv env;
  env.log = &log;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), std::move(store), dir, env);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return {};
  }
  return std::move(*opened);
}

// A node opened over a store that holds the stored blocks alone: it replays them.
zchain::Blockchain replayed(zcore::KvStore& written, const std::string& dir, ztypes::LogSink& log) {
  auto blocks_only = std::make_shared<storage::MemoryStore>();
  EXPECT_TRUE(written
                  .scan("block:",
                        [&](std::string_view key, std::string_view value) {
                          if (key.substr(0, 6) != "block:") return false;
                          EXPECT_TRUE(blocks_only->put(key, value).ok());
                          return true;
                        })
                  .ok());
  return open_like_node(blocks_only, dir, log);
}

struct BenchCase {
  const char* name;
  std::function<ztypes::Status(zchain::Blockchain&)> write;
};

const BenchCase kBenches[] = {
    // bench/history: one transfer a block, to 16 addresses in turn (its
    // block #4 paid 0x…1002, the router, when they started at 0x…1000).
    {"history",
     [](zchain::Blockchain& chain) {
       ztest::TransferProducer producer;
       for (int i = 0; i < 20; ++i)
         if (auto s = producer.append(chain, 1, ztypes::kUnitsPerCoin / 1000, 16); !s) return s;
       return ztypes::Status{};
     }},
    // bench/sync: ten transfers a block.
    {"sync",
     [](zchain::Blockchain& chain) {
       ztest::TransferProducer producer;
       for (int i = 0; i < 6; ++i)
         if (auto s = producer.append(chain, 10, ztypes::kUnitsPerCoin, 5000); !s) return s;
       return ztypes::Status{};
     }},
    // bench/rpc: its first block funds the payer of all the others.
    {"rpc", [](zchain::Blockchain& chain) { return ztest::write_rpc_bench_blocks(chain, 12); }},
};

void PrintTo(const BenchCase& c, std::ostream* os) { *os << c.name; }

class BenchChains : public ::testing::TestWithParam<BenchCase> {};

TEST_P(BenchChains, AFollowerTakesEveryBlockAndEndsWhereTheStoreOpensAndReplays) {
  TempDir dir;
  ztest::CaptureSink log;
  const std::string writer_dir = (dir.path / "writer").string();
  std::vector<zblock::ZBlock> blocks;
  {
    auto writer = ztest::open_bench_chain(writer_dir, log);
    ASSERT_TRUE(writer.ok()) << writer.error();
    auto written = GetParam().write(writer->chain);
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_TRUE(writer->store->flush().ok());
    for (std::uint64_t i = 1; i < writer->chain.height; ++i) blocks.push_back(*zchain::block_by_index(writer->chain, i));
  }
  ASSERT_GT(blocks.size(), 4u);

  auto follower = open_like_node(std::make_shared<storage::MemoryStore>(), (dir.path / "follower").string(), log);
  for (const auto& block : blocks) {
    auto prepared = zchain::prepare_peer_block(block);
    const auto verdict = zchain::take_foreign_block(follower, prepared, {"writer"}, zchain::NodeRole::Primary);
    ASSERT_EQ(verdict.kind, zchain::ForeignVerdict::Kind::Taken) << "block #" << block.index << ": " << verdict.reason;
  }

  auto store = storage::open_rocks_store(writer_dir);
  ASSERT_TRUE(store.ok()) << store.error();
  const auto restarted = open_like_node(*store, writer_dir, log);
  EXPECT_EQ(balances_text(follower), balances_text(restarted)) << "restored from the store";
  const auto replay = replayed(**store, (dir.path / "replay").string(), log);
  EXPECT_EQ(balances_text(follower), balances_text(replay)) << "replayed from the blocks";
}

INSTANTIATE_TEST_SUITE_P(Benches, BenchChains, ::testing::ValuesIn(kBenches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
