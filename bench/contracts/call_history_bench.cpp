// Contract calls per second as history grows: wallet transactions that call a
// contract on the EVM engine, each sealed in its block and stored in RocksDB
// with its state, as eth_sendRawTransaction does. Every call writes slot 0,
// a new slot and a log, so accounts, storage and receipts all grow. The rate
// is measured over `window` calls once `mark` earlier calls have been made,
// for each mark given (signing is done before the clock starts), with the
// receipts and slots then held in memory and the resident size. The CPU time
// per call (all the process's threads: the store's flushes and compactions
// too) holds better than the rate on a loaded machine; its kernel part and
// the page faults per call show memory taken from the system. The calling
// thread's own CPU per call is what bounds the rate; the rest is the store's
// threads. The store compacts in bursts, one into level 1 about every 18,000
// calls, so a window much shorter than that lands in a burst or between two
// by chance: the default window spans one, and the lowest, median and
// highest rates of its 1,000-call segments show the bursts.
//   evm_call_history_bench [window] [mark...]   (default: 20000 0 10000 100000 1000000)
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/console.hpp"
#include "storage/rocks_store.hpp"
#include "support/chain_on_files.hpp"
#include "support/raw_wallet.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace {

constexpr std::uint64_t kChainId = 1383295057;

// slot0 += 1; slot[slot0] = caller; LOG0.
const char* kRuntime = "6000546001018060005533905560006000a000";
// Copies the 19 runtime bytes behind these 12 and returns them.
const char* kInit = "6013600c60003960136000f3";

// Kernel CPU seconds and page faults of the whole process so far: memory
// taken from the system (while the window fills, say) shows here.
std::pair<double, long> process_kernel_seconds_and_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6,
          usage.ru_minflt + usage.ru_majflt};
}

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096 / (1024 * 1024);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t window = argc > 1 ? std::stoull(argv[1]) : 20'000;
  std::vector<std::uint64_t> marks;
  for (int i = 2; i < argc; ++i) marks.push_back(std::stoull(argv[i]));
  if (marks.empty()) marks = {0, 10'000, 100'000, 1'000'000};

  // The allocator's bounds the node sets once its chain is open (and its
  // periodic trim, in `send`), so the resident size is the one a node would show.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("evm-history-bench-{}", std::random_device{}());
  std::filesystem::create_directories(dir);
  auto store = storage::open_rocks_store(dir.string());
  if (!store) return fail("store: " + store.error());
  ztypes::NullSink quiet;
  zchain::ChainEnv env;
  env.log = &quiet;
  env.clock = &util::system_clock();
  env.chain_id = kChainId;
  env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto opened = ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), *store, dir.string(), env);
  if (!opened) return fail("open: " + opened.error());
  zchain::Blockchain chain = std::move(*opened);

  const ztest::RawWallet wallet(0x5a);
  if (auto s = zchain::credit_from_treasury(chain, {{wallet.native, ztypes::Amount{100'000} * ztypes::kUnitsPerCoin}});
      !s)
    return fail("fund: " + s.error());
  std::uint64_t nonce = 0;
  // The node hands the allocator's free pages back every 5 seconds on its
  // loop; so does this process, between calls.
  auto trimmed = std::chrono::steady_clock::now();
  auto send = [&](const std::vector<std::uint8_t>& raw) -> bool {
    if (const auto now = std::chrono::steady_clock::now(); now - trimmed >= std::chrono::seconds(5)) {
      malloc_trim(0);
      trimmed = now;
    }
    auto signed_tx = ztx::read_raw_eth_tx(raw, kChainId);
    if (!signed_tx) return false;
    return zchain::submit_raw_eth_tx(chain, *signed_tx).ok();
  };
  auto init = *ztypes::hex_decode(std::string(kInit) + kRuntime);
  if (!send(wallet.sign({.nonce = nonce++, .gas_limit = 200'000, .to = {}, .data = init}, kChainId)))
    return fail("deploy refused");
  const auto* state = zvm::evm_state_of(*chain.evm);
  const auto contract = [&] {
    for (const auto& [address, account] : state->accounts)
      if (account.code && ztypes::hex_encode(account.code->bytes()) == kRuntime) return address;
    return zvm::Address{};
  }();
  auto calls = [&](std::uint64_t count) {
    std::vector<std::vector<std::uint8_t>> raws;
    raws.reserve(count);
    const std::vector<std::uint8_t> to(contract.begin(), contract.end());
    for (std::uint64_t i = 0; i < count; ++i)
      raws.push_back(wallet.sign({.nonce = nonce++, .gas_limit = 100'000, .to = to, .data = {0x01}}, kChainId));
    return raws;
  };

  std::printf("contract calls through the chain on RocksDB (%s), %llu calls per measure\n", dir.c_str(),
              static_cast<unsigned long long>(window));
  std::uint64_t made = 0;
  for (std::uint64_t mark : marks) {
    // History up to the mark, in rounds of signing then sending.
    while (made < mark) {
      for (const auto& raw : calls(std::min<std::uint64_t>(10'000, mark - made))) {
        if (!send(raw)) return fail(fmt::format("call {} refused", made));
        ++made;
      }
    }
    const auto raws = calls(window);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double calling_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto [kernel_start, faults_start] = process_kernel_seconds_and_faults();
    constexpr std::uint64_t kSegment = 1000;
    std::vector<double> segment_rates;
    auto segment_start = start;
    for (std::uint64_t i = 0; i < raws.size(); ++i) {
      if (!send(raws[i])) return fail(fmt::format("call {} refused", made + i));
      if ((i + 1) % kSegment == 0) {
        const auto now = std::chrono::steady_clock::now();
        segment_rates.push_back(static_cast<double>(kSegment) / std::chrono::duration<double>(now - segment_start).count());
        segment_start = now;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    const double calling = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - calling_start;
    made += window;
    const auto [kernel_end, faults_end] = process_kernel_seconds_and_faults();
    std::string segments;
    if (segment_rates.size() > 1) {
      std::sort(segment_rates.begin(), segment_rates.end());
      segments = fmt::format(" [{:.0f} {:.0f} {:.0f} per {} calls]", segment_rates.front(),
                             segment_rates[segment_rates.size() / 2], segment_rates.back(), kSegment);
    }
    std::printf(
        "after %7llu calls: %8.0f calls/s%s %6.0f us CPU/call (%3.0f calling, %3.0f in the store's threads, "
        "%3.0f in the kernel, %5.1f page faults)  (held: %zu receipts, %zu slots; resident %llu MB)\n",
        static_cast<unsigned long long>(made - window), static_cast<double>(window) / seconds, segments.c_str(),
        cpu * 1e6 / static_cast<double>(window), calling * 1e6 / static_cast<double>(window),
        (cpu - calling) * 1e6 / static_cast<double>(window), (kernel_end - kernel_start) * 1e6 / static_cast<double>(window),
        static_cast<double>(faults_end - faults_start) / static_cast<double>(window), state->receipts.size(),
        state->storage.size(), static_cast<unsigned long long>(resident_mb()));
    std::fflush(stdout);
  }
  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
