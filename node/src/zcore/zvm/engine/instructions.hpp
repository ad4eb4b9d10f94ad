#pragma once
// Pure stack instructions over a view of the stack top. Inputs are s[0..in-1]; the
// results are written so that the loop only moves the top by (out - in).
#include "zcore/zvm/engine/uint256.hpp"

namespace zvm::detail {

struct StackTop {
  uint256* top;  // one past the top item
  uint256& operator[](int i) const { return top[-1 - i]; }
};

namespace instr {

inline void add(StackTop s) { s[1] = s[0] + s[1]; }
inline void mul(StackTop s) { s[1] = s[0] * s[1]; }
inline void sub(StackTop s) { s[1] = s[0] - s[1]; }
inline void div(StackTop s) { s[1] = s[0] / s[1]; }
inline void sdiv(StackTop s) { s[1] = zvm::sdiv(s[0], s[1]); }
inline void mod(StackTop s) { s[1] = s[0] % s[1]; }
inline void smod(StackTop s) { s[1] = zvm::smod(s[0], s[1]); }
inline void addmod(StackTop s) { s[2] = zvm::addmod(s[0], s[1], s[2]); }
inline void mulmod(StackTop s) { s[2] = zvm::mulmod(s[0], s[1], s[2]); }
inline void exp(StackTop s) { s[1] = zvm::exp(s[0], s[1]); }
inline void signextend(StackTop s) { s[1] = zvm::signextend(s[0], s[1]); }
inline void lt(StackTop s) { s[1] = uint256(s[0] < s[1] ? 1 : 0); }
inline void gt(StackTop s) { s[1] = uint256(s[1] < s[0] ? 1 : 0); }
inline void slt(StackTop s) { s[1] = uint256(zvm::slt(s[0], s[1]) ? 1 : 0); }
inline void sgt(StackTop s) { s[1] = uint256(zvm::slt(s[1], s[0]) ? 1 : 0); }
inline void eq(StackTop s) { s[1] = uint256(s[0] == s[1] ? 1 : 0); }
inline void iszero(StackTop s) { s[0] = uint256(s[0] ? 0 : 1); }
inline void and_(StackTop s) { s[1] = s[0] & s[1]; }
inline void or_(StackTop s) { s[1] = s[0] | s[1]; }
inline void xor_(StackTop s) { s[1] = s[0] ^ s[1]; }
inline void not_(StackTop s) { s[0] = ~s[0]; }
inline void byte(StackTop s) { s[1] = byte_at(s[0], s[1]); }
inline void shl(StackTop s) { s[1] = zvm::shl(s[1], shift_amount(s[0])); }
inline void shr(StackTop s) { s[1] = zvm::shr(s[1], shift_amount(s[0])); }
inline void sar(StackTop s) { s[1] = zvm::sar(s[1], shift_amount(s[0])); }
inline void dup(StackTop s, int n) { s[-1] = s[n - 1]; }
inline void swap(StackTop s, int n) {
  const uint256 t = s[0];
  s[0] = s[n];
  s[n] = t;
}

}  // namespace instr
}  // namespace zvm::detail
