#pragma once
// Recursive Length Prefix: the canonical encoders (integers minimal, zero as
// the empty string) and the lenient reader of a raw transaction's field list.
#include <cstdint>
#include <span>
#include <vector>

#include "ztypes/amount.hpp"
#include "ztypes/result.hpp"

namespace ztx {

using Bytes = std::vector<std::uint8_t>;

Bytes rlp_encode_u64(std::uint64_t value);
Bytes rlp_encode_u128(ztypes::Amount value);
Bytes rlp_encode_bytes(std::span<const std::uint8_t> bytes);
/// A list whose payload is the already-encoded items, in order.
Bytes rlp_encode_list(const std::vector<Bytes>& items);

/// Reads one outer item (list or string alike) and splits its payload into
/// string items; bytes after the outer item are ignored and no canonical form
/// is required. Failures give the reason alone: "Empty RLP data", "Short
/// data", "Short length", "Short payload", "Nested lists not expected in TX
/// fields". Declared lengths are compared without wrap-around, so a length
/// near 2^64 is "Short payload" and nothing is reserved for it.
ztypes::Result<std::vector<std::span<const std::uint8_t>>> rlp_read_fields(std::span<const std::uint8_t> data);

}  // namespace ztx
