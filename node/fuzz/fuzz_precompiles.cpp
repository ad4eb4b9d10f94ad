// The precompiles (ecrecover, sha256, ripemd160, identity, modexp, bn254 add,
// mul and pairing, blake2f, point evaluation) on any input: with gas to spare
// a call either fails or names its price p; given exactly p it must give the
// same answer, and given p - 1 it must fail. A price that the call does not
// keep to would let a contract run work it never paid for.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "zcore/zvm/engine/precompiles.hpp"

using zvm::precompiles::run_precompile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int id = 1 + data[0] % 10;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  constexpr std::uint64_t kPlenty = 5'000'000;  // blake2f charges a gas a round: keep runs short
  const auto free_run = run_precompile(id, input, kPlenty);
  if (!free_run.success) return 0;
  if (free_run.gas_used > kPlenty) std::abort();
  const auto exact = run_precompile(id, input, free_run.gas_used);
  if (!exact.success || exact.gas_used != free_run.gas_used || exact.output != free_run.output) {
    std::fprintf(stderr, "precompile %d: the exact price %llu does not give the same answer\n", id,
                 static_cast<unsigned long long>(free_run.gas_used));
    std::abort();
  }
  if (free_run.gas_used > 0 && run_precompile(id, input, free_run.gas_used - 1).success) {
    std::fprintf(stderr, "precompile %d: succeeds below its price %llu\n", id,
                 static_cast<unsigned long long>(free_run.gas_used));
    std::abort();
  }
  return 0;
}
