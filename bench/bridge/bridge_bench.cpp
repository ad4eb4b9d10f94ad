// Swaps per second through the JSON-RPC dispatcher (signature check, guard,
// chain operation and store batch on an in-memory store); each swap queues
// its native side as a system record and the queue is stored whole, so the
// cost grows with the records waiting for the next block. Then the cost of
// one deposit check against a fake explorer on loopback, and pool reads while
// deposit checks wait on a slow explorer: the chain lock is not held during
// those waits, so the reads keep their speed.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "node/node_context.hpp"
#include "util/console.hpp"
#include "storage/memory_ports.hpp"
#include "storage/memory_store.hpp"
#include "zapi/rpc/bridge_methods.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zapi_bridge/fake_explorer.hpp"
#include "zbridge_explorer/explorer_client.hpp"
#include "zcore/zbridge/bridge_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

const std::string kCustody = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
const std::string kTx = "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16";

struct Key {
  unsigned char secret[32];
  std::string address;
  explicit Key(unsigned char seed) {
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(seed + i + 1);
    ztypes::SecretKey32 k{};
    std::copy(std::begin(secret), std::end(secret), k.begin());
    address = ztypes::key_text_forms(ztypes::key_pair_from_secret(k).value()).native_address;
  }
  std::string sign(const std::string& text) const {
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    const auto digest = ztypes::sha256(text);
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret, nullptr, nullptr);
    unsigned char compact[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &sig);
    return "zSig" + ztypes::hex_encode(std::string_view(reinterpret_cast<const char*>(compact), 64));
  }
};

struct Node {
  ztypes::NullSink quiet;
  ztest::FakeExplorer explorer;
  zbridge::BridgeSettings settings;
  std::shared_ptr<node::AppState> state = std::make_shared<node::AppState>();
  std::shared_ptr<node::ChainRecord> record;

  Node() {
    zchain::ChainEnv env;
    env.log = &quiet;
    env.clock = &util::system_clock();
    env.chain_id = 1383295057;
    storage::MemoryGenesisLock lock;
    auto store = std::make_shared<storage::MemoryStore>();
    auto opened = zchain::open_chain(std::make_shared<zchain::ValidatorSet>(), store, lock,
                                     std::make_shared<storage::MemoryQuarantine>(), env);
    auto context = node::new_node_context(std::move(*opened));
    state = std::move(context.state);
    record = std::move(context.chain);
    settings.custody_address = kCustody;
    settings.verification_api = explorer.base();
    auto bridge = zbridge::open_bridge_state(settings, store, &quiet);
    state->bridge = std::make_shared<util::Shared<zbridge::BridgeState>>(std::move(*bridge));
    auto s = std::make_shared<const zbridge::BridgeSettings>(settings);
    state->deposits = zbridge_explorer::make_explorer_verifier(s);
    zapi::install_bridge_methods(*state, s);
    explorer.set_tip("840001");
  }
  std::string call(const std::string& body) {
    auto request = zapi::read_jsonrpc_request(body);
    return zapi::write_jsonrpc_response(zapi::dispatch_rpc(*state, std::get<zapi::JsonRpcRequest>(request)).second);
  }
};

void BM_swap_zanvo_for_zwbtc_rpc(benchmark::State& bench) {
  static Node node;
  static Key holder(7);
  constexpr int kSwaps = 2'000;
  static std::vector<std::string> bodies = [] {
    node.record->change([](zchain::Blockchain& chain) {
      (void)zchain::credit_from_treasury(chain, {{holder.address, ztypes::Amount{30'000'000} * ztypes::kUnitsPerCoin}});
    });
    std::vector<std::string> out;
    for (int i = 0; i < kSwaps; ++i) {
      // 1000 coins and a distinct remainder: every request signs its own text.
      const std::string amount = fmt::format("1000{:018}", i);
      const std::string sig = holder.sign("swap_zanvo_for_zwbtc:" + holder.address + ":" + amount);
      out.push_back(fmt::format(
          R"({{"jsonrpc":"2.0","method":"swap_zanvo_for_zwbtc","params":{{"address":"{}","amount_zanvo":"{}","signature":"{}"}},"id":1}})",
          holder.address, amount, sig));
    }
    return out;
  }();
  // Kept and read after the timing: a figure for refusals would mean nothing.
  std::vector<std::string> answers(bodies.size());
  std::size_t i = 0;
  for (auto _ : bench) {
    answers[i % answers.size()] = node.call(bodies[i % bodies.size()]);
    ++i;
  }
  for (const auto& answer : answers)
    if (answer.find("\"zwbtc_out_satoshis\"") == std::string::npos) return bench.SkipWithError(("swap refused: " + answer).c_str());
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_swap_zanvo_for_zwbtc_rpc)->Iterations(2'000)->Unit(benchmark::kMicrosecond);

void BM_deposit_check(benchmark::State& bench) {
  static Node node;
  static Key holder(9);
  node.explorer.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "1000000", holder.address.substr(4)));
  for (auto _ : bench) {
    auto r = zbridge_explorer::verify_btc_deposit(node.settings, kTx, holder.address);
    if (!r.ok()) bench.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_deposit_check)->Unit(benchmark::kMicrosecond);

void BM_pool_read_while_deposits_wait(benchmark::State& bench) {
  static Node node;
  static Key holder(11);
  node.explorer.set("/api/tx/" + kTx,
                    {200, ztest::deposit_tx(kTx, kCustody, "1000000", std::string(40, 'b')), 200});
  std::atomic<bool> stop{false};
  std::mutex fault_mu;
  std::string fault;  // the first deposit answer that was not the expected refusal
  std::vector<std::thread> waiting;
  for (int t = 0; t < 4; ++t)
    waiting.emplace_back([&] {
      const std::string body = fmt::format(
          R"({{"jsonrpc":"2.0","method":"submit_btc_deposit","params":{{"btc_txid":"{}","zanvo_recipient":"{}"}},"id":1}})",
          kTx, holder.address);
      // Refused after the explorer's 200 ms: the deposit names another recipient.
      // The per-client cap on explorer calls may refuse one that arrives while
      // the previous call's slot is still being let go: also a wait, not a fault.
      while (!stop) {
        const std::string answer = node.call(body);
        if (answer.find("Deposit recipient mismatch") != std::string::npos) continue;
        if (answer.find("Too many deposit checks from this client") != std::string::npos) continue;
        std::lock_guard lock(fault_mu);
        if (fault.empty()) fault = "deposit check answered: " + answer;
      }
    });
  const std::string read = R"({"jsonrpc":"2.0","method":"get_zwbtc_pool","id":1})";
  const std::string expected = node.call(read);
  std::string last;
  for (auto _ : bench) {
    last = node.call(read);
  }
  stop = true;
  for (auto& t : waiting) t.join();
  if (expected.find("\"pool\":\"zWBTC/ZANVO\"") == std::string::npos) fault = "pool read answered: " + expected;
  else if (last != expected) fault = "pool read changed: " + last;
  if (!fault.empty()) return bench.SkipWithError(fault.c_str());
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_pool_read_while_deposits_wait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
