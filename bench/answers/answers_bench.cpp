// Cost of the node-level answers on a long chain: a full window of 10,000
// held blocks and 100,000 balances. The figures that sum over the whole record
// ("/chain/info", "/get_total_supply", "/transactions") against the ones that
// read a few fields.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "config/console.hpp"
#include "zapi/answers/chain_reads.hpp"
#include "zapi/answers/node_answers.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace {

struct LongChain {
  ztypes::NullSink log;
  zchain::Blockchain chain;

  LongChain() {
    zchain::ChainEnv env;
    env.log = &log;
    env.clock = &config::system_clock();
    env.chain_id = 1383295057;
    chain = zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env);
    zchain::create_genesis(chain);
    for (int i = 0; i < 100'000; ++i) chain.balances[fmt::format("zPub{:040x}", i + 16)] = 1'000'000 + i;
    for (std::uint64_t index = 1; index <= 10'000; ++index) {
      zblock::ZBlock block;
      block.index = index;
      block.previous_hash = chain.tip_hash;
      block.timestamp = {1780000000 + static_cast<std::int64_t>(index), 0};
      block.validator_signature = "0x00000000000000000000000000000000000000aa";
      for (int t = 0; t < 3; ++t) {
        block.transactions.push_back({fmt::format("zPub{:040x}", index), fmt::format("zPub{:040x}", index + 1),
                                      1000, 1, index * 10 + t, "zSig", {}});
      }
      zchain::append_block(chain, block, zblock::hash_block(block));
    }
    chain.height = chain.blocks.back().index + 1;
  }
};

LongChain& long_chain() {
  static LongChain instance;
  return instance;
}

template <class Build>
void run(benchmark::State& state, Build build) {
  auto& chain = long_chain().chain;
  for (auto _ : state) {
    auto text = build(chain).dump();
    benchmark::DoNotOptimize(text);
  }
}

void BM_ChainStats(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::chain_stats_json(c, 1383295057); });
}
void BM_TotalSupply(benchmark::State& s) { run(s, [](auto& c) { return zapi::answers::total_supply_json(c); }); }
void BM_LatestBlock(benchmark::State& s) { run(s, [](auto& c) { return zapi::answers::latest_block_json(c); }); }
void BM_NodeIdentity(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::node_identity_json(c, 1383295057, {1780000000, 0}, "primary"); });
}
void BM_BlockListing(benchmark::State& s) { run(s, [](auto& c) { return zapi::answers::block_listing_json(c); }); }
void BM_TransactionListing(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::transaction_listing_json(c); });
}

BENCHMARK(BM_ChainStats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TotalSupply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LatestBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeIdentity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockListing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransactionListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
