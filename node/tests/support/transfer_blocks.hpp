#pragma once
// Long chains for the benches: a data directory opened as the node program
// opens it (its EVM and built-in contracts included), and blocks sealed as a
// producer that takes transfers seals them, taken through the door for other
// nodes' blocks so the stored chain is one every follower takes.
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
#include "zcore/zchain/foreign_block.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zvm/zvm_executor.hpp"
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
  env.evm_factory = [] { return zvm::make_zvm_executor(); };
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

  // Appends a block at the tip, as a follower takes it; its payments of
  // `amount` go to `recipients` addresses in turn.
  ztypes::Status append(zchain::Blockchain& chain, std::uint64_t transfers, ztypes::Amount amount,
                        std::uint64_t recipients) {
    zblock::ZBlock block;
    block.index = chain.height;
    block.previous_hash = chain.tip_hash;
    block.timestamp = util::system_clock().now();
    block.validator_signature = kSender;
    block.state_root = zchain::compute_state_root(chain);
    for (std::uint64_t t = 0; block.index > 1 && t < transfers; ++t) {
      ztx::ZTx tx{kSender, recipient(nonce_ % recipients), amount, 0, ++nonce_, "", {}};
      sign(tx);
      block.transactions.push_back(std::move(tx));
    }
    auto prepared = zchain::prepare_peer_block(std::move(block));
    const auto verdict = zchain::take_foreign_block(chain, prepared, {"bench"}, zchain::NodeRole::Primary);
    if (verdict.kind != zchain::ForeignVerdict::Kind::Taken)
      return ztypes::err(verdict.reason.empty() ? "not taken" : verdict.reason);
    return {};
  }

  // A wallet's payment of key 1, signed and sealed in a block of its own as
  // the node seals a client's transfer. The block hash.
  ztypes::Result<std::string> pay(zchain::Blockchain& chain, const std::string& to, ztypes::Amount amount) {
    ztx::ZTx tx{kSender, to, amount, 0, ++nonce_, "", {}};
    sign(tx);
    return zchain::submit_transfer(chain, std::move(tx));
  }

  // The `n`th address paid: plain accounts, clear of the built-in contracts
  // (0x…1001 to 0x…1003), which a payment without data would call.
  static std::string recipient(std::uint64_t n) { return fmt::format("zPub{:040x}", 0x10000 + n); }

 private:
  void sign(ztx::ZTx& tx) {
    entropy_[0] = static_cast<std::uint8_t>(nonce_);
    entropy_[1] = static_cast<std::uint8_t>(nonce_ >> 8);
    tx.signature = *ztypes::sign_message(ztx::encode_tx_to_vec(tx), key_.secret, entropy_);
  }

  static constexpr const char* kSender = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";  // key 1's address
  ztypes::KeyPair key_;
  std::uint64_t nonce_ = 0;
  std::array<std::uint8_t, 32> entropy_{};
};

// The accounts bench/rpc's chain pays, the `n`th of them.
inline std::string rpc_bench_account(std::uint64_t n) { return fmt::format("zPub{:040x}", 0x1000000 + n); }

// bench/rpc's blocks: a first one whose reward funds key 1, then a signed
// payment of key 1 to each of the first `accounts` accounts, sealed each in
// a block of its own as the node seals a wallet's transfer.
inline ztypes::Status write_rpc_bench_blocks(zchain::Blockchain& chain, std::uint64_t accounts) {
  TransferProducer producer;
  if (auto funded = producer.append(chain, 0, 0, 1); !funded) return funded;
  for (std::uint64_t i = 0; i < accounts; ++i)
    if (auto paid = producer.pay(chain, rpc_bench_account(i), ztypes::kUnitsPerCoin / 1000); !paid)
      return ztypes::err(fmt::format("payment {}: {}", i, paid.error()));
  return {};
}

}  // namespace ztest
