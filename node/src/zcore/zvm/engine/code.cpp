// Keccak, prepared code and contract addresses.
#include <cryptopp/keccak.h>

#include "zcore/zvm/engine/evm.hpp"
#include "zcore/zvm/engine/opcodes.hpp"

namespace zvm {

Bytes32 keccak256(std::span<const std::uint8_t> data) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Bytes32 out;
  h.Final(out.data());
  return out;
}

std::shared_ptr<const Code> make_code(std::span<const std::uint8_t> bytes) {
  auto code = std::make_shared<Code>();
  code->size = bytes.size();
  code->padded.assign(bytes.begin(), bytes.end());
  code->padded.resize(bytes.size() + 33, 0);
  code->hash = keccak256(bytes);
  code->jumpdests.assign(bytes.size() / 8 + 1, 0);
  for (std::size_t pc = 0; pc < bytes.size(); ++pc) {
    const std::uint8_t op = bytes[pc];
    if (op == OP_JUMPDEST)
      code->jumpdests[pc >> 3] |= static_cast<std::uint8_t>(1u << (pc & 7));
    else if (op >= OP_PUSH1 && op <= OP_PUSH32)
      pc += op - OP_PUSH1 + 1;
  }
  return code;
}

const std::shared_ptr<const Code>& empty_code() {
  static const std::shared_ptr<const Code> empty = make_code({});
  return empty;
}

Address create_address(const Address& sender, std::uint64_t nonce) {
  // RLP([sender, nonce])
  std::uint8_t buf[32];
  std::size_t n = 0;
  std::uint8_t nonce_bytes[8];
  std::size_t nonce_len = 0;
  for (int i = 7; i >= 0; --i) {
    const std::uint8_t b = static_cast<std::uint8_t>(nonce >> (i * 8));
    if (nonce_len == 0 && b == 0) continue;
    nonce_bytes[nonce_len++] = b;
  }
  const std::size_t nonce_item = (nonce_len == 1 && nonce_bytes[0] < 0x80) ? 1 : nonce_len + 1;
  buf[n++] = static_cast<std::uint8_t>(0xc0 + 21 + nonce_item);
  buf[n++] = 0x80 + 20;
  std::memcpy(buf + n, sender.data(), 20);
  n += 20;
  if (nonce_len == 0) {
    buf[n++] = 0x80;
  } else if (nonce_len == 1 && nonce_bytes[0] < 0x80) {
    buf[n++] = nonce_bytes[0];
  } else {
    buf[n++] = static_cast<std::uint8_t>(0x80 + nonce_len);
    std::memcpy(buf + n, nonce_bytes, nonce_len);
    n += nonce_len;
  }
  const Bytes32 h = keccak256({buf, n});
  Address a;
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

Address create2_address(const Address& sender, const Bytes32& salt, const Bytes32& init_code_hash) {
  std::uint8_t buf[85];
  buf[0] = 0xff;
  std::memcpy(buf + 1, sender.data(), 20);
  std::memcpy(buf + 21, salt.data(), 32);
  std::memcpy(buf + 53, init_code_hash.data(), 32);
  const Bytes32 h = keccak256(buf);
  Address a;
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

uint256 blob_base_fee(std::uint64_t excess_blob_gas) {
  // fake_exponential(factor 1, numerator excess, denominator 3338477)
  const uint256 denominator(3338477);
  const uint256 numerator(excess_blob_gas);
  uint256 output;
  uint256 accum = denominator;  // factor * denominator
  for (std::uint64_t i = 1; accum; ++i) {
    output = output + accum;
    accum = (accum * numerator) / (denominator * uint256(i));
  }
  return output / denominator;
}

}  // namespace zvm
