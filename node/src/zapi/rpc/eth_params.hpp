#pragma once
// Readers of the Ethereum methods' addresses, hashes, data and quantities. A
// text that is none of these is refused (-32602), never read as an empty or
// zero value: an answer for another input would pass for the answer asked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/evm_seam.hpp"
#include "zcore/zvm/engine/uint256.hpp"

namespace zapi {

/// 40 hex digits (either case) after any number of leading "0x"; nothing
/// otherwise.
std::optional<zcore::EvmAddress> read_eth_address(std::string_view text);
/// The same, or the native form of the account ("zPub" + 40 hex digits), for
/// the reads of an account that take either form.
std::optional<zcore::EvmAddress> read_account_address(std::string_view text);

/// The 64 hex digits of a hash after any number of leading "0x", in lower
/// case whatever case they were given in (as ids and stored logs write
/// them); nothing for any other text. Every hash the Ethereum methods take is
/// read here.
std::optional<std::string> eth_hash_digits(std::string_view text);

/// Bytes from hex digits in pairs after any number of leading "0x" ("0x"
/// alone is no bytes); nothing for an odd count or another character.
std::optional<std::vector<std::uint8_t>> read_eth_data(std::string_view text);

/// A quantity: "0x" then 1 to 64 significant hex digits (leading zeros
/// allowed); nothing for any other text or a value past 2^256 - 1.
std::optional<zvm::uint256> read_eth_quantity(std::string_view text);

/// -32602 "Invalid params: {what} must be 20 bytes of hex".
JsonRpcResponse invalid_address(std::string_view what);
/// -32602 "Invalid params: {what} must be 32 bytes of hex".
JsonRpcResponse invalid_hash(std::string_view what);

/// Nothing when `params` is an array holding an account address (either
/// form) at `position`, else the refusal.
std::optional<JsonRpcResponse> refuse_unless_account(const json& params, std::size_t position);

}  // namespace zapi
