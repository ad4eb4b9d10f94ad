/*
 * Fixed-width arithmetic on one value type, with most results wrapping modulo 2^256 and returned
 * as new values. Addition, subtraction and multiplication ripple carries through 128-bit
 * intermediates. Division, remainder and the two modular operations go through one limb-level long
 * division, which also takes the 5-limb sums and 8-limb products that do not fit the type. Signed
 * operations read the same bits as two's complement, work on magnitudes and put the sign back.
 * Byte and text conversions sit at the end; no state is shared, so calls need no order.
 */
#pragma once
// 256-bit unsigned integers: four 64-bit limbs, least significant first. The
// EVM's word, and the chain's wide sums and products of 128-bit amounts.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace ztypes {

using u128 = unsigned __int128;

struct uint256 {
  std::uint64_t w[4] = {0, 0, 0, 0};

  constexpr uint256() = default;
  // A negative argument converts to uint64_t first, so uint256(-1) is 2^64 - 1, not max().
  constexpr uint256(std::uint64_t v) : w{v, 0, 0, 0} {}  // NOLINT: words mix freely with small constants
  constexpr uint256(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) : w{w0, w1, w2, w3} {}
  /// Named rather than a constructor: a second integer constructor would make `uint256(5)` ambiguous.
  static constexpr uint256 from_u128(u128 v) {
    return {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0};
  }

  constexpr explicit operator bool() const { return (w[0] | w[1] | w[2] | w[3]) != 0; }
  constexpr bool fits_u64() const { return (w[1] | w[2] | w[3]) == 0; }
  constexpr std::uint64_t low() const { return w[0]; }
  // Drops the two upper limbs silently, so the caller must know the value is below 2^128.
  constexpr u128 low_u128() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }
  constexpr bool operator==(const uint256&) const = default;

  static constexpr uint256 max() { return {~0ULL, ~0ULL, ~0ULL, ~0ULL}; }
};

// The highest limb that differs decides; lower limbs count only when all above them are equal.
constexpr bool operator<(const uint256& a, const uint256& b) {
  for (int i = 3; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  return false;
}
constexpr bool operator>(const uint256& a, const uint256& b) { return b < a; }
constexpr bool operator<=(const uint256& a, const uint256& b) { return !(b < a); }
constexpr bool operator>=(const uint256& a, const uint256& b) { return !(a < b); }

constexpr bool is_negative(const uint256& a) { return (a.w[3] >> 63) != 0; }

// Two's complement keeps unsigned order among values of the same sign (-2 is below -1 either way),
// so only differing signs need their own answer.
constexpr bool slt(const uint256& a, const uint256& b) {
  const bool na = is_negative(a), nb = is_negative(b);
  if (na != nb) return na;
  return a < b;
}

/// a + b modulo 2^256; `carry` receives the bit carried out.
constexpr uint256 add_with_carry(const uint256& a, const uint256& b, bool& carry) {
  uint256 r;
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    // At most 2 * (2^64 - 1) + 1, so the sum fits in 128 bits and the carry is 0 or 1.
    const u128 s = static_cast<u128>(a.w[i]) + b.w[i] + c;
    r.w[i] = static_cast<std::uint64_t>(s);
    c = static_cast<std::uint64_t>(s >> 64);
  }
  carry = c != 0;
  return r;
}

constexpr uint256 operator+(const uint256& a, const uint256& b) {
  bool carry = false;
  return add_with_carry(a, b, carry);
}

/// a - b modulo 2^256; `borrow` receives whether b > a.
constexpr uint256 sub_with_borrow(const uint256& a, const uint256& b, bool& borrow) {
  uint256 r;
  std::uint64_t br = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t d = a.w[i] - b.w[i];
    const std::uint64_t b1 = a.w[i] < b.w[i];
    r.w[i] = d - br;
    // The two borrows cannot both occur: when a limb of a is below that of b, the wrapped d is at
    // least 1, and br is at most 1.
    br = b1 | (d < br);
  }
  borrow = br != 0;
  return r;
}

constexpr uint256 operator-(const uint256& a, const uint256& b) {
  bool borrow = false;
  return sub_with_borrow(a, b, borrow);
}

constexpr uint256 operator*(const uint256& a, const uint256& b) {
  uint256 r;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    // Partial products at limb 4 or above are multiples of 2^256, so the loop leaves them out.
    for (int j = 0; i + j < 4; ++j) {
      // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
      const u128 p = static_cast<u128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
  }
  return r;
}

constexpr uint256 operator&(const uint256& a, const uint256& b) {
  return {a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]};
}
constexpr uint256 operator|(const uint256& a, const uint256& b) {
  return {a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]};
}
constexpr uint256 operator^(const uint256& a, const uint256& b) {
  return {a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]};
}
constexpr uint256 operator~(const uint256& a) { return {~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]}; }
// Zero and 2^255 are their own negatives; sdiv and smod rely on the second.
constexpr uint256 negate(const uint256& a) { return uint256{} - a; }

/// Left shift; shifts of 256 or more give 0.
constexpr uint256 shl(const uint256& a, unsigned shift) {
  if (shift >= 256) return {};
  uint256 r;
  const unsigned limbs = shift / 64, bits = shift % 64;
  for (int i = 3; i >= static_cast<int>(limbs); --i) {
    std::uint64_t v = a.w[i - limbs] << bits;
    // The guard on bits avoids a shift by 64, which is undefined. A shift of 68 has limbs 1 and
    // bits 4, so limb 2 becomes a.w[1] << 4 with the top 4 bits of a.w[0] below it.
    if (bits != 0 && i - static_cast<int>(limbs) - 1 >= 0) v |= a.w[i - limbs - 1] >> (64 - bits);
    r.w[i] = v;
  }
  return r;
}

/// Logical right shift; shifts of 256 or more give 0.
constexpr uint256 shr(const uint256& a, unsigned shift) {
  if (shift >= 256) return {};
  uint256 r;
  const unsigned limbs = shift / 64, bits = shift % 64;
  for (unsigned i = 0; i + limbs < 4; ++i) {
    std::uint64_t v = a.w[i + limbs] >> bits;
    if (bits != 0 && i + limbs + 1 < 4) v |= a.w[i + limbs + 1] << (64 - bits);
    r.w[i] = v;
  }
  return r;
}

/// Arithmetic right shift (sign-filling); shifts of 256 or more give 0 or all ones.
constexpr uint256 sar(const uint256& a, unsigned shift) {
  if (!is_negative(a)) return shr(a, shift);
  if (shift >= 256) return uint256::max();
  // Complementing a negative value gives a non-negative one, so the zeros shr brings in become
  // ones when complemented back. For -8 shifted by 1: ~(-8) is 7, 7 >> 1 is 3, and ~3 is -4.
  return ~shr(~a, shift);
}

/// The shift amount of a word, saturated at 256.
constexpr unsigned shift_amount(const uint256& s) { return s.fits_u64() && s.w[0] < 256 ? static_cast<unsigned>(s.w[0]) : 256; }

// Position of the highest set bit plus one, and 0 for zero: 256 gives 9 bits, which
// count_significant_bytes rounds up to 2 bytes.
constexpr unsigned count_significant_bits(const uint256& a) {
  for (int i = 3; i >= 0; --i)
    if (a.w[i] != 0) return static_cast<unsigned>(i * 64 + 64 - std::countl_zero(a.w[i]));
  return 0;
}
constexpr unsigned count_significant_bytes(const uint256& a) { return (count_significant_bits(a) + 7) / 8; }

namespace detail {

/// Knuth's algorithm D on 64-bit digits: u (m limbs) / v (n limbs, top limb non-zero).
/// q gets m - n + 1 limbs, r gets n limbs. m <= 8, n <= 4.
constexpr void divmod_limbs(const std::uint64_t* u, int m, const std::uint64_t* v, int n, std::uint64_t* q,
                            std::uint64_t* r) {
  while (m > 0 && u[m - 1] == 0) --m;
  for (int i = 0; i < n; ++i) r[i] = 0;
  // The dividend is shorter than the divisor, so it is the remainder. q is not written here, nor
  // above the stripped length further down, so callers pass q already zeroed.
  if (m < n) {
    for (int i = 0; i < m; ++i) r[i] = u[i];
    return;
  }
  for (int i = 0; i <= m - n; ++i) q[i] = 0;
  if (n == 1) {
    std::uint64_t rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      // rem is below v[0], so this quotient digit fits in 64 bits.
      const u128 num = (static_cast<u128>(rem) << 64) | u[i];
      q[i] = static_cast<std::uint64_t>(num / v[0]);
      rem = static_cast<std::uint64_t>(num % v[0]);
    }
    r[0] = rem;
    return;
  }
  // Shifting both numbers left until the divisor's top bit is set leaves the quotient unchanged
  // and keeps each digit estimate at most 2 too large. The dividend may spill into one more limb,
  // hence 9 entries in un.
  const int s = std::countl_zero(v[n - 1]);
  std::uint64_t vn[4] = {};
  std::uint64_t un[9] = {};
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;

  for (int j = m - n; j >= 0; --j) {
    // Estimates the digit from the top two limbs of the current dividend part and the top divisor
    // limb.
    const u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
    u128 qhat = num / vn[n - 1];
    u128 rhat = num % vn[n - 1];
    // Lowers the estimate with the help of the second divisor limb, which exists because n is at
    // least 2 here. The size test comes first so that the product is formed only when it fits 128
    // bits. For 2^128 / (2^64 + 1), the last digit starts at 2^64 and settles at 2^64 - 1, leaving
    // remainder 1.
    while ((qhat >> 64) != 0 ||
           qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      // Once rhat needs more than 64 bits the test above can no longer hold, and shifting rhat
      // would lose its high bits.
      if ((rhat >> 64) != 0) break;
    }
    const std::uint64_t qd = static_cast<std::uint64_t>(qhat);
    std::uint64_t carry = 0, borrow = 0;
    // Subtracts qd * vn from the dividend part in place, carrying the product and the borrow
    // separately.
    for (int i = 0; i < n; ++i) {
      const u128 p = static_cast<u128>(qd) * vn[i] + carry;
      carry = static_cast<std::uint64_t>(p >> 64);
      const std::uint64_t sub = static_cast<std::uint64_t>(p);
      const std::uint64_t t = un[i + j];
      const std::uint64_t d = t - sub;
      const std::uint64_t b1 = t < sub;
      un[i + j] = d - borrow;
      borrow = b1 + (d < borrow);
    }
    const std::uint64_t t = un[j + n];
    const std::uint64_t d = t - carry;
    const std::uint64_t b1 = t < carry;
    un[j + n] = d - borrow;
    const std::uint64_t final_borrow = b1 + (d < borrow);
    // A borrow out of the top means the digit was still one too large, so the divisor is added
    // back once. The carry out of that addition cancels the borrow in the top limb.
    if (final_borrow != 0) {
      q[j] = qd - 1;
      std::uint64_t c = 0;
      for (int i = 0; i < n; ++i) {
        const u128 sum = static_cast<u128>(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<std::uint64_t>(sum);
        c = static_cast<std::uint64_t>(sum >> 64);
      }
      un[j + n] += c;
    } else {
      q[j] = qd;
    }
  }
  // The remainder is left in the low limbs of un, still scaled by 2^s, so it is shifted back.
  for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

// Gives 0 for zero, which udivrem uses as its zero-divisor test; otherwise the top counted limb is
// non-zero, as divmod_limbs requires of v.
constexpr int limb_count(const uint256& a) {
  for (int i = 3; i >= 0; --i)
    if (a.w[i] != 0) return i + 1;
  return 0;
}

/// (u, m limbs) mod d, d non-zero.
constexpr uint256 mod_limbs(const std::uint64_t* u, int m, const uint256& d) {
  // Room for the longest quotient, 8 limbs divided by 1; it is discarded.
  std::uint64_t q[9] = {};
  uint256 r;
  divmod_limbs(u, m, d.w, limb_count(d), q, r.w);
  return r;
}

}  // namespace detail

struct DivResult {
  uint256 quot;
  uint256 rem;
};

/// Unsigned division; a zero divisor gives quotient and remainder 0 (the EVM rule).
constexpr DivResult udivrem(const uint256& a, const uint256& b) {
  DivResult res;
  const int n = detail::limb_count(b);
  if (n == 0) return res;
  if (a < b) {
    res.rem = a;
    return res;
  }
  // Here a >= b, so when a fits one limb a plain 64-bit division is enough.
  if (n == 1 && a.fits_u64()) return {uint256(a.w[0] / b.w[0]), uint256(a.w[0] % b.w[0])};
  std::uint64_t q[5] = {};
  detail::divmod_limbs(a.w, 4, b.w, n, q, res.rem.w);
  for (int i = 0; i < 4; ++i) res.quot.w[i] = q[i];
  return res;
}

constexpr uint256 operator/(const uint256& a, const uint256& b) { return udivrem(a, b).quot; }
constexpr uint256 operator%(const uint256& a, const uint256& b) { return udivrem(a, b).rem; }

/// Signed division, two's complement, truncating; -2^255 / -1 gives -2^255.
constexpr uint256 sdiv(const uint256& a, const uint256& b) {
  const bool na = is_negative(a), nb = is_negative(b);
  // Divides magnitudes, so -7 / 2 becomes 7 / 2 = 3 and then -3. The magnitude of -2^255 is read
  // as unsigned 2^255; divided by -1 the signs match, and those same bits come back.
  const uint256 q = udivrem(na ? negate(a) : a, nb ? negate(b) : b).quot;
  return na != nb ? negate(q) : q;
}

/// Signed remainder taking the sign of the dividend.
constexpr uint256 smod(const uint256& a, const uint256& b) {
  const bool na = is_negative(a), nb = is_negative(b);
  const uint256 r = udivrem(na ? negate(a) : a, nb ? negate(b) : b).rem;
  // The divisor's sign has no effect: -7 by 2 gives -1, and 7 by -2 gives 1.
  return na ? negate(r) : r;
}

/// (a + b) mod m over the 257-bit sum; m = 0 gives 0.
constexpr uint256 addmod(const uint256& a, const uint256& b, const uint256& m) {
  if (!m) return {};
  bool carry = false;
  const uint256 s = add_with_carry(a, b, carry);
  // The carry becomes a fifth limb, as reducing the wrapped sum would be wrong: addmod(max, 2, 7)
  // divides 2^256 + 1 and gives 3, while the wrapped sum 1 would give 1.
  const std::uint64_t u[5] = {s.w[0], s.w[1], s.w[2], s.w[3], carry ? 1ULL : 0ULL};
  return detail::mod_limbs(u, 5, m);
}

/// (a * b) mod m over the 512-bit product; m = 0 gives 0.
constexpr uint256 mulmod(const uint256& a, const uint256& b, const uint256& m) {
  if (!m) return {};
  std::uint64_t p[8] = {};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(a.w[i]) * b.w[j] + p[i + j] + carry;
      p[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    // No earlier row has reached this limb, so plain assignment loses nothing.
    p[i + 4] = carry;
  }
  return detail::mod_limbs(p, 8, m);
}

/// base^exponent modulo 2^256.
constexpr uint256 exp(uint256 base, const uint256& exponent) {
  uint256 result(1);
  const unsigned bits = count_significant_bits(exponent);
  // Square and multiply from the lowest bit, with base holding the original base to the power 2^i.
  // For 3^5 (binary 101) the result goes 1, 3, 3, 243. A zero exponent skips the loop and gives 1,
  // even for base 0.
  for (unsigned i = 0; i < bits; ++i) {
    if ((exponent.w[i / 64] >> (i % 64)) & 1) result = result * base;
    base = base * base;
  }
  return result;
}

/// Sign-extends from byte `b` (0 = lowest); b >= 31 leaves x unchanged.
constexpr uint256 signextend(const uint256& b, const uint256& x) {
  if (!b.fits_u64() || b.w[0] >= 31) return x;
  const unsigned bit = static_cast<unsigned>(b.w[0]) * 8 + 7;
  const bool sign = (x.w[bit / 64] >> (bit % 64)) & 1;
  // Ones up to and including the sign bit. For b = 0 and x = 0x80, bit is 7 and mask 0xff, so all
  // higher bits are set and the result is -128.
  const uint256 mask = shl(uint256(1), bit + 1) - uint256(1);
  return sign ? (x | ~mask) : (x & mask);
}

/// Byte `i` of x counted from the most significant end; i >= 32 gives 0.
constexpr uint256 byte_at(const uint256& i, const uint256& x) {
  if (!i.fits_u64() || i.w[0] >= 32) return {};
  // Index 0 maps to byte 31, the top byte of limb 3, and index 31 to the lowest byte of limb 0.
  const unsigned from_low = 31 - static_cast<unsigned>(i.w[0]);
  return uint256((x.w[from_low / 8] >> ((from_low % 8) * 8)) & 0xff);
}

/// Reads up to 32 big-endian bytes (fewer bytes are the low end of the word).
inline uint256 from_be(const std::uint8_t* data, std::size_t len) {
  uint256 r;
  // len must not exceed 32, or pos / 8 would index past the four limbs. The bytes 01 02 give
  // 0x0102, and len 0 gives 0.
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t pos = len - 1 - i;  // byte significance
    r.w[pos / 8] |= static_cast<std::uint64_t>(data[i]) << ((pos % 8) * 8);
  }
  return r;
}

// Reads exactly 32 bytes; memcpy allows any alignment, and the byte swap assumes a little-endian
// host.
inline uint256 from_be32(const std::uint8_t* data) {
  uint256 r;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v;
    std::memcpy(&v, data + (3 - i) * 8, 8);
    r.w[i] = __builtin_bswap64(v);
  }
  return r;
}

// out must have room for 32 bytes.
inline void to_be32(const uint256& v, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t b = __builtin_bswap64(v.w[3 - i]);
    std::memcpy(out + i * 8, &b, 8);
  }
}

inline std::array<std::uint8_t, 32> to_be32(const uint256& v) {
  std::array<std::uint8_t, 32> out{};
  to_be32(v, out.data());
  return out;
}

/// Parses "0x…" or decimal text; false when it is not a number or does not fit in 256 bits.
inline bool parse_uint256(std::string_view text, uint256& out) {
  // out is reset at once and may hold a partial value when the result is false.
  out = {};
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    std::size_t start = 0;
    while (start < text.size() && text[start] == '0') ++start;
    // Leading zeros do not count, and 64 hex digits are exactly 256 bits, so the shift below never
    // pushes out a set bit.
    if (text.size() - start > 64) return false;
    for (std::size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      out = shl(out, 4) | uint256(d);
    }
    return true;
  }
  if (text.empty()) return false;
  // Up to this limit, multiplying by 10 cannot wrap. At the limit the product is max() - 5, so a
  // last digit of 5 still fits and 6 is caught by the carry.
  const uint256 limit = uint256::max() / uint256(10);
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (out > limit) return false;
    const uint256 times10 = out * uint256(10);
    bool carry = false;
    out = add_with_carry(times10, uint256(static_cast<std::uint64_t>(c - '0')), carry);
    if (carry) return false;
  }
  return true;
}

/// "0x" + lowercase hex without leading zeros ("0x0" for zero).
inline std::string to_hex(const uint256& v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 63; i >= 0; --i) {
    const unsigned nib = (v.w[i / 16] >> ((i % 16) * 4)) & 0xf;
    // Skips zeros only before the first non-zero digit; later ones are kept, as in 0x100.
    if (s.empty() && nib == 0) continue;
    s.push_back(digits[nib]);
  }
  return "0x" + (s.empty() ? std::string("0") : s);
}

}  // namespace ztypes
