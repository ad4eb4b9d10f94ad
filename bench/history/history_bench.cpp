// Writes a data directory holding a chain of N blocks, each with one signed
// transfer, taken as a follower takes them so the store is what any node keeps.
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
#include "support/chain_on_files.hpp"
#include "support/transfer_blocks.hpp"
#include "util/console.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zvm/zvm_executor.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns 1 at the first block the chain does not take, without going on to the rest.
int write(const std::string& data_dir, std::uint64_t blocks) {
  ztypes::NullSink quiet;
  auto opened = ztest::open_bench_chain(data_dir, quiet);
  if (!opened) return std::fprintf(stderr, "%s\n", opened.error().c_str()), 1;
  zchain::Blockchain& chain = opened->chain;
  ztest::TransferProducer producer;
  const auto start = Clock::now();
  // The bound is on the chain's height, not on the number of appends: the loop ends once height is
  // blocks + 1, and a chain already past `blocks` gets nothing added.
  while (chain.height <= blocks) {
    if (auto added = producer.append(chain, 1, ztypes::kUnitsPerCoin / 1000, 16); !added)
      return std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(chain.height), added.error().c_str()), 1;
    if (chain.height % 100'000 == 0)
      std::fprintf(stderr, "%llu blocks, %.0f s\n", static_cast<unsigned long long>(chain.height),
                   std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Flushed before the time is printed, so the seconds include the flush, and a failed flush is
  // not reported as a written chain.
  if (auto s = opened->store->flush(); !s) return std::fprintf(stderr, "flush: %s\n", s.error().c_str()), 1;
  std::printf("%llu blocks written in %.1f s\n", static_cast<unsigned long long>(chain.height),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// The second number in statm is the resident page count, taken here as pages of 4096 bytes: 25,600
// pages give 100 MB. If the file cannot be read the result is 0.
std::uint64_t resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096 / (1024 * 1024);
}

// Three clock readings split the opening in two: the RocksDB store alone, then the chain built on
// it.
int open(const std::string& data_dir) {
  const auto start = Clock::now();
  auto rocks = storage::open_rocks_store(data_dir);
  if (!rocks) return std::fprintf(stderr, "store: %s\n", rocks.error().c_str()), 1;
  const auto store_opened = Clock::now();
  // `env` holds only a pointer to this sink, so it is declared before the chain and outlives it.
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  // A factory rather than an executor, so that the chain's code can make one when it needs it.
  env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), *rocks, data_dir, env);
  if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().c_str()), 1;
  const auto done = Clock::now();
  // Memory is read while the chain and its store are still open, so their share is in the figure.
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
  // A block count that does not start with a number makes stoull throw, and nothing here catches
  // it.
  if (what == "write" && argc == 4) return write(argv[2], std::stoull(argv[3]));
  if (what == "open" && argc == 3) return open(argv[2]);
  std::fprintf(stderr, "usage: %s write <data dir> <blocks>\n       %s open <data dir>\n", argv[0], argv[0]);
  return 2;
}
