/*
 * Encodes byte strings, integers and lists as RLP; strings and lists share one header helper and
 * differ just in the base values they pass to it.
 */
#include "zvm_statetest/rlp.hpp"

namespace zvm::rlp {
namespace {

Bytes with_header(std::uint8_t short_base, std::uint8_t long_base, std::span<const std::uint8_t> payload) {
  Bytes out;
  const std::size_t n = payload.size();
  if (n < 56) {
    out.reserve(n + 1);
    out.push_back(static_cast<std::uint8_t>(short_base + n));
  } else {
    std::uint8_t len_bytes[8];
    int len_len = 0;
    // Gathers the length low byte first, and the loop below writes it out reversed: a 1024-byte
    // string starts with b9 04 00.
    for (std::size_t v = n; v != 0; v >>= 8) len_bytes[len_len++] = static_cast<std::uint8_t>(v);
    out.reserve(n + 1 + len_len);
    out.push_back(static_cast<std::uint8_t>(long_base + len_len));
    for (int i = len_len - 1; i >= 0; --i) out.push_back(len_bytes[i]);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

Bytes encode_bytes(std::span<const std::uint8_t> data) {
  if (data.size() == 1 && data[0] < 0x80) return Bytes{data[0]};
  return with_header(0x80, 0xb7, data);
}

Bytes encode_uint(const uint256& value) {
  const auto be = to_be32(value);
  // Zero has no significant bytes, so the span is empty and the result is 0x80.
  const unsigned len = count_significant_bytes(value);
  return encode_bytes(std::span<const std::uint8_t>(be.data() + 32 - len, len));
}

Bytes encode_list(std::span<const std::uint8_t> payload) { return with_header(0xc0, 0xf7, payload); }

}  // namespace zvm::rlp
