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
#include "support/node_process.hpp"
#include "support/transfer_blocks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The follower's chain, opened as the node program opens it.
ztest::OpenedChain open_on(const std::string& data_dir, ztypes::LogSink& log) {
  auto opened = ztest::open_bench_chain(data_dir, log);
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

// Blocks as a producer that accepts transfers seals them: made here and
// added through the peer path, so the stored chain is what any node accepts.
void write_producer(const std::string& data_dir, std::uint64_t blocks, std::uint64_t transfers) {
  ztypes::NullSink quiet;
  auto opened = open_on(data_dir, quiet);
  ztest::TransferProducer producer;
  for (std::uint64_t b = 0; b < blocks; ++b)
    if (auto added = producer.append(opened.chain, transfers, ztypes::kUnitsPerCoin, 5000); !added)
      throw std::runtime_error(fmt::format("block {}: {}", b, added.error()));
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
  auto chain = std::make_shared<http_sync::SharedChain>(nullptr, std::move(b.chain));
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
