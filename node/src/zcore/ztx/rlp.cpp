/*
 * Encodes values as Recursive Length Prefix items and splits encoded bytes back into items. The
 * encoders turn integers into minimal big-endian bytes and share one routine for the length
 * prefix; a list is built from items that are already encoded, so nested data is encoded from the
 * inside out. The list and field readers step through their input with rlp_read_item and return
 * views into the caller's buffer, not copies, so that buffer must outlive the results.
 */
#include "zcore/ztx/rlp.hpp"

namespace ztx {
namespace {

using u128 = unsigned __int128;

// Zero gives no bytes at all, which rlp_encode_bytes then writes as 0x80; 1024 gives 04 00.
Bytes be_minimal(u128 value) {
  Bytes out;
  while (value != 0) {
    out.insert(out.begin(), static_cast<std::uint8_t>(value & 0xff));
    value >>= 8;
  }
  return out;
}

// Up to 55 payload bytes the length sits in the prefix itself; beyond that the prefix tells how
// many length bytes follow. A 300-byte list starts f9 01 2c: f7 plus two length bytes, then 300.
Bytes with_prefix(std::uint8_t short_base, std::uint8_t long_base, std::span<const std::uint8_t> payload) {
  Bytes out;
  if (payload.size() <= 55) {
    out.reserve(1 + payload.size());
    out.push_back(static_cast<std::uint8_t>(short_base + payload.size()));
  } else {
    const Bytes length = be_minimal(payload.size());
    out.reserve(1 + length.size() + payload.size());
    out.push_back(static_cast<std::uint8_t>(long_base + length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Big-endian value of up to 8 length bytes.
std::uint64_t read_length(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

Bytes rlp_encode_bytes(std::span<const std::uint8_t> bytes) {
  // A byte below 0x80 is its own encoding: 7f stays 7f, while 80 becomes 81 80.
  if (bytes.size() == 1 && bytes[0] < 0x80) return Bytes{bytes[0]};
  return with_prefix(0x80, 0xb7, bytes);
}

Bytes rlp_encode_u64(std::uint64_t value) { return rlp_encode_bytes(be_minimal(value)); }

Bytes rlp_encode_u128(ztypes::Amount value) { return rlp_encode_bytes(be_minimal(value)); }

Bytes rlp_encode_list(const std::vector<Bytes>& items) {
  Bytes payload;
  std::size_t total = 0;
  for (const auto& item : items) total += item.size();
  payload.reserve(total);
  for (const auto& item : items) payload.insert(payload.end(), item.begin(), item.end());
  return with_prefix(0xc0, 0xf7, payload);
}

ztypes::Result<std::pair<RlpItem, std::size_t>> rlp_read_item(std::span<const std::uint8_t> data) {
  if (data.empty()) return ztypes::err("Empty RLP data");
  const std::uint8_t b = data[0];
  if (b < 0x80) return std::pair{RlpItem{false, data.subspan(0, 1)}, std::size_t{1}};
  const bool list = b >= 0xc0;
  if (b <= 0xb7 || (list && b <= 0xf7)) {
    const std::size_t len = b - (list ? 0xc0 : 0x80);
    if (data.size() - 1 < len) return ztypes::err("Short data");
    return std::pair{RlpItem{list, data.subspan(1, len)}, 1 + len};
  }
  // The prefix leaves 1 to 8 length bytes here, so the length fits 64 bits.
  const std::size_t length_bytes = b - (list ? 0xf7 : 0xb7);
  if (data.size() - 1 < length_bytes) return ztypes::err("Short length");
  const std::uint64_t len = read_length(data.subspan(1, length_bytes));
  // Passing this check also means the length fits size_t, so the casts below lose nothing.
  if (u128{1} + length_bytes + len > data.size()) return ztypes::err("Short payload");
  const std::size_t size = 1 + length_bytes + static_cast<std::size_t>(len);
  return std::pair{RlpItem{list, data.subspan(1 + length_bytes, static_cast<std::size_t>(len))}, size};
}

ztypes::Result<std::vector<RlpItem>> rlp_read_list(std::span<const std::uint8_t> payload) {
  std::vector<RlpItem> items;
  while (!payload.empty()) {
    auto item = rlp_read_item(payload);
    if (!item) return std::move(item).take_error();
    items.push_back(item->first);
    // An item takes at least one byte, so the loop ends.
    payload = payload.subspan(item->second);
  }
  return items;
}

ztypes::Result<std::vector<std::span<const std::uint8_t>>> rlp_read_fields(std::span<const std::uint8_t> data) {
  auto outer = rlp_read_item(data);
  if (!outer) return std::move(outer).take_error();
  // Bytes after the transaction would give the same signed transaction another id.
  if (outer->second != data.size()) return ztypes::err("Trailing bytes after the transaction");
  // A single byte below 0x80 is its own payload.
  std::span<const std::uint8_t> payload = outer->first.payload;
  std::vector<std::span<const std::uint8_t>> fields;
  while (!payload.empty()) {
    // Tested on the prefix alone, so a nested list gets this reason even when its own payload is
    // cut short.
    if (payload[0] >= 0xc0) return ztypes::err("Nested lists not expected in TX fields");
    auto item = rlp_read_item(payload);
    if (!item) return std::move(item).take_error();
    fields.push_back(item->first.payload);
    payload = payload.subspan(item->second);
  }
  return fields;
}

}  // namespace ztx
