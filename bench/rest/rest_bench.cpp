// Requests per second of the "/api" read routes, answered by the application
// on the calling thread (no transport) over a chain of 10,000 held blocks of
// 10 transfers each. The hot address is in every transfer: its history has
// 100,000 entries, so page 1 and the last page show whether a page costs the
// same wherever it lies.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "config/console.hpp"
#include "zapi/router.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace {

const std::string kHot = "zPub00000000000000000000000000000000000000ee";

struct Node {
  ztypes::NullSink log;
  std::shared_ptr<zapi::AppState> state = std::make_shared<zapi::AppState>();
  std::optional<zapi::Application> app;

  Node() {
    zchain::ChainEnv env;
    env.log = &log;
    env.clock = &config::system_clock();
    env.chain_id = 1383295057;
    auto chain = zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env);
    zchain::create_genesis(chain);
    for (std::uint64_t index = 1; index <= 10'000; ++index) {
      zblock::ZBlock block;
      block.index = index;
      block.previous_hash = chain.tip_hash;
      block.timestamp = {1780000000 + static_cast<std::int64_t>(index), 0};
      block.validator_signature = "0x00000000000000000000000000000000000000aa";
      for (std::uint64_t t = 0; t < 10; ++t)
        block.transactions.push_back({kHot, fmt::format("zPub{:040x}", index * 10 + t), 1000, 1, index * 10 + t,
                                      "zSig", {}});
      zchain::append_block(chain, block, zblock::hash_block(block));
    }
    chain.height = chain.blocks.back().index + 1;
    chain.balances[kHot] = 1'000'000;
    zchain::recount_figures(chain);
    state->chain = std::make_shared<zapi::Shared<zchain::Blockchain>>(std::move(chain));
    app.emplace(zapi::build_router(state));
  }

  zapi::http::Response get(const std::string& target) const {
    zapi::http::Request r;
    r.method = "GET";
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.remote_address = "127.0.0.1";
    r.remote_is_loopback = true;
    return app->answer(std::move(r));
  }
};

Node& node() {
  static Node instance;
  return instance;
}

void run(benchmark::State& state, const std::string& target) {
  const Node& n = node();
  if (n.get(target).status != 200) state.SkipWithError("route did not answer 200");
  for (auto _ : state) {
    auto response = n.get(target);
    benchmark::DoNotOptimize(response.body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Balance(benchmark::State& s) { run(s, "/api/wallet/balance/" + kHot); }
void BM_HistoryFirstPage(benchmark::State& s) { run(s, "/api/wallet/history/" + kHot); }
void BM_HistoryLastPage(benchmark::State& s) { run(s, "/api/wallet/history/" + kHot + "?page=5000"); }
void BM_BlockListing(benchmark::State& s) { run(s, "/api/blocks"); }
void BM_TransactionListing(benchmark::State& s) { run(s, "/api/transactions"); }

BENCHMARK(BM_Balance)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryFirstPage)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryLastPage)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockListing)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransactionListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
