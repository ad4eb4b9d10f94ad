#pragma once
// Pure stack instructions over a view of the stack top. Inputs are s[0..in-1]; the
// results are written so that the loop only moves the top by (out - in). An instruction
// that can fail answers a status and the gas it leaves (see state_instructions.hpp).
#include "zcore/zvm/engine/gas_costs.hpp"
#include "zcore/zvm/engine/uint256.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zvm::detail {

struct StackTop {
  uint256* top;  // one past the top item
  uint256& operator[](int i) const { return top[-1 - i]; }
};

/// What an instruction that can fail or leave the frame asks of the loop.
enum class OpStatus : std::uint8_t {
  next,    // go on with the next instruction
  call,    // run the message set in the frame's `child`, then go on after the instruction
  stop,    // the frame ends with success and no output
  ret,     // the frame returns its exit output
  revert,  // the frame reverts with its exit output
  // Halts: the frame fails and its gas is gone.
  out_of_gas,
  static_state_change,
  return_data_out_of_bounds,
  invalid_jump,
  stack_underflow,
  stack_overflow,
  invalid_instruction,  // the text names the byte
  stopped,              // the run's stop signal said stop
};

/// A status and the gas left after the instruction's own charges.
struct OpResult {
  OpStatus status;
  std::int64_t gas_left;
};

inline constexpr OpResult kOutOfGas{OpStatus::out_of_gas, 0};

/// The halt reason a caller sees, for the halts but invalid_instruction.
constexpr const char* halt_text(OpStatus status) {
  switch (status) {
    case OpStatus::out_of_gas: return "out of gas";
    case OpStatus::static_state_change: return "state change in static call";
    case OpStatus::return_data_out_of_bounds: return "return data out of bounds";
    case OpStatus::invalid_jump: return "invalid jump destination";
    case OpStatus::stack_underflow: return "stack underflow";
    case OpStatus::stack_overflow: return "stack overflow";
    case OpStatus::stopped: return "execution stopped";
    default: return "";
  }
}

/// The hot word operations, written so that they compile to add/adc, sub/sbb and a handful
/// of multiplies; the results are those of ztypes' operators.
namespace word {

inline u128 low_half(const uint256& a) { return (static_cast<u128>(a.w[1]) << 64) | a.w[0]; }
inline u128 high_half(const uint256& a) { return (static_cast<u128>(a.w[3]) << 64) | a.w[2]; }
inline uint256 from_halves(u128 low, u128 high) {
  return {static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(low >> 64), static_cast<std::uint64_t>(high),
          static_cast<std::uint64_t>(high >> 64)};
}

#if defined(__x86_64__)
// add/adc and sub/sbb chains on the limbs: the plainest code the compiler gives for these.
inline uint256 add(const uint256& a, const uint256& b) {
  unsigned long long r0, r1, r2, r3;
  unsigned char c = _addcarry_u64(0, a.w[0], b.w[0], &r0);
  c = _addcarry_u64(c, a.w[1], b.w[1], &r1);
  c = _addcarry_u64(c, a.w[2], b.w[2], &r2);
  _addcarry_u64(c, a.w[3], b.w[3], &r3);
  return {r0, r1, r2, r3};
}

inline uint256 sub(const uint256& a, const uint256& b) {
  unsigned long long r0, r1, r2, r3;
  unsigned char c = _subborrow_u64(0, a.w[0], b.w[0], &r0);
  c = _subborrow_u64(c, a.w[1], b.w[1], &r1);
  c = _subborrow_u64(c, a.w[2], b.w[2], &r2);
  _subborrow_u64(c, a.w[3], b.w[3], &r3);
  return {r0, r1, r2, r3};
}

/// a < b, as the borrow out of a - b.
inline bool less(const uint256& a, const uint256& b) {
  unsigned long long r;
  unsigned char c = _subborrow_u64(0, a.w[0], b.w[0], &r);
  c = _subborrow_u64(c, a.w[1], b.w[1], &r);
  c = _subborrow_u64(c, a.w[2], b.w[2], &r);
  return _subborrow_u64(c, a.w[3], b.w[3], &r) != 0;
}
#else
inline uint256 add(const uint256& a, const uint256& b) {
  const u128 low = low_half(a) + low_half(b);
  return from_halves(low, high_half(a) + high_half(b) + (low < low_half(a)));
}

inline uint256 sub(const uint256& a, const uint256& b) {
  const u128 a_low = low_half(a), b_low = low_half(b);
  return from_halves(a_low - b_low, high_half(a) - high_half(b) - (a_low < b_low));
}

/// a < b, as the borrow out of a - b.
inline bool less(const uint256& a, const uint256& b) {
  u128 low, high;
  const bool borrow_low = __builtin_sub_overflow(low_half(a), low_half(b), &low);
  const bool borrow_high = __builtin_sub_overflow(high_half(a), high_half(b), &high);
  return borrow_high | (high < static_cast<u128>(borrow_low));
}
#endif

inline bool equal(const uint256& a, const uint256& b) {
  return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
}

/// The product modulo 2^256: only the ten limb products below 2^256 are formed.
inline uint256 mul(const uint256& a, const uint256& b) {
  u128 t = static_cast<u128>(a.w[0]) * b.w[0];
  std::uint64_t r0 = static_cast<std::uint64_t>(t), c = static_cast<std::uint64_t>(t >> 64);
  t = static_cast<u128>(a.w[0]) * b.w[1] + c;
  std::uint64_t r1 = static_cast<std::uint64_t>(t);
  c = static_cast<std::uint64_t>(t >> 64);
  t = static_cast<u128>(a.w[0]) * b.w[2] + c;
  std::uint64_t r2 = static_cast<std::uint64_t>(t);
  std::uint64_t r3 = static_cast<std::uint64_t>(t >> 64) + a.w[0] * b.w[3];
  t = static_cast<u128>(a.w[1]) * b.w[0] + r1;
  r1 = static_cast<std::uint64_t>(t);
  c = static_cast<std::uint64_t>(t >> 64);
  t = static_cast<u128>(a.w[1]) * b.w[1] + r2 + c;
  r2 = static_cast<std::uint64_t>(t);
  r3 += static_cast<std::uint64_t>(t >> 64) + a.w[1] * b.w[2];
  t = static_cast<u128>(a.w[2]) * b.w[0] + r2;
  r2 = static_cast<std::uint64_t>(t);
  r3 += static_cast<std::uint64_t>(t >> 64) + a.w[2] * b.w[1] + a.w[3] * b.w[0];
  return {r0, r1, r2, r3};
}

/// x >> shift (logical) and x << shift for a shift word; 256 or more gives 0.
inline uint256 shr(const uint256& x, const uint256& shift) {
  if (!shift.fits_u64() || shift.w[0] >= 256) return {};
  const unsigned limbs = static_cast<unsigned>(shift.w[0] >> 6), bits = static_cast<unsigned>(shift.w[0] & 63);
  const std::uint64_t src[9] = {x.w[0], x.w[1], x.w[2], x.w[3], 0, 0, 0, 0, 0};
  uint256 r;
  // The upper limb's share is shifted in two steps so that bits == 0 brings in nothing.
  for (unsigned i = 0; i < 4; ++i) r.w[i] = (src[i + limbs] >> bits) | ((src[i + limbs + 1] << 1) << (63 - bits));
  return r;
}

inline uint256 shl(const uint256& x, const uint256& shift) {
  if (!shift.fits_u64() || shift.w[0] >= 256) return {};
  const unsigned limbs = static_cast<unsigned>(shift.w[0] >> 6), bits = static_cast<unsigned>(shift.w[0] & 63);
  const std::uint64_t src[9] = {0, 0, 0, 0, 0, x.w[0], x.w[1], x.w[2], x.w[3]};
  uint256 r;
  for (unsigned i = 0; i < 4; ++i) r.w[i] = (src[5 + i - limbs] << bits) | ((src[4 + i - limbs] >> 1) >> (63 - bits));
  return r;
}

}  // namespace word

namespace instr {

inline void add(StackTop s) { s[1] = word::add(s[0], s[1]); }
inline void mul(StackTop s) { s[1] = word::mul(s[0], s[1]); }
inline void sub(StackTop s) { s[1] = word::sub(s[0], s[1]); }
// Words that fit 64 bits divide in one instruction; a zero divisor gives 0 (the EVM rule).
inline void div(StackTop s) {
  if (s[0].fits_u64() && s[1].fits_u64())
    s[1] = uint256(s[1].w[0] ? s[0].w[0] / s[1].w[0] : 0);
  else
    s[1] = s[0] / s[1];
}
inline void sdiv(StackTop s) { s[1] = zvm::sdiv(s[0], s[1]); }
inline void mod(StackTop s) {
  if (s[0].fits_u64() && s[1].fits_u64())
    s[1] = uint256(s[1].w[0] ? s[0].w[0] % s[1].w[0] : 0);
  else
    s[1] = s[0] % s[1];
}
inline void smod(StackTop s) { s[1] = zvm::smod(s[0], s[1]); }
inline void addmod(StackTop s) { s[2] = zvm::addmod(s[0], s[1], s[2]); }
inline void mulmod(StackTop s) { s[2] = zvm::mulmod(s[0], s[1], s[2]); }
inline OpResult exp(StackTop s, std::int64_t gas) {
  gas -= kCosts.exp_byte * static_cast<std::int64_t>(count_significant_bytes(s[1]));
  if (gas < 0) return kOutOfGas;
  s[1] = zvm::exp(s[0], s[1]);
  return {OpStatus::next, gas};
}
inline void signextend(StackTop s) { s[1] = zvm::signextend(s[0], s[1]); }
inline void lt(StackTop s) { s[1] = uint256(word::less(s[0], s[1]) ? 1 : 0); }
inline void gt(StackTop s) { s[1] = uint256(word::less(s[1], s[0]) ? 1 : 0); }
inline void slt(StackTop s) { s[1] = uint256(zvm::slt(s[0], s[1]) ? 1 : 0); }
inline void sgt(StackTop s) { s[1] = uint256(zvm::slt(s[1], s[0]) ? 1 : 0); }
inline void eq(StackTop s) { s[1] = uint256(word::equal(s[0], s[1]) ? 1 : 0); }
inline void iszero(StackTop s) { s[0] = uint256(s[0] ? 0 : 1); }
inline void and_(StackTop s) { s[1] = s[0] & s[1]; }
inline void or_(StackTop s) { s[1] = s[0] | s[1]; }
inline void xor_(StackTop s) { s[1] = s[0] ^ s[1]; }
inline void not_(StackTop s) { s[0] = ~s[0]; }
inline void byte(StackTop s) { s[1] = byte_at(s[0], s[1]); }
inline void shl(StackTop s) { s[1] = word::shl(s[1], s[0]); }
inline void shr(StackTop s) { s[1] = word::shr(s[1], s[0]); }
inline void sar(StackTop s) { s[1] = zvm::sar(s[1], shift_amount(s[0])); }
inline void dup(StackTop s, int n) { s[-1] = s[n - 1]; }
inline void swap(StackTop s, int n) {
  const uint256 t = s[0];
  s[0] = s[n];
  s[n] = t;
}

}  // namespace instr
}  // namespace zvm::detail
