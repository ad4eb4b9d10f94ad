/*
 * Decides whether a text is a payable Bitcoin address by decoding it in full and checking its
 * checksum. The "bc1" prefix alone picks the decoder, and a text that fails one is not tried with
 * the other. Both decoders work on local buffers and answer only yes or no, so callers never see
 * the decoded program or hash.
 */
#include "zcore/zbridge/bitcoin_address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "ztypes/hash.hpp"

namespace zbridge {
namespace {

bool base58check_valid(std::string_view text) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  if (text.empty() || text.size() > 35) return false;
  // Holds no leading zeros while digits are folded in: a "1" met while it is empty has value 0 and
  // adds nothing.
  std::vector<std::uint8_t> bytes;  // big-endian value
  for (char c : text) {
    const auto digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return false;
    // Multiplies the number so far by 58 and adds the digit, lowest byte first. For "211" the
    // value goes 1, 58, 3364, stored as 0x0d 0x24.
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
      carry += 58U * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.insert(bytes.begin(), static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  for (char c : text) {
    if (c != '1') break;
    bytes.insert(bytes.begin(), 0);  // each leading "1" is a zero byte
  }
  // The size test comes first so that the index here and the 21-byte and 4-byte ranges below stay
  // inside the buffer.
  if (bytes.size() != 25 || (bytes[0] != 0x00 && bytes[0] != 0x05)) return false;
  const auto check = ztypes::sha256(ztypes::sha256(std::span<const std::uint8_t>(bytes.data(), 21)));
  return std::equal(check.begin(), check.begin() + 4, bytes.begin() + 21);
}

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::array<std::uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    // The five bits about to be shifted out of the 30-bit state choose which generator words are
    // mixed back in.
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

bool segwit_valid(std::string_view text) {
  static constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  if (text.size() < 14 || text.size() > 90 || text.substr(0, 3) != "bc1") return false;
  std::vector<std::uint8_t> data;
  for (char c : text.substr(3)) {
    const auto v = kCharset.find(c);  // lower case only: mixed or upper case is refused
    if (v == std::string_view::npos) return false;
    data.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> values = {3, 3, 0, 2, 3};  // "bc" expanded
  values.insert(values.end(), data.begin(), data.end());
  const std::uint32_t residue = polymod(values);
  // The length check above leaves at least 11 symbols after "bc1", so the first one exists.
  const std::uint8_t version = data[0];
  if (version > 16) return false;
  if (residue != (version == 0 ? 1U : 0x2bc830a3U)) return false;
  // The program: 5-bit groups (between the version and the checksum) to bytes.
  std::vector<std::uint8_t> program;
  unsigned acc = 0, bits = 0;
  for (std::size_t i = 1; i + 6 < data.size(); ++i) {
    acc = (acc << 5) | data[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      program.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits are padding: fewer than five, and zero. A 32-byte program takes 52 groups, 260
  // bits, leaving 4.
  if (bits >= 5 || (acc & ((1U << bits) - 1)) != 0) return false;
  if (program.size() < 2 || program.size() > 40) return false;
  return version != 0 || program.size() == 20 || program.size() == 32;
}

}  // namespace

bool is_mainnet_bitcoin_address(std::string_view text) {
  if (text.substr(0, 3) == "bc1") return segwit_valid(text);
  return base58check_valid(text);
}

}  // namespace zbridge
