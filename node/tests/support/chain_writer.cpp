// Writes a data directory whose chain holds `blocks` blocks produced by one
// validator, the way the node stores them, so a test can start a node on a
// long chain. Prints the tip hash.
//   chain_writer <data dir> <validator address> <blocks>
//   chain_writer --remove <data dir> <index>   (drops one stored block)
//   chain_writer --has <data dir> <index>      (exit 0 when the block is stored)
#include <rocksdb/db.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "util/console.hpp"
#include "storage/chain_files.hpp"
#include "support/chain_on_files.hpp"
#include "storage/rocks_store.hpp"
#include "zcore/zchain/blockchain.hpp"

std::string block_key(std::uint64_t index) {
  const std::string digits = std::to_string(index);
  return "block:" + std::string(20 - digits.size(), '0') + digits;
}

// Whether the store of a running node holds the block where a killed process
// would find it again: a read-only open (no lock) reads the files, its
// write-ahead log included, as the next start would.
int has_block(const std::string& data_dir, std::uint64_t index) {
  struct Quiet final : rocksdb::Logger {
    using rocksdb::Logger::Logv;
    void Logv(const char*, va_list) override {}
  };
  rocksdb::Options options;
  options.info_log = std::make_shared<Quiet>();  // the node's own LOG stays as it is
  rocksdb::DB* raw = nullptr;
  if (auto s = rocksdb::DB::OpenForReadOnly(options, data_dir, &raw); !s.ok()) {
    std::fprintf(stderr, "store: %s\n", s.ToString().c_str());
    return 2;
  }
  const std::unique_ptr<rocksdb::DB> db(raw);
  std::string value;
  return db->Get(rocksdb::ReadOptions(), block_key(index), &value).ok() ? 0 : 1;
}

int remove_block(const std::string& data_dir, std::uint64_t index) {
  auto store = storage::open_rocks_store(data_dir);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().c_str());
    return 1;
  }
  const std::string key = block_key(index);
  auto held = (*store)->get(key);
  if (!held.ok() || !held.value()) {
    std::fprintf(stderr, "no stored block %s\n", key.c_str());
    return 1;
  }
  if (auto removed = (*store)->remove(key); !removed.ok()) {
    std::fprintf(stderr, "remove: %s\n", removed.error().c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--remove") return remove_block(argv[2], std::stoull(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--has") return has_block(argv[2], std::stoull(argv[3]));
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> <validator address> <blocks>\n", argv[0]);
    return 2;
  }
  const std::string data_dir = argv[1];
  const std::string validator = argv[2];
  const std::uint64_t blocks = std::stoull(argv[3]);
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
  auto validators = std::make_shared<zchain::ValidatorSet>();
  validators->min_stake = ztypes::Amount{1000} * ztypes::kUnitsPerCoin;
  auto opened = ztest::open_chain_on_files(validators, *store, data_dir, env);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  zchain::Blockchain chain = std::move(*opened);
  if (auto added = zchain::add_validator(chain, validator, ztypes::Amount{10'000} * ztypes::kUnitsPerCoin); !added) {
    std::fprintf(stderr, "validator: %s\n", added.error().c_str());
    return 1;
  }
  for (std::uint64_t i = 0; i < blocks; ++i) {
    if (auto made = zchain::produce_block(chain, validator, ""); !made) {
      std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(i), made.error().c_str());
      return 1;
    }
  }
  std::printf("%s\n", chain.tip_hash.c_str());
  return 0;
}
