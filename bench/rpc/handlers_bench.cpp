// In-process cost of one JSON-RPC request (read the body, dispatch, write the
// answer) for the three methods of bench/rpc.sh, on a chain of 10,000 blocks
// and 100,000 accounts held in memory; threads share the chain lock as HTTP
// workers do.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>

#include "node/node_context.hpp"
#include "util/console.hpp"
#include "storage/memory_ports.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace {

struct Fixture {
  std::shared_ptr<node::AppState> state = std::make_shared<node::AppState>();
  std::shared_ptr<node::ChainRecord> record;
  std::string fault;  // what went wrong while it was made; empty when nothing did
};

Fixture make_fixture() {
  static ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  storage::MemoryGenesisLock lock;
  auto opened = zchain::open_chain(std::make_shared<zchain::ValidatorSet>(), nullptr, lock,
                                  std::make_shared<storage::MemoryQuarantine>(), env);
  Fixture made;
  if (!opened) {
    made.fault = "open: " + opened.error();
    return made;
  }
  auto context = node::new_node_context(std::move(*opened));
  made.state = std::move(context.state);
  made.record = std::move(context.chain);
  made.record->change([&](zchain::Blockchain& chain) {
    const std::string treasury(zcore::kTreasuryAddress);
    std::vector<std::pair<std::string, ztypes::Amount>> credits;
    for (std::uint64_t i = 0; i < 100'000; ++i) {
      const std::string account = fmt::format("zPub{:040x}", 0x1000000 + i);
      if (i < 10'000) {
        auto sent = zchain::submit_transfer(chain, ztx::ZTx{treasury, account, ztypes::kUnitsPerCoin, 0, i + 1, "", {}},
                                            true);
        if (!sent && made.fault.empty()) made.fault = "transfer " + std::to_string(i) + ": " + sent.error();
      } else {
        credits.emplace_back(account, ztypes::kUnitsPerCoin);
      }
    }
    if (auto credited = zchain::credit_from_treasury(chain, credits); !credited && made.fault.empty())
      made.fault = "credits: " + credited.error();
  });
  return made;
}

Fixture& shared_fixture() {
  static Fixture fixture = make_fixture();
  return fixture;
}
node::AppState& shared_state() { return *shared_fixture().state; }

// `between` runs before each request, outside the timing, and says what went
// wrong (empty: nothing). The answer is checked outside the timing too.
template <class Between = std::string (*)()>
void run(benchmark::State& bench, const std::string& body, Between between = [] { return std::string(); }) {
  if (const auto& fault = shared_fixture().fault; !fault.empty()) return bench.SkipWithError(fault.c_str());
  auto& state = shared_state();
  std::string text;
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string fault = between();
    if (!fault.empty()) return bench.SkipWithError(fault.c_str());
    bench.ResumeTiming();
    auto request = zapi::read_jsonrpc_request(body);
    auto [status, answer] = zapi::dispatch_rpc(state, std::get<zapi::JsonRpcRequest>(request));
    text = zapi::write_jsonrpc_response(answer);
    benchmark::DoNotOptimize(text);
  }
  // The figure is for answers, not refusals.
  if (text.find("\"result\"") == std::string::npos) bench.SkipWithError(("no result: " + text).c_str());
  bench.SetItemsProcessed(bench.iterations());
}

void BM_get_latest_block(benchmark::State& s) {
  run(s, R"({"jsonrpc":"2.0","method":"get_latest_block","params":[],"id":1})");
}
void BM_get_account_balance(benchmark::State& s) {
  run(s, R"({"jsonrpc":"2.0","method":"get_account_balance","params":{"address":"zPub0000000000000000000000000000000001000000"},"id":1})");
}
// The chain grows by one block before each call, as on a live node, so no
// answer kept from the call before can serve it.
void BM_get_chain_info(benchmark::State& s) {
  static std::atomic<std::uint64_t> nonce{1'000'000};
  run(s, R"({"jsonrpc":"2.0","method":"get_chain_info","params":[],"id":1})", [] {
    return shared_fixture().record->change([](zchain::Blockchain& chain) {
      auto sent = zchain::submit_transfer(chain,
                                          ztx::ZTx{std::string(zcore::kTreasuryAddress),
                                                   "zPub0000000000000000000000000000000001000000", 1, 0, nonce++, "", {}},
                                          true);
      return sent ? std::string() : "transfer: " + sent.error();
    });
  });
}

BENCHMARK(BM_get_latest_block)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_get_account_balance)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_get_chain_info)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
