// Signing with a key the caller holds for one request (a payment made on a
// client's behalf); the key is never kept.
#include <secp256k1.h>

#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace ztypes {

namespace {

const secp256k1_context* signing_context() {
  static const secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  return context;
}

}  // namespace

SignResult<std::string> sign_message(std::span<const std::uint8_t> message, const SecretKey32& secret,
                                     const std::array<std::uint8_t, 32>& entropy) {
  const Digest32 digest = sha256(message);
  secp256k1_ecdsa_signature signature;
  // The caller's fresh bytes go into the RFC 6979 nonce, so signing one
  // message twice gives two signatures (and two transaction ids).
  if (!secp256k1_ecdsa_sign(signing_context(), &signature, digest.data(), secret.data(),
                            secp256k1_nonce_function_rfc6979, entropy.data()))
    return SignError{SignErrorKind::Secp256k1Error, "signature error"};
  // The library signs with low S already; normalising keeps that promise explicit.
  secp256k1_ecdsa_signature_normalize(signing_context(), &signature, &signature);
  std::array<std::uint8_t, 64> compact{};
  secp256k1_ecdsa_signature_serialize_compact(signing_context(), compact.data(), &signature);
  return "zSig" + hex_encode(compact);
}

}  // namespace ztypes
