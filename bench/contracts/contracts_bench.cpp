// The built-in contracts through the chain's EVM seam (the door contract
// calls and wallet transactions use), and what a block stores of the EVM
// state with 10,000 token holders.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "storage/rocks_store.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/zvm/amm_router.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "zcore/zvm/token_ledger.hpp"
#include "zcore/zvm/zvm_executor.hpp"

namespace {

using namespace zvm;

Address holder(std::uint32_t i) {
  Address a{};
  a[0] = 0xbe;
  a[16] = static_cast<std::uint8_t>(i >> 24);
  a[17] = static_cast<std::uint8_t>(i >> 16);
  a[18] = static_cast<std::uint8_t>(i >> 8);
  a[19] = static_cast<std::uint8_t>(i);
  return a;
}

Bytes append_word(Bytes out, const Bytes& word) {
  out.insert(out.end(), word.begin(), word.end());
  return out;
}

Bytes selector(std::uint32_t s) {
  return {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 8),
          static_cast<std::uint8_t>(s)};
}

// An executor whose state has `holders` WZANVO holders and a funded W/Z pool.
std::unique_ptr<zcore::EvmExecutor> funded_executor(std::uint32_t holders) {
  auto exec = make_zvm_executor();
  EvmState& s = *evm_state_of(*exec);
  Word supply;
  for (std::uint32_t i = 0; i < holders; ++i) {
    set_token_balance(s, Token::wzanvo, holder(i), Word(1'000'000'000'000ULL));
    supply = supply + Word(1'000'000'000'000ULL);
  }
  for (Token t : {Token::wzanvo, Token::zwbtc}) {
    set_token_balance(s, t, AMM_ROUTER_CONTRACT, Word(1'000'000'000'000'000ULL));
    set_token_balance(s, t, holder(0), Word(1'000'000'000'000'000ULL));
  }
  set_token_total_supply(s, Token::wzanvo, supply + Word(2'000'000'000'000'000ULL));
  set_token_total_supply(s, Token::zwbtc, Word(2'000'000'000'000'000ULL));
  set_amm_pool(s, amm_pair(WZANVO_CONTRACT, ZWBTC_CONTRACT),
               AmmPool{Word(1'000'000'000'000'000ULL), Word(1'000'000'000'000'000ULL)});
  return exec;
}

// Unpriced calls move no coins; the balances only need to answer.
class NoBalances final : public zcore::EvmBalances {
 public:
  ztypes::Amount balance(const zcore::EvmAddress&) const override { return 0; }
  void set_balance(const zcore::EvmAddress&, ztypes::Amount) override {}
};

// As a contract call does it: checkpoint, run, keep.
void run_call(zcore::EvmExecutor& exec, const zcore::EvmCall& call, benchmark::State& state) {
  const auto mark = exec.checkpoint();
  NoBalances balances;
  auto r = exec.execute(call, balances);
  if (!r.ok()) state.SkipWithError(r.error().c_str());
  else if (!r->success) state.SkipWithError(r->failure.c_str());
  exec.commit(mark);
}

void BM_WzanvoTransfer(benchmark::State& state) {
  auto exec = funded_executor(1000);
  zcore::EvmCall call;
  call.caller = holder(0);
  call.to = WZANVO_CONTRACT;
  std::uint32_t i = 0;
  for (auto _ : state) {
    call.input = append_word(append_word(selector(token_selector::transfer), address_word(holder(++i % 1000))),
                             word_bytes(Word(1)));
    run_call(*exec, call, state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WzanvoTransfer);

void BM_RouterSwapExactTokensForTokens(benchmark::State& state) {
  auto exec = funded_executor(1);
  zcore::EvmCall call;
  call.caller = holder(0);
  call.to = AMM_ROUTER_CONTRACT;
  std::uint32_t i = 0;
  for (auto _ : state) {
    // Alternate directions so the pool stays balanced.
    const bool forward = (++i & 1) != 0;
    Bytes data = selector(router_selector::swap_exact_tokens_for_tokens);
    for (const Word& w : {Word(1'000'000), Word(0), Word(5 * 32)}) data = append_word(data, word_bytes(w));
    data = append_word(data, address_word(holder(0)));
    data = append_word(data, word_bytes(Word(0)));
    data = append_word(data, word_bytes(Word(2)));
    data = append_word(data, address_word(forward ? WZANVO_CONTRACT : ZWBTC_CONTRACT));
    data = append_word(data, address_word(forward ? ZWBTC_CONTRACT : WZANVO_CONTRACT));
    call.input = std::move(data);
    run_call(*exec, call, state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterSwapExactTokensForTokens);

// One block's worth of EVM change (one holder's balance), then what the
// block's batch carries of the state: that holder's record.
void BM_ChangesPerBlock_10kHolders(benchmark::State& state) {
  auto exec = funded_executor(10'000);
  EvmState& s = *evm_state_of(*exec);
  std::uint32_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++i;
    set_token_balance(s, Token::wzanvo, holder(i % 10'000), Word(1'000'000'000'000ULL + i));
    zcore::WriteBatch batch;
    exec->put_changes(batch);
    exec->changes_stored();
    bytes = 0;
    for (const auto& op : batch.ops) bytes += op.key.size() + op.value.size();
    benchmark::DoNotOptimize(batch.ops.data());
  }
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChangesPerBlock_10kHolders)->Unit(benchmark::kMicrosecond);

// The same, with the changes written into RocksDB in a batch as a block does.
void BM_ChangesPerBlockStored_10kHolders(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("contracts-bench-" + std::to_string(std::random_device{}()));
  auto store = storage::open_rocks_store(dir.string());
  if (!store.ok()) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  auto exec = funded_executor(10'000);
  EvmState& s = *evm_state_of(*exec);
  std::uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    set_token_balance(s, Token::wzanvo, holder(i % 10'000), Word(1'000'000'000'000ULL + i));
    zcore::WriteBatch batch;
    batch.put("block:" + std::to_string(i), std::string(600, 'b'));
    exec->put_changes(batch);
    if (auto w = (*store)->write(batch); !w.ok()) state.SkipWithError(w.error().c_str());
    exec->changes_stored();
  }
  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ChangesPerBlockStored_10kHolders)->Unit(benchmark::kMicrosecond);

// The store's side alone: a block's batch carrying a ready-made value of
// `range(0)` bytes under one key: the whole-state document stores wrote before
// (about 580 KB at 10,000 holders), or one changed ledger entry.
void BM_BlockBatchWrite(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("contracts-bench-" + std::to_string(std::random_device{}()));
  auto store = storage::open_rocks_store(dir.string());
  if (!store.ok()) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  std::uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    value[i % value.size()] = static_cast<char>('a' + i % 26);
    zcore::WriteBatch batch;
    batch.put("block:" + std::to_string(i), std::string(600, 'b'));
    batch.put(std::string(kEvmStateKey), value);
    if (auto w = (*store)->write(batch); !w.ok()) state.SkipWithError(w.error().c_str());
  }
  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_BlockBatchWrite)->Arg(581'073)->Arg(80)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
