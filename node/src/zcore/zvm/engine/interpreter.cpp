// The interpreter loop and the frame stack.
#include <algorithm>
#include <cstring>

#include "zcore/zvm/engine/executor.hpp"
#include "zcore/zvm/engine/opcodes.hpp"
#include "zcore/zvm/engine/precompiles.hpp"
#include "zcore/zvm/engine/state_instructions.hpp"

namespace zvm::detail {
namespace {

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

/// "invalid opcode 0x.." for each byte.
constexpr auto kInvalidTexts = [] {
  constexpr char prefix[] = "invalid opcode 0x";
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, sizeof prefix + 2>, 256> t{};
  for (int op = 0; op < 256; ++op) {
    for (std::size_t i = 0; i + 1 < sizeof prefix; ++i) t[op][i] = prefix[i];
    t[op][sizeof prefix - 1] = digits[op >> 4];
    t[op][sizeof prefix] = digits[op & 15];
  }
  return t;
}();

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
      const std::int64_t deposit = static_cast<std::int64_t>(r.output.size()) * kCosts.code_deposit_byte;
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
      // A few calls can take long (precompiles priced low per unit of work):
      // a run that may be stopped asks before each one too.
      if (ctx_.stop != nullptr && !stopped_ && ctx_.stop->stop_requested()) {
        stopped_ = true;
        blocks_to_stop_check_ = 1;
      }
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

// How often a run that may be stopped asks: a few tens of microseconds of work.
constexpr std::uint32_t kBlocksPerStopCheck = 4096;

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

// The loop owns the instruction pointer, the stack top and the gas counter; instructions
// are functions (instructions.hpp, state_instructions.hpp) and each handler below only
// calls one and follows its status. Jumps, pushes, PC and GAS read or move the instruction
// pointer or the gas counter, so they stay here.
Executor::Exit Executor::interpret(Frame& f) {
  const std::uint8_t* const code = f.code->padded.data();
  const Code& code_info = *f.code;
  const BlockCost* const blocks = code_info.blocks.data();
  uint256* const stack_base = f.stack.get();
  uint256* sp = stack_base + f.stack_size;
  std::int64_t gas = f.gas;
  ZVM_PINNED(const std::uint8_t* ip, "r12") = code + f.pc;  // f.pc is always where a block starts
  const Message& msg = f.msg;
  const BlockEnv& block = *ctx_.block;
  const ztypes::StopSignal* const stop = ctx_.stop;
  OpStatus status = OpStatus::next;  // why the loop stops, set on the way to `leave`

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
#define ZVM_LEAVE(why) \
  do {                 \
    status = (why);    \
    goto leave;        \
  } while (0)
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
  // After an instruction that closes its block, the next one starts a new block.
#define ZVM_NEXT(opcode)                     \
  do {                                       \
    if constexpr (ends_block(opcode))        \
      ZVM_ENTER(opcode);                     \
    else                                     \
      ZVM_STEP(opcode);                      \
  } while (0)
  // An instruction that cannot fail.
#define ZVM_RUN(opcode, ...) \
  do {                       \
    __VA_ARGS__;             \
    ZVM_NEXT(opcode);        \
  } while (0)
  // An instruction that charges gas or can fail: any status but `next` stops the loop.
#define ZVM_CHECKED(opcode, ...)                                                          \
  do {                                                                                    \
    const OpResult result_ = __VA_ARGS__;                                                 \
    gas = result_.gas_left;                                                               \
    if (result_.status != OpStatus::next) [[unlikely]] ZVM_LEAVE(result_.status);        \
    ZVM_NEXT(opcode);                                                                     \
  } while (0)
  // An instruction that always stops the loop: a message to run, or the end of the frame.
#define ZVM_EXIT(...)                         \
  do {                                        \
    const OpResult result_ = __VA_ARGS__;     \
    gas = result_.gas_left;                   \
    ZVM_LEAVE(result_.status);                \
  } while (0)
#define ZVM_S StackTop{sp}

  // Entering a block pays its base gas and checks its stack at once. When that fails the
  // block runs instruction by instruction, so the halt (its reason, the point) is the same.
begin_block: {
  // A run that may be stopped asks between blocks, every so many of them.
  if (stop != nullptr && --blocks_to_stop_check_ == 0) [[unlikely]] {
    if (stopped_ || stop->stop_requested()) {
      stopped_ = true;
      blocks_to_stop_check_ = 1;
      ZVM_LEAVE(OpStatus::stopped);
    }
    blocks_to_stop_check_ = kBlocksPerStopCheck;
  }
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
  if (!lim.defined) ZVM_LEAVE(OpStatus::invalid_instruction);
  const std::size_t height = static_cast<std::size_t>(sp - stack_base);
  if (height < lim.min_height) ZVM_LEAVE(OpStatus::stack_underflow);
  if (height > lim.max_height) ZVM_LEAVE(OpStatus::stack_overflow);
  gas -= lim.gas;
  if (gas < 0) ZVM_LEAVE(OpStatus::out_of_gas);
  if (op == OP_JUMPDEST) {
    ++ip;
    ZVM_DISPATCH();
  }
  goto* kTables.fast[op];
}

  {
    op_STOP: ZVM_LEAVE(OpStatus::stop);
    op_ADD: ZVM_RUN(OP_ADD, instr::add(ZVM_S));
    op_MUL: ZVM_RUN(OP_MUL, instr::mul(ZVM_S));
    op_SUB: ZVM_RUN(OP_SUB, instr::sub(ZVM_S));
    op_DIV: ZVM_RUN(OP_DIV, instr::div(ZVM_S));
    op_SDIV: ZVM_RUN(OP_SDIV, instr::sdiv(ZVM_S));
    op_MOD: ZVM_RUN(OP_MOD, instr::mod(ZVM_S));
    op_SMOD: ZVM_RUN(OP_SMOD, instr::smod(ZVM_S));
    op_ADDMOD: ZVM_RUN(OP_ADDMOD, instr::addmod(ZVM_S));
    op_MULMOD: ZVM_RUN(OP_MULMOD, instr::mulmod(ZVM_S));
    op_EXP: ZVM_CHECKED(OP_EXP, instr::exp(ZVM_S, gas));
    op_SIGNEXTEND: ZVM_RUN(OP_SIGNEXTEND, instr::signextend(ZVM_S));
    op_LT: ZVM_RUN(OP_LT, instr::lt(ZVM_S));
    op_GT: ZVM_RUN(OP_GT, instr::gt(ZVM_S));
    op_SLT: ZVM_RUN(OP_SLT, instr::slt(ZVM_S));
    op_SGT: ZVM_RUN(OP_SGT, instr::sgt(ZVM_S));
    op_EQ: ZVM_RUN(OP_EQ, instr::eq(ZVM_S));
    op_ISZERO: ZVM_RUN(OP_ISZERO, instr::iszero(ZVM_S));
    op_AND: ZVM_RUN(OP_AND, instr::and_(ZVM_S));
    op_OR: ZVM_RUN(OP_OR, instr::or_(ZVM_S));
    op_XOR: ZVM_RUN(OP_XOR, instr::xor_(ZVM_S));
    op_NOT: ZVM_RUN(OP_NOT, instr::not_(ZVM_S));
    op_BYTE: ZVM_RUN(OP_BYTE, instr::byte(ZVM_S));
    op_SHL: ZVM_RUN(OP_SHL, instr::shl(ZVM_S));
    op_SHR: ZVM_RUN(OP_SHR, instr::shr(ZVM_S));
    op_SAR: ZVM_RUN(OP_SAR, instr::sar(ZVM_S));
    op_KECCAK256: ZVM_CHECKED(OP_KECCAK256, instr::keccak256(ZVM_S, gas, f.memory));

    op_ADDRESS: ZVM_RUN(OP_ADDRESS, ZVM_S[-1] = from_address(msg.recipient));
    op_BALANCE: ZVM_CHECKED(OP_BALANCE, instr::balance(ZVM_S, gas, world_));
    op_ORIGIN: ZVM_RUN(OP_ORIGIN, ZVM_S[-1] = from_address(ctx_.tx->caller));
    op_CALLER: ZVM_RUN(OP_CALLER, ZVM_S[-1] = from_address(msg.sender));
    op_CALLVALUE: ZVM_RUN(OP_CALLVALUE, ZVM_S[-1] = msg.value);
    op_CALLDATALOAD: ZVM_RUN(OP_CALLDATALOAD, instr::calldataload(ZVM_S, msg.input));
    op_CALLDATASIZE: ZVM_RUN(OP_CALLDATASIZE, ZVM_S[-1] = uint256(msg.input.size()));
    op_CALLDATACOPY: ZVM_CHECKED(OP_CALLDATACOPY, instr::copy_to_memory<PastEnd::zeros>(ZVM_S, gas, f.memory, msg.input));
    op_CODESIZE: ZVM_RUN(OP_CODESIZE, ZVM_S[-1] = uint256(code_info.size));
    op_CODECOPY: ZVM_CHECKED(OP_CODECOPY, instr::copy_to_memory<PastEnd::zeros>(ZVM_S, gas, f.memory, code_info.bytes()));
    op_GASPRICE: ZVM_RUN(OP_GASPRICE, ZVM_S[-1] = ctx_.gas_price);
    op_EXTCODESIZE: ZVM_CHECKED(OP_EXTCODESIZE, instr::extcodesize(ZVM_S, gas, world_));
    op_EXTCODECOPY: ZVM_CHECKED(OP_EXTCODECOPY, instr::extcodecopy(ZVM_S, gas, f.memory, world_));
    op_RETURNDATASIZE: ZVM_RUN(OP_RETURNDATASIZE, ZVM_S[-1] = uint256(f.return_data.size()));
    op_RETURNDATACOPY:
      ZVM_CHECKED(OP_RETURNDATACOPY, instr::copy_to_memory<PastEnd::halt>(ZVM_S, gas, f.memory, f.return_data));
    op_EXTCODEHASH: ZVM_CHECKED(OP_EXTCODEHASH, instr::extcodehash(ZVM_S, gas, world_));

    op_BLOCKHASH: ZVM_RUN(OP_BLOCKHASH, instr::blockhash(ZVM_S, block));
    op_COINBASE: ZVM_RUN(OP_COINBASE, ZVM_S[-1] = from_address(block.coinbase));
    op_TIMESTAMP: ZVM_RUN(OP_TIMESTAMP, ZVM_S[-1] = uint256(block.timestamp));
    op_NUMBER: ZVM_RUN(OP_NUMBER, ZVM_S[-1] = uint256(block.number));
    op_PREVRANDAO: ZVM_RUN(OP_PREVRANDAO, ZVM_S[-1] = block.prevrandao);
    op_GASLIMIT: ZVM_RUN(OP_GASLIMIT, ZVM_S[-1] = block.gas_limit);
    op_CHAINID: ZVM_RUN(OP_CHAINID, ZVM_S[-1] = block.chain_id);
    op_SELFBALANCE: ZVM_RUN(OP_SELFBALANCE, ZVM_S[-1] = f.self->balance);
    op_BASEFEE: ZVM_RUN(OP_BASEFEE, ZVM_S[-1] = block.base_fee);
    op_BLOBHASH: ZVM_RUN(OP_BLOBHASH, instr::blobhash(ZVM_S, ctx_.tx->blob_hashes));
    op_BLOBBASEFEE: ZVM_RUN(OP_BLOBBASEFEE, ZVM_S[-1] = ctx_.blob_base_fee);

    op_POP: ZVM_NEXT(OP_POP);
    op_MLOAD: ZVM_CHECKED(OP_MLOAD, instr::mload(ZVM_S, gas, f.memory));
    op_MSTORE: ZVM_CHECKED(OP_MSTORE, instr::mstore(ZVM_S, gas, f.memory));
    op_MSTORE8: ZVM_CHECKED(OP_MSTORE8, instr::mstore8(ZVM_S, gas, f.memory));
    op_SLOAD: ZVM_CHECKED(OP_SLOAD, instr::sload(ZVM_S, gas, world_, *f.self));
    op_SSTORE: ZVM_CHECKED(OP_SSTORE, instr::sstore(ZVM_S, gas, world_, *f.self, msg.is_static));
    op_JUMP: {
      const uint256& dest = ZVM_S[0];
      if (!dest.fits_u64() || !code_info.is_jumpdest(dest.low())) ZVM_LEAVE(OpStatus::invalid_jump);
      ip = code + dest.low();
      --sp;
      goto begin_block;
    }
    op_JUMPI: {
      const StackTop s{sp};
      if (s[1]) {
        if (!s[0].fits_u64() || !code_info.is_jumpdest(s[0].low())) ZVM_LEAVE(OpStatus::invalid_jump);
        ip = code + s[0].low();
        sp -= 2;
        goto begin_block;
      }
      ZVM_ENTER(OP_JUMPI);
    }
    op_PC: ZVM_RUN(OP_PC, ZVM_S[-1] = uint256(static_cast<std::uint64_t>(ip - code)));
    op_MSIZE: ZVM_RUN(OP_MSIZE, ZVM_S[-1] = uint256(f.memory.size()));
    op_GAS: ZVM_RUN(OP_GAS, ZVM_S[-1] = uint256(static_cast<std::uint64_t>(gas)));
    op_JUMPDEST: ZVM_NEXT(OP_JUMPDEST);  // reached only through the checked path
    op_TLOAD: ZVM_RUN(OP_TLOAD, instr::tload(ZVM_S, world_, msg.recipient));
    op_TSTORE: ZVM_CHECKED(OP_TSTORE, instr::tstore(ZVM_S, gas, world_, *f.self, msg.is_static));
    op_MCOPY: ZVM_CHECKED(OP_MCOPY, instr::mcopy(ZVM_S, gas, f.memory));
    op_PUSH0: ZVM_RUN(OP_PUSH0, ZVM_S[-1] = uint256{});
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
  op_##name : ZVM_RUN(opcode, instr::dup(ZVM_S, (opcode) - OP_DUP1 + 1));
    ZVM_DUP_OPS(ZVM_DUP_CASE)
#undef ZVM_DUP_CASE
#define ZVM_SWAP_CASE(name, opcode, g, i, o) \
  op_##name : ZVM_RUN(opcode, instr::swap(ZVM_S, (opcode) - OP_SWAP1 + 1));
    ZVM_SWAP_OPS(ZVM_SWAP_CASE)
#undef ZVM_SWAP_CASE

    op_LOG0: ZVM_CHECKED(OP_LOG0, instr::log<0>(ZVM_S, gas, f, world_));
    op_LOG1: ZVM_CHECKED(OP_LOG1, instr::log<1>(ZVM_S, gas, f, world_));
    op_LOG2: ZVM_CHECKED(OP_LOG2, instr::log<2>(ZVM_S, gas, f, world_));
    op_LOG3: ZVM_CHECKED(OP_LOG3, instr::log<3>(ZVM_S, gas, f, world_));
    op_LOG4: ZVM_CHECKED(OP_LOG4, instr::log<4>(ZVM_S, gas, f, world_));

    op_CREATE: ZVM_EXIT(instr::create<CallKind::create>(ZVM_S, gas, f));
    op_CALL: ZVM_EXIT(instr::call<CallKind::call>(ZVM_S, gas, f, world_));
    op_CALLCODE: ZVM_EXIT(instr::call<CallKind::callcode>(ZVM_S, gas, f, world_));
    op_RETURN: ZVM_EXIT(instr::leave_with_output<OpStatus::ret>(ZVM_S, gas, f));
    op_DELEGATECALL: ZVM_EXIT(instr::call<CallKind::delegatecall>(ZVM_S, gas, f, world_));
    op_CREATE2: ZVM_EXIT(instr::create<CallKind::create2>(ZVM_S, gas, f));
    op_STATICCALL: ZVM_EXIT(instr::call<CallKind::staticcall>(ZVM_S, gas, f, world_));
    op_REVERT: ZVM_EXIT(instr::leave_with_output<OpStatus::revert>(ZVM_S, gas, f));
    op_SELFDESTRUCT: ZVM_EXIT(instr::selfdestruct(ZVM_S, gas, world_, *f.self, msg.is_static));

    op_undefined:
    op_INVALID: ZVM_LEAVE(OpStatus::invalid_instruction);
  }

  // The instruction at `ip` stopped the loop. A message to run suspends the frame after it,
  // with its inputs popped; the result is pushed when the frame resumes.
leave:
  if (status == OpStatus::call) {
    sp -= kOpTraits[*ip].stack_in;
    ++ip;
  }
  ZVM_SAVE();
  switch (status) {
    case OpStatus::call: return Exit::call;
    case OpStatus::stop: return Exit::stop;
    case OpStatus::ret: return Exit::ret;
    case OpStatus::revert: return Exit::revert;
    case OpStatus::invalid_instruction: f.halt_reason = kInvalidTexts[*ip].data(); return Exit::halt;
    default: f.halt_reason = halt_text(status); return Exit::halt;
  }
#undef ZVM_S
#undef ZVM_PINNED
#undef ZVM_EXIT
#undef ZVM_CHECKED
#undef ZVM_RUN
#undef ZVM_NEXT
#undef ZVM_ENTER
#undef ZVM_STEP
#undef ZVM_DISPATCH
#undef ZVM_LEAVE
#undef ZVM_SAVE
}

}  // namespace zvm::detail
