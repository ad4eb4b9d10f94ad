#include "ztypes/zsign.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstring>

#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace ztypes {
namespace {

const secp256k1_context* ctx() {
  // Not randomised: blinding is extra side-channel hardening only, and signing
  // and key creation in the library are constant-time without it.
  static const secp256k1_context* const context =
      secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return context;
}

// The secp256k1 group order n and (n - 1) / 2, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr std::array<std::uint8_t, 32> kHalfOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

bool is_zero(const std::uint8_t* p) {
  return std::all_of(p, p + 32, [](std::uint8_t b) { return b == 0; });
}

// Big-endian compare of 32 bytes.
int compare32(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 32); }

bool in_scalar_range(const std::uint8_t* p) { return !is_zero(p) && compare32(p, kOrder.data()) < 0; }

PublicKey64 serialize_xy(const secp256k1_pubkey& key) {
  std::uint8_t full[65];
  std::size_t len = sizeof(full);
  secp256k1_ec_pubkey_serialize(ctx(), full, &len, &key, SECP256K1_EC_UNCOMPRESSED);
  PublicKey64 xy;
  std::memcpy(xy.data(), full + 1, 64);
  return xy;
}

// Recovery tries only the nonce point whose x is r itself. When r < p - n
// (about 2^128.3), x = r + n may be a point too, which a plain verify would
// accept: such r, and any below 2^136, go to recovery so both paths agree.
bool r_may_name_two_x(const std::uint8_t* r) {
  return std::all_of(r, r + 15, [](std::uint8_t b) { return b == 0; });
}

// ECDSA verify of a canonical (low S) compact signature against a known key.
bool verify_with_key(const PublicKey64& xy, const std::uint8_t* compact, const Digest32& digest) {
  std::uint8_t full[65];
  full[0] = 0x04;
  std::memcpy(full + 1, xy.data(), 64);
  secp256k1_pubkey key;
  if (!secp256k1_ec_pubkey_parse(ctx(), &key, full, sizeof full)) return false;
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx(), &sig, compact)) return false;
  return secp256k1_ecdsa_verify(ctx(), &sig, digest.data(), &key) == 1;
}

SignError sign_error(SignErrorKind kind, std::string detail = {}) { return SignError{kind, std::move(detail)}; }

}  // namespace

std::string SignError::text() const {
  switch (kind) {
    case SignErrorKind::InvalidSecretKeyFormat: return "Invalid secret key format";
    case SignErrorKind::InvalidHex: return "Invalid hex encoding: " + detail;
    case SignErrorKind::InvalidKeyLength: return "Invalid key length";
    case SignErrorKind::InvalidSignatureFormat: return "Invalid signature format";
    case SignErrorKind::InvalidPublicKeyFormat: return "Invalid public key format";
    case SignErrorKind::InvalidPublicKey: return "Invalid public key";
    case SignErrorKind::VerificationFailed: return "Signature verification failed";
    case SignErrorKind::Secp256k1Error: return "Secp256k1 error: " + detail;
  }
  return {};
}

std::string_view SignError::name() const {
  switch (kind) {
    case SignErrorKind::InvalidSecretKeyFormat: return "InvalidSecretKeyFormat";
    case SignErrorKind::InvalidHex: return "InvalidHex";
    case SignErrorKind::InvalidKeyLength: return "InvalidKeyLength";
    case SignErrorKind::InvalidSignatureFormat: return "InvalidSignatureFormat";
    case SignErrorKind::InvalidPublicKeyFormat: return "InvalidPublicKeyFormat";
    case SignErrorKind::InvalidPublicKey: return "InvalidPublicKey";
    case SignErrorKind::VerificationFailed: return "VerificationFailed";
    case SignErrorKind::Secp256k1Error: return "Secp256k1Error";
  }
  return {};
}

Address20 public_key_to_address(const PublicKey64& public_key) {
  Digest32 digest = keccak_256(std::span<const std::uint8_t>(public_key));
  Address20 address;
  std::memcpy(address.data(), digest.data() + 12, 20);
  return address;
}

std::string native_address_text(const Address20& address) {
  std::string out = "zPub";
  hex_append(out, address);
  return out;
}

KeyTextForms key_text_forms(const KeyPair& pair) {
  Address20 address = public_key_to_address(pair.public_key);
  KeyTextForms forms;
  forms.native_address = native_address_text(address);
  forms.evm_address = "0x";
  hex_append(forms.evm_address, address);
  forms.secret_key = "zSec";
  hex_append(forms.secret_key, pair.secret);
  return forms;
}

SignResult<KeyPair> key_pair_from_secret(const SecretKey32& secret) {
  if (!secp256k1_ec_seckey_verify(ctx(), secret.data())) return sign_error(SignErrorKind::InvalidSecretKeyFormat);
  secp256k1_pubkey key;
  if (!secp256k1_ec_pubkey_create(ctx(), &key, secret.data())) {
    return sign_error(SignErrorKind::InvalidSecretKeyFormat);
  }
  return KeyPair{secret, serialize_xy(key)};
}

SignResult<KeyPair> key_pair_from_secret_text(std::string_view text) {
  if (!text.starts_with("zSec")) return sign_error(SignErrorKind::InvalidSecretKeyFormat);
  auto bytes = hex_decode(text.substr(4));
  if (!bytes) return sign_error(SignErrorKind::InvalidHex, bytes.error());
  if (bytes->size() != 32) return sign_error(SignErrorKind::InvalidKeyLength);
  SecretKey32 secret;
  std::memcpy(secret.data(), bytes->data(), 32);
  std::fill(bytes->begin(), bytes->end(), 0);
  return key_pair_from_secret(secret);
}

Result<KeyPair> generate_key_pair(const RandomSource& random) {
  SecretKey32 secret;
  // A random scalar is invalid with odds of about 2^-128; the bound only
  // guards against a broken random source.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto drawn = random(secret); !drawn.ok()) return std::move(drawn).take_error();
    auto pair = key_pair_from_secret(secret);
    if (pair) return pair.value();
  }
  return err("random source failed: no valid secret key");
}

SignResult<std::string> evm_to_native_address(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || text[1] != 'x') return sign_error(SignErrorKind::InvalidPublicKeyFormat);
  if (text.size() != 42) return sign_error(SignErrorKind::InvalidKeyLength);
  std::string out = "zPub";
  out.reserve(44);
  for (char c : text.substr(2)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

SignResult<std::string> native_to_evm_address(std::string_view text) {
  if (!text.starts_with("zPub")) return sign_error(SignErrorKind::InvalidPublicKeyFormat);
  if (text.size() != 44) return sign_error(SignErrorKind::InvalidKeyLength);
  return "0x" + std::string(text.substr(4));
}

SignResult<bool> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                  std::string_view address) {
  return verify_signature(message, signature, address, nullptr);
}

SignResult<bool> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                  std::string_view address, PublicKeyMemo* keys) {
  if (!signature.starts_with("zSig")) return sign_error(SignErrorKind::InvalidSignatureFormat);
  if (!address.starts_with("zPub")) return sign_error(SignErrorKind::InvalidPublicKeyFormat);
  auto bytes = hex_decode(signature.substr(4));
  if (!bytes) return sign_error(SignErrorKind::InvalidHex, bytes.error());
  if (bytes->size() != 64) return sign_error(SignErrorKind::InvalidKeyLength);
  const std::uint8_t* r = bytes->data();
  const std::uint8_t* s = bytes->data() + 32;
  if (!in_scalar_range(r) || !in_scalar_range(s)) return sign_error(SignErrorKind::InvalidSignatureFormat);
  // Transaction ids hash the signature text, so a signature counts in one
  // spelling only (lower-case digits, low S); any other spelling of a valid
  // signature would replay its transaction under a new id.
  const auto upper_digit = [](char c) { return c >= 'A' && c <= 'F'; };
  if (std::any_of(signature.begin() + 4, signature.end(), upper_digit)) return false;
  if (compare32(s, kHalfOrder.data()) > 0) return false;
  Address20 expected;
  if (!hex_decode_into(address.substr(4), expected)) return false;

  Digest32 digest = sha256(message);
  if (keys && !r_may_name_two_x(r)) {
    // The cached key is checked against the address, so a wrong one cannot
    // pass; a verify that fails falls through to recovery, which decides.
    if (auto key = keys->known_key(expected);
        key && public_key_to_address(*key) == expected && verify_with_key(*key, bytes->data(), digest))
      return true;
  }
  for (int recovery_id = 0; recovery_id < 2; ++recovery_id) {
    secp256k1_ecdsa_recoverable_signature recoverable;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &recoverable, bytes->data(), recovery_id)) {
      continue;
    }
    secp256k1_pubkey key;
    if (!secp256k1_ecdsa_recover(ctx(), &key, &recoverable, digest.data())) continue;
    // No separate verify: a key recovered from (r, s, z) with the nonce
    // point's x equal to r satisfies the ECDSA equation by construction, and
    // the one case verify refuses on top (high S) is answered above.
    const PublicKey64 xy = serialize_xy(key);
    if (public_key_to_address(xy) == expected) {
      if (keys) keys->remember_key(expected, xy);
      return true;
    }
  }
  return false;
}

SignResult<bool> verify_signature(std::string_view message, std::string_view signature, std::string_view address) {
  return verify_signature(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), signature,
      address);
}

}  // namespace ztypes
