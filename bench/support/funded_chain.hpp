// A fresh chain in a data directory whose given addresses hold the given
// amounts, for the load tools' `prepare` step. Prints what failed and
// answers 1, or answers 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/rocks_store.hpp"
#include "support/chain_on_files.hpp"
#include "util/console.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace bench {

inline int prepare_funded_chain(const std::string& data_dir, std::uint64_t chain_id,
                                const std::vector<std::pair<std::string, ztypes::Amount>>& credits) {
  std::filesystem::create_directories(data_dir);
  auto store = storage::open_rocks_store(data_dir);
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().c_str()), 1;
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = chain_id;
  auto chain = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), *store, data_dir, env);
  if (!chain) return std::fprintf(stderr, "open: %s\n", chain.error().c_str()), 1;
  if (auto done = zchain::credit_from_treasury(*chain, credits); !done)
    return std::fprintf(stderr, "credit: %s\n", done.error().c_str()), 1;
  return 0;
}

}  // namespace bench
