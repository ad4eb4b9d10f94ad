// Gas per second of the interpreter on three compiled loops (see contracts/Loops.sol).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>

#include "zcore/zvm/engine/evm.hpp"

namespace {

using namespace zvm;

// A file that cannot be read leaves `text` empty and so returns no bytes, which `run_loop` checks
// for.
Bytes read_hex_file(const std::string& name) {
  std::ifstream in(std::string(ZVM_BENCH_DIR) + "/bytecode/" + name + ".hex");
  std::string text;
  in >> text;
  Bytes out;
  // Two digits make one byte, so "5f35" becomes 0x5f, 0x35; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The state a transaction starts from. It has no way to take writes back, so each iteration sees
// the same accounts and storage that reads as zero.
class BenchState : public StateView {
 public:
  std::map<Address, AccountInfo> accounts;
  std::optional<AccountInfo> account(const Address& a) const override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  uint256 storage(const Address&, const uint256&) const override { return {}; }
};

void run_loop(benchmark::State& bench, const std::string& contract, std::uint64_t n) {
  Address caller{}, target{};
  caller[19] = 0xaa;
  target[19] = 0xcc;
  BenchState state;
  state.accounts[caller].balance = shl(uint256(1), 200);
  state.accounts[target].code = make_code(read_hex_file(contract));
  // A call to an account without code succeeds at once in the EVM, so missing bytecode has to be
  // caught here or the benchmark would time nothing.
  if (state.accounts[target].code->size == 0) {
    bench.SkipWithError("bytecode missing");
    return;
  }
  BlockEnv block;
  block.gas_limit = uint256(1ULL << 40);
  TxEnv tx;
  tx.caller = caller;
  tx.to = target;
  // Kept below the block's limit of 2^40, with ample room for the loops.
  tx.gas_limit = 1ULL << 36;
  const std::string sig = "run(uint256)";
  // Call data follows the Solidity ABI: the first 4 bytes of the signature's hash, then `n` as a
  // 32-byte big-endian word, 36 bytes in all.
  const Bytes32 selector = keccak256({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
  tx.data.assign(selector.begin(), selector.begin() + 4);
  const auto arg = to_be32(uint256(n));
  tx.data.insert(tx.data.end(), arg.begin(), arg.end());

  std::uint64_t gas_total = 0;
  for (auto _ : bench) {
    auto r = execute_transaction(block, tx, state);
    if (!r.ok() || r->status != Status::success) {
      bench.SkipWithError("run failed");
      return;
    }
    // Takes a flat 21,576 off each run (21,000 plus 16 for each of 36 call data bytes) to keep the
    // transaction's own charge out of the loop's rate.
    gas_total += r->gas_used - 21000 - 16 * 36;
    benchmark::DoNotOptimize(r->output.data());
  }
  // kIsRate divides the summed gas by the measured time when the result is reported.
  bench.counters["gas_per_s"] = benchmark::Counter(static_cast<double>(gas_total), benchmark::Counter::kIsRate);
}

// The contract's name is also its file's name: this one reads ArithLoop.hex.
void BM_ArithLoop(benchmark::State& s) { run_loop(s, "ArithLoop", 100000); }
void BM_KeccakLoop(benchmark::State& s) { run_loop(s, "KeccakLoop", 20000); }
void BM_StorageLoop(benchmark::State& s) { run_loop(s, "StorageLoop", 20000); }

BENCHMARK(BM_ArithLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeccakLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
