#pragma once
// Main-network Bitcoin address forms a withdrawal may pay: Base58Check
// (version 0x00 or 0x05, 25 bytes), bech32 for witness version 0 (20- or
// 32-byte programs) and bech32m for versions 1 to 16, human part "bc".
#include <string_view>

namespace zbridge {

bool is_mainnet_bitcoin_address(std::string_view text);

}  // namespace zbridge
