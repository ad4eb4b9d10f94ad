// Writes a data directory holding a chain of N blocks, each with one signed
// transfer, added through the peer path so the store is what any node keeps.
// bench/history.sh starts node builds on it to time start-up and read memory.
//   history_bench write <data dir> <blocks>
//   history_bench open <data dir>   (the chain's opening alone: time and resident memory)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "support/chain_on_files.hpp"
#include "util/console.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/zsign.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int write(const std::string& data_dir, std::uint64_t blocks) {
  std::filesystem::create_directories(data_dir);
  auto rocks = storage::open_rocks_store(data_dir);
  if (!rocks) return std::fprintf(stderr, "store: %s\n", rocks.error().c_str()), 1;
  // Queued writes, as the node program opens its store.
  auto store = std::make_shared<storage::WriteBehind>(*rocks);
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), store, data_dir, env);
  if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().c_str()), 1;
  zchain::Blockchain chain = std::move(*opened);

  ztypes::SecretKey32 secret{};
  secret[31] = 1;
  auto key = ztypes::key_pair_from_secret(secret);
  const std::string sender = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";
  std::array<std::uint8_t, 32> entropy{};
  const auto start = Clock::now();
  for (std::uint64_t nonce = 0; chain.height <= blocks;) {
    zblock::ZBlock block;
    block.index = chain.height;
    block.previous_hash = chain.tip_hash;
    block.timestamp = util::system_clock().now();
    block.validator_signature = sender;
    block.state_root = zchain::compute_state_root(chain);
    // The first block pays the sender its reward; every later one spends a coin of it.
    if (block.index > 1) {
      ztx::ZTx tx{sender, fmt::format("zPub{:040x}", 0x1000 + (nonce % 16)), ztypes::kUnitsPerCoin / 1000, 0, ++nonce,
                  "", {}};
      entropy[0] = static_cast<std::uint8_t>(nonce);
      entropy[1] = static_cast<std::uint8_t>(nonce >> 8);
      tx.signature = *ztypes::sign_message(ztx::encode_tx_to_vec(tx), key->secret, entropy);
      block.transactions.push_back(std::move(tx));
    }
    if (auto added = zchain::add_peer_block(chain, std::move(block)); !added)
      return std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(chain.height), added.error().c_str()), 1;
    if (chain.height % 100'000 == 0)
      std::fprintf(stderr, "%llu blocks, %.0f s\n", static_cast<unsigned long long>(chain.height),
                   std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (auto s = store->flush(); !s) return std::fprintf(stderr, "flush: %s\n", s.error().c_str()), 1;
  std::printf("%llu blocks written in %.1f s\n", static_cast<unsigned long long>(chain.height),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

std::uint64_t resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096 / (1024 * 1024);
}

int open(const std::string& data_dir) {
  const auto start = Clock::now();
  auto rocks = storage::open_rocks_store(data_dir);
  if (!rocks) return std::fprintf(stderr, "store: %s\n", rocks.error().c_str()), 1;
  const auto store_opened = Clock::now();
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), *rocks, data_dir, env);
  if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().c_str()), 1;
  const auto done = Clock::now();
  std::printf("height %llu: store opened in %.0f ms, chain in %.0f ms, resident %llu MB\n",
              static_cast<unsigned long long>(opened->height),
              std::chrono::duration<double, std::milli>(store_opened - start).count(),
              std::chrono::duration<double, std::milli>(done - store_opened).count(),
              static_cast<unsigned long long>(resident_mb()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "write" && argc == 4) return write(argv[2], std::stoull(argv[3]));
  if (what == "open" && argc == 3) return open(argv[2]);
  std::fprintf(stderr, "usage: %s write <data dir> <blocks>\n       %s open <data dir>\n", argv[0], argv[0]);
  return 2;
}
