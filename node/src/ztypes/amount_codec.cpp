/*
 * Turns 128-bit amounts into decimal text and back. amount_write_digits is the one place that
 * produces digits, and both text writers rest on it; amount_digit_count gives the length it would
 * write without writing. Parsing refuses a value beyond 128 bits instead of letting it wrap.
 */
#include "ztypes/amount_codec.hpp"

#include <array>

namespace ztypes {

std::size_t amount_write_digits(Amount value, char* buf) {
  char tmp[kAmountMaxDigits];
  std::size_t n = 0;
  // Peel 19 digits at a time so most of the work is 64-bit division.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;
  // A full chunk gives exactly 19 digits, zeros included, because higher digits still follow.
  // 10^19 stores nineteen zeros here and leaves 1 for the tail.
  while (value >= kChunk) {
    auto low = static_cast<std::uint64_t>(value % kChunk);
    value /= kChunk;
    for (int i = 0; i < 19; ++i) {
      tmp[n++] = static_cast<char>('0' + low % 10);
      low /= 10;
    }
  }
  auto rest = static_cast<std::uint64_t>(value);
  // The loop body runs at least once, so zero gives "0".
  do {
    tmp[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  for (std::size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

std::size_t amount_digit_count(Amount value) {
  // Compares only: 128-bit division is slow and this runs in every size pass.
  static constexpr auto kPowers = [] {
    std::array<Amount, kAmountMaxDigits> p{};
    Amount v = 1;
    for (auto& x : p) {
      x = v;
      // The last product, 10^39, exceeds 128 bits and wraps; that is defined for unsigned values,
      // and the result isn't stored.
      v *= 10;
    }
    return p;
  }();
  std::size_t n = 1;
  while (n < kAmountMaxDigits && value >= kPowers[n]) ++n;
  return n;
}

std::string amount_to_text(Amount value) {
  char buf[kAmountMaxDigits];
  return std::string(buf, amount_write_digits(value, buf));
}

Result<Amount> parse_amount_text(std::string_view text) {
  if (text.empty()) return err("cannot parse integer from empty string");
  if (text == "+" || text == "-") return err("invalid digit found in string");
  if (text[0] == '+') text.remove_prefix(1);
  Amount value = 0;
  constexpr Amount kMaxDiv10 = kAmountMax / 10;
  for (char c : text) {
    if (c < '0' || c > '9') return err("invalid digit found in string");
    auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, as a wrapped product couldn't be recognised afterwards. The
    // maximum ends in 5, so at kMaxDiv10 a final 5 passes and a 6 is refused.
    if (value > kMaxDiv10 || (value == kMaxDiv10 && digit > static_cast<unsigned>(kAmountMax % 10))) {
      return err("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string amount_to_coin_text(Amount value) {
  std::string whole = amount_to_text(value / kUnitsPerCoin);
  std::string frac = amount_to_text(value % kUnitsPerCoin);
  // Restores the leading zeros: a remainder of 5 gets 17 of them. The remainder has at most 18
  // digits, so the subtraction can't go below zero.
  frac.insert(0, 18 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace ztypes
