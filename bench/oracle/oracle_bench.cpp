// Requests per second of get_dynamic_rate and oracle_get_twap on a long
// chain: a full price history (100,000 points), a full window of 10,000 held
// blocks and 100,000 balances, served by several threads at once as the
// node's worker pool would. Between two blocks a request reads only what
// changed, so neither call scans the history or the blocks again.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "node/node_context.hpp"
#include "util/console.hpp"
#include "node/app_state.hpp"
#include "zapi/rpc/gov_methods.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace {

struct LongChain {
  ztypes::NullSink log;
  std::shared_ptr<node::AppState> state = std::make_shared<node::AppState>();

  LongChain() {
    zchain::ChainEnv env;
    env.log = &log;
    env.clock = &util::system_clock();
    env.chain_id = 1383295057;
    auto chain = zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env);
    zchain::create_genesis(chain);
    for (int i = 0; i < 100'000; ++i) chain.ledger.balances[fmt::format("zPub{:040x}", i + 16)] = 1'000'000 + i;
    for (std::uint64_t index = 1; index <= 10'000; ++index) {
      zblock::ZBlock block;
      block.index = index;
      block.previous_hash = chain.tip_hash;
      block.timestamp = {1780000000 + static_cast<std::int64_t>(index), 0};
      for (int t = 0; t < 3; ++t)
        block.transactions.push_back({fmt::format("zPub{:040x}", index), fmt::format("zPub{:040x}", index + 1),
                                      1000, 1, index * 10 + t, "zSig", {}});
      zchain::append_block(chain, block, zblock::hash_block(block));
    }
    chain.height = chain.blocks.back().index + 1;
    chain.exchange.price_history.clear();
    for (std::uint64_t i = 0; i < zchain::kMaxPricePoints; ++i)
      chain.exchange.price_history.push_back({100 + (i * 7919) % 1000, 1000, 100'000, i, i, 1780000000});
    zchain::recount_figures(chain);
    state = node::new_node_context(std::move(chain)).state;
  }
};

LongChain& long_chain() {
  static LongChain instance;
  return instance;
}

// Empty when the answer is a result that `check` accepts; checked once per
// thread, outside the timing.
template <class Check>
std::string fault_of(const zapi::JsonRpcResponse& answer, Check check) {
  if (answer.error) return "refused: " + answer.error->message;
  if (!answer.result) return "no result";
  return check(*answer.result);
}

void BM_GetDynamicRate(benchmark::State& state) {
  auto& app = *long_chain().state;
  // Every held block is read once for the flows: 3 transfers each.
  const std::string fault = fault_of(zapi::rpc_get_dynamic_rate(nullptr, app, {}), [](const nlohmann::json& r) {
    const auto& flows = r.value("chain_flows", nlohmann::json::object());
    return flows.value("blocks_scanned", std::uint64_t{0}) == 10'000 && flows.value("total_transactions", std::uint64_t{0}) == 30'000
               ? std::string()
               : "flows: " + flows.dump();
  });
  if (!fault.empty()) return state.SkipWithError(fault.c_str());
  for (auto _ : state) {
    auto answer = zapi::rpc_get_dynamic_rate(nullptr, app, {});
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDynamicRate)->ThreadRange(1, 8)->UseRealTime();

void BM_OracleGetTwap(benchmark::State& state) {
  auto& app = *long_chain().state;
  const nlohmann::json params = {{"window", 100}};
  const std::string fault = fault_of(zapi::rpc_oracle_get_twap(params, app, {}), [](const nlohmann::json& r) {
    return r.value("window_effective", 0) == 100 ? std::string() : "answer: " + r.dump();
  });
  if (!fault.empty()) return state.SkipWithError(fault.c_str());
  for (auto _ : state) {
    auto answer = zapi::rpc_oracle_get_twap(params, app, {});
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OracleGetTwap)->ThreadRange(1, 8)->UseRealTime();

void BM_OracleGetPrice(benchmark::State& state) {
  auto& app = *long_chain().state;
  const std::string fault = fault_of(zapi::rpc_oracle_get_price(nullptr, app, {}), [](const nlohmann::json& r) {
    // The whole history is in the answer's figures.
    return r.value("history_points", std::uint64_t{0}) == zchain::kMaxPricePoints ? std::string() : "answer: " + r.dump();
  });
  if (!fault.empty()) return state.SkipWithError(fault.c_str());
  for (auto _ : state) {
    auto answer = zapi::rpc_oracle_get_price(nullptr, app, {});
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OracleGetPrice)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
