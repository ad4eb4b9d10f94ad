#pragma once
// Instructions that reach past the stack: memory, the running message, the block and the
// world (accounts, storage, logs). Each takes the gas left after its block's base gas,
// charges its own costs (gas_costs.hpp) and answers a status; the loop moves the stack top
// and the instruction pointer. Internal to the interpreter.
#include <algorithm>
#include <cstring>

#include "zcore/zvm/engine/executor.hpp"
#include "zcore/zvm/engine/instructions.hpp"
#include "ztypes/keccak.hpp"

namespace zvm::detail {

inline constexpr std::uint64_t kMaxMemory = 1ULL << 32;  // larger offsets run out of gas before allocation

/// Grows memory to cover [0, end) and charges the expansion: the gas left, negative when
/// out of gas (memory then stays as it was).
[[gnu::noinline]] inline std::int64_t grow_memory(FrameMemory& memory, std::int64_t gas, std::uint64_t end) {
  const std::uint64_t new_words = words(end);
  gas -= memory_cost(new_words) - memory_cost(memory.size() / 32);
  if (gas < 0) return -1;
  memory.grow(new_words * 32);
  return gas;
}

/// Charges the expansion to cover [offset, offset + size): the gas left, negative when out
/// of gas. Access inside the memory already paid for stays inline.
[[gnu::always_inline]] inline std::int64_t charge_memory(FrameMemory& memory, std::int64_t gas, const uint256& offset,
                                                         const uint256& size) {
  if (!size) return gas;
  if (!offset.fits_u64() || !size.fits_u64() || offset.w[0] > kMaxMemory || size.w[0] > kMaxMemory) return -1;
  const std::uint64_t end = offset.w[0] + size.w[0];
  if (end <= memory.size()) [[likely]] return gas;
  return grow_memory(memory, gas, end);
}

/// Charges the expansion to [offset, offset + size) and the per-word price of `size` bytes.
[[gnu::always_inline]] inline std::int64_t charge_words(FrameMemory& memory, std::int64_t gas, const uint256& offset,
                                                        const uint256& size, std::int64_t per_word) {
  gas = charge_memory(memory, gas, offset, size);
  if (gas < 0) return gas;
  return gas - per_word * static_cast<std::int64_t>(words(size.low()));
}

inline Address to_address(const uint256& v) {
  Address a;
  std::uint8_t buf[32];
  to_be32(v, buf);
  std::memcpy(a.data(), buf + 12, 20);
  return a;
}

inline uint256 from_address(const Address& a) { return from_be(a.data(), 20); }

inline uint256 from_hash(const Bytes32& h) { return from_be32(h.data()); }

/// Copies src[offset…offset+size) into dst with zero fill past the end of src.
inline void copy_padded(std::uint8_t* dst, std::span<const std::uint8_t> src, const uint256& offset, std::uint64_t size) {
  std::uint64_t start = offset.fits_u64() ? offset.w[0] : ~0ULL;
  std::uint64_t avail = start < src.size() ? std::min<std::uint64_t>(src.size() - start, size) : 0;
  if (avail) std::memcpy(dst, src.data() + start, avail);
  if (size > avail) std::memset(dst + avail, 0, size - avail);
}

/// The price of reaching an account, which is warm from then on.
inline std::int64_t account_access_cost(World& world, AccountEntry& account) {
  return world.warm_account(account) ? kCosts.cold_account_access : kCosts.warm_access;
}

/// What reading past the end of a copy's source gives.
enum class PastEnd { zeros, halt };

namespace instr {

inline OpResult keccak256(StackTop s, std::int64_t gas, FrameMemory& memory) {
  gas = charge_words(memory, gas, s[0], s[1], kCosts.keccak_word);
  if (gas < 0) return kOutOfGas;
  const std::uint64_t size = s[1].low();
  const std::uint8_t* data = size ? memory.data() + s[0].low() : nullptr;
  std::uint8_t digest[32];
  ztypes::keccak256_into(data, static_cast<std::size_t>(size), digest);
  s[1] = from_be32(digest);
  return {OpStatus::next, gas};
}

// Memory.

inline OpResult mload(StackTop s, std::int64_t gas, FrameMemory& memory) {
  gas = charge_memory(memory, gas, s[0], uint256(32));
  if (gas < 0) return kOutOfGas;
  s[0] = from_be32(memory.data() + s[0].low());
  return {OpStatus::next, gas};
}

inline OpResult mstore(StackTop s, std::int64_t gas, FrameMemory& memory) {
  gas = charge_memory(memory, gas, s[0], uint256(32));
  if (gas < 0) return kOutOfGas;
  to_be32(s[1], memory.data() + s[0].low());
  return {OpStatus::next, gas};
}

inline OpResult mstore8(StackTop s, std::int64_t gas, FrameMemory& memory) {
  gas = charge_memory(memory, gas, s[0], uint256(1));
  if (gas < 0) return kOutOfGas;
  memory[s[0].low()] = static_cast<std::uint8_t>(s[1].low());
  return {OpStatus::next, gas};
}

inline OpResult mcopy(StackTop s, std::int64_t gas, FrameMemory& memory) {
  const uint256 end_src = s[1], end_dst = s[0];
  gas = charge_words(memory, gas, end_src < end_dst ? end_dst : end_src, s[2], kCosts.copy_word);
  if (gas < 0) return kOutOfGas;
  const std::uint64_t size = s[2].low();
  if (size) std::memmove(memory.data() + s[0].low(), memory.data() + s[1].low(), size);
  return {OpStatus::next, gas};
}

/// CALLDATACOPY, CODECOPY (past the end: zeros) and RETURNDATACOPY (halts): memory from
/// s[0] gets s[2] bytes of `src` from s[1].
template <PastEnd past_end>
inline OpResult copy_to_memory(StackTop s, std::int64_t gas, FrameMemory& memory, std::span<const std::uint8_t> src) {
  gas = charge_words(memory, gas, s[0], s[2], kCosts.copy_word);
  if (gas < 0) return kOutOfGas;
  const std::uint64_t size = s[2].low();
  if constexpr (past_end == PastEnd::halt) {
    const bool fits = s[1].fits_u64() && s[1].low() <= src.size() && size <= src.size() - s[1].low();
    if (!fits) return {OpStatus::return_data_out_of_bounds, gas};
  }
  if (size) copy_padded(memory.data() + s[0].low(), src, s[1], size);
  return {OpStatus::next, gas};
}

// The message and the block.

inline void calldataload(StackTop s, std::span<const std::uint8_t> input) {
  std::uint8_t buf[32];
  copy_padded(buf, input, s[0], 32);
  s[0] = from_be32(buf);
}

inline void blockhash(StackTop s, const BlockEnv& block) {
  const std::uint64_t current = block.number;
  const uint256 n = s[0];
  uint256 h;
  if (n.fits_u64() && n.low() < current && current - n.low() <= 256 && block.block_hash) h = block.block_hash(n.low());
  s[0] = h;
}

inline void blobhash(StackTop s, const std::vector<Bytes32>& hashes) {
  s[0] = (s[0].fits_u64() && s[0].low() < hashes.size()) ? from_hash(hashes[s[0].low()]) : uint256{};
}

// Other accounts.

/// Replaces s[0] with what `read` says of the account it names, charging the access.
template <typename Read>
inline OpResult read_account(StackTop s, std::int64_t gas, World& world, Read read) {
  AccountEntry& a = world.account(to_address(s[0]));
  gas -= account_access_cost(world, a);
  if (gas < 0) return kOutOfGas;
  s[0] = read(a);
  return {OpStatus::next, gas};
}

inline OpResult balance(StackTop s, std::int64_t gas, World& world) {
  return read_account(s, gas, world, [](const AccountEntry& a) { return a.balance; });
}

inline OpResult extcodesize(StackTop s, std::int64_t gas, World& world) {
  return read_account(s, gas, world, [](const AccountEntry& a) { return uint256(a.code->size); });
}

inline OpResult extcodehash(StackTop s, std::int64_t gas, World& world) {
  return read_account(s, gas, world,
                      [](const AccountEntry& a) { return a.is_dead() ? uint256{} : from_hash(a.code->hash); });
}

inline OpResult extcodecopy(StackTop s, std::int64_t gas, FrameMemory& memory, World& world) {
  AccountEntry& a = world.account(to_address(s[0]));
  gas -= account_access_cost(world, a);
  if (gas < 0) return kOutOfGas;
  gas = charge_words(memory, gas, s[1], s[3], kCosts.copy_word);
  if (gas < 0) return kOutOfGas;
  const std::uint64_t size = s[3].low();
  if (size) copy_padded(memory.data() + s[1].low(), a.code->bytes(), s[2], size);
  return {OpStatus::next, gas};
}

// Storage of the running account.

inline OpResult sload(StackTop s, std::int64_t gas, World& world, AccountEntry& self) {
  SlotEntry& slot = world.slot(self, s[0]);
  gas -= world.warm_slot(self, slot, s[0]) ? kCosts.cold_slot_access : kCosts.warm_access;
  if (gas < 0) return kOutOfGas;
  s[0] = slot.present;
  return {OpStatus::next, gas};
}

inline OpResult sstore(StackTop s, std::int64_t gas, World& world, AccountEntry& self, bool is_static) {
  if (is_static) return {OpStatus::static_state_change, gas};
  if (gas <= kCosts.sstore_reserve) return kOutOfGas;
  SlotEntry& slot = world.slot(self, s[0]);
  const std::int64_t cold = world.warm_slot(self, slot, s[0]) ? kCosts.cold_slot_access : 0;
  const uint256& value = s[1];
  const SlotWriteCost& cost = slot_write_cost(slot.original, slot.present, value);
  gas -= cold + cost.gas;
  if (gas < 0) return kOutOfGas;
  if (cost.refund) world.add_refund(cost.refund);
  if (value != slot.present) world.set_storage(self, slot, s[0], value);
  return {OpStatus::next, gas};
}

inline void tload(StackTop s, const World& world, const Address& self) { s[0] = world.tload(self, s[0]); }

inline OpResult tstore(StackTop s, std::int64_t gas, World& world, AccountEntry& self, bool is_static) {
  if (is_static) return {OpStatus::static_state_change, gas};
  world.tstore(self, s[0], s[1]);
  return {OpStatus::next, gas};
}

/// LOG0…LOG4: memory s[0], size s[1], topics from s[2].
template <int Topics>
inline OpResult log(StackTop s, std::int64_t gas, Frame& f, World& world) {
  if (f.msg.is_static) return {OpStatus::static_state_change, gas};
  gas = charge_memory(f.memory, gas, s[0], s[1]);
  if (gas < 0) return kOutOfGas;
  const std::uint64_t size = s[1].low();
  gas -= kCosts.log_byte * static_cast<std::int64_t>(size);
  if (gas < 0) return kOutOfGas;
  Log entry;
  entry.address = f.msg.recipient;
  for (int i = 0; i < Topics; ++i) entry.topics.push_back(to_be32(s[2 + i]));
  if (size) entry.data.assign(f.memory.data() + s[0].low(), f.memory.data() + s[0].low() + size);
  world.logs.push_back(std::move(entry));
  return {OpStatus::next, gas};
}

// Leaving the frame.

/// RETURN and REVERT: the frame ends with the memory s[0], size s[1] as its output.
template <OpStatus Exit>
inline OpResult leave_with_output(StackTop s, std::int64_t gas, Frame& f) {
  gas = charge_memory(f.memory, gas, s[0], s[1]);
  if (gas < 0) return kOutOfGas;
  const std::uint64_t size = s[1].low();
  if (size) f.exit_output.assign(f.memory.data() + s[0].low(), f.memory.data() + s[0].low() + size);
  return {Exit, gas};
}

inline OpResult selfdestruct(StackTop s, std::int64_t gas, World& world, AccountEntry& self, bool is_static) {
  if (is_static) return {OpStatus::static_state_change, gas};
  AccountEntry& beneficiary = world.account(to_address(s[0]));
  std::int64_t cost = world.warm_account(beneficiary) ? kCosts.cold_account_access : 0;
  if (self.balance && beneficiary.is_dead()) cost += kCosts.new_account;
  gas -= cost;
  if (gas < 0) return kOutOfGas;
  const uint256 balance = self.balance;
  world.sub_balance(self, balance);
  world.add_balance(beneficiary, balance);
  // Only an account created in this transaction goes (EIP-6780); its balance goes either way.
  if (self.created) {
    world.mark_destructed(self);
    if (self.balance) world.set_balance(self, uint256{});
  }
  return {OpStatus::stop, gas};
}

// Messages to other code: the instruction sets the frame's `child` and answers `call`.

/// The gas a call or create may pass on: all but the part the caller keeps (EIP-150).
inline std::int64_t all_but_retained(std::int64_t gas) { return gas - gas / kCosts.retained_divisor; }

/// CREATE (value, offset, size) and CREATE2 (value, offset, size, salt).
template <CallKind Kind>
inline OpResult create(StackTop s, std::int64_t gas, Frame& f) {
  static_assert(Kind == CallKind::create || Kind == CallKind::create2);
  if (f.msg.is_static) return {OpStatus::static_state_change, gas};
  gas = charge_memory(f.memory, gas, s[1], s[2]);
  if (gas < 0) return kOutOfGas;
  if (!s[2].fits_u64() || s[2].low() > kMaxInitCodeSize) return kOutOfGas;
  const std::uint64_t size = s[2].low();
  // CREATE2 hashes its init code for the address as well.
  constexpr std::int64_t per_word = kCosts.init_code_word + (Kind == CallKind::create2 ? kCosts.keccak_word : 0);
  gas -= per_word * static_cast<std::int64_t>(words(size));
  if (gas < 0) return kOutOfGas;
  Message& child = f.child;
  child = Message{};
  child.kind = Kind;
  child.depth = f.msg.depth + 1;
  child.sender = f.msg.recipient;
  child.value = s[0];
  if (size) child.input = std::span<const std::uint8_t>(f.memory.data() + s[1].low(), size);
  if constexpr (Kind == CallKind::create2) child.salt = to_be32(s[3]);
  child.gas = all_but_retained(gas);
  gas -= child.gas;
  f.return_data.clear();
  return {OpStatus::call, gas};
}

/// CALL and CALLCODE (gas, address, value, in offset, in size, out offset, out size);
/// DELEGATECALL and STATICCALL the same without the value.
template <CallKind Kind>
inline OpResult call(StackTop s, std::int64_t gas, Frame& f, World& world) {
  static_assert(Kind != CallKind::create && Kind != CallKind::create2);
  constexpr bool has_value = Kind == CallKind::call || Kind == CallKind::callcode;
  constexpr int arg = has_value ? 3 : 2;
  const Message& msg = f.msg;
  const uint256 requested = s[0];
  const Address target = to_address(s[1]);
  const uint256 value = has_value ? s[2] : uint256{};
  if (Kind == CallKind::call && value && msg.is_static) return {OpStatus::static_state_change, gas};
  AccountEntry& t = world.account(target);
  // The base gas paid for a warm access; a cold target pays the rest.
  if (world.warm_account(t)) {
    gas -= kCosts.cold_account_access - kCosts.warm_access;
    if (gas < 0) return kOutOfGas;
  }
  gas = charge_memory(f.memory, gas, s[arg], s[arg + 1]);
  if (gas < 0) return kOutOfGas;
  gas = charge_memory(f.memory, gas, s[arg + 2], s[arg + 3]);
  if (gas < 0) return kOutOfGas;
  if (value) {
    gas -= kCosts.call_value;
    if (Kind == CallKind::call && t.is_dead()) gas -= kCosts.new_account;
    if (gas < 0) return kOutOfGas;
  }
  const std::int64_t cap = all_but_retained(gas);
  std::int64_t child_gas = requested.fits_u64() && requested.low() < static_cast<std::uint64_t>(cap)
                               ? static_cast<std::int64_t>(requested.low())
                               : cap;
  gas -= child_gas;
  if (value) child_gas += kCosts.call_stipend;
  Message& child = f.child;
  child = Message{};
  child.kind = Kind;
  child.is_static = msg.is_static || Kind == CallKind::staticcall;
  child.depth = msg.depth + 1;
  child.gas = child_gas;
  child.code_address = target;
  if constexpr (Kind == CallKind::call || Kind == CallKind::staticcall) {
    child.recipient = target;
    child.sender = msg.recipient;
    child.value = value;
  } else if constexpr (Kind == CallKind::callcode) {
    child.recipient = msg.recipient;
    child.sender = msg.recipient;
    child.value = value;
  } else {
    child.recipient = msg.recipient;
    child.sender = msg.sender;
    child.value = msg.value;
  }
  const std::uint64_t in_size = s[arg + 1].low();
  if (in_size) child.input = std::span<const std::uint8_t>(f.memory.data() + s[arg].low(), in_size);
  f.ret_size = s[arg + 3].low();
  f.ret_offset = f.ret_size ? s[arg + 2].low() : 0;
  return {OpStatus::call, gas};
}

}  // namespace instr
}  // namespace zvm::detail
