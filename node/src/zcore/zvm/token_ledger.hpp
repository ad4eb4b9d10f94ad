#pragma once
// The token ledger both built-in tokens share (balances, allowances, total
// supply, checked sums) and the ABI pieces of the built-in contracts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zcore/zvm/evm_exec.hpp"

namespace zvm {

/// What tells the two tokens apart: their ledger, address, ABI answers and
/// the prefix of their failure texts.
struct TokenDef {
  Token token;
  Address contract;
  std::string_view name;
  std::string_view symbol;
  std::uint8_t decimals;
  std::string_view label;  // "WZANVO" or "zWBTC"
};

inline constexpr TokenDef kWzanvoToken{Token::wzanvo, WZANVO_CONTRACT, "Wrapped ZANVO", "WZANVO", 18, "WZANVO"};
inline constexpr TokenDef kZwbtcToken{Token::zwbtc, ZWBTC_CONTRACT, "Zanvo Wrapped BTC", "zWBTC", 8, "zWBTC"};

/// Function selectors of the two tokens.
namespace token_selector {
inline constexpr std::uint32_t name = 0x06fdde03;
inline constexpr std::uint32_t symbol = 0x95d89b41;
inline constexpr std::uint32_t decimals = 0x313ce567;
inline constexpr std::uint32_t total_supply = 0x18160ddd;
inline constexpr std::uint32_t balance_of = 0x70a08231;
inline constexpr std::uint32_t allowance = 0xdd62ed3e;
inline constexpr std::uint32_t approve = 0x095ea7b3;
inline constexpr std::uint32_t transfer = 0xa9059cbb;
inline constexpr std::uint32_t transfer_from = 0x23b872dd;
inline constexpr std::uint32_t deposit = 0xd0e30db0;
inline constexpr std::uint32_t withdraw = 0x2e1a7d4d;
inline constexpr std::uint32_t mint = 0x40c10f19;
}  // namespace token_selector

// ---- reads (absent entries are 0) ----

Word token_balance(const EvmState& state, Token token, const Address& holder);
Word token_allowance(const EvmState& state, Token token, const Address& owner, const Address& spender);
const Word& token_total_supply(const EvmState& state, Token token);

// ---- changes; each tests everything before its first change ----

/// transfer / transferFrom: balance test, then the allowance of (from,
/// caller) unless caller is from; logs Transfer; gas 46000.
ztypes::Result<EvmOutcome> token_transfer(EvmState& state, const TokenDef& token_def, const Address& caller,
                                          const Address& from, const Address& to, const Word& amount);
/// Stores the allowance whatever it was; logs Approval; gas 26000.
EvmOutcome token_approve(EvmState& state, const TokenDef& token_def, const Address& owner, const Address& spender,
                         const Word& amount);
/// Raises holder's balance and the total supply (entry created even for 0).
/// A sum past 2^256 - 1 is refused: "<label>: amount overflow".
ztypes::Status token_credit(EvmState& state, const TokenDef& token_def, const Address& holder, const Word& amount);
/// Moves between two balances without log or allowance; supply untouched.
/// A sender without an entry keeps none when the amount is 0.
ztypes::Status token_move(EvmState& state, const TokenDef& token_def, const Address& from, const Address& to,
                          const Word& amount, std::string_view insufficient_text);

// ---- ABI pieces ----

/// The selector as the refusals print it: 8 lowercase hex digits.
std::string selector_hex(std::uint32_t selector);
Bytes32 address_topic(const Address& a);
Bytes word_bytes(const Word& w);
/// 12 zero bytes and the address.
Bytes address_word(const Address& a);
/// The first address argument: bytes 16..35 of the call data.
ztypes::Result<Address> first_address_arg(std::span<const std::uint8_t> data);
/// The word of argument `index` (0-based, after the selector) read with the word readers.
ztypes::Result<Word> word_arg(std::span<const std::uint8_t> data, std::size_t index);
ztypes::Result<Address> address_arg(std::span<const std::uint8_t> data, std::size_t index);
/// Keccak-256 of an event signature text.
Bytes32 event_topic(std::string_view signature);
/// Outcome with the given output, no logs, success.
EvmOutcome outcome(Bytes output, std::uint64_t gas);

}  // namespace zvm
