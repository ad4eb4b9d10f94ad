#pragma once
// Long chains for the benches: a data directory opened as the node program
// opens it, and blocks sealed as a producer that takes transfers seals them,
// added through the peer path so the stored chain is what any node accepts.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "support/chain_on_files.hpp"
#include "util/console.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/zsign.hpp"

namespace ztest {

struct OpenedChain {
  std::shared_ptr<zcore::KvStore> store;
  zchain::Blockchain chain;
};

// Queued writes over RocksDB, as the node program opens its store.
inline ztypes::Result<OpenedChain> open_bench_chain(const std::string& data_dir, ztypes::LogSink& log) {
  std::filesystem::create_directories(data_dir);
  auto rocks = storage::open_rocks_store(data_dir);
  if (!rocks) return ztypes::err("store: " + rocks.error());
  std::shared_ptr<zcore::KvStore> store = std::make_shared<storage::WriteBehind>(*rocks);
  zchain::ChainEnv env;
  env.log = &log;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  auto opened = open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), store, data_dir, env);
  if (!opened) return ztypes::err("open: " + opened.error());
  return OpenedChain{std::move(store), std::move(*opened)};
}

// One sender (key 1) sealing its own blocks: the first pays it the block
// reward, every later one spends from it in `transfers` signed payments.
class TransferProducer {
 public:
  TransferProducer() {
    ztypes::SecretKey32 secret{};
    secret[31] = 1;
    key_ = *ztypes::key_pair_from_secret(secret);
  }

  // Appends a block at the tip; its payments of `amount` go to `recipients`
  // addresses in turn.
  ztypes::Status append(zchain::Blockchain& chain, std::uint64_t transfers, ztypes::Amount amount,
                        std::uint64_t recipients) {
    zblock::ZBlock block;
    block.index = chain.height;
    block.previous_hash = chain.tip_hash;
    block.timestamp = util::system_clock().now();
    block.validator_signature = kSender;
    block.state_root = zchain::compute_state_root(chain);
    for (std::uint64_t t = 0; block.index > 1 && t < transfers; ++t) {
      ztx::ZTx tx{kSender, fmt::format("zPub{:040x}", 0x1000 + (nonce_ % recipients)), amount, 0, ++nonce_, "", {}};
      entropy_[0] = static_cast<std::uint8_t>(nonce_);
      entropy_[1] = static_cast<std::uint8_t>(nonce_ >> 8);
      tx.signature = *ztypes::sign_message(ztx::encode_tx_to_vec(tx), key_.secret, entropy_);
      block.transactions.push_back(std::move(tx));
    }
    return zchain::add_peer_block(chain, std::move(block));
  }

 private:
  static constexpr const char* kSender = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";  // key 1's address
  ztypes::KeyPair key_;
  std::uint64_t nonce_ = 0;
  std::array<std::uint8_t, 32> entropy_{};
};

}  // namespace ztest
