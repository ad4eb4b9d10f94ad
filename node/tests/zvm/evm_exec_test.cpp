// execute_evm_tx: dispatch, the fixed environment, the write-back after
// success, revert and halt, the error texts, and the ABI helpers.
#include "zcore/zvm/evm_exec.hpp"

#include <gtest/gtest.h>

#include "zcore/zvm/evm_snapshot.hpp"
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

EvmAccount funded(const Word& balance) { return EvmAccount{balance, 0, Bytes32{}, nullptr}; }

EvmAccount contract(std::string_view code_hex) {
  const Bytes code = unhex(code_hex);
  const auto digest = ztypes::keccak_256(code);
  Bytes32 h;
  std::copy(digest.begin(), digest.end(), h.begin());
  return EvmAccount{Word{}, 1, h, make_code_with_hash(code, h)};
}

EvmState state_with(std::string_view code_hex) {
  EvmState s = new_evm_state();
  put_account(s, kCaller, funded(Word(1'000'000'000)));
  put_account(s, kContract, contract(code_hex));
  return s;
}

EvmTxInput call_of(const Address& to, Bytes data = {}, std::uint64_t gas = 1'000'000) {
  EvmTxInput in;
  in.caller = kCaller;
  in.target = to;
  in.data = std::move(data);
  in.gas_limit = gas;
  in.gas_price = 1;
  return in;
}

Word word_at(const Bytes& out, std::size_t i) { return from_be32(out.data() + 32 * i); }

TEST(ExecuteEvmTx, FixedEnvironment) {
  // Each opcode's value stored at 32*i, then RETURN(0, 32*n).
  struct Probe {
    const char* name;
    std::string code;
    Word expected;
  };
  const Word origin = from_be(kCaller.data(), 20);
  const std::vector<Probe> probes = {
      {"CHAINID", "46", Word(1)},
      {"NUMBER", "43", Word(0)},
      {"TIMESTAMP", "42", Word(1)},
      {"COINBASE", "41", Word(0)},
      {"BASEFEE", "48", Word(0)},
      {"GASLIMIT", "45", uint256::max()},
      {"PREVRANDAO", "44", Word(0)},
      {"BLOBBASEFEE", "4a", Word(1)},
      {"BLOCKHASH(0)", "600040", Word(0)},
      {"GASPRICE", "3a", Word(1)},
      {"ORIGIN", "32", origin},
  };
  auto push2 = [](std::size_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "61%04zx", v & 0xffff);
    return std::string(buf);
  };
  std::string code;
  for (std::size_t i = 0; i < probes.size(); ++i) code += probes[i].code + push2(i * 32) + "52";
  code += push2(probes.size() * 32) + "6000f3";
  EvmState s = state_with(code);
  auto r = execute_evm_tx(s, call_of(kContract));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->output.size(), probes.size() * 32);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(word_at(r->output, i), probes[i].expected) << probes[i].name;
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(r->created_address);
  EXPECT_TRUE(r->native_credits.empty());
}

// A call that reverts or halts is refused with a text naming why.
TEST(ExecuteEvmTx, RevertAndHaltTexts) {
  struct Case {
    const char* code;
    std::uint64_t gas;
    const char* text;
  } cases[] = {
      {"60006000fd", 1'000'000, "EVM revert: 0x"},
      {"6101ff600052600260" "1efd", 1'000'000, "EVM revert: 0x01ff"},
      {"fe", 100'000, "EVM halt: invalid opcode 0xfe"},
      {"01", 100'000, "EVM halt: stack underflow"},
      {"5b600056", 30'000, "EVM halt: out of gas"},  // JUMPDEST; JUMP to 0 for ever
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EvmState s = state_with(c.code);
    auto r = execute_evm_tx(s, call_of(kContract, {}, c.gas));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

// After a revert the charging stays: nonce + 1, gas used moved from the
// caller to the zero address, and no storage change of the call.
TEST(ExecuteEvmTx, ChargingAfterRevert) {
  EvmState s = state_with("6001600055" "60006000fd");  // SSTORE(0, 1); REVERT(0, 0)
  const Word before = s.accounts.at(kCaller).balance;
  auto r = execute_evm_tx(s, call_of(kContract, {}, 100'000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "EVM revert: 0x");
  const EvmAccount& caller = s.accounts.at(kCaller);
  EXPECT_EQ(caller.nonce, 1u);
  const Word charged = before - caller.balance;
  EXPECT_GT(charged, Word(21'000));
  EXPECT_LT(charged, Word(100'000));
  ASSERT_TRUE(s.accounts.count(Address{}));
  EXPECT_EQ(s.accounts.at(Address{}).balance, charged);
  auto slot = s.storage.find(SlotKey{kContract, Word(0)});
  if (slot != s.storage.end()) {
    EXPECT_EQ(slot->second.present, Word(0));
    EXPECT_EQ(slot->second.previous, Word(0));
  }
}

// A successful read of an absent address leaves the empty account behind.
TEST(ExecuteEvmTx, WritesBackEmptyAccountOfQueriedAddress) {
  const Address ghost = addr(0x77, 0x33);
  EvmState s = state_with("73" + hex(ghost) + "3150" + "00");  // PUSH20 ghost; BALANCE; POP; STOP
  ASSERT_FALSE(s.accounts.count(ghost));
  auto r = execute_evm_tx(s, call_of(kContract));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(s.accounts.count(ghost));
  const EvmAccount& e = s.accounts.at(ghost);
  EXPECT_EQ(e.balance, Word(0));
  EXPECT_EQ(e.nonce, 0u);
  EXPECT_EQ(hex(e.code_hash), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  ASSERT_TRUE(e.code);
  EXPECT_EQ(e.code->size, 0u);
}

// A code hash without code is an account without code: the call succeeds
// with empty output and the stored hash is kept.
TEST(ExecuteEvmTx, CodeHashWithoutCodeRunsNothing) {
  EvmState s = state_with("00");
  const Address hollow = addr(0x55, 0x44);
  Bytes32 h;
  h.fill(0xab);
  put_account(s, hollow, EvmAccount{Word{}, 1, h, nullptr});
  auto r = execute_evm_tx(s, call_of(hollow, unhex("deadbeef")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->output.empty());
  EXPECT_EQ(s.accounts.at(hollow).code_hash, h);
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
  EvmState s = state_with(code);
  Bytes32 stored;
  stored.fill(0xab);
  put_account(s, odd, EvmAccount{Word{}, 1, stored, make_code_with_hash(Bytes{0x00}, stored)});
  auto r = execute_evm_tx(s, call_of(kContract));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->output.size(), 128u);
  EXPECT_EQ(to_be32(word_at(r->output, 0)), stored);
  EXPECT_EQ(word_at(r->output, 1), Word(0));
  EXPECT_EQ(word_at(r->output, 2), Word(1));
  EXPECT_EQ(word_at(r->output, 3), Word(0));
  // The built-in's entry keeps its zero hash after the write-back.
  EXPECT_EQ(s.accounts.at(WZANVO_CONTRACT).code_hash, Bytes32{});
  EXPECT_EQ(s.accounts.at(odd).code_hash, stored);
}

TEST(ExecuteEvmTx, DispatchAndRefusals) {
  // Built-in addresses go to their contract alone, whatever the caller.
  EvmState s = new_evm_state();
  const std::string before = encode_evm_state(s);
  EvmTxInput in = call_of(WZANVO_CONTRACT, {}, 0);
  in.caller = addr(0x99, 0x99);
  auto r = execute_evm_tx(s, in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid WZANVO call: no selector");
  EXPECT_EQ(execute_evm_tx(s, call_of(AMM_ROUTER_CONTRACT)).error(), "Router: no selector");
  EXPECT_EQ(execute_evm_tx(s, call_of(ZWBTC_CONTRACT)).error(), "zWBTC: no selector");
  EXPECT_EQ(encode_evm_state(s), before);

  // A caller without an account is refused before running; nothing is written.
  auto refused = execute_evm_tx(s, call_of(addr(0x42, 0x42)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("EVM execution error: ")) << refused.error();
  EXPECT_EQ(encode_evm_state(s), before);

  // The same last two bytes with another byte set run on the engine.
  EvmState t = state_with("00");
  Address near = WZANVO_CONTRACT;
  near[0] = 0xff;
  auto engine = execute_evm_tx(t, call_of(near));
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_TRUE(t.accounts.count(near));

  // A built-in address as the engine caller has code: refused (EIP-3607).
  EvmTxInput from_builtin = call_of(kContract);
  from_builtin.caller = WZANVO_CONTRACT;
  auto eip3607 = execute_evm_tx(t, from_builtin);
  ASSERT_FALSE(eip3607.ok());
  EXPECT_TRUE(eip3607.error().starts_with("EVM execution error: "));
}

TEST(ExecuteEvmTx, CreateAnswersAddressAndCode) {
  EvmState s = state_with("00");
  // Init code returning the one byte 0x00: PUSH1 0; PUSH1 0; MSTORE8; PUSH1 1; PUSH1 0; RETURN
  EvmTxInput in = call_of(kContract, unhex("6000600053" "60016000f3"));
  in.target.reset();
  auto r = execute_evm_tx(s, in);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->created_address);
  EXPECT_EQ(*r->created_address, create_address(kCaller, 0));
  EXPECT_EQ(hex(r->output), "00");
  ASSERT_TRUE(s.accounts.count(*r->created_address));
  EXPECT_EQ(s.accounts.at(*r->created_address).nonce, 1u);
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
