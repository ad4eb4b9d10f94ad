#pragma once
// The precompiled contracts kept in their own files.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zcore/zvm/engine/precompiles.hpp"

namespace zvm::precompiles::detail {

/// 0x05: big-number modular exponentiation (EIP-198 rules, EIP-2565 gas).
PrecompileResult modexp(std::span<const std::uint8_t> input, std::uint64_t gas_limit);
/// 0x06: BN254 G1 addition, 150 gas.
PrecompileResult bn254_add(std::span<const std::uint8_t> input, std::uint64_t gas_limit);
/// 0x07: BN254 G1 scalar multiplication, 6000 gas.
PrecompileResult bn254_mul(std::span<const std::uint8_t> input, std::uint64_t gas_limit);
/// 0x08: BN254 pairing check, 45000 + 34000 per pair.
PrecompileResult bn254_pairing(std::span<const std::uint8_t> input, std::uint64_t gas_limit);
/// 0x0a: KZG point evaluation (EIP-4844), 50000 gas.
PrecompileResult point_evaluation(std::span<const std::uint8_t> input, std::uint64_t gas_limit);

inline constexpr std::size_t kKzgSetupG2Points = 65;
inline constexpr std::size_t kKzgG2Bytes = 96;
/// The G2 points of the KZG trusted setup in monomial form (G2, [s]G2, …),
/// compressed, as the c-kzg package ships them; embedded at build time.
extern const std::uint8_t kKzgSetupG2[kKzgSetupG2Points][kKzgG2Bytes];

}  // namespace zvm::precompiles::detail
