/*
 * Turns address, hash and amount texts from one form into another, without chain state or locks.
 * Two kinds of address handling live here: the normalizers force any text into a fixed-width hex
 * shape, while the converters behind classify_address accept just the exact length and otherwise
 * give nothing. The wallet methods build on classify_address and must be ready for one of its two
 * forms to be empty.
 */
#include "zapi/rpc/normalize.hpp"

#include "zapi/rpc/params.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// inner_prefix must not be empty, or its loop would never end. Removing "zPub" first matters
// because its "b" would otherwise pass as a digit. "0xzPub1g2" leaves the digits 12, padded with
// 38 zeros at width 40.
std::string normalize_hex(std::string_view text, std::string_view inner_prefix, std::size_t width) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  while (text.starts_with(inner_prefix)) text.remove_prefix(inner_prefix.size());
  std::string digits;
  digits.reserve(width);
  for (char c : text) {
    if (!is_hex_digit(c)) continue;
    digits.push_back(c);
    if (digits.size() == width) break;
  }
  std::string out = "0x";
  out.append(width - digits.size(), '0');
  out += digits;
  return out;
}

}  // namespace

std::string normalize_to_evm_address(std::string_view text) { return normalize_hex(text, "zPub", 40); }

std::string normalize_to_evm_tx_hash(std::string_view text) { return normalize_hex(text, "zTx", 64); }

std::string format_zanvo_amount(ztypes::Amount amount) {
  const ztypes::Amount whole = amount / ztypes::kUnitsPerCoin;
  const ztypes::Amount rest = amount % ztypes::kUnitsPerCoin;
  std::string out = ztypes::amount_to_text(whole);
  if (rest != 0) {
    std::string fraction = ztypes::amount_to_text(rest);
    // Restores the leading zeros that the number lost: 5 * 10^16 has 17 digits and becomes
    // "05...", shown as ".05". Since rest is not 0, the trimming loop stops at a nonzero digit.
    fraction.insert(0, 18 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += " ZANVO";
  return out;
}

std::string euro_text(ztypes::Amount nano_eur, std::string_view unit) {
  constexpr ztypes::Amount kScale = 100'000'000;
  std::string fraction = ztypes::amount_to_text(nano_eur % kScale);
  // All eight decimals stay: 150,000,000 gives "1.50000000" and 123 gives "0.00000123".
  fraction.insert(0, 8 - fraction.size(), '0');
  std::string out = ztypes::amount_to_text(nano_eur / kScale);
  out += '.';
  out += fraction;
  out += unit;
  return out;
}

std::optional<std::string> evm_to_native(std::string_view text) {
  if (!text.starts_with("0x") || text.size() != 42) return std::nullopt;
  return "zPub" + lower_ascii(text.substr(2));
}

std::optional<std::string> native_to_evm(std::string_view text) {
  if (!text.starts_with("zPub") || text.size() != 44) return std::nullopt;
  return "0x" + std::string(text.substr(4));
}

std::optional<AddressForms> classify_address(std::string_view text) {
  if (text.size() > 3 && text.starts_with("zPub"))
    return AddressForms{std::string(text), native_to_evm(text).value_or("")};
  if (text.size() >= 2 && text.starts_with("0x"))
    return AddressForms{evm_to_native(text).value_or(""), std::string(text)};
  return std::nullopt;
}

// Changes A to Z byte by byte, independent of locale, and keeps the length.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace zapi
