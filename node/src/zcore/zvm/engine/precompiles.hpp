#pragma once
// Precompiled contracts at addresses 0x01..0x0a (Cancun).
#include <cstdint>
#include <span>
#include <vector>

namespace zvm::precompiles {

struct PrecompileResult {
  bool success = false;        // false: the call fails and all gas given is used
  std::uint64_t gas_used = 0;  // when success
  std::vector<std::uint8_t> output;
};

/// The precompile number (1..10) of a 20-byte address, or 0 when it is none.
int precompile_id(const std::uint8_t (&address)[20]);

/// Runs precompile `id` (1..10) on `input` with `gas_limit` gas.
PrecompileResult run_precompile(int id, std::span<const std::uint8_t> input, std::uint64_t gas_limit);

}  // namespace zvm::precompiles
