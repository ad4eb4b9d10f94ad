/*
 * Turns one list of EVM instructions into three things that cannot drift apart: an enumerator per
 * opcode, a 256-entry compile-time table indexed by the raw byte, and a predicate that says where
 * a basic block stops. A row added to the list reaches the enum and the table without further
 * edits, because each expands the list with its own row macro. The predicate is different: its
 * switch names the block-ending opcodes by hand, so a new opcode that can read gas, leave the
 * frame or fail for a non-gas reason must be added there too. Bytes without a row keep a null name
 * in the table, and the predicate relies on that to treat them as halting.
 */
#pragma once
// The Cancun instruction set: one X-macro list, from which the traits table and the
// interpreter's dispatch are both built.
#include <array>
#include <cstdint>

namespace zvm {

// X(name, byte, base gas, stack inputs, stack outputs). Dynamic costs (gas_costs.hpp) come on top.
#define ZVM_OPCODES(X)                                                           \
  X(STOP, 0x00, 0, 0, 0)                                                         \
  X(ADD, 0x01, 3, 2, 1)                                                          \
  X(MUL, 0x02, 5, 2, 1)                                                          \
  X(SUB, 0x03, 3, 2, 1)                                                          \
  X(DIV, 0x04, 5, 2, 1)                                                          \
  X(SDIV, 0x05, 5, 2, 1)                                                         \
  X(MOD, 0x06, 5, 2, 1)                                                          \
  X(SMOD, 0x07, 5, 2, 1)                                                         \
  X(ADDMOD, 0x08, 8, 3, 1)                                                       \
  X(MULMOD, 0x09, 8, 3, 1)                                                       \
  X(EXP, 0x0a, 10, 2, 1)                                                         \
  X(SIGNEXTEND, 0x0b, 5, 2, 1)                                                   \
  X(LT, 0x10, 3, 2, 1)                                                           \
  X(GT, 0x11, 3, 2, 1)                                                           \
  X(SLT, 0x12, 3, 2, 1)                                                          \
  X(SGT, 0x13, 3, 2, 1)                                                          \
  X(EQ, 0x14, 3, 2, 1)                                                           \
  X(ISZERO, 0x15, 3, 1, 1)                                                       \
  X(AND, 0x16, 3, 2, 1)                                                          \
  X(OR, 0x17, 3, 2, 1)                                                           \
  X(XOR, 0x18, 3, 2, 1)                                                          \
  X(NOT, 0x19, 3, 1, 1)                                                          \
  X(BYTE, 0x1a, 3, 2, 1)                                                         \
  X(SHL, 0x1b, 3, 2, 1)                                                          \
  X(SHR, 0x1c, 3, 2, 1)                                                          \
  X(SAR, 0x1d, 3, 2, 1)                                                          \
  X(KECCAK256, 0x20, 30, 2, 1)                                                   \
  X(ADDRESS, 0x30, 2, 0, 1)                                                      \
  X(BALANCE, 0x31, 0, 1, 1)                                                      \
  X(ORIGIN, 0x32, 2, 0, 1)                                                       \
  X(CALLER, 0x33, 2, 0, 1)                                                       \
  X(CALLVALUE, 0x34, 2, 0, 1)                                                    \
  X(CALLDATALOAD, 0x35, 3, 1, 1)                                                 \
  X(CALLDATASIZE, 0x36, 2, 0, 1)                                                 \
  X(CALLDATACOPY, 0x37, 3, 3, 0)                                                 \
  X(CODESIZE, 0x38, 2, 0, 1)                                                     \
  X(CODECOPY, 0x39, 3, 3, 0)                                                     \
  X(GASPRICE, 0x3a, 2, 0, 1)                                                     \
  X(EXTCODESIZE, 0x3b, 0, 1, 1)                                                  \
  X(EXTCODECOPY, 0x3c, 0, 4, 0)                                                  \
  X(RETURNDATASIZE, 0x3d, 2, 0, 1)                                               \
  X(RETURNDATACOPY, 0x3e, 3, 3, 0)                                               \
  X(EXTCODEHASH, 0x3f, 0, 1, 1)                                                  \
  X(BLOCKHASH, 0x40, 20, 1, 1)                                                   \
  X(COINBASE, 0x41, 2, 0, 1)                                                     \
  X(TIMESTAMP, 0x42, 2, 0, 1)                                                    \
  X(NUMBER, 0x43, 2, 0, 1)                                                       \
  X(PREVRANDAO, 0x44, 2, 0, 1)                                                   \
  X(GASLIMIT, 0x45, 2, 0, 1)                                                     \
  X(CHAINID, 0x46, 2, 0, 1)                                                      \
  X(SELFBALANCE, 0x47, 5, 0, 1)                                                  \
  X(BASEFEE, 0x48, 2, 0, 1)                                                      \
  X(BLOBHASH, 0x49, 3, 1, 1)                                                     \
  X(BLOBBASEFEE, 0x4a, 2, 0, 1)                                                  \
  X(POP, 0x50, 2, 1, 0)                                                          \
  X(MLOAD, 0x51, 3, 1, 1)                                                        \
  X(MSTORE, 0x52, 3, 2, 0)                                                       \
  X(MSTORE8, 0x53, 3, 2, 0)                                                      \
  X(SLOAD, 0x54, 0, 1, 1)                                                        \
  X(SSTORE, 0x55, 0, 2, 0)                                                       \
  X(JUMP, 0x56, 8, 1, 0)                                                         \
  X(JUMPI, 0x57, 10, 2, 0)                                                       \
  X(PC, 0x58, 2, 0, 1)                                                           \
  X(MSIZE, 0x59, 2, 0, 1)                                                        \
  X(GAS, 0x5a, 2, 0, 1)                                                          \
  X(JUMPDEST, 0x5b, 1, 0, 0)                                                     \
  X(TLOAD, 0x5c, 100, 1, 1)                                                      \
  X(TSTORE, 0x5d, 100, 2, 0)                                                     \
  X(MCOPY, 0x5e, 3, 3, 0)                                                        \
  X(PUSH0, 0x5f, 2, 0, 1)                                                        \
  ZVM_PUSH_OPS(X)                                                                \
  ZVM_DUP_OPS(X)                                                                 \
  ZVM_SWAP_OPS(X)                                                                \
  X(LOG0, 0xa0, 375, 2, 0)                                                       \
  X(LOG1, 0xa1, 750, 3, 0)                                                       \
  X(LOG2, 0xa2, 1125, 4, 0)                                                      \
  X(LOG3, 0xa3, 1500, 5, 0)                                                      \
  X(LOG4, 0xa4, 1875, 6, 0)                                                      \
  X(CREATE, 0xf0, 32000, 3, 1)                                                   \
  X(CALL, 0xf1, 100, 7, 1)                                                       \
  X(CALLCODE, 0xf2, 100, 7, 1)                                                   \
  X(RETURN, 0xf3, 0, 2, 0)                                                       \
  X(DELEGATECALL, 0xf4, 100, 6, 1)                                               \
  X(CREATE2, 0xf5, 32000, 4, 1)                                                  \
  X(STATICCALL, 0xfa, 100, 6, 1)                                                 \
  X(REVERT, 0xfd, 0, 2, 0)                                                       \
  X(INVALID, 0xfe, 0, 0, 0)                                                      \
  X(SELFDESTRUCT, 0xff, 5000, 1, 0)

// This can be defined after the list that uses it, since a macro body is expanded only where it is
// used, and both uses come further down. The number of immediate bytes is not part of a row; it
// follows from the opcode as byte - 0x5f, so 0x60 gives 1 and 0x7f gives 32.
#define ZVM_PUSH_OPS(X)                                                                             \
  X(PUSH1, 0x60, 3, 0, 1) X(PUSH2, 0x61, 3, 0, 1) X(PUSH3, 0x62, 3, 0, 1) X(PUSH4, 0x63, 3, 0, 1)     \
  X(PUSH5, 0x64, 3, 0, 1) X(PUSH6, 0x65, 3, 0, 1) X(PUSH7, 0x66, 3, 0, 1) X(PUSH8, 0x67, 3, 0, 1)     \
  X(PUSH9, 0x68, 3, 0, 1) X(PUSH10, 0x69, 3, 0, 1) X(PUSH11, 0x6a, 3, 0, 1) X(PUSH12, 0x6b, 3, 0, 1)  \
  X(PUSH13, 0x6c, 3, 0, 1) X(PUSH14, 0x6d, 3, 0, 1) X(PUSH15, 0x6e, 3, 0, 1) X(PUSH16, 0x6f, 3, 0, 1) \
  X(PUSH17, 0x70, 3, 0, 1) X(PUSH18, 0x71, 3, 0, 1) X(PUSH19, 0x72, 3, 0, 1) X(PUSH20, 0x73, 3, 0, 1) \
  X(PUSH21, 0x74, 3, 0, 1) X(PUSH22, 0x75, 3, 0, 1) X(PUSH23, 0x76, 3, 0, 1) X(PUSH24, 0x77, 3, 0, 1) \
  X(PUSH25, 0x78, 3, 0, 1) X(PUSH26, 0x79, 3, 0, 1) X(PUSH27, 0x7a, 3, 0, 1) X(PUSH28, 0x7b, 3, 0, 1) \
  X(PUSH29, 0x7c, 3, 0, 1) X(PUSH30, 0x7d, 3, 0, 1) X(PUSH31, 0x7e, 3, 0, 1) X(PUSH32, 0x7f, 3, 0, 1)

// DUPn needs n items present and leaves n + 1, so its input count is a required depth and not a
// number of items removed. DUP3 is listed as 3 in, 4 out: a net growth of one, but an underflow if
// fewer than three items are there.
#define ZVM_DUP_OPS(X)                                                                              \
  X(DUP1, 0x80, 3, 1, 2) X(DUP2, 0x81, 3, 2, 3) X(DUP3, 0x82, 3, 3, 4) X(DUP4, 0x83, 3, 4, 5)         \
  X(DUP5, 0x84, 3, 5, 6) X(DUP6, 0x85, 3, 6, 7) X(DUP7, 0x86, 3, 7, 8) X(DUP8, 0x87, 3, 8, 9)         \
  X(DUP9, 0x88, 3, 9, 10) X(DUP10, 0x89, 3, 10, 11) X(DUP11, 0x8a, 3, 11, 12) X(DUP12, 0x8b, 3, 12, 13) \
  X(DUP13, 0x8c, 3, 13, 14) X(DUP14, 0x8d, 3, 14, 15) X(DUP15, 0x8e, 3, 15, 16) X(DUP16, 0x8f, 3, 16, 17)

// SWAPn exchanges the top item with the one n places below it, so it touches n + 1 items: SWAP1
// needs 2 and SWAP16 needs 17. Equal input and output counts keep the stack height unchanged while
// still forcing the depth check.
#define ZVM_SWAP_OPS(X)                                                                                 \
  X(SWAP1, 0x90, 3, 2, 2) X(SWAP2, 0x91, 3, 3, 3) X(SWAP3, 0x92, 3, 4, 4) X(SWAP4, 0x93, 3, 5, 5)         \
  X(SWAP5, 0x94, 3, 6, 6) X(SWAP6, 0x95, 3, 7, 7) X(SWAP7, 0x96, 3, 8, 8) X(SWAP8, 0x97, 3, 9, 9)         \
  X(SWAP9, 0x98, 3, 10, 10) X(SWAP10, 0x99, 3, 11, 11) X(SWAP11, 0x9a, 3, 12, 12) X(SWAP12, 0x9b, 3, 13, 13) \
  X(SWAP13, 0x9c, 3, 14, 14) X(SWAP14, 0x9d, 3, 15, 15) X(SWAP15, 0x9e, 3, 16, 16) X(SWAP16, 0x9f, 3, 17, 17)

// Unscoped with a one-byte underlying type, so the enumerators convert implicitly and can serve as
// case labels when switching on a raw code byte. Two rows given the same byte would still compile
// here, since enumerators may share a value.
enum Opcode : std::uint8_t {
// Pasting the prefix onto the name also stops the preprocessor from expanding the name first, so a
// macro elsewhere called, say, OVERFLOW or NOT could not corrupt a row.
#define ZVM_ENUM(name, code, gas, in, out) OP_##name = code,
  ZVM_OPCODES(ZVM_ENUM)
#undef ZVM_ENUM
};

// The member order must match the order in which the table's row macro fills them, because the
// initialisation is positional.
struct OpTraits {
  // Points at a string literal made from the row's name, without the enum prefix, so it has static
  // lifetime and needs no freeing.
  const char* name = nullptr;  // null: not an instruction
  // The largest value in the list is 32000, which fits under the 32767 limit. A row with a
  // constant too big for the type fails to compile, because brace initialisation rejects
  // narrowing.
  std::int16_t base_gas = 0;
  // Items that must be on the stack beforehand. Over a run of instructions this has to be combined
  // with the net change of the earlier ones: two ADDs in a row need 3 items, since the first needs
  // 2 and leaves one fewer for the second, which needs 2 again.
  std::int8_t stack_in = 0;
  // Items left in place of the inputs, so the height changes by stack_out - stack_in: ADD gives 1
  // - 2 = -1, and DUP16 gives 17 - 16 = +1.
  std::int8_t stack_out = 0;
};

// Built by a lambda evaluated at compile time, which lets the constexpr predicate below read it.
// It has one entry for each value a byte can take, so indexing with a std::uint8_t cannot go out
// of bounds.
inline constexpr std::array<OpTraits, 256> kOpTraits = [] {
  // Every entry starts with a null name and zero counts; bytes the list skips, such as 0x0c, stay
  // that way.
  std::array<OpTraits, 256> t{};
// Rows are stored by opcode byte and not by position in the list, so their order is free, but a
// repeated byte would silently overwrite the earlier row.
#define ZVM_TRAIT(name, code, gas, in, out) t[code] = OpTraits{#name, gas, in, out};
  ZVM_OPCODES(ZVM_TRAIT)
#undef ZVM_TRAIT
  // INVALID is a defined byte that always halts; keep it out of the "defined" set.
  t[0xfe].name = nullptr;
  // Only the name had to be cleared for 0xfe, as its row already has zero gas and stack counts.
  // Its entry now equals that of an unlisted byte, although OP_INVALID still exists in the enum.
  return t;
}();

/// Whether an instruction closes its block: the interpreter charges a block's base gas and
/// checks its stack once on entry, which is exact only while no instruction inside it can
/// observe the gas left, leave the frame, or halt for a reason other than gas. Undefined
/// bytes close a block too (they halt).
constexpr bool ends_block(std::uint8_t op) {
  switch (op) {
    // These leave the straight-line path: the frame ends or the program counter may move, so the
    // instructions after them may not run and must not be charged in advance.
    case OP_STOP: case OP_JUMP: case OP_JUMPI: case OP_RETURN: case OP_REVERT: case OP_SELFDESTRUCT:
    // GAS must come last in its block because base gas is paid on entry: with a following ADD in
    // the same block, it would report 3 too little. SSTORE also looks at the remaining gas and,
    // like TSTORE, fails in a static call; RETURNDATACOPY fails when it reads past the end of the
    // return data.
    case OP_GAS: case OP_SSTORE: case OP_TSTORE: case OP_RETURNDATACOPY:
    // Logging is forbidden in a static call, so these can halt for a reason other than gas.
    case OP_LOG0: case OP_LOG1: case OP_LOG2: case OP_LOG3: case OP_LOG4:
    // The gas handed to a child frame depends on what the caller has left, so later instructions
    // must not have been charged yet.
    case OP_CALL: case OP_CALLCODE: case OP_DELEGATECALL: case OP_STATICCALL: case OP_CREATE: case OP_CREATE2:
      return true;
    default:
      // Catches both unlisted bytes and INVALID through the cleared name. JUMPDEST has a name and
      // yields false, so a block that must begin at a jump target cannot be found with this
      // function alone.
      return kOpTraits[op].name == nullptr;
  }
}

}  // namespace zvm
