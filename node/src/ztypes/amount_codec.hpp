#pragma once
// Decimal text of amounts: the amount text rule shared by the binary decoder
// and the JSON readers, and the writers of amount texts.
#include <cstddef>
#include <string>
#include <string_view>

#include "ztypes/amount.hpp"
#include "ztypes/result.hpp"

namespace ztypes {

/// Most digits an amount can have (2^128 - 1 has 39).
inline constexpr std::size_t kAmountMaxDigits = 39;

/// Writes the decimal digits of the amount (no sign, no leading zeros, "0"
/// for zero) into buf, which holds at least 39 chars; returns the count.
std::size_t amount_write_digits(Amount value, char* buf);

/// Number of decimal digits of the amount (1 to 39).
std::size_t amount_digit_count(Amount value);

/// The amount text: decimal digits, no sign, no leading zeros, "0" for zero.
std::string amount_to_text(Amount value);

/// The amount text rule: an optional single leading "+", then ASCII digits
/// only, at most 2^128 - 1. Texts: "cannot parse integer from empty string",
/// "invalid digit found in string", "number too large to fit in target type";
/// the first offending character decides.
Result<Amount> parse_amount_text(std::string_view text);

/// Decimal coin text (the `_zanvo` keys): whole coins, a point and the
/// 18-digit fraction, then trailing zeros and a trailing point removed.
/// 0 -> "0", 10^18 -> "1", 15*10^17 -> "1.5", 1 -> "0.000000000000000001".
std::string amount_to_coin_text(Amount value);

}  // namespace ztypes
