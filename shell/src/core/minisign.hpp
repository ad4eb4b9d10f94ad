#pragma once
// Minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash),
// checked with libsodium before an update is used.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zshell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

/// The text of a public-key file: an untrusted comment line, then the Base64 key.
Result<MinisignKey> parse_minisign_key_file(std::string_view text);
/// The configured form: Base64 of the whole public-key file.
Result<MinisignKey> parse_minisign_key_setting(std::string_view base64_of_file);

/// Verifies a signature file over the data with the key, the global signature
/// over the trusted comment included. Answers the trusted comment's text.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

/// Standard Base64 (with padding) of bytes, and back; nothing on bad input.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace zshell
