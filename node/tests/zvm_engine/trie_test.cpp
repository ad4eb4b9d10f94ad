// Test tooling: RLP, the trie root and the state root against known Ethereum values.
// GCC 12 warns falsely about memcmp bounds when comparing vector keys of a std::map.
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include <gtest/gtest.h>

#include "zvm_statetest/rlp.hpp"
#include "zvm_statetest/statetest.hpp"
#include "zvm_statetest/trie.hpp"
#include "zvm_engine/engine_fixture.hpp"

namespace {

using namespace zvm;
using zvm::testing::hex;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Rlp, KnownEncodings) {
  // A short string gets the prefix 0x80 plus its length: three bytes give 0x83.
  EXPECT_EQ(rlp::encode_bytes(text("dog")), hex("83646f67"));
  EXPECT_EQ(rlp::encode_bytes({}), hex("80"));
  // A single byte below 0x80 is its own encoding; from 0x80 on it needs a length prefix, since it
  // would otherwise read as one.
  EXPECT_EQ(rlp::encode_bytes(hex("7f")), hex("7f"));
  EXPECT_EQ(rlp::encode_bytes(hex("80")), hex("8180"));
  // Integers are written without leading zero bytes, so zero is the empty string and 1024 is the
  // two bytes 04 00.
  EXPECT_EQ(rlp::encode_uint(uint256(0)), hex("80"));
  EXPECT_EQ(rlp::encode_uint(uint256(1024)), hex("820400"));
  // At 56 bytes this is the shortest string to need the long form: 0xb7 + 1 for one length byte,
  // then 0x38 = 56.
  const Bytes lorem = text("Lorem ipsum dolor sit amet, consectetur adipisicing elit");
  Bytes want = hex("b838");
  want.insert(want.end(), lorem.begin(), lorem.end());
  EXPECT_EQ(rlp::encode_bytes(lorem), want);
  Bytes payload = rlp::encode_bytes(text("cat"));
  rlp::append(payload, rlp::encode_bytes(text("dog")));
  // Two items of 4 bytes make a payload of 8, hence 0xc0 + 8 = 0xc8.
  EXPECT_EQ(rlp::encode_list(payload), hex("c88363617483646f67"));
}

TEST(Trie, KnownRoots) {
  const Bytes32 empty = trie::empty_root();
  EXPECT_EQ(Bytes(empty.begin(), empty.end()),
            hex("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"));
  // The classic example: keys sharing prefixes, one key a prefix of another's path.
  std::map<Bytes, Bytes> entries = {
      {text("doe"), text("reindeer")}, {text("dog"), text("puppy")}, {text("dogglesworth"), text("cat")}};
  const Bytes32 r = trie::root(entries);
  EXPECT_EQ(Bytes(r.begin(), r.end()), hex("8aad789dff2f538bca5d8ea56e8abe10f4c7ba3a5dea95fea4cd6e7c3a1168d3"));
}

TEST(StateRoot, EmptyLogsAndAccounts) {
  const Bytes32 h = statetest::logs_hash({});
  // The hash of an empty RLP list, the single byte 0xc0.
  EXPECT_EQ(Bytes(h.begin(), h.end()), hex("1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347"));
  EXPECT_EQ(statetest::state_root({}), trie::empty_root());
}

TEST(StateRoot, PostStateRulesDeleteTouchedEmptyAndDestroyedAccounts) {
  statetest::WorldState state;
  const Address kept = zvm::testing::address(1, 1), emptied = zvm::testing::address(2, 2),
                destroyed = zvm::testing::address(3, 3);
  state[kept].balance = uint256(5);
  state[emptied].balance = uint256(0);
  TxResult r;
  // One object is reused for all three accounts, so whatever is not reset carries over: `touched`
  // set for the second is still true for the third.
  AccountState a;
  a.code = empty_code();
  a.existed = a.exists = true;
  a.address = kept;
  a.balance = uint256(5);
  // Slot, original, present: slot 1 goes from 0 to 9.
  a.slots.push_back({uint256(1), uint256(0), uint256(9)});
  r.accounts.push_back(a);
  a.address = emptied;
  a.balance = uint256(0);
  a.slots.clear();
  a.touched = true;
  r.accounts.push_back(a);
  a.address = destroyed;
  a.existed = false;
  a.created = a.destructed = true;
  // The nonce makes this account non-empty, so it can be left out only for being destructed, not
  // for being empty.
  a.nonce = 1;
  r.accounts.push_back(a);
  statetest::apply_result(state, r);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state.at(kept).storage.at(uint256(1)), uint256(9));
}

}  // namespace
