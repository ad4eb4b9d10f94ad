#pragma once
// Recursive Length Prefix: the canonical encoders (integers minimal, zero as
// the empty string) and the lenient readers of a raw transaction.
#include <cstdint>
#include <span>
#include <utility>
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

/// One item: a byte string or a list, with its payload (the list's encoded items).
struct RlpItem {
  bool list = false;
  std::span<const std::uint8_t> payload;
};

/// The item at the front of `data` and the number of bytes it takes. No
/// canonical form is required. Failures give the reason alone: "Empty RLP
/// data", "Short data", "Short length", "Short payload". Declared lengths are
/// compared without wrap-around, so a length near 2^64 is "Short payload" and
/// nothing is reserved for it.
ztypes::Result<std::pair<RlpItem, std::size_t>> rlp_read_item(std::span<const std::uint8_t> data);

/// The items of a list payload, in order (the reasons of `rlp_read_item`).
ztypes::Result<std::vector<RlpItem>> rlp_read_list(std::span<const std::uint8_t> payload);

/// Reads one outer item (list or string alike) that must take all of `data`
/// and splits its payload into string items. Failures give the reason alone:
/// those of `rlp_read_item`, "Trailing bytes after the transaction", "Nested
/// lists not expected in TX fields".
ztypes::Result<std::vector<std::span<const std::uint8_t>>> rlp_read_fields(std::span<const std::uint8_t> data);

}  // namespace ztx
