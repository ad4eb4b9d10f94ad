/*
 * Recovers the address that signed a digest, by way of libsecp256k1. The range checks come before
 * any library call, so each refusal has its own text. After them the signature is packed, the
 * public key recovered and the key turned into an address.
 */
#include "ztypes/ecrecover.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstring>

namespace ztypes {
namespace {

const secp256k1_context* recover_ctx() {
  // Created on the first call and kept for the life of the process; initialisation of a local
  // static is thread-safe.
  static const secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  return context;
}

// The group order n of secp256k1, big-endian; the next constant is n/2 rounded down.
constexpr Scalar32 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                             0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr Scalar32 kHalfOrder = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

bool in_range(const Scalar32& v) {
  const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
  // With big-endian bytes, memcmp order is numeric order. n itself is refused, n - 1 passes.
  return !zero && std::memcmp(v.data(), kOrder.data(), 32) < 0;
}

}  // namespace

Result<Address20> recover_signer(const Digest32& digest, const Scalar32& r, const Scalar32& s, int recovery_id) {
  if (!in_range(r)) return err("Invalid signature: r is zero or not below the group order");
  if (!in_range(s)) return err("Invalid signature: s is zero or not below the group order");
  // s and n - s both verify for the same key and digest, and just one of them is at most n/2. A
  // value equal to kHalfOrder passes.
  if (std::memcmp(s.data(), kHalfOrder.data(), 32) > 0) return err("Invalid signature: non-canonical s");
  // The library treats an id outside 0 to 3 as a caller's mistake and by default aborts the
  // process, so this must precede the parse.
  if (recovery_id != 0 && recovery_id != 1) return err("Invalid signature: bad recovery id");
  std::array<std::uint8_t, 64> compact{};
  std::copy(r.begin(), r.end(), compact.begin());
  std::copy(s.begin(), s.end(), compact.begin() + 32);
  secp256k1_ecdsa_recoverable_signature signature;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(recover_ctx(), &signature, compact.data(), recovery_id))
    return err("Invalid signature: not a valid secp256k1 signature");
  secp256k1_pubkey key;
  if (!secp256k1_ecdsa_recover(recover_ctx(), &key, &signature, digest.data()))
    return err("ecrecover failed: no public key matches the signature");
  std::uint8_t full[65];
  std::size_t len = sizeof(full);
  secp256k1_ec_pubkey_serialize(recover_ctx(), full, &len, &key, SECP256K1_EC_UNCOMPRESSED);
  PublicKey64 xy;
  // Byte 0 is the 0x04 prefix of the uncompressed form; the address covers only the 64 bytes of X
  // and Y.
  std::copy(full + 1, full + 65, xy.begin());
  return public_key_to_address(xy);
}

}  // namespace ztypes
