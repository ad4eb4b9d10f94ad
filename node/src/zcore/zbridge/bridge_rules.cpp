/*
 * Computes the bridge's amounts, signed texts, ids and quotes from its arguments alone; nothing is
 * stored here, so applying a result is left to the caller. The text builders fix an exact byte
 * layout, because a signature or id covers those bytes. The two swap quotes price against one
 * constant product and return the new reserves along with the payout.
 */
#include "zcore/zbridge/bridge_rules.hpp"

#include <fmt/format.h>

#include <array>

#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/uint256.hpp"

namespace zbridge {

// The parser's reason for a refusal is dropped; callers learn only that the text is not an amount.
std::optional<Amount> read_u128_text(std::string_view text) {
  auto parsed = ztypes::parse_amount_text(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// The remainder is padded as text to eight places, without which 1234 satoshis would read as
// 0.1234 instead of 0.00001234.
std::string btc_text(Amount satoshis) {
  return fmt::format("{}.{:0>8}", ztypes::amount_to_text(satoshis / 100'000'000),
                     ztypes::amount_to_text(satoshis % 100'000'000));
}

Amount bridge_fee(Amount amount, std::uint64_t bps) {
  using ztypes::uint256;
  // The product can need 192 bits, so it is formed in 256. 123456 at 10 bps gives 1234560 / 10000
  // = 123. The quotient fits 128 bits as long as bps is at most 10000.
  return (uint256::from_u128(amount) * uint256::from_u128(bps) / uint256::from_u128(10'000)).low_u128();
}

namespace {
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// An empty text passes, so callers check the length themselves.
bool all_hex(std::string_view text) {
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}
}  // namespace

bool is_native_address(std::string_view text) {
  return text.size() == 44 && text.substr(0, 4) == "zPub" && all_hex(text.substr(4));
}

bool is_hex64(std::string_view text) { return text.size() == 64 && all_hex(text); }

// Destination comes before owner here, while withdrawal_id puts the owner first and adds the time.
// The signer must build the identical bytes, so order and separators cannot change on one side
// alone.
std::string withdrawal_text(std::string_view destination, Amount satoshis, std::string_view owner) {
  return fmt::format("btc_withdrawal:{}:{}:{}", destination, ztypes::amount_to_text(satoshis), owner);
}

std::string mark_sent_text(std::string_view withdrawal_id, std::string_view btc_txid) {
  return fmt::format("mark_btc_sent:{}:{}", withdrawal_id, btc_txid);
}

std::string amount_auth_text(std::string_view method, std::string_view address, Amount amount) {
  return fmt::format("{}:{}:{}", method, address, ztypes::amount_to_text(amount));
}

std::string approval_text(std::uint64_t nonce, std::string_view withdrawal_id, std::string_view destination,
                          Amount btc_to_receive) {
  return fmt::format("btc_withdrawal_approve:{}:{}:{}:{}", nonce, withdrawal_id, destination,
                     ztypes::amount_to_text(btc_to_receive));
}

std::string withdrawal_id(std::string_view owner, Amount satoshis, std::string_view destination,
                          std::int64_t created_at, std::optional<std::uint64_t> nonce) {
  std::string text =
      fmt::format("btc_withdrawal:{}:{}:{}:{}", owner, ztypes::amount_to_text(satoshis), destination, created_at);
  // Without a nonce nothing is appended, not even the colon, so the plain id stays the same as
  // before a clash.
  if (nonce) text += fmt::format(":{}", *nonce);
  return ztypes::sha3_hex_id(text);
}

std::optional<std::string> signature_guard(std::string_view text, std::string_view signature) {
  if (signature.size() != 4 + 128 || signature.substr(0, 4) != "zSig" || !all_hex(signature.substr(4)))
    return std::nullopt;
  std::array<std::uint8_t, 64> rs{};
  // Hashing the decoded bytes rather than the hex makes upper-case and lower-case spellings of one
  // signature give the same key.
  if (!ztypes::hex_decode_into(signature.substr(4), rs).ok()) return std::nullopt;
  std::string input(text);
  input.append(reinterpret_cast<const char*>(rs.data()), rs.size());
  const auto digest = ztypes::sha256(input);
  return ztypes::hex_encode(digest);
}

bool merkle_branch_valid(std::string_view tx_id, const std::vector<std::string>& siblings, std::uint32_t index,
                         std::string_view root) {
  // With no siblings the loop is skipped and the id itself must equal the root.
  if (tx_id.size() != 64 || root.size() != 64) return false;
  std::array<std::uint8_t, 32> running{};
  if (!ztypes::hex_decode_into(tx_id, running).ok()) return false;
  // For index 2 (binary 10) the running hash goes left at level 0 and right at level 1. The k < 32
  // test also keeps the shift within the width of the index, as a longer shift is undefined.
  for (std::size_t k = 0; k < siblings.size(); ++k) {
    std::array<std::uint8_t, 32> sibling{};
    if (!ztypes::hex_decode_into(siblings[k], sibling).ok()) return false;
    // Past the 32 bits of the index every level takes the left side.
    const bool right = k < 32 && ((index >> k) & 1U) != 0;
    // Both halves are copied out before running is overwritten, since first or second refers to
    // it.
    std::array<std::uint8_t, 64> input{};
    const auto& first = right ? sibling : running;
    const auto& second = right ? running : sibling;
    std::copy(first.begin(), first.end(), input.begin());
    std::copy(second.begin(), second.end(), input.begin() + 32);
    running = ztypes::sha256(ztypes::sha256(input));
  }
  std::array<std::uint8_t, 32> expected{};
  if (!ztypes::hex_decode_into(root, expected).ok()) return false;
  return running == expected;
}

std::string escape_log_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps those from 0x80 up, such as UTF-8 text, out of the control
  // range; a signed char would be negative and be escaped.
  for (unsigned char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Splitting off whole ten-thousands gives the same floor as the direct formula. For 25000: 2 × 30
// + 5000 × 30 / 10000 = 75. Amounts below 334 pay no fee.
Amount swap_fee(Amount amount) { return (amount / 10'000) * kSwapFeeBps + ((amount % 10'000) * kSwapFeeBps) / 10'000; }

// With reserves of 1000000 coins and 500000000 satoshis, 1000 coins pay a fee of 3, the coin
// reserve becomes 1000997, the other 499501996, and 498004 satoshis go out.
ztypes::Result<SwapQuote> quote_zanvo_for_zwbtc(Amount zanvo_reserve, Amount btc_reserve, Amount amount_units) {
  if (amount_units < ztypes::kUnitsPerCoin) return ztypes::err("Amount too small (< 1 ZANVO)");
  const Amount coins = amount_units / ztypes::kUnitsPerCoin;
  const Amount fee = swap_fee(coins);
  if (fee >= coins) return ztypes::err("Amount too small after fee");
  Amount new_zanvo = 0;
  if (__builtin_add_overflow(zanvo_reserve, coins - fee, &new_zanvo)) return ztypes::err("Overflow zanvo reserve");
  const Amount new_btc = kPoolProduct / new_zanvo;
  // Also keeps the unsigned subtraction below from wrapping, because the product is a constant and
  // need not match the reserves passed in.
  if (new_btc >= btc_reserve) return ztypes::err("Insufficient liquidity in zWBTC pool");
  return SwapQuote{coins - fee, btc_reserve - new_btc, new_zanvo, new_btc};
}

ztypes::Result<SwapQuote> quote_zwbtc_for_zanvo(Amount zanvo_reserve, Amount btc_reserve, Amount satoshis) {
  const Amount fee = swap_fee(satoshis);
  // Only zero satoshis is refused here, which also makes the new reserve at least 1 and the
  // division below defined.
  if (fee >= satoshis) return ztypes::err("Amount too small after fee");
  Amount new_btc = 0;
  if (__builtin_add_overflow(btc_reserve, satoshis - fee, &new_btc)) return ztypes::err("Overflow btc reserve");
  const Amount new_zanvo = kPoolProduct / new_btc;
  if (new_zanvo >= zanvo_reserve) return ztypes::err("Insufficient liquidity in zWBTC pool");
  Amount out = 0;
  // The coin reserve is counted in whole coins, so the payout is scaled to base units last, and
  // that step can pass 128 bits.
  if (__builtin_mul_overflow(zanvo_reserve - new_zanvo, ztypes::kUnitsPerCoin, &out))
    return ztypes::err("Overflow zanvo reserve");
  return SwapQuote{satoshis - fee, out, new_zanvo, new_btc};
}

}  // namespace zbridge
