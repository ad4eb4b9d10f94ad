#pragma once
// The precompiled contracts kept in their own files.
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

}  // namespace zvm::precompiles::detail
