// Blocks relayed over loopback TCP between in-process nodes: the rate one
// follower accepts blocks of 10 signed transfers, and how long one block
// takes to cross a line of five nodes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <secp256k1.h>

#include "util/console.hpp"
#include "storage/chain_files.hpp"
#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "znet/network.hpp"
#include "znet/service.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

using zchain::Amount;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("p2p-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

constexpr std::size_t kSigners = 200;
constexpr std::size_t kAccounts = 10'000;

std::string account(std::size_t i) {
  const std::string digits = std::to_string(1'000'000'000 + i);
  return "zPub" + std::string(40 - digits.size(), '0') + digits;
}

std::array<std::uint8_t, 32> signer_key(std::size_t i) {
  std::array<std::uint8_t, 32> key{};
  key[30] = static_cast<std::uint8_t>((i + 1) >> 8);
  key[31] = static_cast<std::uint8_t>(i + 1);
  return key;
}

std::string signer_address(std::size_t i) {
  auto pair = ztypes::key_pair_from_secret(signer_key(i));
  return ztypes::native_address_text(ztypes::public_key_to_address(pair.value().public_key));
}

std::string sign(const ztx::ZTx& tx, const std::array<std::uint8_t, 32>& key) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  const auto bytes = ztx::signing_bytes(tx);
  const auto digest = ztypes::sha256(std::span<const std::uint8_t>(bytes));
  secp256k1_ecdsa_signature sig;
  secp256k1_ecdsa_sign(ctx, &sig, digest.data(), key.data(), nullptr, nullptr);
  std::uint8_t compact[64];
  secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
  return "zSig" + ztypes::hex_encode(std::span<const std::uint8_t>(compact, 64));
}

std::uint16_t free_port() {
  // Port 0 picks one; closing it leaves it free for the node to take.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One in-process node: a chain on its own store with the same funded
// accounts as every other, and its peer service.
// Keeps the last line, to explain a run that stalls.
struct LastLine final : ztypes::LogSink {
  std::mutex mu;
  std::string last;
  void out(std::string_view line) override { keep(line); }
  void err(std::string_view line) override { keep(line); }
  void keep(std::string_view line) {
    std::lock_guard lock(mu);
    last = line;
  }
  std::string text() {
    std::lock_guard lock(mu);
    return last;
  }
};

struct BenchNode {
  TempDir dir;
  LastLine log;
  std::shared_ptr<util::Shared<znet::Network>> record;
  std::unique_ptr<znet::PeerService> service;
  std::uint16_t port = free_port();

  BenchNode() {
    // Queued writes, as the node program opens its store.
    std::shared_ptr<zcore::KvStore> store =
        std::make_shared<storage::WriteBehind>(*storage::open_rocks_store(dir.path.string() + "/db"));
    zchain::ChainEnv env;
    env.log = &log;
    env.clock = &util::system_clock();
    env.chain_id = 1383295057;
    storage::GenesisLockFile lock(dir.path.string());
    auto chain = zchain::open_chain(std::make_shared<zchain::ValidatorSet>(), store, lock,
                                    std::make_shared<storage::QuarantineFiles>(dir.path.string()), env);
    for (std::size_t i = 0; i < kAccounts; ++i) chain->ledger.balances[account(i)] = Amount{1'000'000'000'000};
    for (std::size_t i = 0; i < kSigners; ++i) chain->ledger.balances[signer_address(i)] = Amount{1'000'000'000'000'000'000};
    zchain::recount_figures(*chain);
    // The node's own budgets: what a live node would let through is what is measured.
    auto shared_chain = std::make_shared<util::Record<zchain::Blockchain>>(nullptr, std::move(*chain));
    record = std::make_shared<util::Shared<znet::Network>>(znet::new_network(shared_chain, {}, nullptr, &log));
    service = std::make_unique<znet::PeerService>(record);
    service->start_p2p(port);
    // The port was free when picked; another process may have taken it since.
    for (int waited = 0; service->listening_port() != port; ++waited) {
      if (waited == 5000) throw std::runtime_error("p2p_bench: could not listen on port " + std::to_string(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  znet::Network net() { return record->with([](znet::Network& n) { return n; }); }
  std::uint64_t height() {
    return net().chain->with([](const zchain::Blockchain& c) { return c.height; });
  }
  std::string tip_hash() {
    return net().chain->with([](const zchain::Blockchain& c) { return c.tip_hash; });
  }
};

// Linked blocks of 10 signed transfers each, from the common tip.
std::vector<zblock::ZBlock> prepare_blocks(BenchNode& from, std::size_t count, std::uint64_t nonce_base) {
  auto [height, previous] = from.net().chain->with(
      [](const zchain::Blockchain& c) { return std::pair<std::uint64_t, std::string>(c.height, c.tip_hash); });
  std::vector<zblock::ZBlock> blocks;
  std::uint64_t nonce = nonce_base;
  const std::int64_t now = util::system_clock().now().seconds;
  for (std::size_t b = 0; b < count; ++b) {
    zblock::ZBlock block;
    block.index = height + b;
    block.previous_hash = previous;
    block.timestamp = {now, static_cast<std::uint32_t>(b % 1'000'000'000)};
    for (std::size_t t = 0; t < 10; ++t) {
      const std::size_t s = (b * 10 + t) % kSigners;
      ztx::ZTx tx{signer_address(s), account((b * 7919 + t * 104729) % kAccounts), 5'000, 1, nonce++, "", {}};
      tx.signature = sign(tx, signer_key(s));
      block.transactions.push_back(std::move(tx));
    }
    previous = zblock::hash_block(block);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// A sends prepared blocks to B as fast as it can; time until B holds them all.
void BM_RelayBlocksAToB(benchmark::State& state) {
  BenchNode a, b;
  if (!a.service->connect_to_peer("127.0.0.1:" + std::to_string(b.port)).ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::size_t per_round = static_cast<std::size_t>(state.range(0));
  std::uint64_t nonce = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto blocks = prepare_blocks(b, per_round, nonce);
    nonce += per_round * 10;
    const std::uint64_t target = b.height() + per_round;
    state.ResumeTiming();
    auto net = a.net();
    for (const auto& block : blocks) znet::broadcast_block(net, block);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (b.height() < target) {
      if (std::chrono::steady_clock::now() > limit) {
        state.SkipWithError(("stalled at " + std::to_string(b.height()) + ": " + b.log.text()).c_str());
        return;
      }
      // Polling sparingly keeps the chain lock free for the node.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    total += per_round;
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayBlocksAToB)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One block made at A crosses B, C, D to E.
void BM_LineOfFivePropagation(benchmark::State& state) {
  std::vector<std::unique_ptr<BenchNode>> line;
  for (int i = 0; i < 5; ++i) line.push_back(std::make_unique<BenchNode>());
  for (std::size_t i = 1; i < line.size(); ++i)
    if (!line[i]->service->connect_to_peer("127.0.0.1:" + std::to_string(line[i - 1]->port)).ok()) {
      state.SkipWithError("connect failed");
      return;
    }
  std::uint64_t nonce = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto blocks = prepare_blocks(*line[0], 1, nonce);
    nonce += 10;
    const std::string hash = zblock::hash_block(blocks[0]);
    // A holds its own block first, as a producer does.
    line[0]->net().chain->change([&](zchain::Blockchain& c) { (void)zchain::add_peer_block(c, blocks[0]); });
    state.ResumeTiming();
    auto net = line[0]->net();
    znet::broadcast_block(net, blocks[0]);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.back()->tip_hash() != hash) {
      if (std::chrono::steady_clock::now() > limit) {
        state.SkipWithError(("stalled: " + line.back()->log.text()).c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}
BENCHMARK(BM_LineOfFivePropagation)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
