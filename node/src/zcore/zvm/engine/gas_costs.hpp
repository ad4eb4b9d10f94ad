#pragma once
// What instructions charge on top of their base gas (opcodes.hpp): the costs that depend on
// the state, the memory or the operands, by name, and SSTORE's cases as rows.
#include <array>
#include <cstdint>

#include "zcore/zvm/engine/opcodes.hpp"
#include "zcore/zvm/engine/uint256.hpp"

namespace zvm::detail {

struct GasCosts {
  // Access lists (EIP-2929): the first access to an account or a slot in a transaction is cold.
  std::int64_t warm_access;
  std::int64_t cold_account_access;
  std::int64_t cold_slot_access;
  // Storage writes (EIP-2200, refunds of EIP-3529).
  std::int64_t sstore_set;           // a clean slot from zero to non-zero
  std::int64_t sstore_reset;         // a clean non-zero slot changed, cold surcharge apart
  std::int64_t sstore_clear_refund;  // a non-zero slot cleared
  std::int64_t sstore_reserve;       // SSTORE needs more than this left, so a stipend cannot write
  // Memory: words of 32 bytes, expansion linear plus quadratic.
  std::int64_t memory_word;
  std::int64_t memory_quadratic_divisor;
  std::int64_t copy_word;    // the *COPY instructions and MCOPY
  std::int64_t keccak_word;  // KECCAK256, and CREATE2 hashing its init code
  std::int64_t exp_byte;     // per significant byte of the exponent
  std::int64_t log_topic;    // in LOGn's base gas
  std::int64_t log_byte;
  std::int64_t init_code_word;  // CREATE and CREATE2 (EIP-3860)
  std::int64_t code_deposit_byte;
  // Calls.
  std::int64_t call_value;   // a call that moves value
  std::int64_t call_stipend; // given to the callee on top when value moves
  std::int64_t new_account;  // value sent by CALL, or a balance by SELFDESTRUCT, to a dead account
  std::int64_t retained_divisor;  // a call or create keeps 1/64 of the gas left (EIP-150)
};

inline constexpr GasCosts kCosts{
    .warm_access = 100,
    .cold_account_access = 2600,
    .cold_slot_access = 2100,
    .sstore_set = 20000,
    .sstore_reset = 2900,
    .sstore_clear_refund = 4800,
    .sstore_reserve = 2300,
    .memory_word = 3,
    .memory_quadratic_divisor = 512,
    .copy_word = 3,
    .keccak_word = 6,
    .exp_byte = 50,
    .log_topic = 375,
    .log_byte = 8,
    .init_code_word = 2,
    .code_deposit_byte = 200,
    .call_value = 9000,
    .call_stipend = 2300,
    .new_account = 25000,
    .retained_divisor = 64,
};

// The base gas of the opcode list holds the parts every use pays: the call family a warm
// access (a cold target pays the difference), LOGn its topics.
static_assert(kOpTraits[OP_CALL].base_gas == kCosts.warm_access);
static_assert(kOpTraits[OP_CALLCODE].base_gas == kCosts.warm_access);
static_assert(kOpTraits[OP_DELEGATECALL].base_gas == kCosts.warm_access);
static_assert(kOpTraits[OP_STATICCALL].base_gas == kCosts.warm_access);
static_assert(kOpTraits[OP_LOG4].base_gas - kOpTraits[OP_LOG0].base_gas == 4 * kCosts.log_topic);

/// How an SSTORE changes its slot, from the value at the start of the transaction
/// (original), the value now (current) and the value written.
enum class SlotWrite : std::uint8_t {
  unchanged,          // the value written is the current one
  added,              // clean slot (current = original), zero to non-zero
  modified,           // clean slot, non-zero to another non-zero
  deleted,            // clean slot, non-zero to zero
  rewritten,          // dirty slot, to a value that moves no refund
  added_deleted,      // dirty slot, original zero, back to zero
  deleted_added,      // dirty slot cleared earlier, now neither zero nor the original
  deleted_restored,   // dirty slot cleared earlier, back to the original
  modified_deleted,   // dirty non-zero slot, to zero
  modified_restored,  // dirty non-zero slot, back to the original
};

inline SlotWrite classify_slot_write(const uint256& original, const uint256& current, const uint256& value) {
  if (value == current) return SlotWrite::unchanged;
  if (original == current) return !original ? SlotWrite::added : !value ? SlotWrite::deleted : SlotWrite::modified;
  if (!original) return !value ? SlotWrite::added_deleted : SlotWrite::rewritten;
  if (!current) return value == original ? SlotWrite::deleted_restored : SlotWrite::deleted_added;
  if (!value) return SlotWrite::modified_deleted;
  return value == original ? SlotWrite::modified_restored : SlotWrite::rewritten;
}

struct SlotWriteCost {
  std::int64_t gas;     // before the cold surcharge
  std::int64_t refund;  // added to the refund counter (negative takes back an earlier refund)
};

/// SSTORE's gas and refund per case, indexed by SlotWrite. Restoring the original gives
/// back what the first write paid beyond a warm access.
inline constexpr auto kSlotWriteCosts = [] {
  const GasCosts& c = kCosts;
  std::array<SlotWriteCost, static_cast<std::size_t>(SlotWrite::modified_restored) + 1> t{};
  const auto row = [&t](SlotWrite w, std::int64_t gas, std::int64_t refund) {
    t[static_cast<std::size_t>(w)] = {gas, refund};
  };
  row(SlotWrite::unchanged, c.warm_access, 0);
  row(SlotWrite::added, c.sstore_set, 0);
  row(SlotWrite::modified, c.sstore_reset, 0);
  row(SlotWrite::deleted, c.sstore_reset, c.sstore_clear_refund);
  row(SlotWrite::rewritten, c.warm_access, 0);
  row(SlotWrite::added_deleted, c.warm_access, c.sstore_set - c.warm_access);
  row(SlotWrite::deleted_added, c.warm_access, -c.sstore_clear_refund);
  row(SlotWrite::deleted_restored, c.warm_access, c.sstore_reset - c.warm_access - c.sstore_clear_refund);
  row(SlotWrite::modified_deleted, c.warm_access, c.sstore_clear_refund);
  row(SlotWrite::modified_restored, c.warm_access, c.sstore_reset - c.warm_access);
  return t;
}();

inline const SlotWriteCost& slot_write_cost(const uint256& original, const uint256& current, const uint256& value) {
  return kSlotWriteCosts[static_cast<std::size_t>(classify_slot_write(original, current, value))];
}

/// Memory of `words` words costs this much in all; growing pays the difference.
constexpr std::int64_t memory_cost(std::uint64_t words) {
  return static_cast<std::int64_t>(kCosts.memory_word * words + words * words / kCosts.memory_quadratic_divisor);
}

constexpr std::uint64_t words(std::uint64_t bytes) { return (bytes + 31) / 32; }

}  // namespace zvm::detail
