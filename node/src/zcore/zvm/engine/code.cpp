// Keccak, prepared code and contract addresses.
#include <algorithm>
#include <cstring>

#include "zcore/zvm/engine/evm.hpp"
#include "zcore/zvm/engine/opcodes.hpp"
#include "ztypes/keccak.hpp"

namespace zvm {

Bytes32 keccak256(std::span<const std::uint8_t> data) {
  Bytes32 out;
  ztypes::keccak256_into(data.data(), data.size(), out.data());
  return out;
}

namespace {

/// Sums the base gas and stack needs of each block: a block starts at offset 0, at every
/// JUMPDEST and after every instruction that ends one (see ends_block).
void measure_blocks(std::span<const std::uint8_t> bytes, std::vector<BlockCost>& blocks) {
  // One slot more than there are bytes, so the last close() has a place to write when the code is
  // empty or its final instruction ends a block. Offsets that start no block keep the default
  // cost.
  blocks.assign(bytes.size() + 1, BlockCost{});
  constexpr std::int64_t kCap = 1025;  // any larger need or growth fails like 1025 does
  std::size_t start = 0;
  std::int64_t gas = 0, height = 0, needed = 0, growth = 0;
  const auto close = [&](std::size_t next) {
    blocks[start] = BlockCost{static_cast<std::uint32_t>(gas), static_cast<std::uint16_t>(std::min(needed, kCap)),
                              static_cast<std::uint16_t>(std::min(growth, kCap))};
    start = next;
    gas = height = needed = growth = 0;
  };
  for (std::size_t pc = 0; pc < bytes.size(); ++pc) {
    const std::uint8_t op = bytes[pc];
    // A JUMPDEST right behind a block's end, or at offset 0, already starts the open block;
    // closing there would record an empty one.
    if (op == OP_JUMPDEST && pc != start) close(pc);
    const OpTraits& t = kOpTraits[op];
    gas += t.base_gas;
    // `needed` is how many items must lie on the stack at entry, `growth` the highest rise above
    // that level. PUSH1 then ADD: the push lifts height to 1, ADD wants 2, so one item is needed
    // and growth is 1.
    needed = std::max(needed, t.stack_in - height);
    height += t.stack_out - t.stack_in;
    growth = std::max(growth, height);
    // Steps over the immediate bytes, so that data is not measured as instructions.
    if (op >= OP_PUSH1 && op <= OP_PUSH32) pc += op - OP_PUSH1 + 1;
    if (ends_block(op)) close(pc + 1);
  }
  close(bytes.size());
}

}  // namespace

std::shared_ptr<const Code> make_code(std::span<const std::uint8_t> bytes) {
  auto code = std::make_shared<Code>();
  code->size = bytes.size();
  code->padded.assign(bytes.begin(), bytes.end());
  // Lets a PUSH32 in the last byte read 32 zero bytes and still find one more zero, the STOP
  // opcode, behind them. The hash and size cover the real bytes only.
  code->padded.resize(bytes.size() + 33, 0);
  code->hash = keccak256(bytes);
  code->jumpdests.assign(bytes.size() / 8 + 1, 0);
  for (std::size_t pc = 0; pc < bytes.size(); ++pc) {
    const std::uint8_t op = bytes[pc];
    // One bit per offset: 10 is bit 2 of byte 1. Bytes inside push data are skipped, so a 0x5b
    // there is no jump target.
    if (op == OP_JUMPDEST)
      code->jumpdests[pc >> 3] |= static_cast<std::uint8_t>(1u << (pc & 7));
    else if (op >= OP_PUSH1 && op <= OP_PUSH32)
      pc += op - OP_PUSH1 + 1;
  }
  measure_blocks(bytes, code->blocks);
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
    // RLP integers carry no leading zeros; nonce 0 ends with no bytes at all and is written as
    // 0x80.
    if (nonce_len == 0 && b == 0) continue;
    nonce_bytes[nonce_len++] = b;
  }
  const std::size_t nonce_item = (nonce_len == 1 && nonce_bytes[0] < 0x80) ? 1 : nonce_len + 1;
  // The short list form suffices, as the payload is at most 21 + 9 = 30 bytes, below 56. Nonce
  // 1024 is written 82 04 00, so the header is 0xc0 + 24.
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

// Hashes 1 + 20 + 32 + 32 = 85 bytes and keeps the last 20 of the digest. No nonce enters, so the
// same inputs give the same address.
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
  // Sums the series for e^(excess/denominator) in integers until a term rounds down to zero. With
  // no excess only the first term counts and the result is 1.
  for (std::uint64_t i = 1; accum; ++i) {
    output = output + accum;
    accum = (accum * numerator) / (denominator * uint256(i));
  }
  return output / denominator;
}

}  // namespace zvm
