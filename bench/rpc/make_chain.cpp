// Builds a data directory for bench/rpc.sh: a block whose reward funds key 1,
// then 10,000 one-transfer blocks, each key 1's signed payment to one of
// 10,000 accounts (a chain every follower takes), then 90,000 more funded
// accounts written as state keys in one batch (the store form the node
// restores at opening; no block carries them).
//   rpc_bench_chain <data dir> [blocks] [accounts]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "util/console.hpp"
#include "storage/chain_files.hpp"
#include "support/chain_on_files.hpp"
#include "support/transfer_blocks.hpp"
#include "storage/rocks_store.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zvm/zvm_executor.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data dir> [blocks] [accounts]\n", argv[0]);
    return 2;
  }
  const std::string data_dir = argv[1];
  const std::uint64_t blocks = argc > 2 ? std::stoull(argv[2]) : 10'000;
  const std::uint64_t accounts = argc > 3 ? std::stoull(argv[3]) : 100'000;
  std::filesystem::create_directories(data_dir);
  auto store = storage::open_rocks_store(data_dir);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().c_str());
    return 1;
  }
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), *store, data_dir, env);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  zchain::Blockchain chain = std::move(*opened);
  const auto start = std::chrono::steady_clock::now();
  const auto account = ztest::rpc_bench_account;
  if (auto written = ztest::write_rpc_bench_blocks(chain, std::min(blocks, accounts)); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  // The remaining accounts, paid from the treasury, in one batch.
  std::vector<std::pair<std::string, ztypes::Amount>> credits;
  for (std::uint64_t i = blocks; i < accounts; ++i) credits.emplace_back(account(i), 1000 * ztypes::kUnitsPerCoin);
  if (auto status = zchain::credit_from_treasury(chain, credits); !status) {
    std::fprintf(stderr, "commit: %s\n", status.error().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: tip index %llu, %zu accounts, %.1f s; funded account: %s\n", data_dir.c_str(),
              static_cast<unsigned long long>(chain.blocks.back().index), chain.ledger.balances.size(), seconds,
              account(0).c_str());
  return 0;
}
