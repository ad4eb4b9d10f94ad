#pragma once
// Unsigned integers of up to 768 bits for the exchange's quotes and shares:
// a product of two words times a small factor never wraps here, and only a
// final result above 256 bits is refused.
#include <cstdint>
#include <optional>

#include "zcore/zvm/engine/uint256.hpp"

namespace zvm {

struct WideUint {
  static constexpr int kLimbs = 12;
  std::uint64_t w[kLimbs] = {};

  WideUint() = default;
  explicit WideUint(const uint256& v) {
    for (int i = 0; i < 4; ++i) w[i] = v.w[i];
  }

  int limbs() const {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (w[i] != 0) return i + 1;
    return 0;
  }
  bool is_zero() const { return limbs() == 0; }
  /// The value when it fits in 256 bits.
  std::optional<uint256> narrow() const {
    if (limbs() > 4) return std::nullopt;
    return uint256(w[0], w[1], w[2], w[3]);
  }
};

inline bool operator<(const WideUint& a, const WideUint& b) {
  for (int i = WideUint::kLimbs - 1; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  return false;
}

/// Sum; callers keep operands far below 768 bits, so nothing is carried out.
inline WideUint operator+(const WideUint& a, const WideUint& b) {
  WideUint r;
  std::uint64_t carry = 0;
  for (int i = 0; i < WideUint::kLimbs; ++i) {
    const u128 s = static_cast<u128>(a.w[i]) + b.w[i] + carry;
    r.w[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return r;
}

inline WideUint operator-(const WideUint& a, const WideUint& b) {
  WideUint r;
  std::uint64_t borrow = 0;
  for (int i = 0; i < WideUint::kLimbs; ++i) {
    const std::uint64_t d = a.w[i] - b.w[i];
    const std::uint64_t b1 = a.w[i] < b.w[i];
    r.w[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  return r;
}

/// Product; the operands' limbs together must not exceed 12.
inline WideUint operator*(const WideUint& a, const WideUint& b) {
  WideUint r;
  const int na = a.limbs(), nb = b.limbs();
  for (int i = 0; i < na; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < nb && i + j < WideUint::kLimbs; ++j) {
      const u128 p = static_cast<u128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    if (i + nb < WideUint::kLimbs) r.w[i + nb] = carry;
  }
  return r;
}

inline WideUint shift_left_1(const WideUint& a) {
  WideUint r;
  for (int i = WideUint::kLimbs - 1; i > 0; --i) r.w[i] = (a.w[i] << 1) | (a.w[i - 1] >> 63);
  r.w[0] = a.w[0] << 1;
  return r;
}

/// Floor quotient; a zero divisor gives 0 (callers never divide by 0).
inline WideUint operator/(const WideUint& n, const WideUint& d) {
  WideUint q;
  const int nd = d.limbs(), nn = n.limbs();
  if (nd == 0 || n < d) return q;
  // The usual sizes (a product of two words over a divisor of one word) take
  // the word arithmetic's long division.
  if (nd <= 4 && nn <= 8) {
    std::uint64_t quot[9] = {}, rem[4] = {};
    ztypes::detail::divmod_limbs(n.w, nn, d.w, nd, quot, rem);
    for (int i = 0; i <= nn - nd && i < WideUint::kLimbs; ++i) q.w[i] = quot[i];
    return q;
  }
  WideUint rem;
  for (int bit = nn * 64 - 1; bit >= 0; --bit) {
    rem = shift_left_1(rem);
    rem.w[0] |= (n.w[bit / 64] >> (bit % 64)) & 1;
    if (!(rem < d)) {
      rem = rem - d;
      q.w[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  return q;
}

/// ⌊√p⌋ by Newton's method from a power of two at or above the root.
inline WideUint isqrt(const WideUint& p) {
  const int limbs = p.limbs();
  if (limbs == 0) return p;
  int bits = limbs * 64;
  for (std::uint64_t top = p.w[limbs - 1]; (top >> 63) == 0; top <<= 1) --bits;
  WideUint x;
  const int half = (bits + 1) / 2;
  x.w[half / 64] = std::uint64_t{1} << (half % 64);
  WideUint two;
  two.w[0] = 2;
  for (;;) {
    const WideUint y = (x + p / x) / two;
    if (!(y < x)) return x;
    x = y;
  }
}

}  // namespace zvm
