#pragma once
// Digests used by the chain: SHA3-256 (ids), Keccak-256 (addresses, EVM) and
// SHA-256 (signed messages).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ztypes {

using Digest32 = std::array<std::uint8_t, 32>;

/// FIPS 202 SHA3-256 (pad byte 0x06).
Digest32 sha3_256(std::span<const std::uint8_t> bytes);
Digest32 sha3_256(std::string_view bytes);

/// Keccak-256 as Ethereum uses it (pad byte 0x01).
Digest32 keccak_256(std::span<const std::uint8_t> bytes);
Digest32 keccak_256(std::string_view bytes);

/// SHA-256.
Digest32 sha256(std::span<const std::uint8_t> bytes);
Digest32 sha256(std::string_view bytes);

/// Length of an id text: "zTx" and 64 hex digits.
inline constexpr std::size_t kIdLength = 67;

/// The id of any byte string: "zTx" followed by the 64 lower-case hex digits
/// of its SHA3-256 digest. Never fails.
std::string sha3_hex_id(std::span<const std::uint8_t> bytes);
std::string sha3_hex_id(std::string_view bytes);

/// "zTx" followed by the hex of a digest already computed.
std::string id_from_digest(const Digest32& digest);

}  // namespace ztypes
