// Requests per second of the "/api" read routes, answered by the application
// on the calling thread (no transport) over a chain of 10,000 held blocks of
// 10 transfers each. The hot address is in every transfer: its history has
// 100,000 entries, so page 1 and the last page show whether a page costs the
// same wherever it lies.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "node/node_context.hpp"
#include "util/console.hpp"
#include "zapi/router.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace {

const std::string kHot = "zPub00000000000000000000000000000000000000ee";

struct Node {
  ztypes::NullSink log;
  std::shared_ptr<node::AppState> state = std::make_shared<node::AppState>();
  std::optional<zapi::Application> app;

  Node() {
    zchain::ChainEnv env;
    env.log = &log;
    env.clock = &util::system_clock();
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
    chain.ledger.balances[kHot] = 1'000'000;
    zchain::recount_figures(chain);
    state = node::new_node_context(std::move(chain)).state;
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

// The answer is checked once, outside the timing: a figure for a wrong
// answer would mean nothing.
using Check = std::string (*)(const nlohmann::json&);

void run(benchmark::State& state, const std::string& target, Check check) {
  const Node& n = node();
  const auto first = n.get(target);
  if (first.status != 200) return state.SkipWithError(("answered " + std::to_string(first.status)).c_str());
  const auto doc = nlohmann::json::parse(first.body, nullptr, false);
  if (const std::string fault = doc.is_discarded() ? "not JSON: " + first.body : check(doc); !fault.empty())
    return state.SkipWithError(fault.c_str());
  for (auto _ : state) {
    auto response = n.get(target);
    benchmark::DoNotOptimize(response.body);
  }
  state.SetItemsProcessed(state.iterations());
}

// The first row's (or the last row's) `key`, as JSON text; "none" without rows.
std::string row_value(const nlohmann::json& doc, const char* list, const char* key, bool last = false) {
  if (!doc.contains(list) || !doc[list].is_array() || doc[list].empty()) return "none";
  const auto& row = last ? doc[list].back() : doc[list].front();
  return row.contains(key) ? row[key].dump() : "none";
}
std::string unless(bool fine, const nlohmann::json& doc) { return fine ? std::string() : "answered " + doc.dump().substr(0, 400); }

void BM_Balance(benchmark::State& s) {
  run(s, "/api/wallet/balance/" + kHot, [](const nlohmann::json& d) { return unless(d.value("balance_raw", "") == "1000000", d); });
}
// 100,000 entries, newest first: the first page starts at the newest block, the last ends at the oldest.
void BM_HistoryFirstPage(benchmark::State& s) {
  run(s, "/api/wallet/history/" + kHot, [](const nlohmann::json& d) {
    return unless(d.value("total_transactions", 0) == 100'000 && row_value(d, "transactions", "block_height") == "10000", d);
  });
}
void BM_HistoryLastPage(benchmark::State& s) {
  run(s, "/api/wallet/history/" + kHot + "?page=5000", [](const nlohmann::json& d) {
    return unless(!d.value("has_more", true) && row_value(d, "transactions", "block_height", true) == "1", d);
  });
}
void BM_BlockListing(benchmark::State& s) {
  run(s, "/api/blocks", [](const nlohmann::json& d) { return unless(row_value(d, "blocks", "height") == "10000", d); });
}
void BM_TransactionListing(benchmark::State& s) {
  run(s, "/api/transactions",
      [](const nlohmann::json& d) { return unless(row_value(d, "transactions", "block_height") == "10000", d); });
}

BENCHMARK(BM_Balance)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryFirstPage)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryLastPage)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockListing)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransactionListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
