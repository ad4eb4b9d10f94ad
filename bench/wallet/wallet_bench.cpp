// Wallet transfers (raw Ethereum transactions) through the chain on RocksDB,
// signing done before any clock starts:
//  - sent: each read at the door (decoded, signer recovered) and submitted,
//    sealed in its block and stored with its state, as eth_sendRawTransaction
//    does; transfers per second.
//  - a peer's blocks: the sent blocks applied by a second chain, first
//    prepared (hashes, ids, signatures: the check pool's share, off the chain
//    lock), then added (the share under the chain lock); time for all of them
//    and per block;
//  - a peer's one block: the same transactions sealed together in one block,
//    applied by a third chain, prepared then added.
//   wallet_bench [transfers] [rounds]   (default: 1000 3)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/rocks_store.hpp"
#include "support/chain_on_files.hpp"
#include "support/raw_wallet.hpp"
#include "util/console.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/prepared_block.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/zvm/zvm_executor.hpp"

namespace {

constexpr std::uint64_t kChainId = 1383295057;
constexpr std::size_t kWallets = 16;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Node {
  std::filesystem::path dir;
  std::shared_ptr<zcore::KvStore> store;
  std::optional<zchain::Blockchain> chain;
  ztypes::NullSink quiet;
  ~Node() {
    chain.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A chain on RocksDB in a directory of its own, the wallets funded alike on every node.
bool open_node(Node& node, const std::vector<ztest::RawWallet>& wallets) {
  node.dir = std::filesystem::temp_directory_path() / fmt::format("wallet-bench-{}", std::random_device{}());
  std::filesystem::create_directories(node.dir);
  auto store = storage::open_rocks_store(node.dir.string() + "/db");
  if (!store) return false;
  node.store = std::move(*store);
  zchain::ChainEnv env;
  env.log = &node.quiet;
  env.clock = &util::system_clock();
  env.chain_id = kChainId;
  env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), node.store, node.dir.string(), env);
  if (!opened) return false;
  node.chain.emplace(std::move(*opened));
  std::vector<std::pair<std::string, ztypes::Amount>> credits;
  for (const auto& w : wallets) credits.emplace_back(w.native, ztypes::Amount{100'000} * ztypes::kUnitsPerCoin);
  return zchain::credit_from_treasury(*node.chain, credits).ok();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t transfers = argc > 1 ? std::stoull(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::vector<ztest::RawWallet> wallets;
  for (std::size_t i = 0; i < kWallets; ++i) wallets.emplace_back(static_cast<unsigned char>(0x60 + i));

  std::printf("wallet transfers on RocksDB, %zu a round, %d rounds\n", transfers, rounds);
  for (int round = 0; round < rounds; ++round) {
    Node producer, follower, whole;
    if (!open_node(producer, wallets) || !open_node(follower, wallets) || !open_node(whole, wallets))
      return fail("open failed");
    std::vector<std::vector<std::uint8_t>> raws;
    std::vector<std::uint64_t> nonces(kWallets, 0);
    for (std::size_t i = 0; i < transfers; ++i) {
      const std::size_t w = i % kWallets;
      std::vector<std::uint8_t> to(20, 0);
      for (std::size_t b = 0; b < 8; ++b) to[12 + b] = static_cast<std::uint8_t>((i * 7919) >> (8 * b));
      raws.push_back(wallets[w].sign({.nonce = nonces[w]++, .to = to, .value = 1'000'000}, kChainId));
    }

    const std::uint64_t first = producer.chain->height;
    auto start = Clock::now();
    for (const auto& raw : raws) {
      auto signed_tx = ztx::read_raw_eth_tx(raw, kChainId);
      if (!signed_tx) return fail("read: " + signed_tx.error());
      if (auto hash = zchain::submit_raw_eth_tx(*producer.chain, *signed_tx); !hash) return fail("sent: " + hash.error());
    }
    const double sent = seconds_since(start);

    std::vector<zblock::ZBlock> blocks;
    for (std::uint64_t i = first; i < producer.chain->height; ++i) blocks.push_back(producer.chain->blocks[i]);
    // The same transactions as one block, as a peer that sealed them together sends it.
    zblock::ZBlock one = blocks.front();
    one.transactions.clear();
    for (const auto& block : blocks)
      one.transactions.insert(one.transactions.end(), block.transactions.begin(), block.transactions.end());
    one.timestamp = blocks.back().timestamp;
    one.state_root.clear();
    start = Clock::now();
    std::vector<zchain::PreparedBlock> prepared;
    prepared.reserve(blocks.size());
    for (auto& block : blocks) prepared.push_back(zchain::prepare_peer_block(std::move(block)));
    const double prepare = seconds_since(start);
    start = Clock::now();
    for (auto& block : prepared)
      if (auto s = zchain::add_peer_block(*follower.chain, std::move(block)); !s.ok()) return fail("peer: " + s.error());
    const double add = seconds_since(start);
    if (follower.chain->ledger.balances != producer.chain->ledger.balances) return fail("the follower's balances differ");

    const std::size_t in_one = one.transactions.size();
    start = Clock::now();
    zchain::PreparedBlock one_prepared = zchain::prepare_peer_block(std::move(one));
    const double one_prepare = seconds_since(start);
    start = Clock::now();
    if (auto s = zchain::add_peer_block(*whole.chain, std::move(one_prepared)); !s.ok()) return fail("one block: " + s.error());
    const double one_add = seconds_since(start);
    // Every sender's count moved as far as on the producer (the royalty a
    // one-transfer block carries makes the balances differ).
    if (whole.chain->ledger.account_nonces != producer.chain->ledger.account_nonces) return fail("the one block's counts differ");

    std::printf("round %d: sent %6.0f transfers/s | peer's %zu blocks: prepared %7.1f ms (%5.1f us/block), "
                "added under the lock %7.1f ms (%5.1f us/block)\n",
                round + 1, static_cast<double>(transfers) / sent, prepared.size(), prepare * 1e3,
                prepare * 1e6 / static_cast<double>(prepared.size()), add * 1e3,
                add * 1e6 / static_cast<double>(prepared.size()));
    std::printf("         peer's one block of %zu transactions: prepared %7.1f ms, added under the lock %7.1f ms\n", in_one,
                one_prepare * 1e3, one_add * 1e3);
    std::fflush(stdout);
  }
  return 0;
}
