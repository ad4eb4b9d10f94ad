// Cost of the precompiled contracts per call, to compare with their gas.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <string>

#include "zcore/zvm/engine/precompiles.hpp"
#include "ztypes/hex.hpp"

namespace {

using zvm::precompiles::run_precompile;

// The decoded value is dereferenced without a test, so callers must pass well-formed hex with an
// even number of digits.
std::vector<std::uint8_t> unhex(const std::string& s) { return *ztypes::hex_decode(s); }

// Builds one 32-byte big-endian word as 64 hex digits: 48 zeros, then the value padded to 16
// digits. word(28) therefore ends in 1c. The buffer holds those 16 digits and the terminating
// null.
std::string word(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(48, '0') + buf;
}

const std::string kG1 = word(1) + word(2);
// Same x as kG1 with the y of the opposite point, so the two add up to the point at infinity.
const std::string kNegG1 = word(1) + "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
const std::string kG2 =
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";

// A figure counts only for calls that succeed with an answer: the result is
// checked once before the timing and on the last timed call.
bool answered(const zvm::precompiles::PrecompileResult& r) {
  // An output of zeros alone counts as no answer, so each benchmark needs an input whose correct
  // result is not zero.
  return r.success && !r.output.empty() &&
         std::any_of(r.output.begin(), r.output.end(), [](std::uint8_t b) { return b != 0; });
}

void run(benchmark::State& state, int id, const std::vector<std::uint8_t>& input) {
  if (!answered(run_precompile(id, input, 100'000'000))) {
    state.SkipWithError("the precompile refused the benchmark input");
    return;
  }
  // Declared outside the loop so that the last timed result is still there to check afterwards.
  zvm::precompiles::PrecompileResult r;
  for (auto _ : state) {
    r = run_precompile(id, input, 100'000'000);
    benchmark::DoNotOptimize(r);
  }
  if (!answered(r)) state.SkipWithError("a timed call failed");
}

void BM_EcAdd(benchmark::State& s) { run(s, 6, unhex(kG1 + kG1)); }
void BM_EcMul(benchmark::State& s) {
  // The scalar's top byte is 0x30, so it is 254 bits long and the multiplication is not cut short
  // by a small factor.
  run(s, 7, unhex(kG1 + "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593efffffff"));
}
// Two pairs of 192 bytes each. The pairings of a point and its negation with the same kG2 cancel,
// so the check holds and the output is the word 1, which answered() accepts.
void BM_Pairing2(benchmark::State& s) { run(s, 8, unhex(kG1 + kG2 + kNegG1 + kG2)); }
void BM_Ecrecover(benchmark::State& s) {
  run(s, 1,
      unhex("456e9aea5e197a1f1af7a3e85a3212fa4049a3ba34c2289b4c860fc0b0c64ef3" + word(28) +
            "9242685bf161793cc25603c231bc2f568eb630ea16aa137d2664ac8038825608"
            "4f8ae3bd7535248d0bd448298cc2e2071e56992d0774dc340c368ae950852ada"));
}
void BM_Modexp256(benchmark::State& s) {
  // Three length words of 32, then base, exponent and modulus, 192 bytes in all. The exponent has
  // all 256 bits set, and the final 1 makes the modulus odd.
  run(s, 5, unhex(word(32) + word(32) + word(32) + std::string(64, 'e') + std::string(64, 'f') +
                  std::string(63, 'd') + "1"));
}
// 0000000c asks for 12 rounds; 208 bytes of state, message and counters and the final-block flag
// 01 bring the input to 213 bytes.
void BM_Blake2f12(benchmark::State& s) { run(s, 9, unhex("0000000c" + std::string(416, '1') + "01")); }
// A published proof (z = r - 1): 50000 gas.
void BM_PointEvaluation(benchmark::State& s) {
  run(s, 10,
      unhex("014edfed8547661f6cb416eba53061a2f6dce872c0497e6dd485a876fe2567f1"
            "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000"
            "304962b3598a0adf33189fdfd9789feab1096ff40006900400000003fffffffc"
            "a421e229565952cfff4ef3517100a97da1d4fe57956fa50a442f92af03b1bf37adacc8ad4ed209b31287ea5bb94d9d06"
            "aa86c458b3065e7ec244033a2ade91a7499561f482419a3a372c42a636dad98262a2ce926d142fd7cfe26ca148efe8b4"));
}

BENCHMARK(BM_EcAdd);
BENCHMARK(BM_EcMul);
// Shown in milliseconds, as is the point evaluation; the other figures use the library's default
// of nanoseconds, so convert before comparing.
BENCHMARK(BM_Pairing2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ecrecover);
BENCHMARK(BM_Modexp256);
BENCHMARK(BM_Blake2f12);
BENCHMARK(BM_PointEvaluation)->Unit(benchmark::kMillisecond);

}  // namespace
