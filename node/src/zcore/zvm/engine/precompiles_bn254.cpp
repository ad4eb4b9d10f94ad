// 0x06-0x08: BN254 (alt_bn128) addition, scalar multiplication and the
// optimal ate pairing check (EIP-196/197, EIP-1108 gas).
//
// Fields: Fp in Montgomery form on four 64-bit limbs; Fp2 = Fp[i]/(i^2 + 1);
// Fp6 = Fp2[v]/(v^3 - xi) with xi = 9 + i; Fp12 = Fp6[w]/(w^2 - v).
// G2 lives on the twist y^2 = x^3 + 3/xi over Fp2 (D-type), untwisted by
// (x, y) -> (x w^2, y w^3). Frobenius constants and the final exponent are
// derived once at start-up instead of being typed in.
#include <openssl/bn.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "zcore/zvm/engine/precompiles_internal.hpp"

namespace zvm::precompiles::detail {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using Limbs = std::array<u64, 4>;  // little-endian

constexpr Limbs kP = {0x3c208c16d87cfd47ULL, 0x97816a916871ca8dULL, 0xb85045b68181585dULL,
                      0x30644e72e131a029ULL};
// Order r of G1 and G2.
constexpr Limbs kR = {0x43e1f593f0000001ULL, 0x2833e84879b97091ULL, 0xb85045b68181585dULL,
                      0x30644e72e131a029ULL};
// 6u + 2 for u = 4965661367192848881: the ate loop length.
constexpr u128 kAteLoop = (static_cast<u128>(0x1ULL) << 64) | 0x9d797039be763ba8ULL;

bool limbs_less(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// a - b, returning the borrow.
u64 sub_limbs(Limbs& out, const Limbs& a, const Limbs& b) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return borrow;
}

u64 add_limbs(Limbs& out, const Limbs& a, const Limbs& b) {
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    out[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  return carry;
}

// -p^-1 mod 2^64 by Newton iteration.
constexpr u64 mont_inv() {
  u64 x = 1;
  for (int i = 0; i < 7; ++i) x *= 2 - kP[0] * x;
  return ~x + 1;
}
constexpr u64 kInv = mont_inv();

struct Fp {
  Limbs v{};  // Montgomery form, always < p
};

Fp fp_add(const Fp& a, const Fp& b) {
  Fp r;
  add_limbs(r.v, a.v, b.v);  // p < 2^254: no carry out
  if (!limbs_less(r.v, kP)) sub_limbs(r.v, r.v, kP);
  return r;
}

Fp fp_sub(const Fp& a, const Fp& b) {
  Fp r;
  if (sub_limbs(r.v, a.v, b.v)) add_limbs(r.v, r.v, kP);
  return r;
}

Fp fp_neg(const Fp& a) {
  Fp r;
  if (a.v == Limbs{}) return r;
  sub_limbs(r.v, kP, a.v);
  return r;
}

// Montgomery product (CIOS), unrolled; p < 2^254 keeps the top word small.
Fp fp_mul(const Fp& a, const Fp& b) {
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u64 bi = b.v[i];
    u128 c = static_cast<u128>(a.v[0]) * bi + t0;
    t0 = static_cast<u64>(c);
    c = static_cast<u128>(a.v[1]) * bi + t1 + (c >> 64);
    t1 = static_cast<u64>(c);
    c = static_cast<u128>(a.v[2]) * bi + t2 + (c >> 64);
    t2 = static_cast<u64>(c);
    c = static_cast<u128>(a.v[3]) * bi + t3 + (c >> 64);
    t3 = static_cast<u64>(c);
    const u128 top = static_cast<u128>(t4) + static_cast<u64>(c >> 64);
    const u64 m = t0 * kInv;
    c = static_cast<u128>(m) * kP[0] + t0;
    c = static_cast<u128>(m) * kP[1] + t1 + (c >> 64);
    t0 = static_cast<u64>(c);
    c = static_cast<u128>(m) * kP[2] + t2 + (c >> 64);
    t1 = static_cast<u64>(c);
    c = static_cast<u128>(m) * kP[3] + t3 + (c >> 64);
    t2 = static_cast<u64>(c);
    const u128 s = static_cast<u128>(static_cast<u64>(top)) + static_cast<u64>(c >> 64);
    t3 = static_cast<u64>(s);
    t4 = static_cast<u64>(top >> 64) + static_cast<u64>(s >> 64);
  }
  Fp r;
  r.v = {t0, t1, t2, t3};
  if (t4 != 0 || !limbs_less(r.v, kP)) sub_limbs(r.v, r.v, kP);
  return r;
}

bool fp_eq(const Fp& a, const Fp& b) { return a.v == b.v; }
bool fp_is_zero(const Fp& a) { return a.v == Limbs{}; }

struct FpConsts {
  Fp one;     // R mod p
  Fp r2;      // R^2 mod p, to enter Montgomery form
  Fp r3;      // R^3 mod p, to bring a plain inverse back to Montgomery form
};

const FpConsts& fp_consts() {
  static const FpConsts c = [] {
    FpConsts k;
    // R^2 mod p: double 1 a total of 512 times.
    Fp x;
    x.v = {1, 0, 0, 0};
    for (int i = 0; i < 512; ++i) x = fp_add(x, x);
    k.r2 = x;
    Fp plain_one;
    plain_one.v = {1, 0, 0, 0};
    k.one = fp_mul(plain_one, k.r2);
    k.r3 = fp_mul(k.r2, k.r2);
    return k;
  }();
  return c;
}

Fp fp_from_plain(const Limbs& plain) {
  Fp x;
  x.v = plain;
  return fp_mul(x, fp_consts().r2);
}

Limbs fp_to_plain(const Fp& a) {
  Fp one;
  one.v = {1, 0, 0, 0};
  return fp_mul(a, one).v;
}

Fp fp_from_u64(u64 x) { return fp_from_plain(Limbs{x, 0, 0, 0}); }

bool limbs_is_one(const Limbs& a) { return a[0] == 1 && (a[1] | a[2] | a[3]) == 0; }

void shr1(Limbs& a) {
  for (int i = 0; i < 3; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
  a[3] >>= 1;
}

// x / 2 mod p for x < p (p is odd, and x + p < 2^255 cannot carry out).
void half_mod_p(Limbs& x) {
  if (x[0] & 1) add_limbs(x, x, kP);
  shr1(x);
}

// x - y mod p for x, y < p.
void sub_mod_p(Limbs& x, const Limbs& y) {
  if (sub_limbs(x, x, y)) add_limbs(x, x, kP);
}

// Inverse by the binary extended Euclid algorithm (the input is public, so
// no constant-time form is needed); far cheaper than a^(p-2). 0 maps to 0.
Fp fp_inv(const Fp& a) {
  if (fp_is_zero(a)) return a;
  // Montgomery a R -> plain (a R)^-1 = a^-1 R^-1; times R^3 in Montgomery
  // form gives a^-1 R.
  Limbs u = a.v, v = kP, x1 = {1, 0, 0, 0}, x2 = {0, 0, 0, 0};
  while (!limbs_is_one(u) && !limbs_is_one(v)) {
    while ((u[0] & 1) == 0) {
      shr1(u);
      half_mod_p(x1);
    }
    while ((v[0] & 1) == 0) {
      shr1(v);
      half_mod_p(x2);
    }
    if (!limbs_less(u, v)) {
      sub_limbs(u, u, v);
      sub_mod_p(x1, x2);
    } else {
      sub_limbs(v, v, u);
      sub_mod_p(x2, x1);
    }
  }
  Fp plain_inverse;
  plain_inverse.v = limbs_is_one(u) ? x1 : x2;
  return fp_mul(plain_inverse, fp_consts().r3);
}

// ---- Fp2 ----
struct Fp2 {
  Fp c0, c1;  // c0 + c1 i
};

Fp2 f2_add(const Fp2& a, const Fp2& b) { return {fp_add(a.c0, b.c0), fp_add(a.c1, b.c1)}; }
Fp2 f2_sub(const Fp2& a, const Fp2& b) { return {fp_sub(a.c0, b.c0), fp_sub(a.c1, b.c1)}; }
Fp2 f2_neg(const Fp2& a) { return {fp_neg(a.c0), fp_neg(a.c1)}; }
Fp2 f2_conj(const Fp2& a) { return {a.c0, fp_neg(a.c1)}; }
bool f2_eq(const Fp2& a, const Fp2& b) { return fp_eq(a.c0, b.c0) && fp_eq(a.c1, b.c1); }
bool f2_is_zero(const Fp2& a) { return fp_is_zero(a.c0) && fp_is_zero(a.c1); }

Fp2 f2_mul(const Fp2& a, const Fp2& b) {
  const Fp t0 = fp_mul(a.c0, b.c0);
  const Fp t1 = fp_mul(a.c1, b.c1);
  const Fp t2 = fp_mul(fp_add(a.c0, a.c1), fp_add(b.c0, b.c1));
  return {fp_sub(t0, t1), fp_sub(fp_sub(t2, t0), t1)};
}

Fp2 f2_scale(const Fp2& a, const Fp& s) { return {fp_mul(a.c0, s), fp_mul(a.c1, s)}; }

Fp2 f2_inv(const Fp2& a) {
  const Fp norm = fp_add(fp_mul(a.c0, a.c0), fp_mul(a.c1, a.c1));
  const Fp ni = fp_inv(norm);
  return {fp_mul(a.c0, ni), fp_neg(fp_mul(a.c1, ni))};
}

// Multiplication by xi = 9 + i.
Fp2 f2_mul_xi(const Fp2& a) {
  auto times9 = [](const Fp& x) {
    Fp x8 = fp_add(x, x);
    x8 = fp_add(x8, x8);
    x8 = fp_add(x8, x8);
    return fp_add(x8, x);
  };
  return {fp_sub(times9(a.c0), a.c1), fp_add(a.c0, times9(a.c1))};
}

Fp2 f2_zero() { return {}; }
Fp2 f2_one() { return {fp_consts().one, Fp{}}; }

Fp2 f2_pow(const Fp2& a, const std::vector<u64>& e) {
  Fp2 r = f2_one();
  for (std::size_t i = e.size(); i-- > 0;)
    for (int b = 63; b >= 0; --b) {
      r = f2_mul(r, r);
      if ((e[i] >> b) & 1) r = f2_mul(r, a);
    }
  return r;
}

// ---- Fp6 ----
struct Fp6 {
  Fp2 c0, c1, c2;  // c0 + c1 v + c2 v^2
};

Fp6 f6_add(const Fp6& a, const Fp6& b) {
  return {f2_add(a.c0, b.c0), f2_add(a.c1, b.c1), f2_add(a.c2, b.c2)};
}
Fp6 f6_sub(const Fp6& a, const Fp6& b) {
  return {f2_sub(a.c0, b.c0), f2_sub(a.c1, b.c1), f2_sub(a.c2, b.c2)};
}
Fp6 f6_neg(const Fp6& a) { return {f2_neg(a.c0), f2_neg(a.c1), f2_neg(a.c2)}; }

Fp6 f6_mul(const Fp6& a, const Fp6& b) {
  const Fp2 t0 = f2_mul(a.c0, b.c0);
  const Fp2 t1 = f2_mul(a.c1, b.c1);
  const Fp2 t2 = f2_mul(a.c2, b.c2);
  // Karatsuba: cross terms from sums.
  const Fp2 x12 = f2_sub(f2_sub(f2_mul(f2_add(a.c1, a.c2), f2_add(b.c1, b.c2)), t1), t2);
  const Fp2 x01 = f2_sub(f2_sub(f2_mul(f2_add(a.c0, a.c1), f2_add(b.c0, b.c1)), t0), t1);
  const Fp2 x02 = f2_sub(f2_sub(f2_mul(f2_add(a.c0, a.c2), f2_add(b.c0, b.c2)), t0), t2);
  return {f2_add(t0, f2_mul_xi(x12)), f2_add(x01, f2_mul_xi(t2)), f2_add(x02, t1)};
}

// Multiplication by v.
Fp6 f6_mul_v(const Fp6& a) { return {f2_mul_xi(a.c2), a.c0, a.c1}; }

Fp6 f6_inv(const Fp6& a) {
  const Fp2 t0 = f2_sub(f2_mul(a.c0, a.c0), f2_mul_xi(f2_mul(a.c1, a.c2)));
  const Fp2 t1 = f2_sub(f2_mul_xi(f2_mul(a.c2, a.c2)), f2_mul(a.c0, a.c1));
  const Fp2 t2 = f2_sub(f2_mul(a.c1, a.c1), f2_mul(a.c0, a.c2));
  const Fp2 d = f2_add(f2_mul(a.c0, t0), f2_mul_xi(f2_add(f2_mul(a.c2, t1), f2_mul(a.c1, t2))));
  const Fp2 di = f2_inv(d);
  return {f2_mul(t0, di), f2_mul(t1, di), f2_mul(t2, di)};
}

// ---- Fp12 ----
struct Fp12 {
  Fp6 c0, c1;  // c0 + c1 w
};

Fp12 f12_one() { return {{f2_one(), f2_zero(), f2_zero()}, {}}; }

Fp12 f12_mul(const Fp12& a, const Fp12& b) {
  const Fp6 t0 = f6_mul(a.c0, b.c0);
  const Fp6 t1 = f6_mul(a.c1, b.c1);
  const Fp6 cross = f6_sub(f6_sub(f6_mul(f6_add(a.c0, a.c1), f6_add(b.c0, b.c1)), t0), t1);
  return {f6_add(t0, f6_mul_v(t1)), cross};
}

Fp12 f12_conj(const Fp12& a) { return {a.c0, f6_neg(a.c1)}; }

Fp12 f12_inv(const Fp12& a) {
  const Fp6 d = f6_sub(f6_mul(a.c0, a.c0), f6_mul_v(f6_mul(a.c1, a.c1)));
  const Fp6 di = f6_inv(d);
  return {f6_mul(a.c0, di), f6_neg(f6_mul(a.c1, di))};
}

bool f12_is_one(const Fp12& a) {
  const Fp12 one = f12_one();
  const Fp2 xs[6] = {a.c0.c0, a.c0.c1, a.c0.c2, a.c1.c0, a.c1.c1, a.c1.c2};
  const Fp2 ys[6] = {one.c0.c0, one.c0.c1, one.c0.c2, one.c1.c0, one.c1.c1, one.c1.c2};
  for (int i = 0; i < 6; ++i)
    if (!f2_eq(xs[i], ys[i])) return false;
  return true;
}

// Coefficient k of w^k (k = 0..5): w^0 c0.c0, w^1 c1.c0, w^2 c0.c1, w^3 c1.c1,
// w^4 c0.c2, w^5 c1.c2.
Fp2& f12_coef(Fp12& a, int k) {
  Fp6& half = (k % 2 == 0) ? a.c0 : a.c1;
  switch (k / 2) {
    case 0: return half.c0;
    case 1: return half.c1;
    default: return half.c2;
  }
}

// ---- constants derived at start-up ----
std::vector<u64> bn_to_limbs(const BIGNUM* b) {
  const int bytes = BN_num_bytes(b);
  std::vector<std::uint8_t> le(static_cast<std::size_t>((bytes + 7) / 8 * 8), 0);
  BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size()));
  std::vector<u64> limbs(le.size() / 8, 0);
  for (std::size_t i = 0; i < le.size(); ++i) limbs[i / 8] |= static_cast<u64>(le[i]) << (8 * (i % 8));
  return limbs;
}

struct PairingConsts {
  Fp2 twist_b;           // 3 / xi
  Fp2 frob1[6];          // xi^(k (p - 1) / 6)
  Fp2 frob2[6];          // xi^(k (p^2 - 1) / 6)
  std::vector<u64> hard_exponent;  // (p^4 - p^2 + 1) / r
  // The same exponent in base p: l0 + l1 p + l2 p^2 + p^3, with l0, l1 < 0.
  // Checked against hard_exponent at start-up; unused when the check fails.
  std::vector<u64> lambda_abs[3];
  bool lambda_ok = false;
};

const PairingConsts& pairing_consts() {
  static const PairingConsts c = [] {
    PairingConsts k;
    const Fp2 xi = {fp_from_u64(9), fp_from_u64(1)};
    k.twist_b = f2_mul({fp_from_u64(3), Fp{}}, f2_inv(xi));

    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    auto make = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), &BN_free); };
    auto p = make(), r = make(), six = make(), e1 = make(), e2 = make(), p2 = make(), p4 = make(),
         t = make(), rem = make();
    std::uint8_t be[32];
    for (int i = 0; i < 32; ++i) be[i] = static_cast<std::uint8_t>(kP[3 - i / 8] >> (8 * (7 - i % 8)));
    BN_bin2bn(be, 32, p.get());
    for (int i = 0; i < 32; ++i) be[i] = static_cast<std::uint8_t>(kR[3 - i / 8] >> (8 * (7 - i % 8)));
    BN_bin2bn(be, 32, r.get());
    BN_set_word(six.get(), 6);
    BN_sub(t.get(), p.get(), BN_value_one());
    BN_div(e1.get(), nullptr, t.get(), six.get(), ctx.get());       // (p - 1) / 6
    BN_sqr(p2.get(), p.get(), ctx.get());
    BN_sub(t.get(), p2.get(), BN_value_one());
    BN_div(e2.get(), nullptr, t.get(), six.get(), ctx.get());       // (p^2 - 1) / 6
    BN_sqr(p4.get(), p2.get(), ctx.get());
    BN_sub(t.get(), p4.get(), p2.get());
    BN_add(t.get(), t.get(), BN_value_one());
    auto hard = make();
    BN_div(hard.get(), rem.get(), t.get(), r.get(), ctx.get());     // exact
    k.hard_exponent = bn_to_limbs(hard.get());

    // l0 = -(36u^3 + 30u^2 + 18u + 2), l1 = -(36u^3 + 18u^2 + 12u - 1), l2 = 6u^2 + 1.
    auto u = make(), u2 = make(), u3 = make(), l0 = make(), l1 = make(), l2 = make(), sum = make(), term = make();
    BN_set_word(u.get(), 4965661367192848881ULL);
    BN_sqr(u2.get(), u.get(), ctx.get());
    BN_mul(u3.get(), u2.get(), u.get(), ctx.get());
    auto lin = [&](BIGNUM* out, unsigned long c3, unsigned long c2, unsigned long c1, long c0) {
      BN_zero(out);
      BN_copy(term.get(), u3.get());
      BN_mul_word(term.get(), c3);
      BN_add(out, out, term.get());
      BN_copy(term.get(), u2.get());
      BN_mul_word(term.get(), c2);
      BN_add(out, out, term.get());
      BN_copy(term.get(), u.get());
      BN_mul_word(term.get(), c1);
      BN_add(out, out, term.get());
      if (c0 >= 0)
        BN_add_word(out, static_cast<unsigned long>(c0));
      else
        BN_sub_word(out, static_cast<unsigned long>(-c0));
    };
    lin(l0.get(), 36, 30, 18, 2);
    lin(l1.get(), 36, 18, 12, -1);
    lin(l2.get(), 0, 6, 0, 1);
    // sum = -l0 - l1 p + l2 p^2 + p^3
    BN_mul(sum.get(), p2.get(), p.get(), ctx.get());
    BN_mul(term.get(), l2.get(), p2.get(), ctx.get());
    BN_add(sum.get(), sum.get(), term.get());
    BN_mul(term.get(), l1.get(), p.get(), ctx.get());
    BN_sub(sum.get(), sum.get(), term.get());
    BN_sub(sum.get(), sum.get(), l0.get());
    k.lambda_ok = BN_is_zero(rem.get()) && BN_cmp(sum.get(), hard.get()) == 0;
    k.lambda_abs[0] = bn_to_limbs(l0.get());
    k.lambda_abs[1] = bn_to_limbs(l1.get());
    k.lambda_abs[2] = bn_to_limbs(l2.get());

    const Fp2 g1 = f2_pow(xi, bn_to_limbs(e1.get()));
    const Fp2 g2 = f2_pow(xi, bn_to_limbs(e2.get()));
    k.frob1[0] = f2_one();
    k.frob2[0] = f2_one();
    for (int i = 1; i < 6; ++i) {
      k.frob1[i] = f2_mul(k.frob1[i - 1], g1);
      k.frob2[i] = f2_mul(k.frob2[i - 1], g2);
    }
    return k;
  }();
  return c;
}


Fp12 f12_frob1(const Fp12& a) {
  Fp12 r = a;
  for (int k = 0; k < 6; ++k) f12_coef(r, k) = f2_mul(f2_conj(f12_coef(r, k)), pairing_consts().frob1[k]);
  return r;
}

Fp12 f12_frob2(const Fp12& a) {
  Fp12 r = a;
  for (int k = 0; k < 6; ++k) f12_coef(r, k) = f2_mul(f12_coef(r, k), pairing_consts().frob2[k]);
  return r;
}

bool limb_bit(const std::vector<u64>& e, std::size_t bit) {
  return bit / 64 < e.size() && ((e[bit / 64] >> (bit % 64)) & 1) != 0;
}

Fp12 final_exponentiation(Fp12 f) {
  // Easy part: f^((p^6 - 1)(p^2 + 1)); the result is unitary, so its
  // inverse is its conjugate.
  f = f12_mul(f12_conj(f), f12_inv(f));
  f = f12_mul(f12_frob2(f), f);
  const auto& k = pairing_consts();
  if (k.lambda_ok) {
    // Hard part in base p: f^l0 * (f^l1)^p * (f^l2)^(p^2) * f^(p^3), the three
    // powers sharing their squarings.
    const Fp12 bases[3] = {f12_conj(f), f12_frob1(f12_conj(f)), f12_frob2(f)};
    Fp12 table[8];
    table[0] = f12_one();
    for (int mask = 1; mask < 8; ++mask) {
      const int low = mask & -mask;
      const int index = low == 1 ? 0 : (low == 2 ? 1 : 2);
      table[mask] = mask == low ? bases[index] : f12_mul(table[mask ^ low], bases[index]);
    }
    std::size_t bits = 0;
    for (const auto& e : k.lambda_abs) bits = std::max(bits, e.size() * 64);
    Fp12 acc = f12_one();
    for (std::size_t i = bits; i-- > 0;) {
      acc = f12_mul(acc, acc);
      const int mask = (limb_bit(k.lambda_abs[0], i) ? 1 : 0) | (limb_bit(k.lambda_abs[1], i) ? 2 : 0) |
                       (limb_bit(k.lambda_abs[2], i) ? 4 : 0);
      if (mask) acc = f12_mul(acc, table[mask]);
    }
    return f12_mul(acc, f12_frob1(f12_frob2(f)));
  }
  // Fallback: plain square-and-multiply by (p^4 - p^2 + 1) / r.
  Fp12 r = f12_one();
  for (std::size_t i = k.hard_exponent.size(); i-- > 0;)
    for (int b = 63; b >= 0; --b) {
      r = f12_mul(r, r);
      if ((k.hard_exponent[i] >> b) & 1) r = f12_mul(r, f);
    }
  return r;
}

// ---- curve points, Jacobian coordinates over Fp or Fp2 ----
struct FpOps {
  using F = Fp;
  static F add(const F& a, const F& b) { return fp_add(a, b); }
  static F sub(const F& a, const F& b) { return fp_sub(a, b); }
  static F mul(const F& a, const F& b) { return fp_mul(a, b); }
  static F inv(const F& a) { return fp_inv(a); }
  static bool eq(const F& a, const F& b) { return fp_eq(a, b); }
  static bool is_zero(const F& a) { return fp_is_zero(a); }
  static F one() { return fp_consts().one; }
};

struct Fp2Ops {
  using F = Fp2;
  static F add(const F& a, const F& b) { return f2_add(a, b); }
  static F sub(const F& a, const F& b) { return f2_sub(a, b); }
  static F mul(const F& a, const F& b) { return f2_mul(a, b); }
  static F inv(const F& a) { return f2_inv(a); }
  static bool eq(const F& a, const F& b) { return f2_eq(a, b); }
  static bool is_zero(const F& a) { return f2_is_zero(a); }
  static F one() { return f2_one(); }
};

template <class Ops>
struct Jac {
  typename Ops::F x, y, z;  // z == 0: the point at infinity
};

template <class Ops>
Jac<Ops> jac_double(const Jac<Ops>& p) {
  using F = typename Ops::F;
  if (Ops::is_zero(p.z) || Ops::is_zero(p.y)) return {Ops::one(), Ops::one(), F{}};
  const F a = Ops::mul(p.x, p.x);
  const F b = Ops::mul(p.y, p.y);
  const F c = Ops::mul(b, b);
  const F xb = Ops::add(p.x, b);
  F d = Ops::sub(Ops::sub(Ops::mul(xb, xb), a), c);
  d = Ops::add(d, d);
  const F e = Ops::add(Ops::add(a, a), a);
  const F f = Ops::mul(e, e);
  const F x3 = Ops::sub(f, Ops::add(d, d));
  F c8 = Ops::add(c, c);
  c8 = Ops::add(c8, c8);
  c8 = Ops::add(c8, c8);
  const F y3 = Ops::sub(Ops::mul(e, Ops::sub(d, x3)), c8);
  const F yz = Ops::mul(p.y, p.z);
  return {x3, y3, Ops::add(yz, yz)};
}

template <class Ops>
Jac<Ops> jac_add(const Jac<Ops>& p, const Jac<Ops>& q) {
  using F = typename Ops::F;
  if (Ops::is_zero(p.z)) return q;
  if (Ops::is_zero(q.z)) return p;
  const F z1z1 = Ops::mul(p.z, p.z);
  const F z2z2 = Ops::mul(q.z, q.z);
  const F u1 = Ops::mul(p.x, z2z2);
  const F u2 = Ops::mul(q.x, z1z1);
  const F s1 = Ops::mul(p.y, Ops::mul(q.z, z2z2));
  const F s2 = Ops::mul(q.y, Ops::mul(p.z, z1z1));
  if (Ops::eq(u1, u2)) {
    if (Ops::eq(s1, s2)) return jac_double(p);
    return {Ops::one(), Ops::one(), F{}};
  }
  const F h = Ops::sub(u2, u1);
  const F r = Ops::sub(s2, s1);
  const F hh = Ops::mul(h, h);
  const F hhh = Ops::mul(hh, h);
  const F u1hh = Ops::mul(u1, hh);
  const F x3 = Ops::sub(Ops::sub(Ops::mul(r, r), hhh), Ops::add(u1hh, u1hh));
  const F y3 = Ops::sub(Ops::mul(r, Ops::sub(u1hh, x3)), Ops::mul(s1, hhh));
  const F z3 = Ops::mul(h, Ops::mul(p.z, q.z));
  return {x3, y3, z3};
}

// Scalar given as little-endian limbs.
template <class Ops>
Jac<Ops> jac_mul(const Jac<Ops>& p, const Limbs& k) {
  Jac<Ops> acc{Ops::one(), Ops::one(), typename Ops::F{}};
  for (int i = 3; i >= 0; --i)
    for (int b = 63; b >= 0; --b) {
      acc = jac_double(acc);
      if ((k[i] >> b) & 1) acc = jac_add(acc, p);
    }
  return acc;
}

// Affine (x, y) of a finite point; false for infinity.
template <class Ops>
bool jac_to_affine(const Jac<Ops>& p, typename Ops::F& x, typename Ops::F& y) {
  if (Ops::is_zero(p.z)) return false;
  const auto zi = Ops::inv(p.z);
  const auto zi2 = Ops::mul(zi, zi);
  x = Ops::mul(p.x, zi2);
  y = Ops::mul(p.y, Ops::mul(zi2, zi));
  return true;
}

// ---- encoding ----
// A 32-byte big-endian field element; false when it is not below p.
bool read_fp(const std::uint8_t* be, Fp& out) {
  Limbs plain{};
  for (int i = 0; i < 32; ++i) plain[3 - i / 8] |= static_cast<u64>(be[i]) << (8 * (7 - i % 8));
  if (!limbs_less(plain, kP)) return false;
  out = fp_from_plain(plain);
  return true;
}

void write_fp(const Fp& a, std::uint8_t* be) {
  const Limbs plain = fp_to_plain(a);
  for (int i = 0; i < 32; ++i) be[i] = static_cast<std::uint8_t>(plain[3 - i / 8] >> (8 * (7 - i % 8)));
}

Limbs read_scalar(const std::uint8_t* be) {
  Limbs k{};
  for (int i = 0; i < 32; ++i) k[3 - i / 8] |= static_cast<u64>(be[i]) << (8 * (7 - i % 8));
  return k;
}

using G1 = Jac<FpOps>;
using G2 = Jac<Fp2Ops>;

// G1 point from 64 bytes: (0, 0) is infinity; otherwise it must be on
// y^2 = x^3 + 3 (the cofactor is 1, so that is the whole check).
bool read_g1(const std::uint8_t* be, G1& out) {
  Fp x, y;
  if (!read_fp(be, x) || !read_fp(be + 32, y)) return false;
  if (fp_is_zero(x) && fp_is_zero(y)) {
    out = {fp_consts().one, fp_consts().one, Fp{}};
    return true;
  }
  const Fp rhs = fp_add(fp_mul(fp_mul(x, x), x), fp_from_u64(3));
  if (!fp_eq(fp_mul(y, y), rhs)) return false;
  out = {x, y, fp_consts().one};
  return true;
}

void write_g1(const G1& p, std::uint8_t* be) {
  Fp x, y;
  if (!jac_to_affine(p, x, y)) {
    std::memset(be, 0, 64);
    return;
  }
  write_fp(x, be);
  write_fp(y, be + 32);
}

// G2 point from 128 bytes (x_im, x_re, y_im, y_re): all zero is infinity;
// otherwise on the twist and of order r.
bool read_g2(const std::uint8_t* be, G2& out) {
  Fp x1, x0, y1, y0;
  if (!read_fp(be, x1) || !read_fp(be + 32, x0) || !read_fp(be + 64, y1) || !read_fp(be + 96, y0))
    return false;
  const Fp2 x{x0, x1}, y{y0, y1};
  if (f2_is_zero(x) && f2_is_zero(y)) {
    out = {f2_one(), f2_one(), Fp2{}};
    return true;
  }
  const Fp2 rhs = f2_add(f2_mul(f2_mul(x, x), x), pairing_consts().twist_b);
  if (!f2_eq(f2_mul(y, y), rhs)) return false;
  out = {x, y, f2_one()};
  if (!f2_is_zero(jac_mul(out, kR).z)) return false;
  return true;
}

// ---- Miller loop (affine steps on the twist) ----
struct AffG2 {
  Fp2 x, y;
};

// The line through T with slope lambda (on the twist), evaluated at P:
// yP - lambda xP w + (lambda xT - yT) w^3.
Fp12 line_value(const Fp2& lambda, const AffG2& t, const Fp& xp, const Fp& yp) {
  Fp12 l{};
  l.c0.c0 = {yp, Fp{}};
  l.c1.c0 = f2_neg(f2_scale(lambda, xp));
  l.c1.c1 = f2_sub(f2_mul(lambda, t.x), t.y);
  return l;
}

// The vertical line x = xT evaluated at P: xP - xT w^2.
Fp12 vertical_value(const AffG2& t, const Fp& xp) {
  Fp12 l{};
  l.c0.c0 = {xp, Fp{}};
  l.c0.c1 = f2_neg(t.x);
  return l;
}

// Doubles T, returning the tangent line at P.
Fp12 double_step(AffG2& t, const Fp& xp, const Fp& yp) {
  const Fp2 xx = f2_mul(t.x, t.x);
  const Fp2 num = f2_add(f2_add(xx, xx), xx);
  const Fp2 lambda = f2_mul(num, f2_inv(f2_add(t.y, t.y)));
  const Fp12 l = line_value(lambda, t, xp, yp);
  const Fp2 x3 = f2_sub(f2_mul(lambda, lambda), f2_add(t.x, t.x));
  const Fp2 y3 = f2_sub(f2_mul(lambda, f2_sub(t.x, x3)), t.y);
  t = {x3, y3};
  return l;
}

// Adds Q to T, returning the chord at P. `at_infinity` is set when T + Q = O.
Fp12 add_step(AffG2& t, const AffG2& q, const Fp& xp, const Fp& yp, bool& at_infinity) {
  if (f2_eq(t.x, q.x)) {
    if (f2_eq(t.y, q.y)) return double_step(t, xp, yp);
    at_infinity = true;
    return vertical_value(t, xp);
  }
  const Fp2 lambda = f2_mul(f2_sub(q.y, t.y), f2_inv(f2_sub(q.x, t.x)));
  const Fp12 l = line_value(lambda, t, xp, yp);
  const Fp2 x3 = f2_sub(f2_sub(f2_mul(lambda, lambda), t.x), q.x);
  const Fp2 y3 = f2_sub(f2_mul(lambda, f2_sub(t.x, x3)), t.y);
  t = {x3, y3};
  return l;
}

Fp12 miller_loop(const Fp& xp, const Fp& yp, const AffG2& q) {
  Fp12 f = f12_one();
  AffG2 t = q;
  bool inf = false;
  const int top = 64 + 63 - __builtin_clzll(static_cast<u64>(kAteLoop >> 64));  // highest set bit
  for (int i = top - 1; i >= 0; --i) {
    f = f12_mul(f12_mul(f, f), double_step(t, xp, yp));
    if ((kAteLoop >> i) & 1) f = f12_mul(f, add_step(t, q, xp, yp, inf));
  }
  const auto& k = pairing_consts();
  const AffG2 q1 = {f2_mul(f2_conj(q.x), k.frob1[2]), f2_mul(f2_conj(q.y), k.frob1[3])};
  const AffG2 q2 = {f2_mul(q.x, k.frob2[2]), f2_neg(f2_mul(q.y, k.frob2[3]))};
  f = f12_mul(f, add_step(t, q1, xp, yp, inf));
  if (!inf) f = f12_mul(f, add_step(t, q2, xp, yp, inf));
  return f;
}

PrecompileResult ok_output(std::uint64_t gas, std::vector<std::uint8_t> out) {
  return PrecompileResult{true, gas, std::move(out)};
}

}  // namespace

PrecompileResult bn254_add(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  constexpr std::uint64_t kGas = 150;
  if (gas_limit < kGas) return {};
  std::uint8_t buf[128] = {};
  if (!in.empty()) std::memcpy(buf, in.data(), std::min<std::size_t>(in.size(), sizeof buf));
  G1 a, b;
  if (!read_g1(buf, a) || !read_g1(buf + 64, b)) return {};
  std::vector<std::uint8_t> out(64);
  write_g1(jac_add(a, b), out.data());
  return ok_output(kGas, std::move(out));
}

PrecompileResult bn254_mul(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  constexpr std::uint64_t kGas = 6000;
  if (gas_limit < kGas) return {};
  std::uint8_t buf[96] = {};
  if (!in.empty()) std::memcpy(buf, in.data(), std::min<std::size_t>(in.size(), sizeof buf));
  G1 a;
  if (!read_g1(buf, a)) return {};
  std::vector<std::uint8_t> out(64);
  write_g1(jac_mul(a, read_scalar(buf + 64)), out.data());
  return ok_output(kGas, std::move(out));
}

PrecompileResult bn254_pairing(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  if (in.size() % 192 != 0) return {};
  const std::uint64_t pairs = in.size() / 192;
  const u128 gas = 45000 + static_cast<u128>(34000) * pairs;
  if (gas > gas_limit) return {};
  Fp12 acc = f12_one();
  for (std::uint64_t i = 0; i < pairs; ++i) {
    G1 p;
    G2 q;
    if (!read_g1(in.data() + 192 * i, p) || !read_g2(in.data() + 192 * i + 64, q)) return {};
    Fp xp, yp;
    AffG2 qa;
    if (!jac_to_affine(p, xp, yp) || !jac_to_affine(q, qa.x, qa.y)) continue;  // factor 1
    acc = f12_mul(acc, miller_loop(xp, yp, qa));
  }
  std::vector<std::uint8_t> out(32, 0);
  if (f12_is_one(final_exponentiation(acc))) out[31] = 1;
  return ok_output(static_cast<std::uint64_t>(gas), std::move(out));
}

}  // namespace zvm::precompiles::detail
