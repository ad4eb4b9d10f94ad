// 0x05 MODEXP: EIP-198 input layout, EIP-2565 gas. The three lengths are
// caller-chosen 256-bit words, so the gas is worked out from them in
// saturating arithmetic before any byte is copied.
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "zcore/zvm/engine/precompiles_internal.hpp"

namespace zvm::precompiles::detail {

namespace {

using u128 = unsigned __int128;
constexpr u128 kSat = ~u128{0};

// Above this a length cannot be paid for under any block gas limit; it is
// refused before memory is reserved.
constexpr std::uint64_t kMaxOperandBytes = std::uint64_t{1} << 25;

// A 32-byte big-endian length word, saturated to 2^64 - 1.
std::uint64_t read_length(std::span<const std::uint8_t> in, std::size_t offset) {
  std::uint8_t word[32] = {};
  if (offset < in.size()) std::memcpy(word, in.data() + offset, std::min<std::size_t>(32, in.size() - offset));
  for (int i = 0; i < 24; ++i)
    if (word[i] != 0) return UINT64_MAX;
  std::uint64_t v = 0;
  for (int i = 24; i < 32; ++i) v = (v << 8) | word[i];
  return v;
}

u128 sat_add(u128 a, u128 b) { return a > kSat - b ? kSat : a + b; }
u128 sat_mul(u128 a, u128 b) { return (a != 0 && b > kSat / a) ? kSat : a * b; }

// Copies input bytes [offset, offset + n) into dst, zero past the input end.
// `offset` is a saturated sum: anything past the input reads as zeros.
void copy_padded(std::span<const std::uint8_t> in, u128 offset, std::uint8_t* dst, std::size_t n) {
  if (n == 0) return;
  std::memset(dst, 0, n);
  if (offset >= in.size()) return;
  const std::size_t off = static_cast<std::size_t>(offset);
  std::memcpy(dst, in.data() + off, std::min(n, in.size() - off));
}

int bit_length_be(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return static_cast<int>((n - i - 1) * 8) + (32 - __builtin_clz(p[i]));
  return 0;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from(std::span<const std::uint8_t> in, u128 offset, std::uint64_t len) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
  copy_padded(in, offset, buf.data(), buf.size());
  return Bn(BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr));
}

}  // namespace

PrecompileResult modexp(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  const std::uint64_t base_len = read_length(in, 0);
  const std::uint64_t exp_len = read_length(in, 32);
  const std::uint64_t mod_len = read_length(in, 64);

  const u128 base_off = 96;
  const u128 exp_off = sat_add(base_off, base_len);
  const u128 mod_off = sat_add(exp_off, exp_len);

  // Gas: ceil(max(base, mod) / 8)^2 * max(iterations, 1) / 3, at least 200.
  const u128 max_len = std::max(base_len, mod_len);
  const u128 words = (max_len + 7) / 8;
  const u128 complexity = sat_mul(words, words);
  std::uint8_t exp_head[32];
  const std::size_t head_len = static_cast<std::size_t>(std::min<std::uint64_t>(exp_len, 32));
  copy_padded(in, exp_off, exp_head, head_len);
  const int head_bits = bit_length_be(exp_head, head_len);
  u128 iterations = head_bits > 0 ? static_cast<u128>(head_bits - 1) : 0;
  if (exp_len > 32) iterations = sat_add(iterations, sat_mul(8, exp_len - 32));
  iterations = std::max<u128>(iterations, 1);
  u128 gas = sat_mul(complexity, iterations);
  if (gas != kSat) gas /= 3;
  gas = std::max<u128>(gas, 200);
  if (gas > gas_limit) return {};
  const std::uint64_t gas_used = static_cast<std::uint64_t>(gas);

  if (mod_len == 0) return PrecompileResult{true, gas_used, {}};
  if (base_len > kMaxOperandBytes || exp_len > kMaxOperandBytes || mod_len > kMaxOperandBytes)
    return {};

  Bn base = bn_from(in, base_off, base_len);
  Bn exp = bn_from(in, exp_off, exp_len);
  Bn mod = bn_from(in, mod_off, mod_len);
  Bn result(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!base || !exp || !mod || !result || !ctx) return {};

  std::vector<std::uint8_t> out(static_cast<std::size_t>(mod_len), 0);
  if (BN_is_zero(mod.get())) return PrecompileResult{true, gas_used, std::move(out)};
  if (!BN_nnmod(base.get(), base.get(), mod.get(), ctx.get())) return {};
  if (!BN_mod_exp(result.get(), base.get(), exp.get(), mod.get(), ctx.get())) return {};
  if (BN_bn2binpad(result.get(), out.data(), static_cast<int>(out.size())) < 0) return {};
  return PrecompileResult{true, gas_used, std::move(out)};
}

}  // namespace zvm::precompiles::detail
