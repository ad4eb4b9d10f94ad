// Applies transfers in a loop and prints each one after it has returned, so a
// test can kill it at any moment and check that every printed transfer survived.
#include <cstdio>
#include <string>

#include "util/console.hpp"
#include "storage/rocks_store.hpp"
#include "support/chain_on_files.hpp"
#include "zcore/zchain/blockchain.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  // "mixed": blocks are also produced between the transfers.
  const bool mixed = argc > 2 && std::string(argv[2]) == "mixed";
  const std::string producer = "zPubproducer";
  auto store = storage::open_rocks_store(dir + "/db");
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.error().c_str());
    return 3;
  }
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  auto chain = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), *store, dir, env);
  if (!chain.ok()) {
    std::fprintf(stderr, "open: %s\n", chain.error().c_str());
    return 4;
  }
  if (mixed) {
    auto added = zchain::add_validator(*chain, producer, 0);
    if (!added.ok()) return 6;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0; i < 1'000'000; ++i) {
    if (mixed && i % 3 == 2) {
      auto made = zchain::produce_block(*chain, producer, "");
      if (!made.ok()) return 7;
      std::printf("produced %llu\n", static_cast<unsigned long long>(chain->height - 1));
      std::fflush(stdout);
      continue;
    }
    const std::uint64_t nonce = chain->height;
    ztx::ZTx tx{std::string(zcore::kTreasuryAddress), "zPub" + std::string(40, 'c'), 10'000, 1, nonce, "", {}};
    auto hash = zchain::submit_transfer(*chain, tx, true);
    if (!hash.ok()) {
      std::fprintf(stderr, "transfer: %s\n", hash.error().c_str());
      return 5;
    }
    std::printf("done %llu\n", static_cast<unsigned long long>(nonce));
    std::fflush(stdout);
  }
  return 0;
}
