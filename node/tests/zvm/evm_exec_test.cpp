// execute_evm_tx: dispatch, the block environment, the chain's balances as
// the EVM's, fees as gas used × price, the write-back after success, revert
// and halt, the error texts, and the ABI helpers.
#include "zcore/zvm/evm_exec.hpp"

#include <gtest/gtest.h>

#include "support/evm_balances.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/token_ledger.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace zvm {
namespace {

Bytes unhex(std::string_view text) { return *ztypes::hex_decode(text); }
std::string hex(std::span<const std::uint8_t> b) { return ztypes::hex_encode(b); }

Address addr(std::uint8_t last, std::uint8_t first = 0) {
  Address a{};
  a[0] = first;
  a[19] = last;
  return a;
}

const Address kCaller = addr(0xca, 0x11);
const Address kContract = addr(0xc0, 0x22);
constexpr ztypes::Amount kGwei = 1'000'000'000;
constexpr ztypes::Amount kFunds = ztypes::Amount{1'000'000'000'000'000'000ULL};
const zcore::EvmBlock kBlock{1383295058, 42, 1'772'712'000};

EvmAccount contract(std::string_view code_hex) {
  const Bytes code = unhex(code_hex);
  const auto digest = ztypes::keccak_256(code);
  Bytes32 h;
  std::copy(digest.begin(), digest.end(), h.begin());
  return EvmAccount{1, h, make_code_with_hash(code, h)};
}

// A state with kContract running `code_hex`, and the balances with kCaller funded.
struct World {
  explicit World(std::string_view code_hex = "00") {
    put_account(state, kContract, contract(code_hex));
    balances.values[kCaller] = kFunds;
  }
  ztypes::Result<EvmOutcome> run(EvmTxInput in) { return execute_evm_tx(state, std::move(in), balances); }
  ztypes::Amount balance(const Address& a) const { return balances.balance(a); }

  EvmState state = new_evm_state();
  ztest::MapBalances balances;
};

// A call priced as ethers prices it by default: max fee 3 gwei, priority 1 gwei (pays 2 gwei).
EvmTxInput call_of(const Address& to, Bytes data = {}, std::uint64_t gas = 1'000'000) {
  EvmTxInput in;
  in.caller = kCaller;
  in.target = to;
  in.data = std::move(data);
  in.gas_limit = gas;
  in.max_fee_per_gas = Word(static_cast<std::uint64_t>(3 * kGwei));
  in.max_priority_fee_per_gas = Word(static_cast<std::uint64_t>(kGwei));
  in.block = kBlock;
  return in;
}
constexpr ztypes::Amount kPrice = 2 * kGwei;

Word word_at(const Bytes& out, std::size_t i) { return from_be32(out.data() + 32 * i); }

// Each opcode's value stored at 32*i, then RETURN(0, 32*n).
std::string probe_code(const std::vector<std::string>& ops) {
  auto push2 = [](std::size_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "61%04zx", v & 0xffff);
    return std::string(buf);
  };
  std::string code;
  for (std::size_t i = 0; i < ops.size(); ++i) code += ops[i] + push2(i * 32) + "52";
  return code + push2(ops.size() * 32) + "6000f3";
}

// The engine sees the block being sealed: the network's chain id, the block's
// number and time, the chain's gas limit and base fee, and the price paid.
TEST(ExecuteEvmTx, BlockEnvironment) {
  struct Probe {
    const char* name;
    std::string code;
    Word expected;
  };
  const std::vector<Probe> probes = {
      {"CHAINID", "46", Word(1383295058)},
      {"NUMBER", "43", Word(42)},
      {"TIMESTAMP", "42", Word(1'772'712'000)},
      {"COINBASE", "41", Word(0)},
      {"BASEFEE", "48", Word(zcore::kBaseFeePerGas)},
      {"GASLIMIT", "45", Word(zcore::kBlockGasLimit)},
      {"PREVRANDAO", "44", Word(0)},
      {"BLOBBASEFEE", "4a", Word(1)},
      {"BLOCKHASH(0)", "600040", Word(0)},
      {"GASPRICE", "3a", Word(static_cast<std::uint64_t>(kPrice))},
      {"ORIGIN", "32", from_be(kCaller.data(), 20)},
  };
  std::vector<std::string> ops;
  for (const auto& p : probes) ops.push_back(p.code);
  World w(probe_code(ops));
  auto r = w.run(call_of(kContract));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->success) << r->failure;
  ASSERT_EQ(r->output.size(), probes.size() * 32);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(word_at(r->output, i), probes[i].expected) << probes[i].name;
  EXPECT_FALSE(r->created_address);
}

// One balance per address: BALANCE and SELFBALANCE read the chain's balances,
// and every coin the EVM moves lands in them.
TEST(ExecuteEvmTx, BalancesAreTheChains) {
  const Address payee = addr(0x99, 0x77);
  // BALANCE(caller) and SELFBALANCE to memory, CALL(gas, payee, 1000), return both words.
  World w("73" + hex(kCaller) + "31600052" "47602052" "6000600060006000" "6103e8" "73" + hex(payee) +
          "5af150" "60406000f3");
  w.balances.values[kContract] = 5000;
  auto r = w.run(call_of(kContract));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->success) << r->failure;
  // The caller's balance after the up-front charge of every gas at the price.
  EXPECT_EQ(word_at(r->output, 0), Word(static_cast<std::uint64_t>(kFunds - 1'000'000 * kPrice)));
  EXPECT_EQ(word_at(r->output, 1), Word(5000));
  EXPECT_EQ(w.balance(payee), 1000u);
  EXPECT_EQ(w.balance(kContract), 4000u);
  // Only the gas used is paid, and nobody is credited with it.
  EXPECT_EQ(w.balance(kCaller), kFunds - r->gas_used * kPrice);
  EXPECT_EQ(w.balance(Address{}), 0u);

  // Value with data to an address without code reaches it.
  const Address plain = addr(0x12, 0x34);
  EvmTxInput pay = call_of(plain, unhex("1234"), 100'000);
  pay.value = Word(10'000'000'000'000'000ULL);
  auto paid = w.run(pay);
  ASSERT_TRUE(paid.ok() && paid->success);
  EXPECT_EQ(paid->gas_used, 21'000u + 2 * 16);
  EXPECT_EQ(w.balance(plain), 10'000'000'000'000'000ULL);
}

TEST(ExecuteEvmTx, RevertAndHaltKeepTheirFeeOnly) {
  struct Case {
    const char* code;
    std::uint64_t gas;
    const char* failure;
    bool all_gas;
    zcore::EvmFailure kind;
    const char* halt_reason;
  } cases[] = {
      {"60006000fd", 100'000, "EVM revert: 0x", false, zcore::EvmFailure::Revert, ""},
      {"6101ff600052600260" "1efd", 100'000, "EVM revert: 0x01ff", false, zcore::EvmFailure::Revert, ""},
      // SSTORE(0, 1); REVERT(0, 0)
      {"6001600055" "60006000fd", 100'000, "EVM revert: 0x", false, zcore::EvmFailure::Revert, ""},
      {"fe", 100'000, "EVM halt: invalid opcode 0xfe", true, zcore::EvmFailure::Halt, "invalid opcode 0xfe"},
      {"01", 100'000, "EVM halt: stack underflow", true, zcore::EvmFailure::Halt, "stack underflow"},
      // JUMPDEST; JUMP to 0 for ever
      {"5b600056", 30'000, "EVM halt: out of gas", true, zcore::EvmFailure::Halt, "out of gas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    World w(c.code);
    EvmTxInput in = call_of(kContract, {}, c.gas);
    in.value = Word(77);
    auto r = w.run(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->failure, c.failure);
    EXPECT_EQ(r->failure_kind, c.kind);
    EXPECT_EQ(r->halt_reason, c.halt_reason);
    EXPECT_TRUE(r->logs.empty());
    if (c.all_gas)
      EXPECT_EQ(r->gas_used, c.gas);
    else
      EXPECT_LT(r->gas_used, c.gas);
    EXPECT_EQ(w.balance(kCaller), kFunds - r->gas_used * kPrice);
    EXPECT_EQ(w.balance(kContract), 0u);
    EXPECT_EQ(w.state.accounts.at(kCaller).nonce, 1u);
    auto slot = w.state.storage.find(SlotKey{kContract, Word(0)});
    if (slot != w.state.storage.end()) EXPECT_EQ(slot->second.present, Word(0));
  }
}

// A successful read of an absent address leaves the empty account behind.
TEST(ExecuteEvmTx, WritesBackEmptyAccountOfQueriedAddress) {
  const Address ghost = addr(0x77, 0x33);
  World w("73" + hex(ghost) + "3150" + "00");  // PUSH20 ghost; BALANCE; POP; STOP
  ASSERT_FALSE(w.state.accounts.count(ghost));
  auto r = w.run(call_of(kContract));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(w.state.accounts.count(ghost));
  const EvmAccount& e = w.state.accounts.at(ghost);
  EXPECT_EQ(e.nonce, 0u);
  EXPECT_EQ(hex(e.code_hash), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  ASSERT_TRUE(e.code);
  EXPECT_EQ(e.code->size, 0u);
  EXPECT_FALSE(w.balances.values.count(ghost));
}

// A code hash without code is an account without code: the call succeeds
// with empty output and the stored hash is kept.
TEST(ExecuteEvmTx, CodeHashWithoutCodeRunsNothing) {
  World w;
  const Address hollow = addr(0x55, 0x44);
  Bytes32 h;
  h.fill(0xab);
  put_account(w.state, hollow, EvmAccount{1, h, nullptr});
  auto r = w.run(call_of(hollow, unhex("deadbeef")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_TRUE(r->output.empty());
  EXPECT_EQ(w.state.accounts.at(hollow).code_hash, h);
}

// EXTCODEHASH answers the stored code hash (the built-ins hold a zero hash
// with code 0xfe), EXTCODESIZE the code, and an inner call of a built-in
// runs 0xfe and fails.
TEST(ExecuteEvmTx, StoredCodeHashAndInnerBuiltinCalls) {
  const Address odd = addr(0x66, 0x55);
  const std::string code =
      "73" + hex(odd) + "3f600052"                 // EXTCODEHASH(odd) -> [0]
      "6110013f602052"                             // EXTCODEHASH(0x1001) -> [32]
      "6110013b604052"                             // EXTCODESIZE(0x1001) -> [64]
      "600060006000600060006110016161a8f1606052"   // CALL(25000, 0x1001) -> [96]
      "60806000f3";
  World w(code);
  Bytes32 stored;
  stored.fill(0xab);
  put_account(w.state, odd, EvmAccount{1, stored, make_code_with_hash(Bytes{0x00}, stored)});
  auto r = w.run(call_of(kContract));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->output.size(), 128u);
  EXPECT_EQ(to_be32(word_at(r->output, 0)), stored);
  EXPECT_EQ(word_at(r->output, 1), Word(0));
  EXPECT_EQ(word_at(r->output, 2), Word(1));
  EXPECT_EQ(word_at(r->output, 3), Word(0));
  // The built-in's entry keeps its zero hash after the write-back.
  EXPECT_EQ(w.state.accounts.at(WZANVO_CONTRACT).code_hash, Bytes32{});
  EXPECT_EQ(w.state.accounts.at(odd).code_hash, stored);
}

TEST(ExecuteEvmTx, DispatchAndRefusals) {
  // Built-in addresses go to their contract alone, whatever the caller; a
  // refusal there costs the intrinsic gas and changes nothing else.
  World w;
  const auto before = encode_evm_state(w.state);
  for (const auto& [to, failure] : {std::pair{WZANVO_CONTRACT, "Invalid WZANVO call: no selector"},
                                    std::pair{AMM_ROUTER_CONTRACT, "Router: no selector"},
                                    std::pair{ZWBTC_CONTRACT, "zWBTC: no selector"}}) {
    const ztypes::Amount funds = w.balance(kCaller);
    auto r = w.run(call_of(to));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->failure, failure);
    EXPECT_EQ(r->failure_kind, zcore::EvmFailure::Refused);
    EXPECT_EQ(r->halt_reason, "");
    EXPECT_EQ(r->gas_used, 21'000u);
    EXPECT_EQ(w.balance(kCaller), funds - 21'000 * kPrice);
  }
  EXPECT_EQ(encode_evm_state(w.state), before);

  // Refusals before the run change nothing at all.
  struct Refusal {
    const char* name;
    EvmTxInput in;
    const char* error;
  };
  EvmTxInput unfunded = call_of(kContract);
  unfunded.caller = addr(0x42, 0x42);
  EvmTxInput cheap = call_of(WZANVO_CONTRACT);
  cheap.max_fee_per_gas = cheap.max_priority_fee_per_gas = Word(static_cast<std::uint64_t>(kGwei - 1));
  EvmTxInput over = call_of(kContract, {}, zcore::kBlockGasLimit + 1);
  EvmTxInput from_builtin = call_of(kContract);
  from_builtin.caller = WZANVO_CONTRACT;  // has code (EIP-3607)
  w.balances.values[WZANVO_CONTRACT] = kFunds;
  const Refusal refusals[] = {
      {"unfunded", unfunded, "EVM execution error: insufficient funds for gas * price + value"},
      {"unfunded built-in call", [&] { auto in = unfunded; in.target = ZWBTC_CONTRACT; return in; }(),
       "EVM execution error: insufficient funds for gas * price + value"},
      {"below the base fee", cheap, "EVM execution error: max fee per gas below the base fee"},
      {"above the block gas limit", over, "EVM execution error: gas limit above the block gas limit"},
      {"below the intrinsic gas", call_of(kContract, {}, 20'999), "EVM execution error: intrinsic gas too low"},
      {"caller with code", from_builtin, "EVM execution error: sender has code"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto state = encode_evm_state(w.state);
    const auto balances = w.balances.values;
    auto r = w.run(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(encode_evm_state(w.state), state);
    EXPECT_EQ(w.balances.values, balances);
  }

  // The same last two bytes with another byte set run on the engine.
  Address near = WZANVO_CONTRACT;
  near[0] = 0xff;
  auto engine = w.run(call_of(near));
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_TRUE(w.state.accounts.count(near));

  // Unpriced (read-only) calls need no funds and cost nothing.
  EvmTxInput free_call = unfunded;
  free_call.max_fee_per_gas = free_call.max_priority_fee_per_gas = Word{};
  auto free_run = w.run(free_call);
  ASSERT_TRUE(free_run.ok()) << free_run.error();
  EXPECT_TRUE(free_run->success);
}

// Coins sent to a built-in: WZANVO holds what it wraps (the router's wraps
// included) and pays withdrawals from it; value sent to a function that takes
// none is refused as a revert, keeping only the fee.
TEST(ExecuteEvmTx, BuiltinsTakeAndPayCoins) {
  World w;
  EvmTxInput deposit = call_of(WZANVO_CONTRACT, {}, 100'000);  // a plain payment
  deposit.value = Word(1'000'000);
  auto d = w.run(deposit);
  ASSERT_TRUE(d.ok() && d->success) << (d.ok() ? d->failure : d.error());
  EXPECT_EQ(d->gas_used, 46'000u);
  EXPECT_EQ(d->logs.size(), 2u);
  EXPECT_EQ(w.balance(WZANVO_CONTRACT), 1'000'000u);
  EXPECT_EQ(w.balance(kCaller), kFunds - 1'000'000 - 46'000 * kPrice);
  EXPECT_EQ(token_balance(w.state, Token::wzanvo, kCaller), Word(1'000'000));

  const ztypes::Amount funds = w.balance(kCaller);
  Bytes approve = {0x09, 0x5e, 0xa7, 0xb3};
  approve.resize(4 + 64, 0);
  EvmTxInput paid_approve = call_of(WZANVO_CONTRACT, approve, 100'000);
  paid_approve.value = Word(5);
  EvmTxInput paid_transfer = call_of(ZWBTC_CONTRACT, Bytes{0xa9, 0x05, 0x9c, 0xbb}, 100'000);
  paid_transfer.value = Word(5);
  EvmTxInput short_gas = call_of(WZANVO_CONTRACT, {}, 45'999);
  short_gas.value = Word(5);
  struct Failure {
    EvmTxInput in;
    const char* failure;
    std::uint64_t gas;
    zcore::EvmFailure kind;
    const char* halt_reason;
  } failures[] = {
      {paid_approve, "WZANVO: function is not payable", 21'000 + 4 * 16 + 64 * 4, zcore::EvmFailure::Refused, ""},
      {paid_transfer, "zWBTC: function is not payable", 21'000 + 4 * 16, zcore::EvmFailure::Refused, ""},
      {short_gas, "EVM halt: out of gas", 45'999, zcore::EvmFailure::Halt, "out of gas"},
  };
  ztypes::Amount spent = 0;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.failure);
    const auto state = encode_evm_state(w.state);
    auto r = w.run(f.in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->failure, f.failure);
    EXPECT_EQ(r->failure_kind, f.kind);
    EXPECT_EQ(r->halt_reason, f.halt_reason);
    EXPECT_EQ(r->gas_used, f.gas);
    spent += r->gas_used * kPrice;
    EXPECT_EQ(w.balance(kCaller), funds - spent);
    EXPECT_EQ(w.balance(WZANVO_CONTRACT), 1'000'000u);
    EXPECT_EQ(encode_evm_state(w.state), state);
  }

  Bytes withdraw = {0x2e, 0x1a, 0x7d, 0x4d};
  const Bytes amount = word_bytes(Word(400'000));
  withdraw.insert(withdraw.end(), amount.begin(), amount.end());
  auto out = w.run(call_of(WZANVO_CONTRACT, withdraw, 100'000));
  ASSERT_TRUE(out.ok() && out->success);
  EXPECT_EQ(w.balance(WZANVO_CONTRACT), 600'000u);
  EXPECT_EQ(w.balance(kCaller), funds - spent + 400'000 - out->gas_used * kPrice);
}

TEST(ExecuteEvmTx, CreateAnswersAddressAndCode) {
  World w;
  // Init code returning the one byte 0x00: PUSH1 0; PUSH1 0; MSTORE8; PUSH1 1; PUSH1 0; RETURN
  EvmTxInput in = call_of(kContract, unhex("6000600053" "60016000f3"));
  in.target.reset();
  auto r = w.run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->created_address);
  EXPECT_EQ(*r->created_address, create_address(kCaller, 0));
  EXPECT_EQ(hex(r->output), "00");
  ASSERT_TRUE(w.state.accounts.count(*r->created_address));
  EXPECT_EQ(w.state.accounts.at(*r->created_address).nonce, 1u);
}

TEST(Abi, WordReadersAndStringEncoding) {
  Bytes word(32, 0xff);
  for (int i = 12; i < 32; ++i) word[i] = static_cast<std::uint8_t>(i);
  auto a = abi_read_address(word);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)[0], 12);
  EXPECT_EQ((*a)[19], 31);
  EXPECT_EQ(abi_read_address(Bytes(31, 0)).error(), "ABI: address too short");
  Bytes forty(40, 0);
  forty[31] = 7;
  forty[39] = 9;
  EXPECT_EQ(*abi_read_uint256(forty), Word(7));
  EXPECT_EQ(abi_read_uint256(Bytes{}).error(), "ABI: uint256 too short");

  const Bytes w = abi_encode_string("WZANVO");
  ASSERT_EQ(w.size(), 96u);
  EXPECT_EQ(word_at(w, 0), Word(32));
  EXPECT_EQ(word_at(w, 1), Word(6));
  EXPECT_EQ(std::string(w.begin() + 64, w.begin() + 70), "WZANVO");
  EXPECT_TRUE(std::all_of(w.begin() + 70, w.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(abi_encode_string(std::string(32, 'x')).size(), 96u);
  EXPECT_EQ(abi_encode_string("").size(), 64u);
}

}  // namespace
}  // namespace zvm
