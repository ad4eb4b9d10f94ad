#pragma once
// The bridge's pure rules: settings, amount readers, texts that are signed,
// the bridge fee, withdrawal ids, the Merkle branch check and the swap quotes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ztypes/amount.hpp"
#include "ztypes/result.hpp"

namespace zbridge {

using ztypes::Amount;

/// Everything the bridge treats as configuration. Nothing secret has a
/// built-in value: without a marker, oracles, custody address or explorer
/// the operations that need them refuse.
struct BridgeSettings {
  std::string custody_address;
  std::string verification_api;
  std::uint64_t explorer_timeout_secs = 20;
  std::string explorer_ca_file;
  std::string vault_address = "bc1q_zanvo_vault_3of5_multisig_placeholder";
  std::string zwbtc_contract = "0x0000000000000000000000000000000000000000";
  std::string operator_address = "zPub0000000000000000000000000000000000000003";
  std::vector<std::string> oracles = {"zPub_oracle_1_placeholder", "zPub_oracle_2_placeholder",
                                      "zPub_oracle_3_placeholder"};
  std::uint64_t oracle_threshold = 2;
  std::uint64_t min_satoshis = 10'000;
  std::uint64_t max_satoshis = 5'000'000'000;
  std::uint64_t bridge_fee_bps = 10;
  std::uint32_t min_confirmations = 3;
  std::uint64_t deposit_min_confirmations = 2;
  std::string proof_marker;
};

/// Asks outside the node what a Bitcoin deposit paid. Implementations are
/// thread-safe and hold no lock of the node; callers bound how many run.
class DepositVerifier {
 public:
  virtual ~DepositVerifier() = default;
  /// The satoshis `btc_txid` paid to custody for `recipient`, or the refusal
  /// text the caller answers. A deposit that paid custody without proving its
  /// recipient is refused with ErrorCode::DepositNeedsReview.
  virtual ztypes::Result<std::uint64_t> verify(std::string_view btc_txid, std::string_view recipient) = 0;
};

/// The unsigned 128-bit decimal text rule: one optional "+", then ASCII
/// digits only (leading zeros allowed), at most 2^128 - 1.
std::optional<Amount> read_u128_text(std::string_view text);

/// Satoshis as bitcoin text: quotient by 10^8, a point, eight digits.
std::string btc_text(Amount satoshis);

/// amount × bps / 10000, rounded down, exact over the whole 128-bit range.
Amount bridge_fee(Amount amount, std::uint64_t bps);

/// True for "zPub" followed by 40 hexadecimal digits.
bool is_native_address(std::string_view text);
/// True for exactly 64 ASCII hexadecimal digits.
bool is_hex64(std::string_view text);

/// The texts a holder, the operator or an oracle signs.
std::string withdrawal_text(std::string_view destination, Amount satoshis, std::string_view owner);
std::string mark_sent_text(std::string_view withdrawal_id, std::string_view btc_txid);
std::string amount_auth_text(std::string_view method, std::string_view address, Amount amount);
/// What an oracle signs to approve one withdrawal: the nonce alone could be
/// reused for another withdrawal, so the id, destination and payout are named.
std::string approval_text(std::uint64_t nonce, std::string_view withdrawal_id, std::string_view destination,
                          Amount btc_to_receive);

/// The withdrawal id over "btc_withdrawal:{owner}:{sats}:{destination}:{time}";
/// with `nonce` the same text followed by ":{nonce}", for the second request
/// of one second that would otherwise share the first one's id.
std::string withdrawal_id(std::string_view owner, Amount satoshis, std::string_view destination,
                          std::int64_t created_at, std::optional<std::uint64_t> nonce = std::nullopt);

/// The key that makes a signed text single-use: lower-case hex of
/// SHA-256(text ‖ r ‖ s). None for a signature that is not "zSig" + 128 hex.
std::optional<std::string> signature_guard(std::string_view text, std::string_view signature);

/// The inclusion check of an attestation: the running hash starts as the
/// decoded id; at level k bit k of `index` puts it left (0) or right (1) of
/// the sibling; each step is SHA-256 twice; the last hash must be the root.
/// Bytes in text order, no reversal.
bool merkle_branch_valid(std::string_view tx_id, const std::vector<std::string>& siblings, std::uint32_t index,
                         std::string_view root);

/// Caller text made safe for one log line: control characters and DEL
/// escaped ("\n" as "\\n", others as "\xNN"); ordinary text unchanged.
std::string escape_log_field(std::string_view text);

// ---- swap quotes -------------------------------------------------------------

inline constexpr Amount kPoolProduct = 500'000'000'000'000;
inline constexpr Amount kSwapFeeBps = 30;

/// amount × 30 / 10000 without forming the product.
Amount swap_fee(Amount amount);

struct SwapQuote {
  Amount paid_in = 0;       // whole coins (coins in) or satoshis (zWBTC in), less the fee
  Amount out = 0;           // satoshis out, or coin base units out
  Amount new_zanvo_reserve = 0;
  Amount new_btc_reserve = 0;
};
/// Coins in: only whole coins count. Refusals in order: "Amount too small (<
/// 1 ZANVO)", "Amount too small after fee", "Overflow zanvo reserve",
/// "Insufficient liquidity in zWBTC pool".
ztypes::Result<SwapQuote> quote_zanvo_for_zwbtc(Amount zanvo_reserve, Amount btc_reserve, Amount amount_units);
/// zWBTC in. Refusals in order: "Amount too small after fee", "Overflow btc
/// reserve", "Insufficient liquidity in zWBTC pool", "Overflow zanvo reserve"
/// (the payout in base units past 2^128 - 1).
ztypes::Result<SwapQuote> quote_zwbtc_for_zanvo(Amount zanvo_reserve, Amount btc_reserve, Amount satoshis);

}  // namespace zbridge
