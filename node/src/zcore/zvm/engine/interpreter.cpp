// The interpreter loop and the frame stack.
#include <algorithm>
#include <cstring>

#include "zcore/zvm/engine/executor.hpp"
#include "zcore/zvm/engine/instructions.hpp"
#include "zcore/zvm/engine/opcodes.hpp"
#include "zcore/zvm/engine/precompiles.hpp"
#include "ztypes/keccak.hpp"

namespace zvm::detail {
namespace {

constexpr std::uint64_t kMaxMemory = 1ULL << 32;  // larger offsets run out of gas before allocation
constexpr std::int64_t kColdAccount = 2600;
constexpr std::int64_t kColdSlot = 2100;
constexpr std::int64_t kWarmRead = 100;

struct Limits {
  std::int16_t gas;
  std::uint16_t min_height;
  std::uint16_t max_height;  // 1024 - growth
  std::int8_t delta;
  bool defined;
};

constexpr std::array<Limits, 256> kLimits = [] {
  std::array<Limits, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const OpTraits& tr = kOpTraits[i];
    const int growth = tr.stack_out - tr.stack_in;
    t[i] = Limits{tr.base_gas, static_cast<std::uint16_t>(tr.stack_in),
                  static_cast<std::uint16_t>(1024 - (growth > 0 ? growth : 0)),
                  static_cast<std::int8_t>(growth), tr.name != nullptr};
  }
  return t;
}();

/// Position of each opcode in ZVM_OPCODES (1-based); 0 for bytes that are no instruction.
constexpr std::array<std::uint8_t, 256> kDispatchIndex = [] {
  std::array<std::uint8_t, 256> t{};
  std::uint8_t next = 1;
#define ZVM_INDEX(name, code, g, i, o) t[code] = next++;
  ZVM_OPCODES(ZVM_INDEX)
#undef ZVM_INDEX
  return t;
}();

inline std::int64_t memory_cost(std::uint64_t words) {
  return static_cast<std::int64_t>(3 * words + words * words / 512);
}

inline std::uint64_t words(std::uint64_t bytes) { return (bytes + 31) / 32; }

/// Grows memory to cover [0, end) and charges the expansion: the gas left, negative when
/// out of gas (memory then stays as it was).
[[gnu::noinline]] std::int64_t grow_memory(Frame& f, std::int64_t gas, std::uint64_t end) {
  const std::uint64_t new_words = words(end);
  gas -= memory_cost(new_words) - memory_cost(f.memory.size() / 32);
  if (gas < 0) return -1;
  f.memory.grow(new_words * 32);
  return gas;
}

/// Charges the expansion to cover [offset, offset + size): the gas left, negative when out
/// of gas. Access inside the memory already paid for stays inline.
[[gnu::always_inline]] inline std::int64_t charge_memory(Frame& f, std::int64_t gas, const uint256& offset, const uint256& size) {
  if (!size) return gas;
  if (!offset.fits_u64() || !size.fits_u64() || offset.w[0] > kMaxMemory || size.w[0] > kMaxMemory) return -1;
  const std::uint64_t end = offset.w[0] + size.w[0];
  if (end <= f.memory.size()) [[likely]] return gas;
  return grow_memory(f, gas, end);
}

inline std::uint64_t load_be64(const std::uint8_t* data) {
  std::uint64_t v;
  std::memcpy(&v, data, 8);
  return __builtin_bswap64(v);
}

/// PUSHn immediate: n bytes after the opcode (the code is padded, so reads stay inside).
template <unsigned N>
inline uint256 push_value(const std::uint8_t* data) {
  uint256 r;
  constexpr unsigned full = N / 8, part = N % 8;
  // Whole words from the low end; the partial top word reads 8 bytes and drops the rest.
  for (unsigned i = 0; i < full; ++i) r.w[i] = load_be64(data + N - 8 * (i + 1));
  if constexpr (part != 0) r.w[full] = load_be64(data) >> (64 - 8 * part);
  return r;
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

const char* halt_text_invalid(std::uint8_t op) {
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> t;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) t[i] = std::string("invalid opcode 0x") + digits[i >> 4] + digits[i & 15];
    return t;
  }();
  return texts[op].c_str();
}

inline int precompile_of(const Address& a) {
  return precompiles::precompile_id(*reinterpret_cast<const std::uint8_t(*)[20]>(a.data()));
}

}  // namespace

Frame* Executor::push_frame(Message&& msg, std::shared_ptr<const Code> code) {
  if (active_ == pool_.size()) {
    auto f = std::make_unique<Frame>();
    f->stack = std::make_unique<uint256[]>(1024);
    pool_.push_back(std::move(f));
  }
  Frame& f = *pool_[active_++];
  f.msg = std::move(msg);
  f.code = std::move(code);
  f.self = &world_.account(f.msg.recipient);
  f.gas = f.msg.gas;
  f.pc = 0;
  f.stack_size = 0;
  f.memory.clear();
  f.return_data.clear();
  f.exit_output.clear();
  f.halt_reason.clear();
  return &f;
}

Frame* Executor::begin(Message&& msg, CallResult& immediate) {
  if (msg.kind == CallKind::create || msg.kind == CallKind::create2) return begin_create(std::move(msg), immediate);
  immediate = CallResult{};
  immediate.gas_left = msg.gas;
  if (msg.depth > kMaxDepth) {
    immediate.status = Status::revert;  // fails without consuming the gas given
    return nullptr;
  }
  if ((msg.kind == CallKind::call || msg.kind == CallKind::callcode) && msg.value &&
      world_.account(msg.sender).balance < msg.value) {
    immediate.status = Status::revert;
    return nullptr;
  }
  const Checkpoint cp = world_.checkpoint();
  const int pre = precompile_of(msg.code_address);
  AccountEntry& target = world_.account(msg.recipient);
  if (msg.kind == CallKind::call) {
    if (!target.alive && pre == 0 && !msg.value) return nullptr;  // nothing to run, nothing touched
    AccountEntry& from = world_.account(msg.sender);
    world_.sub_balance(from, msg.value);
    world_.add_balance(target, msg.value);
  } else if (msg.kind == CallKind::staticcall) {
    world_.touch(target);
  }
  if (pre != 0) {
    auto r = precompiles::run_precompile(pre, msg.input, static_cast<std::uint64_t>(msg.gas));
    if (r.success && r.gas_used <= static_cast<std::uint64_t>(msg.gas)) {
      immediate.gas_left = msg.gas - static_cast<std::int64_t>(r.gas_used);
      immediate.output = std::move(r.output);
    } else {
      world_.revert(cp);
      immediate.status = Status::halt;
      immediate.halt_reason = "precompile failure";
      immediate.gas_left = 0;
    }
    return nullptr;
  }
  std::shared_ptr<const Code> code = world_.account(msg.code_address).code;
  if (code->size == 0) return nullptr;
  Frame* f = push_frame(std::move(msg), std::move(code));
  f->checkpoint = cp;
  return f;
}

Frame* Executor::begin_create(Message&& msg, CallResult& immediate) {
  immediate = CallResult{};
  immediate.gas_left = msg.gas;
  immediate.status = Status::revert;
  if (msg.depth > kMaxDepth) return nullptr;
  AccountEntry& creator = world_.account(msg.sender);
  if (creator.balance < msg.value) return nullptr;
  if (creator.nonce == ~0ULL) return nullptr;
  Address address;
  if (msg.kind == CallKind::create) {
    address = create_address(msg.sender, creator.nonce);
  } else {
    address = create2_address(msg.sender, msg.salt, keccak256(msg.input));
  }
  world_.set_nonce(creator, creator.nonce + 1);
  AccountEntry& acc = world_.account(address);
  world_.warm_account(acc);
  if (acc.nonce != 0 || acc.code->size != 0 || acc.had_storage) {
    immediate.halt_reason = "address collision";
    immediate.status = Status::halt;
    immediate.gas_left = 0;
    return nullptr;
  }
  const Checkpoint cp = world_.checkpoint();
  world_.mark_created(acc);
  world_.set_nonce(acc, 1);
  world_.sub_balance(creator, msg.value);
  world_.add_balance(acc, msg.value);
  msg.recipient = address;
  msg.code_address = address;
  immediate.created = address;
  if (msg.input.empty()) {
    immediate.status = Status::success;
    return nullptr;  // empty init code deploys empty code
  }
  std::shared_ptr<const Code> code = make_code(msg.input);
  msg.input = {};  // init code sees empty call data
  Frame* f = push_frame(std::move(msg), std::move(code));
  f->checkpoint = cp;
  return f;
}

CallResult Executor::finish(Frame& f, Exit exit) {
  CallResult r;
  r.gas_left = f.gas;
  const bool is_create = f.msg.kind == CallKind::create || f.msg.kind == CallKind::create2;
  if (exit == Exit::stop || exit == Exit::ret) {
    r.status = Status::success;
    r.output = std::move(f.exit_output);
    if (is_create) {
      AccountEntry& acc = world_.account(f.msg.recipient);
      const std::int64_t deposit = static_cast<std::int64_t>(r.output.size()) * 200;
      if (r.output.size() > kMaxCodeSize) {
        r.status = Status::halt;
        r.halt_reason = "code size limit exceeded";
      } else if (!r.output.empty() && r.output[0] == 0xef) {
        r.status = Status::halt;
        r.halt_reason = "code starts with 0xef";
      } else if (deposit > r.gas_left) {
        r.status = Status::halt;
        r.halt_reason = "out of gas";
      } else {
        r.gas_left -= deposit;
        world_.set_code(acc, make_code(r.output));
        r.created = f.msg.recipient;
      }
    }
  } else if (exit == Exit::revert) {
    r.status = Status::revert;
    r.output = std::move(f.exit_output);
  } else {
    r.status = Status::halt;
    r.halt_reason = std::move(f.halt_reason);
  }
  if (r.status == Status::halt) {
    r.gas_left = 0;
    r.output.clear();
  }
  if (r.status != Status::success) world_.revert(f.checkpoint);
  return r;
}

void Executor::resume(Frame& parent, CallResult&& r) {
  parent.gas += r.gas_left;
  uint256* top = parent.stack.get() + parent.stack_size;
  if (parent.child_kind == CallKind::create || parent.child_kind == CallKind::create2) {
    *top = (r.status == Status::success && r.created) ? from_address(*r.created) : uint256{};
    if (r.status == Status::revert)
      parent.return_data = std::move(r.output);
    else
      parent.return_data.clear();
  } else {
    *top = uint256(r.status == Status::success ? 1 : 0);
    if (r.status != Status::halt && parent.ret_size) {
      const std::uint64_t n = std::min<std::uint64_t>(parent.ret_size, r.output.size());
      if (n) std::memcpy(parent.memory.data() + parent.ret_offset, r.output.data(), n);
    }
    parent.return_data = std::move(r.output);
  }
  ++parent.stack_size;
}

CallResult Executor::execute(Message msg) {
  CallResult immediate;
  const std::size_t base = active_;
  Frame* f = begin(std::move(msg), immediate);
  if (!f) return immediate;
  for (;;) {
    Frame& cur = *pool_[active_ - 1];
    const Exit exit = interpret(cur);
    if (exit == Exit::call) {
      CallResult child_immediate;
      cur.child_kind = cur.child.kind;
      if (!begin(std::move(cur.child), child_immediate)) resume(cur, std::move(child_immediate));
      continue;
    }
    CallResult r = finish(cur, exit);
    --active_;
    if (active_ == base) return r;
    resume(*pool_[active_ - 1], std::move(r));
  }
}

// GCC spreads the interpreter's state over the stack frame when it allocates registers for
// the whole dispatch graph at once; the instruction pointer and the jump table are read by
// every instruction, so they get callee-saved registers of their own.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZVM_PINNED(declaration, reg) register declaration asm(reg)
#else
#define ZVM_PINNED(declaration, reg) declaration
#endif

namespace {

/// The interpreter's two jump tables: `fast` runs an instruction whose block has been paid
/// for on entry; `checked` sends every byte through the per-instruction checks first.
struct DispatchTables {
  const void* fast[256];
  const void* checked[256];
};

DispatchTables make_tables(const void* const* by_index, const void* block_entry, const void* checked_entry) {
  DispatchTables t{};
  for (int op = 0; op < 256; ++op) {
    t.fast[op] = by_index[kDispatchIndex[op]];
    t.checked[op] = checked_entry;
  }
  // Falling through into a JUMPDEST enters a new block.
  t.fast[OP_JUMPDEST] = block_entry;
  return t;
}

}  // namespace

Executor::Exit Executor::interpret(Frame& f) {
  const std::uint8_t* const code = f.code->padded.data();
  const Code& code_info = *f.code;
  const BlockCost* const blocks = code_info.blocks.data();
  uint256* const stack_base = f.stack.get();
  uint256* sp = stack_base + f.stack_size;
  std::int64_t gas = f.gas;
  ZVM_PINNED(const std::uint8_t* ip, "r12") = code + f.pc;  // f.pc is always where a block starts
  const Message& msg = f.msg;

  // Direct threading through labels-as-values (GCC and Clang): every handler ends with its
  // own jump to the next one. Every listed opcode needs its label.
#define ZVM_LABEL_ADDRESS(name, code, g, i, o) &&op_##name,
  static const void* const kLabels[] = {&&op_undefined, ZVM_OPCODES(ZVM_LABEL_ADDRESS)};
#undef ZVM_LABEL_ADDRESS
  static const DispatchTables kTables = make_tables(kLabels, &&begin_block, &&checked_op);
  ZVM_PINNED(const void* const* table, "r13") = kTables.fast;

#define ZVM_SAVE()                        \
  do {                                    \
    f.gas = gas;                          \
    f.pc = ip - code;                     \
    f.stack_size = sp - stack_base;       \
  } while (0)
#define ZVM_HALT(reason)      \
  do {                        \
    f.halt_reason = (reason); \
    ZVM_SAVE();               \
    return Exit::halt;        \
  } while (0)
#define ZVM_OOG() ZVM_HALT("out of gas")
#define ZVM_USE(amount)     \
  do {                      \
    gas -= (amount);        \
    if (gas < 0) ZVM_OOG(); \
  } while (0)
#define ZVM_MEMORY(offset, size)                \
  do {                                          \
    gas = charge_memory(f, gas, offset, size); \
    if (gas < 0) ZVM_OOG();                     \
  } while (0)
#define ZVM_STATIC_CHECK() \
  if (msg.is_static) ZVM_HALT("state change in static call")
#define ZVM_DISPATCH() goto* table[*ip]
  // Moves the stack top by the opcode's (outputs - inputs) and runs the next instruction.
#define ZVM_STEP(opcode)                                                          \
  do {                                                                            \
    sp += kOpTraits[opcode].stack_out - kOpTraits[opcode].stack_in;               \
    ++ip;                                                                         \
    ZVM_DISPATCH();                                                               \
  } while (0)
  // Moves the stack top and enters the block that starts at `ip`.
#define ZVM_ENTER(opcode)                                                         \
  do {                                                                            \
    sp += kOpTraits[opcode].stack_out - kOpTraits[opcode].stack_in;               \
    ++ip;                                                                         \
    goto begin_block;                                                             \
  } while (0)
#define ZVM_S StackTop{sp}

  // Entering a block pays its base gas and checks its stack at once. When that fails the
  // block runs instruction by instruction, so the halt (its reason, the point) is the same.
begin_block: {
  const BlockCost& b = blocks[ip - code];
  const std::size_t height = static_cast<std::size_t>(sp - stack_base);
  if (gas >= static_cast<std::int64_t>(b.gas) && height >= b.stack_needed && height + b.stack_growth <= 1024) {
    gas -= b.gas;
    table = kTables.fast;
    ip += *ip == OP_JUMPDEST;  // paid with the block
  } else {
    table = kTables.checked;
  }
  ZVM_DISPATCH();
}

checked_op: {
  const std::uint8_t op = *ip;
  const Limits lim = kLimits[op];
  if (!lim.defined) ZVM_HALT(halt_text_invalid(op));
  const std::size_t height = static_cast<std::size_t>(sp - stack_base);
  if (height < lim.min_height) ZVM_HALT("stack underflow");
  if (height > lim.max_height) ZVM_HALT("stack overflow");
  ZVM_USE(lim.gas);
  if (op == OP_JUMPDEST) {
    ++ip;
    ZVM_DISPATCH();
  }
  goto* kTables.fast[op];
}

  {
    op_STOP:
      ZVM_SAVE();
      return Exit::stop;
    op_ADD: instr::add(ZVM_S); ZVM_STEP(OP_ADD);
    op_MUL: instr::mul(ZVM_S); ZVM_STEP(OP_MUL);
    op_SUB: instr::sub(ZVM_S); ZVM_STEP(OP_SUB);
    op_DIV: instr::div(ZVM_S); ZVM_STEP(OP_DIV);
    op_SDIV: instr::sdiv(ZVM_S); ZVM_STEP(OP_SDIV);
    op_MOD: instr::mod(ZVM_S); ZVM_STEP(OP_MOD);
    op_SMOD: instr::smod(ZVM_S); ZVM_STEP(OP_SMOD);
    op_ADDMOD: instr::addmod(ZVM_S); ZVM_STEP(OP_ADDMOD);
    op_MULMOD: instr::mulmod(ZVM_S); ZVM_STEP(OP_MULMOD);
    op_EXP: {
      const StackTop s{sp};
      ZVM_USE(50 * static_cast<std::int64_t>(count_significant_bytes(s[1])));
      instr::exp(s);
      ZVM_STEP(OP_EXP);
    }
    op_SIGNEXTEND: instr::signextend(ZVM_S); ZVM_STEP(OP_SIGNEXTEND);
    op_LT: instr::lt(ZVM_S); ZVM_STEP(OP_LT);
    op_GT: instr::gt(ZVM_S); ZVM_STEP(OP_GT);
    op_SLT: instr::slt(ZVM_S); ZVM_STEP(OP_SLT);
    op_SGT: instr::sgt(ZVM_S); ZVM_STEP(OP_SGT);
    op_EQ: instr::eq(ZVM_S); ZVM_STEP(OP_EQ);
    op_ISZERO: instr::iszero(ZVM_S); ZVM_STEP(OP_ISZERO);
    op_AND: instr::and_(ZVM_S); ZVM_STEP(OP_AND);
    op_OR: instr::or_(ZVM_S); ZVM_STEP(OP_OR);
    op_XOR: instr::xor_(ZVM_S); ZVM_STEP(OP_XOR);
    op_NOT: instr::not_(ZVM_S); ZVM_STEP(OP_NOT);
    op_BYTE: instr::byte(ZVM_S); ZVM_STEP(OP_BYTE);
    op_SHL: instr::shl(ZVM_S); ZVM_STEP(OP_SHL);
    op_SHR: instr::shr(ZVM_S); ZVM_STEP(OP_SHR);
    op_SAR: instr::sar(ZVM_S); ZVM_STEP(OP_SAR);

    op_KECCAK256: {
      const StackTop s{sp};
      ZVM_MEMORY(s[0], s[1]);
      const std::uint64_t size = s[1].low();
      ZVM_USE(6 * static_cast<std::int64_t>(words(size)));
      const std::uint8_t* data = size ? f.memory.data() + s[0].low() : nullptr;
      std::uint8_t digest[32];
      ztypes::keccak256_into(data, static_cast<std::size_t>(size), digest);
      s[1] = from_be32(digest);
      ZVM_STEP(OP_KECCAK256);
    }

    op_ADDRESS: ZVM_S[-1] = from_address(msg.recipient); ZVM_STEP(OP_ADDRESS);
    op_BALANCE: {
      const StackTop s{sp};
      AccountEntry& a = world_.account(to_address(s[0]));
      ZVM_USE(world_.warm_account(a) ? kColdAccount : kWarmRead);
      s[0] = a.balance;
      ZVM_STEP(OP_BALANCE);
    }
    op_ORIGIN: ZVM_S[-1] = from_address(ctx_.tx->caller); ZVM_STEP(OP_ORIGIN);
    op_CALLER: ZVM_S[-1] = from_address(msg.sender); ZVM_STEP(OP_CALLER);
    op_CALLVALUE: ZVM_S[-1] = msg.value; ZVM_STEP(OP_CALLVALUE);
    op_CALLDATALOAD: {
      const StackTop s{sp};
      std::uint8_t buf[32];
      copy_padded(buf, msg.input, s[0], 32);
      s[0] = from_be32(buf);
      ZVM_STEP(OP_CALLDATALOAD);
    }
    op_CALLDATASIZE: ZVM_S[-1] = uint256(msg.input.size()); ZVM_STEP(OP_CALLDATASIZE);
    op_CALLDATACOPY:
    op_CODECOPY:
    op_RETURNDATACOPY: {
      const StackTop s{sp};
      const std::uint8_t op = *ip;
      ZVM_MEMORY(s[0], s[2]);
      const std::uint64_t size = s[2].low();
      ZVM_USE(3 * static_cast<std::int64_t>(words(size)));
      std::span<const std::uint8_t> src = op == OP_CALLDATACOPY ? msg.input
                                          : op == OP_CODECOPY   ? code_info.bytes()
                                                                : std::span<const std::uint8_t>(f.return_data);
      if (op == OP_RETURNDATACOPY) {
        const bool fits = s[1].fits_u64() && s[1].low() <= src.size() && s[2].low() <= src.size() - s[1].low();
        if (!fits) ZVM_HALT("return data out of bounds");
      }
      if (size) copy_padded(f.memory.data() + s[0].low(), src, s[1], size);
      if (op == OP_RETURNDATACOPY) ZVM_ENTER(OP_RETURNDATACOPY);
      ZVM_STEP(OP_CALLDATACOPY);
    }
    op_CODESIZE: ZVM_S[-1] = uint256(code_info.size); ZVM_STEP(OP_CODESIZE);
    op_GASPRICE: ZVM_S[-1] = ctx_.gas_price; ZVM_STEP(OP_GASPRICE);
    op_EXTCODESIZE: {
      const StackTop s{sp};
      AccountEntry& a = world_.account(to_address(s[0]));
      ZVM_USE(world_.warm_account(a) ? kColdAccount : kWarmRead);
      s[0] = uint256(a.code->size);
      ZVM_STEP(OP_EXTCODESIZE);
    }
    op_EXTCODECOPY: {
      const StackTop s{sp};
      AccountEntry& a = world_.account(to_address(s[0]));
      ZVM_USE(world_.warm_account(a) ? kColdAccount : kWarmRead);
      ZVM_MEMORY(s[1], s[3]);
      const std::uint64_t size = s[3].low();
      ZVM_USE(3 * static_cast<std::int64_t>(words(size)));
      if (size) copy_padded(f.memory.data() + s[1].low(), a.code->bytes(), s[2], size);
      ZVM_STEP(OP_EXTCODECOPY);
    }
    op_RETURNDATASIZE: ZVM_S[-1] = uint256(f.return_data.size()); ZVM_STEP(OP_RETURNDATASIZE);
    op_EXTCODEHASH: {
      const StackTop s{sp};
      AccountEntry& a = world_.account(to_address(s[0]));
      ZVM_USE(world_.warm_account(a) ? kColdAccount : kWarmRead);
      s[0] = a.is_dead() ? uint256{} : from_hash(a.code->hash);
      ZVM_STEP(OP_EXTCODEHASH);
    }

    op_BLOCKHASH: {
      const StackTop s{sp};
      const std::uint64_t current = ctx_.block->number;
      const uint256 n = s[0];
      uint256 h;
      if (n.fits_u64() && n.low() < current && current - n.low() <= 256 && ctx_.block->block_hash)
        h = ctx_.block->block_hash(n.low());
      s[0] = h;
      ZVM_STEP(OP_BLOCKHASH);
    }
    op_COINBASE: ZVM_S[-1] = from_address(ctx_.block->coinbase); ZVM_STEP(OP_COINBASE);
    op_TIMESTAMP: ZVM_S[-1] = uint256(ctx_.block->timestamp); ZVM_STEP(OP_TIMESTAMP);
    op_NUMBER: ZVM_S[-1] = uint256(ctx_.block->number); ZVM_STEP(OP_NUMBER);
    op_PREVRANDAO: ZVM_S[-1] = ctx_.block->prevrandao; ZVM_STEP(OP_PREVRANDAO);
    op_GASLIMIT: ZVM_S[-1] = ctx_.block->gas_limit; ZVM_STEP(OP_GASLIMIT);
    op_CHAINID: ZVM_S[-1] = ctx_.block->chain_id; ZVM_STEP(OP_CHAINID);
    op_SELFBALANCE: ZVM_S[-1] = f.self->balance; ZVM_STEP(OP_SELFBALANCE);
    op_BASEFEE: ZVM_S[-1] = ctx_.block->base_fee; ZVM_STEP(OP_BASEFEE);
    op_BLOBHASH: {
      const StackTop s{sp};
      const auto& hashes = ctx_.tx->blob_hashes;
      s[0] = (s[0].fits_u64() && s[0].low() < hashes.size()) ? from_hash(hashes[s[0].low()]) : uint256{};
      ZVM_STEP(OP_BLOBHASH);
    }
    op_BLOBBASEFEE: ZVM_S[-1] = ctx_.blob_base_fee; ZVM_STEP(OP_BLOBBASEFEE);

    op_POP: ZVM_STEP(OP_POP);
    op_MLOAD: {
      const StackTop s{sp};
      ZVM_MEMORY(s[0], uint256(32));
      s[0] = from_be32(f.memory.data() + s[0].low());
      ZVM_STEP(OP_MLOAD);
    }
    op_MSTORE: {
      const StackTop s{sp};
      ZVM_MEMORY(s[0], uint256(32));
      to_be32(s[1], f.memory.data() + s[0].low());
      ZVM_STEP(OP_MSTORE);
    }
    op_MSTORE8: {
      const StackTop s{sp};
      ZVM_MEMORY(s[0], uint256(1));
      f.memory[s[0].low()] = static_cast<std::uint8_t>(s[1].low());
      ZVM_STEP(OP_MSTORE8);
    }
    op_SLOAD: {
      const StackTop s{sp};
      AccountEntry& a = *f.self;
      SlotEntry& slot = world_.slot(a, s[0]);
      ZVM_USE(world_.warm_slot(a, slot, s[0]) ? kColdSlot : kWarmRead);
      s[0] = slot.present;
      ZVM_STEP(OP_SLOAD);
    }
    op_SSTORE: {
      const StackTop s{sp};
      ZVM_STATIC_CHECK();
      if (gas <= 2300) ZVM_OOG();
      AccountEntry& a = *f.self;
      SlotEntry& slot = world_.slot(a, s[0]);
      std::int64_t cost = world_.warm_slot(a, slot, s[0]) ? kColdSlot : 0;
      const uint256& value = s[1];
      const uint256 current = slot.present;
      const uint256 original = slot.original;
      if (value == current) {
        cost += kWarmRead;
      } else if (original == current) {
        if (!original) {
          cost += 20000;
        } else {
          cost += 2900;
          if (!value) world_.add_refund(4800);
        }
      } else {
        cost += kWarmRead;
        if (original) {
          if (!current)
            world_.add_refund(-4800);
          else if (!value)
            world_.add_refund(4800);
        }
        if (value == original) world_.add_refund(original ? 2900 - kWarmRead : 20000 - kWarmRead);
      }
      ZVM_USE(cost);
      if (value != current) world_.set_storage(a, slot, s[0], value);
      ZVM_ENTER(OP_SSTORE);
    }
    op_JUMP: {
      const uint256& dest = ZVM_S[0];
      if (!dest.fits_u64() || !code_info.is_jumpdest(dest.low())) ZVM_HALT("invalid jump destination");
      ip = code + dest.low();
      --sp;
      goto begin_block;
    }
    op_JUMPI: {
      const StackTop s{sp};
      if (s[1]) {
        if (!s[0].fits_u64() || !code_info.is_jumpdest(s[0].low())) ZVM_HALT("invalid jump destination");
        ip = code + s[0].low();
        sp -= 2;
        goto begin_block;
      }
      ZVM_ENTER(OP_JUMPI);
    }
    op_PC: ZVM_S[-1] = uint256(static_cast<std::uint64_t>(ip - code)); ZVM_STEP(OP_PC);
    op_MSIZE: ZVM_S[-1] = uint256(f.memory.size()); ZVM_STEP(OP_MSIZE);
    op_GAS: ZVM_S[-1] = uint256(static_cast<std::uint64_t>(gas)); ZVM_ENTER(OP_GAS);
    op_JUMPDEST: ZVM_STEP(OP_JUMPDEST);  // reached only through the checked path
    op_TLOAD: ZVM_S[0] = world_.tload(msg.recipient, ZVM_S[0]); ZVM_STEP(OP_TLOAD);
    op_TSTORE: {
      ZVM_STATIC_CHECK();
      world_.tstore(*f.self, ZVM_S[0], ZVM_S[1]);
      ZVM_ENTER(OP_TSTORE);
    }
    op_MCOPY: {
      const StackTop s{sp};
      const uint256 end_src = s[1], end_dst = s[0];
      ZVM_MEMORY(end_src < end_dst ? end_dst : end_src, s[2]);
      const std::uint64_t size = s[2].low();
      ZVM_USE(3 * static_cast<std::int64_t>(words(size)));
      if (size) std::memmove(f.memory.data() + s[0].low(), f.memory.data() + s[1].low(), size);
      ZVM_STEP(OP_MCOPY);
    }
    op_PUSH0: ZVM_S[-1] = uint256{}; ZVM_STEP(OP_PUSH0);
#define ZVM_PUSH_CASE(name, opcode, g, i, o)                      \
  op_##name : {                                                   \
    constexpr unsigned n = (opcode) - OP_PUSH1 + 1;               \
    ZVM_S[-1] = push_value<n>(ip + 1);                            \
    ++sp;                                                         \
    ip += n + 1;                                                  \
    ZVM_DISPATCH();                                               \
  }
    ZVM_PUSH_OPS(ZVM_PUSH_CASE)
#undef ZVM_PUSH_CASE
#define ZVM_DUP_CASE(name, opcode, g, i, o) \
  op_##name : instr::dup(ZVM_S, (opcode) - OP_DUP1 + 1); ZVM_STEP(opcode);
    ZVM_DUP_OPS(ZVM_DUP_CASE)
#undef ZVM_DUP_CASE
#define ZVM_SWAP_CASE(name, opcode, g, i, o) \
  op_##name : instr::swap(ZVM_S, (opcode) - OP_SWAP1 + 1); ZVM_STEP(opcode);
    ZVM_SWAP_OPS(ZVM_SWAP_CASE)
#undef ZVM_SWAP_CASE

    op_LOG0:
    op_LOG1:
    op_LOG2:
    op_LOG3:
    op_LOG4: {
      const StackTop s{sp};
      const std::uint8_t op = *ip;
      ZVM_STATIC_CHECK();
      ZVM_MEMORY(s[0], s[1]);
      const std::uint64_t size = s[1].low();
      ZVM_USE(8 * static_cast<std::int64_t>(size));
      Log log;
      log.address = msg.recipient;
      const int topics = op - OP_LOG0;
      for (int i = 0; i < topics; ++i) log.topics.push_back(to_be32(s[2 + i]));
      if (size) log.data.assign(f.memory.data() + s[0].low(), f.memory.data() + s[0].low() + size);
      world_.logs.push_back(std::move(log));
      sp -= 2 + topics;
      ++ip;
      goto begin_block;
    }

    op_CREATE:
    op_CREATE2: {
      const StackTop s{sp};
      const std::uint8_t op = *ip;
      ZVM_STATIC_CHECK();
      const uint256& value = s[0];
      ZVM_MEMORY(s[1], s[2]);
      if (!s[2].fits_u64() || s[2].low() > kMaxInitCodeSize) ZVM_OOG();
      const std::uint64_t size = s[2].low();
      ZVM_USE((op == OP_CREATE2 ? 8 : 2) * static_cast<std::int64_t>(words(size)));
      Message& child = f.child;
      child = Message{};
      child.kind = op == OP_CREATE ? CallKind::create : CallKind::create2;
      child.depth = msg.depth + 1;
      child.sender = msg.recipient;
      child.value = value;
      if (size) child.input = std::span<const std::uint8_t>(f.memory.data() + s[1].low(), size);
      if (op == OP_CREATE2) child.salt = to_be32(s[3]);
      child.gas = gas - gas / 64;
      gas -= child.gas;
      sp -= kOpTraits[op].stack_in;
      ++ip;
      f.return_data.clear();
      ZVM_SAVE();
      return Exit::call;
    }

    op_CALL:
    op_CALLCODE:
    op_DELEGATECALL:
    op_STATICCALL: {
      const StackTop s{sp};
      const std::uint8_t op = *ip;
      const bool has_value = op == OP_CALL || op == OP_CALLCODE;
      const uint256 requested = s[0];
      const Address target = to_address(s[1]);
      const uint256 value = has_value ? s[2] : uint256{};
      const int arg = has_value ? 3 : 2;
      if (op == OP_CALL && value && msg.is_static) ZVM_HALT("state change in static call");
      AccountEntry& t = world_.account(target);
      if (world_.warm_account(t)) ZVM_USE(kColdAccount - kWarmRead);
      ZVM_MEMORY(s[arg], s[arg + 1]);
      ZVM_MEMORY(s[arg + 2], s[arg + 3]);
      std::int64_t extra = 0;
      if (value) {
        extra += 9000;
        if (op == OP_CALL && t.is_dead()) extra += 25000;
      }
      ZVM_USE(extra);
      const std::int64_t cap = gas - gas / 64;
      std::int64_t child_gas = requested.fits_u64() && requested.low() < static_cast<std::uint64_t>(cap)
                                   ? static_cast<std::int64_t>(requested.low())
                                   : cap;
      gas -= child_gas;
      if (value) child_gas += 2300;
      Message& child = f.child;
      child = Message{};
      child.kind = op == OP_CALL ? CallKind::call
                   : op == OP_CALLCODE ? CallKind::callcode
                   : op == OP_DELEGATECALL ? CallKind::delegatecall
                                           : CallKind::staticcall;
      child.is_static = msg.is_static || op == OP_STATICCALL;
      child.depth = msg.depth + 1;
      child.gas = child_gas;
      child.code_address = target;
      if (op == OP_CALL || op == OP_STATICCALL) {
        child.recipient = target;
        child.sender = msg.recipient;
        child.value = value;
      } else if (op == OP_CALLCODE) {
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
      sp -= kOpTraits[op].stack_in;
      ++ip;
      ZVM_SAVE();
      return Exit::call;
    }

    op_RETURN:
    op_REVERT: {
      const StackTop s{sp};
      const std::uint8_t op = *ip;
      ZVM_MEMORY(s[0], s[1]);
      const std::uint64_t size = s[1].low();
      if (size) f.exit_output.assign(f.memory.data() + s[0].low(), f.memory.data() + s[0].low() + size);
      ZVM_SAVE();
      return op == OP_RETURN ? Exit::ret : Exit::revert;
    }

    op_SELFDESTRUCT: {
      const StackTop s{sp};
      ZVM_STATIC_CHECK();
      AccountEntry& beneficiary = world_.account(to_address(s[0]));
      AccountEntry& self = *f.self;
      std::int64_t cost = world_.warm_account(beneficiary) ? kColdAccount : 0;
      if (self.balance && beneficiary.is_dead()) cost += 25000;
      ZVM_USE(cost);
      const uint256 balance = self.balance;
      world_.sub_balance(self, balance);
      world_.add_balance(beneficiary, balance);
      if (self.created) {
        world_.mark_destructed(self);
        if (self.balance) world_.set_balance(self, uint256{});
      }
      --sp;
      ZVM_SAVE();
      return Exit::stop;
    }

    op_undefined:
    op_INVALID:
      ZVM_HALT(halt_text_invalid(*ip));
  }
#undef ZVM_S
#undef ZVM_PINNED
#undef ZVM_ENTER
#undef ZVM_STEP
#undef ZVM_DISPATCH
#undef ZVM_SAVE
#undef ZVM_HALT
#undef ZVM_OOG
#undef ZVM_USE
#undef ZVM_MEMORY
#undef ZVM_STATIC_CHECK
}

}  // namespace zvm::detail
