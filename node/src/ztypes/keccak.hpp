#pragma once
// Keccak-256 (the original padding, as Ethereum uses it) and SHA3-256 on our own
// permutation: the EVM and the state root hash on hot paths, where a plain unrolled 64-bit
// Keccak-f[1600] beats the library's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ztypes {

/// The Keccak-f[1600] permutation over 25 lanes (lane x + 5y at index x + 5y).
void keccak_f1600(std::uint64_t lanes[25]);

/// Keccak-256 of `size` bytes at `data` into `out` (32 bytes). `data` may be null when
/// `size` is 0; `out` may overlap nothing it reads.
void keccak256_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out);
/// SHA3-256 (FIPS 202 padding), with the same contract.
void sha3_256_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out);

}  // namespace ztypes
