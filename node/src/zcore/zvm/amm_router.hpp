#pragma once
// The exchange router's pool arithmetic and token movement. The call entry,
// `call_amm_router`, is declared with the other built-ins.
#include <cstdint>

#include "zcore/zvm/evm_exec.hpp"

namespace zvm {

namespace router_selector {
inline constexpr std::uint32_t get_reserves = 0x0902f1ac;
inline constexpr std::uint32_t weth = 0xad5c4648;
inline constexpr std::uint32_t factory = 0xc45a0155;
inline constexpr std::uint32_t get_amounts_out = 0xd06ca61f;
inline constexpr std::uint32_t swap_exact_tokens_for_tokens = 0x38ed1739;
inline constexpr std::uint32_t swap_exact_eth_for_tokens = 0x7ff36ab5;
inline constexpr std::uint32_t add_liquidity = 0xe8e33700;
inline constexpr std::uint32_t remove_liquidity = 0xbaa2abde;
}  // namespace router_selector

/// ⌊in·997·R_out / (R_in·1000 + in·997)⌋, computed without wrapping.
ztypes::Result<Word> amm_get_amount_out(const Word& amount_in, const Word& reserve_in, const Word& reserve_out);

/// Shares for adding (amount_a, amount_b): the smaller pro-rata figure, or
/// ⌊√(a·b)⌋ for the first liquidity. Refused only when the result itself does
/// not fit in 256 bits ("AMM: arithmetic overflow").
ztypes::Result<Word> amm_liquidity_to_mint(const Word& amount_a, const Word& amount_b, const Word& reserve_a,
                                           const Word& reserve_b, const Word& supply);

/// Moves pooled tokens between two balances of WZANVO or zWBTC: no log, no
/// allowance, supply untouched. Any other token is refused.
ztypes::Status amm_token_transfer(EvmState& state, const Address& token, const Address& from, const Address& to,
                                  const Word& amount);

/// The pool key of two tokens: the bytewise lower first.
PairKey amm_pair(const Address& x, const Address& y);

}  // namespace zvm
