#pragma once
// Keys, addresses and signatures: the text forms of secp256k1 key pairs, the
// native ("zPub") and EVM ("0x") address forms, and the signature check by
// public-key recovery over the SHA-256 digest of a message.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ztypes/result.hpp"

namespace ztypes {

enum class SignErrorKind {
  InvalidSecretKeyFormat,
  InvalidHex,
  InvalidKeyLength,
  InvalidSignatureFormat,
  InvalidPublicKeyFormat,
  InvalidPublicKey,
  VerificationFailed,
  Secp256k1Error,
};

/// The error of every operation here. `detail` carries the hex decoder's text
/// (InvalidHex) or the library's text (Secp256k1Error).
struct SignError {
  SignErrorKind kind;
  std::string detail;

  /// The displayed text, e.g. "Invalid hex encoding: Odd number of digits".
  std::string text() const;
  /// The variant name, e.g. "InvalidHex" (the debug form).
  std::string_view name() const;
  bool operator==(const SignError&) const = default;
};

/// A value or a SignError.
template <class T>
class [[nodiscard]] SignResult {
 public:
  SignResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  SignResult(SignError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  const SignError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SignError> v_;
};

using Address20 = std::array<std::uint8_t, 20>;
using SecretKey32 = std::array<std::uint8_t, 32>;
/// Public key as its X and Y coordinates, 32 bytes each, big-endian.
using PublicKey64 = std::array<std::uint8_t, 64>;

/// A secp256k1 key pair. The secret never goes into a log line.
struct KeyPair {
  SecretKey32 secret;
  PublicKey64 public_key;
};

/// The three texts of one key pair.
struct KeyTextForms {
  std::string native_address;  // "zPub" + 40 hex
  std::string evm_address;     // "0x" + 40 hex
  std::string secret_key;      // "zSec" + 64 hex
};

/// The last 20 bytes of Keccak-256 over X and Y.
Address20 public_key_to_address(const PublicKey64& public_key);

/// The "zPub", "0x" and "zSec" texts of the pair.
KeyTextForms key_text_forms(const KeyPair& pair);

/// "zPub" + lower-case hex of the address.
std::string native_address_text(const Address20& address);

/// Fills its buffer with random bytes, or says why it could not.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

/// A new key pair from the caller's random source, redrawn until the scalar
/// is a valid secret key. Fails only when the random source fails.
Result<KeyPair> generate_key_pair(const RandomSource& random);

/// The pair of a 32-byte secret scalar; InvalidSecretKeyFormat when the
/// scalar is 0 or not below the group order.
SignResult<KeyPair> key_pair_from_secret(const SecretKey32& secret);

/// Reads a "zSec" text: InvalidSecretKeyFormat without the prefix or for an
/// unusable scalar, InvalidHex, InvalidKeyLength when not 32 bytes.
SignResult<KeyPair> key_pair_from_secret_text(std::string_view text);

/// "0x" form to "zPub" form: InvalidPublicKeyFormat without a lower-case
/// "0x" prefix, InvalidKeyLength unless 42 bytes; the digits come back in
/// lower case (ASCII), unchecked.
SignResult<std::string> evm_to_native_address(std::string_view text);

/// "zPub" form to "0x" form: InvalidPublicKeyFormat without the "zPub"
/// prefix, InvalidKeyLength unless 44 bytes; digits kept as they are.
SignResult<std::string> native_to_evm_address(std::string_view text);

/// True when the "zSig" signature was made over SHA-256(message) by the key
/// of the "zPub" address and is written in its one accepted spelling
/// (lower-case hex digits, S at most n / 2); false otherwise; a
/// SignError when a text is malformed (checked in this order: "zSig" prefix,
/// "zPub" prefix, hex, 64 bytes, 1 <= r, s <= n - 1).
SignResult<bool> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                  std::string_view address);
SignResult<bool> verify_signature(std::string_view message, std::string_view signature, std::string_view address);

/// Public keys of addresses whose signatures verified before, so that a later
/// signature of the same address costs one ECDSA verify instead of key
/// recoveries. Implementations are thread-safe and bounded; what they hand
/// back is checked against the address before use, so a wrong or forgotten
/// key only costs time.
class PublicKeyMemo {
 public:
  virtual ~PublicKeyMemo() = default;
  virtual std::optional<PublicKey64> known_key(const Address20& address) = 0;
  virtual void remember_key(const Address20& address, const PublicKey64& key) = 0;
};

/// verify_signature with the keys of `keys` (none when null): the same
/// verdict and errors, for any content of the memo. A key recovered for a
/// valid signature is remembered.
SignResult<bool> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                  std::string_view address, PublicKeyMemo* keys);

/// A "zSig" signature over SHA-256(message) with low S, in the one spelling
/// verify_signature accepts. `entropy` (fresh random bytes) enters the nonce,
/// so equal messages get different signatures.
SignResult<std::string> sign_message(std::span<const std::uint8_t> message, const SecretKey32& secret,
                                     const std::array<std::uint8_t, 32>& entropy);

}  // namespace ztypes
