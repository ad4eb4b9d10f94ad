// Cost of the node-level answers on a long chain: a full window of 10,000
// held blocks and 100,000 balances. The figures that sum over the whole record
// ("/chain/info", "/get_total_supply", "/transactions") against the ones that
// read a few fields.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "util/console.hpp"
#include "zapi/answers/chain_reads.hpp"
#include "zapi/answers/node_answers.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace {

// Builds one in-memory chain on first use and measures how long each answer takes to be built from
// it and serialised. Every benchmark hands `run` a builder and a checker, and `run` compares one
// answer with the expected fields before its timed loop starts. They all share the chain from
// `long_chain`, so a builder that changed it would alter what later benchmarks measure. `log` is
// declared before `chain` because the environment keeps its address, so it has to outlive the
// chain.
struct LongChain {
  ztypes::NullSink log;
  zchain::Blockchain chain;

  LongChain() {
    zchain::ChainEnv env;
    env.log = &log;
    env.clock = &util::system_clock();
    env.chain_id = 1383295057;
    chain = zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env);
    zchain::create_genesis(chain);
    // Keys are 40 zero-padded hex digits: i = 0 gives an address ending in 10 with balance
    // 1,000,000, and i = 99,999 one ending in 186af with 1,099,999.
    for (int i = 0; i < 100'000; ++i) chain.ledger.balances[fmt::format("zPub{:040x}", i + 16)] = 1'000'000 + i;
    for (std::uint64_t index = 1; index <= 10'000; ++index) {
      zblock::ZBlock block;
      block.index = index;
      // Read afresh on each pass, so a block links to the tip left by the append before it.
      block.previous_hash = chain.tip_hash;
      block.timestamp = {1780000000 + static_cast<std::int64_t>(index), 0};
      block.validator_signature = "0x00000000000000000000000000000000000000aa";
      for (int t = 0; t < 3; ++t) {
        // The nonce is index * 10 + t with t below 3, so none repeats: block 1 uses 10 to 12,
        // block 2 uses 20 to 22.
        block.transactions.push_back({fmt::format("zPub{:040x}", index), fmt::format("zPub{:040x}", index + 1),
                                      1000, 1, index * 10 + t, "zSig", {}});
      }
      zchain::append_block(chain, block, zblock::hash_block(block));
    }
    // The chain's height is the next index to fill, 10,001 here, while the answers are expected to
    // report 10,000.
    chain.height = chain.blocks.back().index + 1;
  }
};

LongChain& long_chain() {
  static LongChain instance;
  return instance;
}

// The answer is checked once, outside the timing: a figure for a wrong
// answer would mean nothing.
template <class Build, class Check>
void run(benchmark::State& state, Build build, Check check) {
  auto& chain = long_chain().chain;
  if (const std::string fault = check(build(chain)); !fault.empty()) return state.SkipWithError(fault.c_str());
  for (auto _ : state) {
    // Serialising is timed along with building the document.
    auto text = build(chain).dump();
    benchmark::DoNotOptimize(text);
  }
}

// Empty when `doc[key]` is `want`, else what differs.
std::string expect(const nlohmann::json& doc, const char* key, const nlohmann::json& want) {
  // The key is tested first because `[]` on a const document is undefined for a missing key.
  if (doc.contains(key) && doc[key] == want) return {};
  return fmt::format("{}: {} instead of {}", key, doc.contains(key) ? doc[key].dump() : "nothing", want.dump());
}

const std::string kTip = fmt::format("zPub{:040x}", 10'001);  // the receiver of the last block's transfers

void BM_ChainStats(benchmark::State& s) {
  // Joined results are empty only when both fields match; 10,000 blocks of 3 transfers give the
  // 30,000.
  run(s, [](auto& c) { return zapi::answers::chain_stats_json(c, 1383295057); },
      [](const nlohmann::json& doc) { return expect(doc, "height", 10'000) + expect(doc, "total_transactions", 30'000); });
}
void BM_TotalSupply(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::total_supply_json(c); },
      [](const nlohmann::json& doc) { return expect(doc, "symbol", "ZANVO"); });
}
void BM_LatestBlock(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::latest_block_json(c); },
      [](const nlohmann::json& doc) { return expect(doc, "height", 10'000) + expect(doc, "transactions", 3); });
}
void BM_NodeIdentity(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::node_identity_json(c, 1383295057, {1780000000, 0}, "primary"); },
      [](const nlohmann::json& doc) {
        return expect(doc, "latest_block_hash", long_chain().chain.tip_hash) + expect(doc, "node_role", "primary");
      });
}
void BM_BlockListing(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::block_listing_json(c); },
      [](const nlohmann::json& doc) {
        // Indexing an empty const array is undefined, so this comes before `[0]`.
        if (!doc.contains("blocks") || doc["blocks"].empty()) return std::string("no blocks listed");
        return expect(doc["blocks"][0], "height", 10'000);
      });
}
void BM_TransactionListing(benchmark::State& s) {
  run(s, [](auto& c) { return zapi::answers::transaction_listing_json(c); },
      [](const nlohmann::json& doc) {
        if (!doc.contains("transactions") || doc["transactions"].empty()) return std::string("no transactions listed");
        // Expects the newest block first; its three transfers share one receiver, so their order
        // among themselves is not checked.
        return expect(doc["transactions"][0], "block_height", 10'000) + expect(doc["transactions"][0], "receiver", kTip);
      });
}

BENCHMARK(BM_ChainStats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TotalSupply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LatestBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeIdentity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockListing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransactionListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
