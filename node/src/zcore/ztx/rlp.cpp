#include "zcore/ztx/rlp.hpp"

namespace ztx {
namespace {

using u128 = unsigned __int128;

Bytes be_minimal(u128 value) {
  Bytes out;
  while (value != 0) {
    out.insert(out.begin(), static_cast<std::uint8_t>(value & 0xff));
    value >>= 8;
  }
  return out;
}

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

ztypes::Result<std::vector<std::span<const std::uint8_t>>> rlp_read_fields(std::span<const std::uint8_t> data) {
  if (data.empty()) return ztypes::err("Empty RLP data");
  const std::uint8_t b = data[0];
  std::span<const std::uint8_t> payload;
  if (b < 0x80) {
    payload = data.subspan(0, 1);
  } else if (b <= 0xb7 || (b >= 0xc0 && b <= 0xf7)) {
    const std::size_t len = b - (b <= 0xb7 ? 0x80 : 0xc0);
    if (data.size() - 1 < len) return ztypes::err("Short data");
    payload = data.subspan(1, len);
  } else {
    const std::size_t length_bytes = b - (b <= 0xbf ? 0xb7 : 0xf7);
    if (data.size() - 1 < length_bytes) return ztypes::err("Short length");
    const std::uint64_t len = read_length(data.subspan(1, length_bytes));
    if (u128{1} + length_bytes + len > data.size()) return ztypes::err("Short payload");
    payload = data.subspan(1 + length_bytes, static_cast<std::size_t>(len));
  }

  std::vector<std::span<const std::uint8_t>> fields;
  while (!payload.empty()) {
    const std::uint8_t p = payload[0];
    const std::size_t remaining = payload.size();
    if (p < 0x80) {
      fields.push_back(payload.subspan(0, 1));
      payload = payload.subspan(1);
    } else if (p <= 0xb7) {
      const std::size_t n = p - 0x80;
      if (remaining <= n) return ztypes::err("Short data");
      fields.push_back(payload.subspan(1, n));
      payload = payload.subspan(1 + n);
    } else if (p <= 0xbf) {
      const std::size_t length_bytes = p - 0xb7;
      if (remaining <= length_bytes) return ztypes::err("Short length");
      const std::uint64_t len = read_length(payload.subspan(1, length_bytes));
      if (u128{1} + length_bytes + len > remaining) return ztypes::err("Short payload");
      fields.push_back(payload.subspan(1 + length_bytes, static_cast<std::size_t>(len)));
      payload = payload.subspan(1 + length_bytes + static_cast<std::size_t>(len));
    } else {
      return ztypes::err("Nested lists not expected in TX fields");
    }
  }
  return fields;
}

}  // namespace ztx
