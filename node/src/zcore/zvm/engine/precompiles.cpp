// Precompiled contracts 0x01..0x0a: dispatch and the hash, copy, signature and
// compression contracts. MODEXP, BN254 and KZG point evaluation live in their
// own files.
#include "zcore/zvm/engine/precompiles.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

#include "zcore/zvm/engine/precompiles_internal.hpp"
#include "ztypes/hash.hpp"

namespace zvm::precompiles {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Rounds up to whole 32-byte words: 0 bytes give 0, 1 and 32 give 1, 33 gives 2.
std::uint64_t words(std::size_t len) { return (static_cast<std::uint64_t>(len) + 31) / 32; }

// Gas of a linear-cost contract: base + per_word per 32-byte word, saturating.
std::uint64_t linear_gas(std::uint64_t base, std::uint64_t per_word, std::size_t len) {
  // The sum is formed in 128 bits so it cannot wrap before the clamp below; a wrapped cost would
  // make a huge input look cheap.
  const unsigned __int128 g = static_cast<unsigned __int128>(base) +
                              static_cast<unsigned __int128>(per_word) * words(len);
  return g > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(g);
}

PrecompileResult done(std::uint64_t gas, Bytes out) {
  return PrecompileResult{true, gas, std::move(out)};
}

// The context is built on the first call and shared by later ones. C++ makes this initialisation
// thread-safe, and the context lives until the process ends.
const secp256k1_context* secp_context() {
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// Input bytes [offset, offset + n), zero-padded on the right past the end.
void padded_copy(std::span<const std::uint8_t> in, std::size_t offset, std::uint8_t* dst,
                 std::size_t n) {
  // Zeroing first supplies the padding. The offset test also keeps in.size() - offset from
  // underflowing.
  std::memset(dst, 0, n);
  if (offset < in.size()) std::memcpy(dst, in.data() + offset, std::min(n, in.size() - offset));
}

// secp256k1 group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kSecpN = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// Accepts 1 to n - 1. Both numbers are 32 bytes big-endian, so memcmp orders them by value.
bool in_scalar_range(const std::uint8_t* be32) {
  bool zero = std::all_of(be32, be32 + 32, [](std::uint8_t b) { return b == 0; });
  return !zero && std::memcmp(be32, kSecpN.data(), 32) < 0;
}

PrecompileResult ecrecover(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  constexpr std::uint64_t kGas = 3000;
  // An empty result has success == false, so running out of gas is a failure, unlike a bad
  // signature further down.
  if (gas_limit < kGas) return {};
  std::uint8_t buf[128];
  // Layout is hash, v, r, s at 32 bytes each. Short input reads as zeros and bytes past 128 are
  // ignored.
  padded_copy(in, 0, buf, sizeof buf);
  const std::uint8_t* hash = buf;
  const std::uint8_t* v = buf + 32;
  const std::uint8_t* rs = buf + 64;
  // Bad signatures are not failures: the call succeeds with empty output.
  if (!std::all_of(v, v + 31, [](std::uint8_t b) { return b == 0; })) return done(kGas, {});
  // v is a 32-byte big-endian number, so with its upper 31 bytes zero only the last one counts. 27
  // and 28 become recovery ids 0 and 1 below.
  if (v[31] != 27 && v[31] != 28) return done(kGas, {});
  // r and s only have to lie in 1 to n - 1; a large s is not rejected here.
  if (!in_scalar_range(rs) || !in_scalar_range(rs + 32)) return done(kGas, {});
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp_context(), &sig, rs, v[31] - 27))
    return done(kGas, {});
  secp256k1_pubkey pub;
  // Recovery can still fail for in-range values, for example when r is not the x coordinate of a
  // curve point.
  if (!secp256k1_ecdsa_recover(secp_context(), &pub, &sig, hash)) return done(kGas, {});
  std::uint8_t ser[65];
  std::size_t ser_len = sizeof ser;
  secp256k1_ec_pubkey_serialize(secp_context(), ser, &ser_len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // ser[0] is the format prefix of an uncompressed key; only the 64 bytes of x and y are hashed.
  const auto digest = ztypes::keccak_256(std::span<const std::uint8_t>(ser + 1, 64));
  Bytes out(32, 0);
  // The last 20 digest bytes land in out[12..31], giving an address left-padded to a word.
  std::copy(digest.begin() + 12, digest.end(), out.begin() + 12);
  return done(kGas, std::move(out));
}

PrecompileResult sha256(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  // For 33 bytes this is 60 + 12 * 2 = 84 gas.
  const std::uint64_t gas = linear_gas(60, 12, in.size());
  if (gas_limit < gas) return {};
  Bytes out(CryptoPP::SHA256::DIGESTSIZE);
  CryptoPP::SHA256().CalculateDigest(out.data(), in.data(), in.size());
  return done(gas, std::move(out));
}

PrecompileResult ripemd160(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  const std::uint64_t gas = linear_gas(600, 120, in.size());
  if (gas_limit < gas) return {};
  Bytes out(32, 0);  // the 20-byte digest, left-padded to a word
  CryptoPP::RIPEMD160().CalculateDigest(out.data() + 12, in.data(), in.size());
  return done(gas, std::move(out));
}

PrecompileResult identity(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  const std::uint64_t gas = linear_gas(15, 3, in.size());
  if (gas_limit < gas) return {};
  return done(gas, Bytes(in.begin(), in.end()));
}

// BLAKE2b compression function F.
constexpr std::uint64_t kBlakeIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Each row is a permutation of 0..15 that sets the order in which one round takes the message
// words.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// n must be 1 to 63, since a shift by 64 is undefined; the callers use 32, 24, 16 and 63.
inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// a to d are indices into v. Additions wrap modulo 2^64 as the algorithm requires, and each step
// reads the previous one's result, so the order is fixed.
inline void blake_g(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x,
                    std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t x = 0;
  // Starts at the highest byte, so the result does not depend on host byte order.
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

PrecompileResult blake2f(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  // The size is exact, with no padding: 4 (rounds) + 64 (h) + 128 (m) + 16 (t0, t1) + 1 (flag) =
  // 213.
  if (in.size() != 213) return {};
  // The round count is big-endian, while the words after it are little-endian: 00 00 00 0c means
  // 12.
  const std::uint32_t rounds = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                               (std::uint32_t{in[2]} << 8) | in[3];
  // Gas is one per round, so this check bounds the loop below before it starts. Zero rounds cost
  // nothing and still produce output.
  if (gas_limit < rounds) return {};
  const std::uint8_t flag = in[212];
  if (flag > 1) return {};
  std::uint64_t h[8], m[16], v[16];
  for (int i = 0; i < 8; ++i) h[i] = load_le64(in.data() + 4 + 8 * i);
  for (int i = 0; i < 16; ++i) m[i] = load_le64(in.data() + 68 + 8 * i);
  const std::uint64_t t0 = load_le64(in.data() + 196);
  const std::uint64_t t1 = load_le64(in.data() + 204);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kBlakeIv[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  // The flag marks the final block, which inverts v[14].
  if (flag) v[14] = ~v[14];
  for (std::uint32_t r = 0; r < rounds; ++r) {
    const std::uint8_t* s = kSigma[r % 10];
    // The first four calls mix the columns of the 4x4 state, the last four its diagonals.
    blake_g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    blake_g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    blake_g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    blake_g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    blake_g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    blake_g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    blake_g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    blake_g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  Bytes out(64);
  for (int i = 0; i < 8; ++i) {
    // Folds both halves of v into the old h; the bytes are then written back little-endian.
    const std::uint64_t x = h[i] ^ v[i] ^ v[i + 8];
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  return done(rounds, std::move(out));
}

}  // namespace

int precompile_id(const std::uint8_t (&address)[20]) {
  // Any nonzero byte among the first 19 rules the address out, so only the last byte can carry the
  // number.
  for (int i = 0; i < 19; ++i)
    if (address[i] != 0) return 0;
  return (address[19] >= 1 && address[19] <= 10) ? address[19] : 0;
}

PrecompileResult run_precompile(int id, std::span<const std::uint8_t> input,
                                std::uint64_t gas_limit) {
  // Each contract checks its own gas and input. An id outside 1 to 10, including the 0 from
  // precompile_id, yields a failed result.
  switch (id) {
    case 1: return ecrecover(input, gas_limit);
    case 2: return sha256(input, gas_limit);
    case 3: return ripemd160(input, gas_limit);
    case 4: return identity(input, gas_limit);
    case 5: return detail::modexp(input, gas_limit);
    case 6: return detail::bn254_add(input, gas_limit);
    case 7: return detail::bn254_mul(input, gas_limit);
    case 8: return detail::bn254_pairing(input, gas_limit);
    case 9: return blake2f(input, gas_limit);
    case 10: return detail::point_evaluation(input, gas_limit);
    default: return {};
  }
}

}  // namespace zvm::precompiles
