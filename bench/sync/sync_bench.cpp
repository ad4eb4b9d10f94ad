// Catch-up from a real node 10,000 blocks ahead (10 signed transfers each)
// over loopback: blocks per second, and the longest wait of a reader of the
// follower's chain while it catches up (the chain lock is held per block).
//   sync_bench [blocks] [transfers per block]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "util/console.hpp"
#include "http_sync/catch_up.hpp"
#include "storage/chain_files.hpp"
#include "support/chain_on_files.hpp"
#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "support/node_process.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/zsign.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct OpenedChain {
  std::shared_ptr<zcore::KvStore> store;
  zchain::Blockchain chain;
};

OpenedChain open_on(const std::string& data_dir, ztypes::LogSink& log) {
  std::filesystem::create_directories(data_dir);
  auto rocks = storage::open_rocks_store(data_dir);
  if (!rocks) throw std::runtime_error(rocks.error());
  // Queued writes, as the node program opens its store.
  std::shared_ptr<zcore::KvStore> store = std::make_shared<storage::WriteBehind>(*rocks);
  zchain::ChainEnv env;
  env.log = &log;
  env.clock = &util::system_clock();
  env.chain_id = 1383295057;
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), store, data_dir, env);
  if (!opened) throw std::runtime_error(opened.error());
  return {store, std::move(*opened)};
}

// Blocks as a producer that accepts transfers seals them: made here and
// added through the peer path, so the stored chain is what any node accepts.
void write_producer(const std::string& data_dir, std::uint64_t blocks, std::uint64_t transfers) {
  ztypes::NullSink quiet;
  auto opened = open_on(data_dir, quiet);
  zchain::Blockchain& chain = opened.chain;
  ztypes::SecretKey32 secret{};
  secret[31] = 1;
  auto key = ztypes::key_pair_from_secret(secret);
  const std::string sender = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";
  std::uint64_t nonce = 0;
  std::array<std::uint8_t, 32> entropy{};
  for (std::uint64_t b = 0; b < blocks; ++b) {
    zblock::ZBlock block;
    block.index = chain.height;
    block.previous_hash = chain.tip_hash;
    block.timestamp = util::system_clock().now();
    block.validator_signature = sender;
    block.state_root = zchain::compute_state_root(chain);
    // The first block pays the sender its reward; every later one spends some of it.
    for (std::uint64_t t = 0; b > 0 && t < transfers; ++t) {
      ztx::ZTx tx{sender, fmt::format("zPub{:040x}", 0x1000 + (nonce % 5000)), ztypes::kUnitsPerCoin, 0, ++nonce, "", {}};
      entropy[0] = static_cast<std::uint8_t>(nonce);
      auto signature = ztypes::sign_message(ztx::encode_tx_to_vec(tx), key->secret, entropy);
      tx.signature = *signature;
      block.transactions.push_back(std::move(tx));
    }
    if (auto added = zchain::add_peer_block(chain, std::move(block)); !added)
      throw std::runtime_error(fmt::format("block {}: {}", b, added.error()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t blocks = argc > 1 ? std::stoull(argv[1]) : 10'000;
  const std::uint64_t transfers = argc > 2 ? std::stoull(argv[2]) : 10;
  ztest::TempDir dir;
  const std::string a_data = (dir.path() / "a").string();
  auto made = Clock::now();
  write_producer(a_data, blocks, transfers);
  std::printf("producer written: %llu blocks of %llu transfers in %.1f s\n", static_cast<unsigned long long>(blocks),
              static_cast<unsigned long long>(transfers),
              std::chrono::duration<double>(Clock::now() - made).count());

  ztest::NodeOptions options;
  options.data_dir = a_data;
  ztest::NodeProcess a(options);
  if (!a.wait_for_health(60s)) {
    std::fprintf(stderr, "producer did not start:\n%s\n", a.stderr_text().c_str());
    return 1;
  }

  ztypes::NullSink quiet;
  auto b = open_on((dir.path() / "b").string(), quiet);
  auto chain = std::make_shared<http_sync::SharedChain>(std::move(b.chain));
  auto sync = http_sync::new_http_sync({a.base_url()}, quiet, util::system_clock());
  sync.peer_status.at(a.base_url()).state = http_sync::SyncPeerState::Online;

  // A reader of B's chain, as an endpoint handler would be: how long it waits.
  std::atomic<bool> done{false};
  std::vector<double> waits_ms;
  std::thread reader([&] {
    while (!done) {
      const auto asked = Clock::now();
      chain->with([](const zchain::Blockchain& c) { return c.blocks.empty() ? 0 : c.blocks.back().index; });
      waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<std::uint64_t> rounds{0};
  const auto start = Clock::now();
  http_sync::catch_up(sync, *chain, rounds);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  reader.join();

  const std::uint64_t reached = http_sync::local_tip_index(*chain);
  std::sort(waits_ms.begin(), waits_ms.end());
  auto at = [&](double q) { return waits_ms.empty() ? 0 : waits_ms[std::min(waits_ms.size() - 1, std::size_t(q * waits_ms.size()))]; };
  std::printf("caught up to %llu of %llu in %.2f s: %.0f blocks/s (aim 2000)\n", static_cast<unsigned long long>(reached),
              static_cast<unsigned long long>(blocks), seconds, reached / seconds);
  std::printf("reader wait for the chain lock: median %.3f ms, p99 %.3f ms, max %.3f ms over %zu reads (aim < 10 ms)\n",
              at(0.5), at(0.99), waits_ms.empty() ? 0 : waits_ms.back(), waits_ms.size());
  return reached == blocks ? 0 : 1;
}
