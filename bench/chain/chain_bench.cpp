// Throughput of the chain's main paths with storage on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string_view>

#include <secp256k1.h>

#include "util/console.hpp"
#include "storage/chain_files.hpp"
#include "storage/rocks_store.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"
#include "zcore/zchain/block_ids.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace {

using zchain::Amount;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("zchain-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Account addresses: "zPub" and 40 digits.
std::string account(std::size_t i) {
  const std::string digits = std::to_string(1'000'000'000 + i);
  return "zPub" + std::string(40 - digits.size(), '0') + digits;
}

zchain::Blockchain open(const std::string& dir, ztypes::LogSink& log,
                        std::function<void(std::size_t)> on_blocks_held = {}) {
  auto store = storage::open_rocks_store(dir + "/db");
  zchain::ChainEnv env;
  env.log = &log;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  env.on_blocks_held = std::move(on_blocks_held);
  storage::GenesisLockFile lock(dir);
  auto chain = zchain::open_chain(std::make_shared<zchain::ValidatorSet>(), *store, lock,
                                 std::make_shared<storage::QuarantineFiles>(dir), env);
  return std::move(*chain);
}

// Transfers between 100,000 funded accounts, each sealed and written with its state.
void BM_SubmitTransfer(benchmark::State& state) {
  TempDir dir;
  ztypes::NullSink log;
  auto chain = open(dir.path.string(), log);
  constexpr std::size_t kAccounts = 100'000;
  for (std::size_t i = 0; i < kAccounts; ++i) chain.ledger.balances[account(i)] = Amount{1'000'000'000'000};
  zchain::recount_figures(chain);
  std::uint64_t nonce = 0;
  std::size_t from = 0;
  for (auto _ : state) {
    const std::size_t to = (from + 7919) % kAccounts;
    auto hash = zchain::submit_transfer(chain, ztx::ZTx{account(from), account(to), 20'000, 1, nonce++, "", {}}, true);
    if (!hash.ok()) state.SkipWithError(hash.error().c_str());
    from = (from + 1) % kAccounts;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitTransfer)->Unit(benchmark::kMicrosecond)->Iterations(50'000);

// A data directory holding `blocks` stored blocks of one transfer each.
void store_blocks(const std::string& dir, std::uint64_t blocks, benchmark::State& state) {
  ztypes::NullSink log;
  auto chain = open(dir, log);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    auto hash = zchain::submit_transfer(
        chain, ztx::ZTx{std::string(zcore::kTreasuryAddress), account(i % 1000), 20'000, 1, i, "", {}}, true);
    if (!hash.ok()) state.SkipWithError(hash.error().c_str());
  }
}

// Opening a data directory that holds 100,000 stored blocks.
void BM_ReopenChain(benchmark::State& state) {
  TempDir dir;
  store_blocks(dir.path.string(), 100'000, state);
  for (auto _ : state) {
    ztypes::NullSink log;
    auto chain = open(dir.path.string(), log);
    if (chain.height != 100'001) state.SkipWithError("wrong height");
  }
}
BENCHMARK(BM_ReopenChain)->Unit(benchmark::kMillisecond)->Iterations(3);

// A memory figure of this process's status (KiB), such as "VmRSS:".
std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}
// The resident memory's peak since the last reset, and a reset of it to what is resident now.
std::uint64_t peak_resident_kib() { return status_kib("VmHWM:"); }
std::uint64_t resident_kib() { return status_kib("VmRSS:"); }
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The first start of a data directory of 100,000 blocks written before the
// block ids were kept: the index is built from the stored blocks read one at
// a time. Counters: the most blocks one read held decoded at once, and the
// resident memory the opening added at its peak (MiB).
void BM_FirstStartBuildsBlockIds(benchmark::State& state) {
  TempDir dir;
  store_blocks(dir.path.string(), 100'000, state);
  std::size_t most = 0;
  double peak_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto store = storage::open_rocks_store(dir.path.string() + "/db");
      if (!store.ok() || !(*store)->remove_range(zchain::kBlockIdPrefix, "state:blockid;").ok() ||
          !(*store)->remove("state:blockids").ok())
        state.SkipWithError("could not remove the block ids");
    }
    reset_peak_resident();
    const std::uint64_t before = resident_kib();
    state.ResumeTiming();
    ztypes::NullSink log;
    auto chain = open(dir.path.string(), log, [&](std::size_t held) { most = std::max(most, held); });
    if (chain.height != 100'001 || !chain.books.block_ids_whole) state.SkipWithError("no whole index");
    peak_mib = std::max(peak_mib, static_cast<double>(peak_resident_kib() - before) / 1024);
  }
  state.counters["blocks_held_at_once"] = static_cast<double>(most);
  state.counters["peak_added_mib"] = peak_mib;
}
BENCHMARK(BM_FirstStartBuildsBlockIds)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string sign(const ztx::ZTx& tx, const std::array<std::uint8_t, 32>& key) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  ztx::ZTx copy = tx;
  copy.signature.clear();
  const auto bytes = ztx::encode_tx_to_vec(copy);
  const auto digest = ztypes::sha256(std::span<const std::uint8_t>(bytes));
  secp256k1_ecdsa_signature sig;
  secp256k1_ecdsa_sign(ctx, &sig, digest.data(), key.data(), nullptr, nullptr);
  std::uint8_t compact[64];
  secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
  return "zSig" + ztypes::hex_encode(std::span<const std::uint8_t>(compact, 64));
}

// A chain with `accounts` funded receivers and `signers` funded senders, and
// `blocks` linked peer blocks of `per_block` signed transfers, built ahead
// outside any timing.
struct PeerBlockSetup {
  std::vector<std::array<std::uint8_t, 32>> keys;
  std::vector<std::string> signers;
  std::vector<zblock::ZBlock> blocks;
};

PeerBlockSetup fund_and_build_blocks(zchain::Blockchain& chain, std::size_t accounts, std::size_t signers,
                                     std::size_t blocks, int per_block) {
  PeerBlockSetup out;
  for (std::size_t i = 0; i < accounts; ++i) chain.ledger.balances[account(i)] = Amount{1'000'000'000'000};
  out.keys.resize(signers);
  out.signers.resize(signers);
  for (std::size_t i = 0; i < signers; ++i) {
    out.keys[i] = {};
    out.keys[i][30] = static_cast<std::uint8_t>((i + 1) >> 8);
    out.keys[i][31] = static_cast<std::uint8_t>(i + 1);
    auto pair = ztypes::key_pair_from_secret(out.keys[i]);
    out.signers[i] = ztypes::native_address_text(ztypes::public_key_to_address(pair.value().public_key));
    chain.ledger.balances[out.signers[i]] = Amount{1'000'000'000'000'000'000};
  }
  zchain::recount_figures(chain);
  std::string previous = chain.tip_hash;
  std::uint64_t nonce = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    zblock::ZBlock block;
    block.index = chain.height + b;
    block.previous_hash = previous;
    block.timestamp = {1773000000 + static_cast<std::int64_t>(b), 0};
    for (int t = 0; t < per_block; ++t) {
      const std::size_t s = (b * per_block + t) % signers;
      ztx::ZTx tx{out.signers[s], account((b * 7919 + t * 104729) % accounts), 5'000, 1, nonce++, "", {}};
      tx.signature = sign(tx, out.keys[s]);
      block.transactions.push_back(std::move(tx));
    }
    previous = zblock::hash_block(block);
    out.blocks.push_back(std::move(block));
  }
  return out;
}

// Peer blocks of 100 signed transfers each, over 100,000 funded accounts.
void BM_AddPeerBlock(benchmark::State& state) {
  TempDir dir;
  ztypes::NullSink log;
  auto chain = open(dir.path.string(), log);
  constexpr std::size_t kAccounts = 100'000;
  const std::vector<zblock::ZBlock> prepared =
      fund_and_build_blocks(chain, kAccounts, 500, static_cast<std::size_t>(state.max_iterations), 100).blocks;
  std::map<std::string, Amount> expected;
  for (const auto& block : prepared)
    for (const auto& tx : block.transactions) {
      expected.emplace(tx.sender, chain.ledger.balances.at(tx.sender));
      expected.emplace(tx.receiver, chain.ledger.balances.at(tx.receiver));
    }
  std::size_t next = 0;
  for (auto _ : state) {
    auto status = zchain::add_peer_block(chain, prepared[next++]);
    if (!status.ok()) return state.SkipWithError(status.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());

  // What the timed calls did, worked out apart: every transfer moved its
  // amount and fee (below the royalty threshold), and the kept state root is
  // the one computed from scratch over the resulting balances.
  for (std::size_t b = 0; b < next; ++b)
    for (const auto& tx : prepared[b].transactions) {
      expected[tx.sender] -= tx.amount + tx.fee;
      expected[tx.receiver] += tx.amount;
    }
  for (const auto& [address, balance] : expected)
    if (zchain::balance_of(chain, address) != balance) return state.SkipWithError("a balance differs after the blocks");
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  auto fresh = zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env);
  fresh.ledger.balances = chain.ledger.balances;
  if (zchain::compute_state_root(fresh) != zchain::compute_state_root(chain))
    state.SkipWithError("the kept state root differs from a fresh one");
}
BENCHMARK(BM_AddPeerBlock)->Unit(benchmark::kMillisecond)->Iterations(200);

// What a peer block of 10 transfers costs under the chain lock once its
// signatures were checked ahead (as the peer network and the catch-up do),
// over 10,000 funded accounts.
void BM_AddPreparedPeerBlock(benchmark::State& state) {
  TempDir dir;
  ztypes::NullSink log;
  auto chain = open(dir.path.string(), log);
  std::vector<zchain::PreparedBlock> prepared;
  for (auto& block : fund_and_build_blocks(chain, 10'000, 200, static_cast<std::size_t>(state.max_iterations), 10).blocks)
    prepared.push_back(zchain::prepare_peer_block(std::move(block)));
  std::size_t next = 0;
  for (auto _ : state) {
    auto status = zchain::add_peer_block(chain, std::move(prepared[next++]));
    if (!status.ok()) return state.SkipWithError(status.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddPreparedPeerBlock)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// The state root after a block's worth of changes, over 10^6 balances.
void BM_StateRoot(benchmark::State& state) {
  ztypes::NullSink log;
  zchain::ChainEnv env;
  env.log = &log;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  auto chain = zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env);
  constexpr std::size_t kBalances = 1'000'000;
  for (std::size_t i = 0; i < kBalances; ++i) chain.ledger.balances[account(i)] = i;
  benchmark::DoNotOptimize(zchain::compute_state_root(chain));  // the first root builds the cache
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    for (int i = 0; i < static_cast<int>(state.range(0)); ++i) chain.ledger.balances[account(rng() % kBalances)] += 1;
    benchmark::DoNotOptimize(zchain::compute_state_root(chain));
  }
}
BENCHMARK(BM_StateRoot)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The first root over 10^6 balances, nothing cached.
void BM_StateRootCold(benchmark::State& state) {
  ztypes::NullSink log;
  zchain::ChainEnv env;
  env.log = &log;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env);
    for (std::size_t i = 0; i < 1'000'000; ++i) chain.ledger.balances[account(i)] = i;
    state.ResumeTiming();
    benchmark::DoNotOptimize(zchain::compute_state_root(chain));
  }
}
BENCHMARK(BM_StateRootCold)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
