#pragma once
// RLP encoding for the state-test tooling (trie nodes, accounts, logs).
#include <cstdint>
#include <span>
#include <vector>

#include "zcore/zvm/engine/uint256.hpp"

namespace zvm::rlp {

using Bytes = std::vector<std::uint8_t>;

/// RLP of a byte string.
Bytes encode_bytes(std::span<const std::uint8_t> data);
/// RLP of an unsigned integer (minimal big-endian bytes; 0 is the empty string).
Bytes encode_uint(const uint256& value);
/// RLP list around already-encoded items laid end to end.
Bytes encode_list(std::span<const std::uint8_t> payload);

/// Appends `item` to a list payload under construction.
inline void append(Bytes& payload, const Bytes& item) { payload.insert(payload.end(), item.begin(), item.end()); }

}  // namespace zvm::rlp
