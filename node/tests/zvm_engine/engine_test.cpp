// Engine behaviour through execute_transaction: halts, refusals, charging, creates, depth.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "zvm_engine/engine_fixture.hpp"

namespace {

using namespace zvm;
using namespace zvm::testing;

const Address kCaller = address(0xaa, 0xaa);
const Address kContract = address(0xcc, 0xcc);
const uint256 kFunds = uint256(1000000000000000000ULL);

// With the test block's base fee of 10, the price paid is min(20, 10 + 2) = 12 per gas. The
// up-front check uses the full 20, so the default call needs 2,000,000 in the caller's account.
TxEnv call_tx(std::uint64_t gas = 100000) {
  TxEnv tx;
  tx.caller = kCaller;
  tx.to = kContract;
  tx.gas_limit = gas;
  tx.max_fee_per_gas = uint256(20);
  tx.max_priority_fee_per_gas = uint256(2);
  tx.nonce = 0;
  return tx;
}

MemoryState world_with(const std::string& code_hex) {
  MemoryState s;
  // Indexing creates the account with nonce 0, which is the nonce call_tx sets.
  s.accounts[kCaller].balance = kFunds;
  s.accounts[kContract].code = hex(code_hex);
  return s;
}

std::string repeat(const std::string& part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

// `output` is hex text. `reason` is empty for an ending that is not a halt, and is compared in
// full.
struct HaltCase {
  const char* name;
  std::string code;
  Status status;
  const char* reason;
  const char* output;
};

TEST(Engine, OutcomeOfEachEndingAndItsCharging) {
  // Some codes traced: 600356 jumps to 3, one past its last byte. 600456605b00 jumps to 4, where a
  // 0x5b does sit, but as the operand of the PUSH1 at 3. 6101ff6000526002601efd stores 0x01ff as a
  // 32-byte word and reverts with 2 bytes from offset 30, the end of that word. The overflow case
  // pushes 1025 words, one over the limit of 1024.
  const std::vector<HaltCase> cases = {
      {"stop", "00", Status::success, "", ""},
      {"return", "602a5f5260205ff3", Status::success, "", "000000000000000000000000000000000000000000000000000000000000002a"},
      {"revert keeps data", "6101ff6000526002601efd", Status::revert, "", "01ff"},
      {"revert without data", "5f5ffd", Status::revert, "", ""},
      {"designated invalid", "fe", Status::halt, "invalid opcode 0xfe", ""},
      {"undefined byte", "0c", Status::halt, "invalid opcode 0x0c", ""},
      {"stack underflow", "01", Status::halt, "stack underflow", ""},
      {"stack overflow", repeat("5f", 1025), Status::halt, "stack overflow", ""},
      {"jump outside code", "600356", Status::halt, "invalid jump destination", ""},
      {"jump into push data", "600456605b00", Status::halt, "invalid jump destination", ""},
      {"memory offset 2^62", "67400000000000000051", Status::halt, "out of gas", ""},
      {"memory end past 2^32", "64010000000051", Status::halt, "out of gas", ""},
      {"return data out of bounds", "6001600060003e", Status::halt, "return data out of bounds", ""},
      {"out of gas in a loop", "5b5f56", Status::halt, "out of gas", ""},
  };
  for (const HaltCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state = world_with(c.code);
    auto r = execute_transaction(test_block(), call_tx(), state);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->halt_reason, c.reason);
    EXPECT_EQ(r->output, hex(c.output));
    if (c.status == Status::halt) EXPECT_EQ(r->gas_used, 100000u);  // a halt consumes everything
    else EXPECT_LT(r->gas_used, 100000u);  // success and revert give back what is left
    // 21000 is the intrinsic cost of a transaction, so even a lone STOP pays it.
    EXPECT_GE(r->gas_used, 21000u);
    // Charging: the caller pays gas used at base fee + tip; the coinbase gets the tip only.
    const AccountState* caller = find_account(*r, kCaller);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->nonce, 1u);
    // Traced for STOP: 21000 gas at 12 takes 252,000 from the caller. The coinbase gets 21000 * 2
    // = 42,000 and the other 210,000, the base fee part, is credited to nobody.
    EXPECT_EQ(caller->balance, kFunds - uint256(r->gas_used) * uint256(12));
    const AccountState* coinbase = find_account(*r, test_block().coinbase);
    ASSERT_NE(coinbase, nullptr);
    // The coinbase has no account in this world, so its balance starts at zero and equals the tip
    // exactly.
    EXPECT_EQ(coinbase->balance, uint256(r->gas_used) * uint256(2));
  }
}

TEST(Engine, RevertUndoesStateButNotTheCharge) {
  // SSTORE(0, 1), LOG0, then REVERT: nothing of it stays.
  MemoryState state = world_with("60015f555f5fa05f5ffd");
  auto r = execute_transaction(test_block(), call_tx(), state);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, Status::revert);
  EXPECT_TRUE(r->logs.empty());
  const AccountState* contract = find_account(*r, kContract);
  ASSERT_NE(contract, nullptr);
  // slot_value gives zero whether the reverted slot is still listed or not, so the check does not
  // depend on how the engine reports it. A surviving write would show as 1.
  EXPECT_EQ(slot_value(*contract, uint256(0)), uint256(0));
}

// `change` gets both the transaction and the world, since some rules depend on the sender's
// account and others on the transaction alone.
struct RefusalCase {
  const char* name;
  std::function<void(TxEnv&, MemoryState&)> change;
};

TEST(Engine, InvalidTransactionsAreRefusedBeforeRunning) {
  // The loop sees that a run was refused but not by which rule, so a new case should break just
  // one. That is why the fee cases lower the max fee and the priority fee together, and why the
  // absent sender also drops its nonce. Boundaries sit one step over: the value leaves kFunds
  // short by 1 after 100000 * 20 for gas; one non-zero data byte costs 16, so 21016 is needed
  // against a limit of 21015; 49153 bytes of init code is one above 49152.
  const std::vector<RefusalCase> cases = {
      {"nonce too high", [](TxEnv& tx, MemoryState&) { tx.nonce = 1; }},
      {"nonce too low", [](TxEnv& tx, MemoryState& s) { s.accounts[kCaller].nonce = 5; tx.nonce = 4; }},
      {"nonce at its maximum", [](TxEnv& tx, MemoryState& s) { s.accounts[kCaller].nonce = ~0ULL; tx.nonce.reset(); }},
      {"sender with code", [](TxEnv&, MemoryState& s) { s.accounts[kCaller].code = hex("00"); }},
      {"sender without account", [](TxEnv& tx, MemoryState&) { tx.caller = address(0x77); tx.nonce.reset(); }},
      {"balance below gas * max fee + value",
       [](TxEnv& tx, MemoryState&) { tx.value = kFunds - uint256(100000 * 20) + uint256(1); }},
      {"cost above 2^256", [](TxEnv& tx, MemoryState&) { tx.max_fee_per_gas = tx.max_priority_fee_per_gas = uint256::max(); }},
      {"intrinsic gas too low", [](TxEnv& tx, MemoryState&) { tx.gas_limit = 20999; }},
      {"data costs more than the limit", [](TxEnv& tx, MemoryState&) { tx.gas_limit = 21015; tx.data = {1}; }},
      {"gas above the block limit", [](TxEnv& tx, MemoryState&) { tx.gas_limit = (1ULL << 50) + 1; }},
      {"max fee below base fee", [](TxEnv& tx, MemoryState&) { tx.max_fee_per_gas = tx.max_priority_fee_per_gas = uint256(9); }},
      {"priority above max fee", [](TxEnv& tx, MemoryState&) { tx.max_priority_fee_per_gas = uint256(21); }},
      {"init code too large", [](TxEnv& tx, MemoryState&) { tx.to.reset(); tx.gas_limit = 10000000; tx.data.assign(49153, 0); }},
      {"blob create", [](TxEnv& tx, MemoryState&) { tx.to.reset(); tx.max_fee_per_blob_gas = uint256(1); tx.blob_hashes = {Bytes32{1}}; }},
      {"blob transaction without blobs", [](TxEnv& tx, MemoryState&) { tx.max_fee_per_blob_gas = uint256(1); }},
      {"blob hash version", [](TxEnv& tx, MemoryState&) { tx.max_fee_per_blob_gas = uint256(1); tx.blob_hashes = {Bytes32{2}}; }},
      {"seven blobs", [](TxEnv& tx, MemoryState&) { tx.max_fee_per_blob_gas = uint256(1); tx.blob_hashes.assign(7, Bytes32{1}); }},
      {"blob fee cap below blob price", [](TxEnv& tx, MemoryState&) { tx.max_fee_per_blob_gas = uint256(0); tx.blob_hashes = {Bytes32{1}}; }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // World and transaction are built anew for each case, because `change` edits them in place.
    MemoryState state = world_with("00");
    TxEnv tx = call_tx();
    c.change(tx, state);
    auto r = execute_transaction(test_block(), tx, state);
    EXPECT_FALSE(r.ok());
  }
  // The same transaction untouched runs, and a missing nonce is not checked.
  MemoryState state = world_with("00");
  // Nonce 9 would clash with the 0 set by call_tx; resetting the field is what lets this run
  // through.
  state.accounts[kCaller].nonce = 9;
  TxEnv tx = call_tx();
  tx.nonce.reset();
  EXPECT_TRUE(execute_transaction(test_block(), tx, state).ok());
}

TEST(Engine, SstoreCostsRefundsAndStipend) {
  // Slot 0 of the contract holds `stored` (0 = empty) before the call.
  struct Case {
    const char* name;
    const char* code;
    std::uint64_t stored;
    // When set, the transaction lists the contract and its slot 0, which adds 2400 + 1900 up front
    // and makes the slot warm, so the 2100 cold charge falls away.
    bool access_list;
    std::uint64_t gas_limit;
    Status status;
    // gas_used is net of the refund. First case: 21000 + 4 + 5000 = 26004 spent, less 4800, is
    // 21204. The refund is paid whole because it stays under a fifth of the gas spent, 26004 / 5 =
    // 5200. `present` is the slot's value after the run.
    std::uint64_t gas_used, refund, present;
  } cases[] = {
      // PUSH0 PUSH0 SSTORE: 21000 + 2 + 2 + (2100 cold + 2900 reset), refund 4800
      {"cold slot cleared", "5f5f5500", 1, false, 100000, Status::success, 21204, 4800, 0},
      // + 2400 + 1900 for the list, the slot warm: 2900, refund 4800
      {"slot warmed by the access list", "5f5f5500", 1, true, 100000, Status::success, 23404, 4800, 0},
      // PUSH1 1 PUSH1 0 SSTORE: 21000 + 3 + 3 + (2100 cold + 20000 set)
      {"empty slot set", "600160005500", 0, false, 100000, Status::success, 43106, 0, 1},
      // The same value again: a warm read's price only.
      {"no-op store, warm", "5f5f5500", 0, true, 100000, Status::success, 25404, 0, 0},
      // 25304 spent before the SSTORE: it needs more than 2300 left.
      {"2300 left is not enough", "5f5f5500", 0, true, 25304 + 2300, Status::halt, 25304 + 2300, 0, 0},
      {"2301 left is enough", "5f5f5500", 0, true, 25304 + 2301, Status::success, 25404, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state = world_with(c.code);
    // A stored value of 0 leaves the map without an entry, so the account also reports no storage.
    if (c.stored) state.accounts[kContract].storage[uint256(0)] = uint256(c.stored);
    TxEnv tx = call_tx(c.gas_limit);
    if (c.access_list) tx.access_list.push_back({kContract, {uint256(0)}});
    auto r = execute_transaction(test_block(), tx, state);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->gas_used, c.gas_used);
    EXPECT_EQ(r->gas_refunded, c.refund);
    // Only a successful run has a final slot value to compare; for the halted case the status and
    // the gas say it all.
    if (c.status != Status::success) continue;
    const AccountState* contract = find_account(*r, kContract);
    ASSERT_NE(contract, nullptr);
    if (c.stored == c.present) continue;  // nothing written
    ASSERT_EQ(contract->slots.size(), 1u);
    // `original` is the value from before the transaction and `present` the one after it, so a
    // cleared slot reads 1 then 0.
    EXPECT_EQ(contract->slots[0].original, uint256(c.stored));
    EXPECT_EQ(contract->slots[0].present, uint256(c.present));
  }
}

TEST(Engine, SstoreGasAndRefundOfEachSequenceOfWrites) {
  // The cases of EIP-3529 on a slot warmed by the access list: the gas of the code alone and
  // the refund counter at the end. Call data of 100,000 gas lifts the refund cap (a fifth of
  // the gas used) above every refund, so the counter shows whole.
  struct Case {
    const char* code;
    std::uint64_t original;
    // Each write has two PUSH1 at 3 gas. Setting an empty slot and clearing it again costs 12 +
    // 20000 + 100 = 20112 and refunds 20000 - 100 = 19900. The last case writes 0, 1, 0 over 1: 18
    // + 2900 + 100 + 2900 = 5918. Its refund goes up 4800 for the clear, down 4800 and up 2800
    // when the original returns, then up 4800 again, ending at 7600.
    std::uint64_t code_gas, refund;
  } cases[] = {
      {"60006000556000600055", 0, 212, 0},
      {"60006000556001600055", 0, 20112, 0},
      {"60016000556000600055", 0, 20112, 19900},
      {"60016000556002600055", 0, 20112, 0},
      {"60016000556001600055", 0, 20112, 0},
      {"60006000556000600055", 1, 3012, 4800},
      {"60006000556001600055", 1, 3012, 2800},
      {"60006000556002600055", 1, 3012, 0},
      {"60026000556000600055", 1, 3012, 4800},
      {"60026000556003600055", 1, 3012, 0},
      {"60026000556001600055", 1, 3012, 2800},
      {"60026000556002600055", 1, 3012, 0},
      {"60016000556000600055", 1, 3012, 4800},
      {"60016000556002600055", 1, 3012, 0},
      {"60016000556001600055", 1, 212, 0},
      {"600160005560006000556001600055", 0, 40118, 19900},
      {"600060005560016000556000600055", 1, 5918, 7600},
  };
  // The data bytes are 0xff, and a non-zero byte costs 16 gas. The cheapest case then spends 21000
  // + 100000 + 4300 + 212 = 125512, a fifth of which is 25102, above the largest refund of 19900.
  const std::uint64_t data_gas = 6250 * 16, access_list_gas = 2400 + 1900;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " over " + std::to_string(c.original));
    MemoryState state = world_with(c.code);
    if (c.original) state.accounts[kContract].storage[uint256(0)] = uint256(c.original);
    // The dearest case spends 21000 + 100000 + 4300 + 40118 = 165418, so 200000 lets every case
    // finish.
    TxEnv tx = call_tx(200000);
    tx.access_list.push_back({kContract, {uint256(0)}});
    tx.data.assign(6250, 0xff);
    auto r = execute_transaction(test_block(), tx, state);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->status, Status::success) << r->halt_reason;
    // Adding the refund back gives the gas spent before it was taken off; with the fixed parts
    // known, what remains is the cost of the code alone.
    EXPECT_EQ(r->gas_used + r->gas_refunded, 21000 + data_gas + access_list_gas + c.code_gas);
    EXPECT_EQ(r->gas_refunded, c.refund);
  }
}

TEST(Engine, CreateDeploysReturnedCode) {
  MemoryState state;
  state.accounts[kCaller].balance = kFunds;
  state.accounts[kCaller].nonce = 7;
  TxEnv tx = call_tx(200000);
  tx.to.reset();
  tx.nonce = 7;
  tx.value = uint256(5);
  // PUSH6 <runtime> PUSH0 MSTORE PUSH1 6 PUSH1 26 RETURN
  tx.data = hex("65602a600055005f526006601af3");
  auto r = execute_transaction(test_block(), tx, state);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->status, Status::success);
  ASSERT_TRUE(r->created_address.has_value());
  // The address comes from the sender's nonce before the transaction raises it: 7 here, while the
  // caller ends at 8.
  EXPECT_EQ(*r->created_address, create_address(kCaller, 7));
  EXPECT_EQ(r->output, hex("602a60005500"));
  const AccountState* created = find_account(*r, *r->created_address);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->created);
  EXPECT_TRUE(created->survives());
  // A new contract starts at nonce 1, not 0 (EIP-161).
  EXPECT_EQ(created->nonce, 1u);
  EXPECT_EQ(created->balance, uint256(5));
  EXPECT_EQ(Bytes(created->code->bytes().begin(), created->code->bytes().end()), hex("602a60005500"));
  EXPECT_EQ(find_account(*r, kCaller)->nonce, 8u);

  // Code starting with 0xEF is refused: the create halts and nothing is deployed.
  tx.data = hex("60ef5f5360015ff3");
  // The first run did not change `state`, so the caller is still at nonce 7 and the same
  // transaction nonce is accepted again.
  r = execute_transaction(test_block(), tx, state);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, Status::halt);
  EXPECT_FALSE(r->created_address.has_value());
}

TEST(Engine, AddressesOfCreateAndCreate2) {
  // Known vectors: CREATE from 0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0 at nonces 0 and 1,
  // CREATE2 example 0 of EIP-1014.
  Address sender;
  const Bytes s = hex("6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0");
  std::copy(s.begin(), s.end(), sender.begin());
  // Nonce 0 and nonce 1 take different forms in the RLP that is hashed: zero is the empty string,
  // 0x80, while one is the byte 0x01 itself.
  const Address a0 = create_address(sender, 0), a1 = create_address(sender, 1);
  EXPECT_EQ(Bytes(a0.begin(), a0.end()), hex("cd234a471b72ba2f1ccf0a70fcaba648a5eecd8d"));
  EXPECT_EQ(Bytes(a1.begin(), a1.end()), hex("343c43a37d37dff08ae8c4a11544c718abb4fcf8"));
  // CREATE2 hashes the init code, not the deployed code. In this vector the init code is the one
  // byte 0x00, with a zero deployer and a zero salt.
  const Bytes32 init_hash = keccak256(hex("00"));
  const Address c2 = create2_address(Address{}, Bytes32{}, init_hash);
  EXPECT_EQ(Bytes(c2.begin(), c2.end()), hex("4d1a2e2bb4f88f0250f26ffff098b0b30b26bf38"));
}

// Each frame stores its depth + 1 in slot 0, then calls itself with all gas.
constexpr const char* kRecurse = "5f5c600101805f5d5f555f5f5f5f5f305af100";

// Carries the result out of the thread. It starts as an error, so a run that never stored a result
// fails the test with "not run".
struct DepthRun {
  ztypes::Result<TxResult> result = ztypes::err("not run");
};

// The code keeps its counter in transient slot 0: it loads it, adds 1, and writes the sum back
// there and to storage slot 0. The call at depth 1024 stores 1025 and its own CALL is refused for
// depth. Frames write before they call and not after, so unwinding leaves 1025 in place.
void* run_recursion(void* arg) {
  auto* run = static_cast<DepthRun*>(arg);
  MemoryState state = world_with(kRecurse);
  // A call passes on at most 63/64 of the gas left, so the supply shrinks at each level. Of 2^40
  // gas, a factor of (63/64)^1024 leaves roughly 109,000 at the deepest frame, before the frames'
  // own costs. A much smaller limit would end the recursion by gas instead of by depth.
  TxEnv tx = call_tx(1ULL << 40);
  tx.max_fee_per_gas = uint256(10);
  tx.max_priority_fee_per_gas = uint256(0);
  // At a price of 10 the gas needs 10 * 2^40 up front, which 2^50 covers.
  state.accounts[kCaller].balance = uint256(1ULL << 50);
  run->result = execute_transaction(test_block(), tx, state);
  return nullptr;
}

TEST(Engine, CallDepthLimitOnASmallNativeStack) {
  // 1025 nested frames (depths 0..1024) on a 256 KiB thread stack: no native recursion per call.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  DepthRun run;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_recursion, &run), 0);
  // `run` lives on this function's stack and the thread writes to it, so the join must come before
  // the result is read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.result->status, Status::success);
  const AccountState* contract = find_account(*run.result, kContract);
  ASSERT_NE(contract, nullptr);
  EXPECT_EQ(slot_value(*contract, uint256(0)), uint256(1025));
}

TEST(Engine, StaticCallCannotChangeState) {
  // The contract STATICCALLs 0xdd..dd, whose code tries SSTORE; the inner call fails (0 pushed),
  // the outer one (having kept gas back) stores that flag in slot 1.
  MemoryState state = world_with("5f5f5f5f73dd000000000000000000000000000000000000dd61fffffa60015500");
  state.accounts[address(0xdd, 0xdd)].code = hex("60016000550000");
  // Starting from 7 makes the stored flag a real change. A call that wrongly succeeded would leave
  // 1 here.
  state.accounts[kContract].storage[uint256(1)] = uint256(7);
  auto r = execute_transaction(test_block(), call_tx(200000), state);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, Status::success) << r->halt_reason;
  EXPECT_EQ(slot_value(*find_account(*r, kContract), uint256(1)), uint256(0));
  // The inner account is still reported although its frame failed; its slot must not show the 1 it
  // tried to write.
  const AccountState* inner = find_account(*r, address(0xdd, 0xdd));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(slot_value(*inner, uint256(0)), uint256(0));
}

TEST(Engine, AbsentAccountsReadAreReportedButDoNotSurvive) {
  // BALANCE of an absent address: it is loaded (for a write-back) yet did not come to exist.
  MemoryState state = world_with("73ee000000000000000000000000000000000000ee3100");
  auto r = execute_transaction(test_block(), call_tx(), state);
  ASSERT_TRUE(r.ok());
  const AccountState* absent = find_account(*r, address(0xee, 0xee));
  ASSERT_NE(absent, nullptr);
  EXPECT_FALSE(absent->existed);
  EXPECT_FALSE(absent->survives());
  // By contrast the contract has code, so it survives even though the run changed nothing in it.
  EXPECT_TRUE(find_account(*r, kContract)->survives());
}

}  // namespace

namespace {

TEST(Engine, PrecompileCallsChargeWhatTheyUseAndAFailingOneUsesAllItsGas) {
  // CALL(5000 gas, precompile, no value, no input), then SSTORE(0, success flag) over a stored 7.
  struct Case {
    const char* name;
    const char* precompile;
    // What CALL pushes, 1 for success and 0 for failure, and so the value slot 0 ends with.
    std::uint64_t flag;
    std::uint64_t gas_used;
  } cases[] = {
      // 21000 + 10 + 3 + 3 + 100 (warm) + 15 (identity) + 2 + 5000 (cold slot, reset)
      {"identity succeeds", "04", 1, 26133},
      // 0x0a refuses an empty input: the 5000 given are gone; clearing the slot refunds 4800
      {"point evaluation without input", "0a", 0, 21000 + 10 + 3 + 3 + 100 + 5000 + 2 + 5000 - 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `precompile` is the two-digit operand of the PUSH1 before it. The five PUSH0 are the output
    // size and offset, the input size and offset, and the value; 611388 pushes the 5000 gas.
    MemoryState state = world_with(std::string("5f5f5f5f5f60") + c.precompile + "611388f15f5500");
    // The stored 7 makes both flags a reset at the same 5000 cold price. Flag 1 replaces one
    // non-zero value with another and earns nothing; flag 0 clears the slot, which brings the 4800
    // refund.
    state.accounts[kContract].storage[uint256(0)] = uint256(7);
    auto r = execute_transaction(test_block(), call_tx(), state);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, Status::success);
    EXPECT_EQ(slot_value(*find_account(*r, kContract), uint256(0)), uint256(c.flag));
    EXPECT_EQ(r->gas_used, c.gas_used);
  }
}

}  // namespace
