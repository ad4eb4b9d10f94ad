// The two built-in tokens through their entries: selectors and topics, the
// read answers, deposit/withdraw, transfers and allowances, the zWBTC mint
// and its minters, and every refusal leaving the state untouched.
#include <gtest/gtest.h>

#include "builtins_fixture.hpp"
#include "ztypes/hash.hpp"

namespace zvm::test {
namespace {

namespace tsel = token_selector;
namespace rsel = router_selector;

// The small numbers keep the roles apart. kNobody gets no entry in either ledger, so it stands for
// an absent account, and kMinter is the one address that ledger_state admits as a zWBTC minter.
const Address kAlice = addr(1);
const Address kBob = addr(2);
const Address kCarol = addr(3);
const Address kNobody = addr(4);
const Address kWhale = addr(9);
const Address kMinter = addr(7);

std::string hex(std::span<const std::uint8_t> b) { return ztypes::hex_encode(b); }

// alice: 1000 WZANVO, 500 zWBTC; bob may spend 10 WZANVO and 5 zWBTC of
// alice's, carol without limit; the whale holds 2^128 WZANVO.
EvmState ledger_state() {
  EvmState s = new_evm_state();
  // The supplies are set by hand to match the balances, 2^128 + 1000 for WZANVO and 500 for zWBTC.
  // Keep both in step when changing a balance here, since later tests work out their expected
  // supplies from these sums.
  set_token_balance(s, Token::wzanvo, kAlice, Word(1000));
  // One past the largest 128-bit number. Withdrawing it all meets the native credit limit while
  // the balance check still passes, and withdrawing one less succeeds.
  set_token_balance(s, Token::wzanvo, kWhale, pow2(128));
  set_token_total_supply(s, Token::wzanvo, pow2(128) + Word(1000));
  set_token_allowance(s, Token::wzanvo, kAlice, kBob, Word(10));
  set_token_allowance(s, Token::wzanvo, kAlice, kCarol, uint256::max());
  set_token_balance(s, Token::zwbtc, kAlice, Word(500));
  set_token_total_supply(s, Token::zwbtc, Word(500));
  set_token_allowance(s, Token::zwbtc, kAlice, kBob, Word(5));
  // A state from new_evm_state accepts no minter, so the mint tests depend on this line.
  s.zwbtc_minters.insert(kMinter);
  return s;
}

// Runs one call against s, which is changed in place when the call succeeds, so several calls on
// one state build on each other. The gas limit is far above the 46000 that the dearest call
// checked here uses.
ztypes::Result<EvmOutcome> run(EvmState& s, const Address& to, const Address& caller, Bytes data,
                               const Word& value = Word{}) {
  EvmTxInput in;
  in.caller = caller;
  in.target = to;
  in.value = value;
  in.data = std::move(data);
  in.gas_limit = 1'000'000;
  return call_builtin(s, in);
}

// Looks in the ledger map itself to tell an absent account from one holding 0. balanceOf cannot
// show the difference, as it answers 0 for kNobody, who has no entry.
std::optional<Word> entry(const EvmState& s, Token t, const Address& a) {
  const auto& m = t == Token::wzanvo ? s.wzanvo_balances : s.zwbtc_balances;
  auto it = m.find(a);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

TEST(BuiltinAbi, SelectorsAreKeccakOfTheirSignatures) {
  const struct {
    const char* signature;
    std::uint32_t selector;
  } cases[] = {
      {"name()", tsel::name},
      {"symbol()", tsel::symbol},
      {"decimals()", tsel::decimals},
      {"totalSupply()", tsel::total_supply},
      {"balanceOf(address)", tsel::balance_of},
      {"allowance(address,address)", tsel::allowance},
      {"approve(address,uint256)", tsel::approve},
      {"transfer(address,uint256)", tsel::transfer},
      {"transferFrom(address,address,uint256)", tsel::transfer_from},
      {"deposit()", tsel::deposit},
      {"withdraw(uint256)", tsel::withdraw},
      {"mint(address,uint256)", tsel::mint},
      // getReserves keeps the selector of the signature without parameters.
      {"getReserves()", rsel::get_reserves},
      {"WETH()", rsel::weth},
      {"factory()", rsel::factory},
      {"getAmountsOut(uint256,address[])", rsel::get_amounts_out},
      {"swapExactTokensForTokens(uint256,uint256,address[],address,uint256)", rsel::swap_exact_tokens_for_tokens},
      {"swapExactETHForTokens(uint256,address[],address,uint256)", rsel::swap_exact_eth_for_tokens},
      {"addLiquidity(address,address,uint256,uint256,uint256,uint256,address,uint256)", rsel::add_liquidity},
      {"removeLiquidity(address,address,uint256,uint256,uint256,address,uint256)", rsel::remove_liquidity},
  };
  for (const auto& c : cases) {
    // The view makes the hash cover the characters of the signature without the closing zero byte.
    // A space or a parameter name in the text would change the digest.
    const auto d = ztypes::keccak_256(std::string_view(c.signature));
    // The selector is the first four digest bytes, most significant first: d0 e3 0d b0 for
    // deposit() becomes 0xd0e30db0. The casts come before the shifts because a plain byte is
    // promoted to signed int, where a set top bit shifted by 24 would reach the sign.
    const std::uint32_t computed = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                                   (std::uint32_t{d[2]} << 8) | d[3];
    EXPECT_EQ(computed, c.selector) << c.signature;
  }
}

// The topics the contracts emit, observed on real calls, against the digests of their signatures.
TEST(BuiltinAbi, EmittedTopicsAreKeccakOfTheirEvents) {
  EvmState s = ledger_state();
  auto topic0 = [](const ztypes::Result<EvmOutcome>& r, std::size_t i) {
    return r.ok() && r->logs.size() > i ? hex(r->logs[i].topics[0]) : std::string("<none>");
  };
  auto digest = [](const char* sig) { return hex(ztypes::keccak_256(std::string_view(sig))); };
  // The order matters: bob starts without WZANVO, and this deposit of 3 is what lets the
  // withdrawal of 1 on the next line succeed.
  const auto dep = run(s, WZANVO_CONTRACT, kBob, {}, Word(3));
  const auto wd = run(s, WZANVO_CONTRACT, kBob, calldata(tsel::withdraw, {1}));
  const auto ap = run(s, WZANVO_CONTRACT, kBob, calldata(tsel::approve, {kAlice, 1}));
  EXPECT_EQ(topic0(dep, 0), digest("Deposit(address,uint256)"));
  // Each topic is held against the digest and against a literal. The literal fixes the value
  // independently of keccak_256, so an error in the hash cannot cancel out on both sides.
  EXPECT_EQ(topic0(dep, 0), "e1fffcc4923d04b559f4d29a8bfc6cda04eb5b0d3c460751c2402c5c5cc9109c");
  EXPECT_EQ(topic0(dep, 1), "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  EXPECT_EQ(topic0(dep, 1), digest("Transfer(address,address,uint256)"));
  EXPECT_EQ(topic0(wd, 0), "7fcf532c15f0a6db0bd6d0e038bea71d30d808c7d98cb3bf7268a95bf5081b65");
  EXPECT_EQ(topic0(wd, 0), digest("Withdrawal(address,uint256)"));
  EXPECT_EQ(topic0(ap, 0), "8c5be1e5ebec7d5bd14f71427d1e84f3dd0314c0f7b2291e5b200ac8c7c3b925");
  EXPECT_EQ(topic0(ap, 0), digest("Approval(address,address,uint256)"));
  // No call in this test emits Swap or Mint, so these two lines compare only the digest of the
  // signature text with its literal.
  EXPECT_EQ(digest("Swap(address,uint256,uint256,address)"),
            "2a9237ff5aa599ef4c5ee4b1142b53429d5755e2685fe6288b2e3320202115f5");
  EXPECT_EQ(digest("Mint(address,uint256,uint256)"), "4c209b5fc8ad50758f13e2e1088ba56a560dff690a1c6fef26394f4c03821c4f");
}

TEST(Tokens, ReadAnswers) {
  EvmState s = ledger_state();
  const struct {
    Address contract;
    Bytes data;
    // The first case spells its answer out by hand: an offset word of 32, a length word of 13, the
    // 13 characters, then 38 zero digits for the 19 bytes that fill the last word. This way the
    // string layout does not rest on abi_encode_string alone, which the other string cases use.
    std::string output_hex;
  } cases[] = {
      {WZANVO_CONTRACT, calldata(tsel::name),
       hex(word_bytes(Word(32))) + hex(word_bytes(Word(13))) + hex(Bytes{'W', 'r', 'a', 'p', 'p', 'e', 'd', ' ', 'Z', 'A',
                                                                          'N', 'V', 'O'}) +
           std::string(38, '0')},
      {WZANVO_CONTRACT, calldata(tsel::symbol), hex(abi_encode_string("WZANVO"))},
      {ZWBTC_CONTRACT, calldata(tsel::name), hex(abi_encode_string("Zanvo Wrapped BTC"))},
      {ZWBTC_CONTRACT, calldata(tsel::symbol), hex(abi_encode_string("zWBTC"))},
      {WZANVO_CONTRACT, calldata(tsel::decimals), hex(word_bytes(Word(18)))},
      {ZWBTC_CONTRACT, calldata(tsel::decimals), hex(word_bytes(Word(8)))},
      {WZANVO_CONTRACT, calldata(tsel::total_supply), hex(word_bytes(pow2(128) + Word(1000)))},
      {WZANVO_CONTRACT, calldata(tsel::balance_of, {kAlice}), hex(word_bytes(Word(1000)))},
      {WZANVO_CONTRACT, calldata(tsel::balance_of, {kNobody}), hex(word_bytes(Word(0)))},
      {ZWBTC_CONTRACT, calldata(tsel::balance_of, {kAlice}), hex(word_bytes(Word(500)))},
      {WZANVO_CONTRACT, calldata(tsel::allowance, {kAlice, kCarol}), hex(word_bytes(uint256::max()))},
      {ZWBTC_CONTRACT, calldata(tsel::allowance, {kAlice, kBob}), hex(word_bytes(Word(5)))},
  };
  // One state serves all the reads, and its fingerprint is compared once after the loop, so a read
  // that wrote anything would be caught there, though not which one.
  const auto before = fingerprint(s);
  for (const auto& c : cases) {
    auto r = run(s, c.contract, kBob, c.data);
    // Stops the test on a refusal, because the lines below read the outcome, which exists only on
    // success.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(hex(r->output), c.output_hex) << hex(c.data);
    EXPECT_EQ(r->gas_used, 3000u);
    EXPECT_TRUE(r->logs.empty());
  }
  EXPECT_EQ(fingerprint(s), before);
  // The name answer is exactly 96 bytes: two words and one padded word.
  EXPECT_EQ(run(s, WZANVO_CONTRACT, kBob, calldata(tsel::name))->output.size(), 96u);
}

TEST(Tokens, RefusalsChangeNothing) {
  Bytes transfer20 = calldata(tsel::transfer, {kBob});
  // The sizes count the 4 selector bytes. 24 leaves 20 argument bytes, as long as a bare address
  // but short of the 32-byte word that the decoder wants.
  transfer20.resize(24);
  Bytes transfer40 = calldata(tsel::transfer, {kBob, 1});
  // 44 bytes hold the selector, one whole word and 8 bytes of the second. The address therefore
  // decodes and the amount is what fails; with allowance, cut the same way below, it is the second
  // address.
  transfer40.resize(44);
  Bytes allowance40 = calldata(tsel::allowance, {kAlice, kBob});
  allowance40.resize(44);
  Bytes mint50 = calldata(tsel::mint, {kBob, 1});
  // Here 50 is the whole length, selector included: the recipient word is complete and 14 bytes of
  // the amount remain.
  mint50.resize(50);
  const struct {
    const char* name;
    Address contract;
    Address caller;
    Bytes data;
    // With empty data the value decides what WZANVO does: 0 is refused for lack of a selector,
    // while a non-zero value is taken as a deposit and gets as far as the overflow check. zWBTC
    // refuses empty data even with value 5.
    Word value;
    // The exact text shows which check refused, and so the order of the checks. Taking 1001 from
    // alice as bob breaks both her balance of 1000 and his allowance of 10, and the balance is
    // reported. Minting 2^256 - 1 to bob would fit his empty balance, but not the supply of 500 on
    // top.
    std::string error;
  } cases[] = {
      {"no data, no value", WZANVO_CONTRACT, kAlice, {}, Word{}, "Invalid WZANVO call: no selector"},
      {"three bytes, no value", WZANVO_CONTRACT, kAlice, {0xd0, 0xe3, 0x0d}, Word{}, "Invalid WZANVO call: no selector"},
      {"deposit of 0", WZANVO_CONTRACT, kAlice, calldata(tsel::deposit, {5}), Word{}, "WZANVO: cannot deposit 0"},
      {"unknown selector", WZANVO_CONTRACT, kAlice, calldata(0x12345678), Word{}, "Unknown WZANVO selector: 0x12345678"},
      {"mint is not a WZANVO function", WZANVO_CONTRACT, kMinter, calldata(tsel::mint, {kBob, 1}), Word{},
       "Unknown WZANVO selector: 0x40c10f19"},
      {"transfer of 20 bytes", WZANVO_CONTRACT, kAlice, transfer20, Word{}, "ABI: address too short"},
      {"transfer of 40 bytes", WZANVO_CONTRACT, kAlice, transfer40, Word{}, "ABI: uint256 too short"},
      {"allowance of 40 bytes", WZANVO_CONTRACT, kAlice, allowance40, Word{}, "ABI: address too short"},
      {"balanceOf without account", WZANVO_CONTRACT, kAlice, calldata(tsel::balance_of), Word{}, "ABI: address too short"},
      {"withdraw without amount", WZANVO_CONTRACT, kAlice, calldata(tsel::withdraw), Word{}, "ABI: uint256 too short"},
      {"transfer beyond balance", WZANVO_CONTRACT, kAlice, calldata(tsel::transfer, {kBob, 1001}), Word{},
       "WZANVO: insufficient balance"},
      {"balance tested before allowance", WZANVO_CONTRACT, kBob, calldata(tsel::transfer_from, {kAlice, kBob, 1001}),
       Word{}, "WZANVO: insufficient balance"},
      {"allowance exceeded", WZANVO_CONTRACT, kBob, calldata(tsel::transfer_from, {kAlice, kBob, 11}), Word{},
       "WZANVO: allowance exceeded"},
      {"no allowance at all", WZANVO_CONTRACT, kNobody, calldata(tsel::transfer_from, {kAlice, kBob, 1}), Word{},
       "WZANVO: allowance exceeded"},
      {"withdraw beyond balance", WZANVO_CONTRACT, kAlice, calldata(tsel::withdraw, {1001}), Word{},
       "WZANVO: insufficient balance"},
      {"withdraw of 2^128", WZANVO_CONTRACT, kWhale, calldata(tsel::withdraw, {pow2(128)}), Word{},
       "WZANVO: amount overflow for native credit"},
      {"deposit past 2^256 - 1", WZANVO_CONTRACT, kWhale, {}, uint256::max(), "WZANVO: amount overflow"},
      {"zWBTC without selector, with value", ZWBTC_CONTRACT, kAlice, {}, Word(5), "zWBTC: no selector"},
      {"zWBTC deposit selector", ZWBTC_CONTRACT, kAlice, calldata(tsel::deposit), Word(5),
       "zWBTC: unknown selector 0xd0e30db0"},
      {"zWBTC withdraw selector", ZWBTC_CONTRACT, kAlice, calldata(tsel::withdraw, {1}), Word{},
       "zWBTC: unknown selector 0x2e1a7d4d"},
      {"zWBTC transfer beyond balance", ZWBTC_CONTRACT, kAlice, calldata(tsel::transfer, {kBob, 501}), Word{},
       "zWBTC: insufficient balance"},
      {"zWBTC allowance exceeded", ZWBTC_CONTRACT, kBob, calldata(tsel::transfer_from, {kAlice, kBob, 6}), Word{},
       "zWBTC: allowance exceeded"},
      {"mint by a holder", ZWBTC_CONTRACT, kAlice, calldata(tsel::mint, {kAlice, 1}), Word{},
       "zWBTC: caller is not authorised to mint"},
      {"mint by the contract itself", ZWBTC_CONTRACT, ZWBTC_CONTRACT, calldata(tsel::mint, {kAlice, 1}), Word{},
       "zWBTC: caller is not authorised to mint"},
      {"mint of 50 bytes", ZWBTC_CONTRACT, kMinter, mint50, Word{}, "ABI: uint256 too short"},
      {"mint past 2^256 - 1", ZWBTC_CONTRACT, kMinter, calldata(tsel::mint, {kBob, uint256::max()}), Word{},
       "zWBTC: amount overflow"},
      // Value sent to a function that takes none.
      {"mint with value", ZWBTC_CONTRACT, kMinter, calldata(tsel::mint, {kCarol, 25}), Word(9),
       "zWBTC: function is not payable"},
      {"approve with value", WZANVO_CONTRACT, kAlice, calldata(tsel::approve, {kBob, 1}), Word(1),
       "WZANVO: function is not payable"},
      {"withdraw with value", WZANVO_CONTRACT, kAlice, calldata(tsel::withdraw, {1}), Word(1),
       "WZANVO: function is not payable"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh ledger, so a change left by one refusal cannot affect the next
    // or be hidden by it.
    EvmState s = ledger_state();
    const auto before = fingerprint(s);
    auto r = run(s, c.contract, c.caller, c.data, c.value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Compares the whole state and not just the accounts named in the call, so a half-done update,
    // such as a debit made before a later check failed, would show.
    EXPECT_EQ(fingerprint(s), before) << c.name;
  }
}

TEST(Tokens, NoMinterByDefault) {
  // Starts from new_evm_state because ledger_state would add kMinter.
  EvmState s = new_evm_state();
  // Besides an ordinary account, this tries the zero address, the token itself and the router,
  // none of which may count as a minter by default.
  for (const Address& caller : {kAlice, Address{}, ZWBTC_CONTRACT, AMM_ROUTER_CONTRACT}) {
    auto r = run(s, ZWBTC_CONTRACT, caller, calldata(tsel::mint, {kAlice, 1}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "zWBTC: caller is not authorised to mint");
  }
  // An empty map is a stricter test than a balance of 0, since a refused mint must not leave even
  // a zero entry behind.
  EXPECT_TRUE(s.zwbtc_balances.empty());
}

TEST(Tokens, DepositWithoutDataLogsDepositThenTransfer) {
  EvmState s = ledger_state();
  // Empty data with a value takes the deposit path without the deposit() selector.
  auto r = run(s, WZANVO_CONTRACT, kBob, {}, Word(5));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->output.empty());
  EXPECT_EQ(r->gas_used, 46000u);
  // A deposit pays out no native coin. The list is filled by withdraw, as the next test shows.
  EXPECT_TRUE(r->native_credits.empty());
  ASSERT_EQ(r->logs.size(), 2u);
  EXPECT_EQ(r->logs[0].address, WZANVO_CONTRACT);
  // The first topic is compared with itself, so this line checks that there are exactly two topics
  // and that the second is bob. The signature topic has its own check in
  // EmittedTopicsAreKeccakOfTheirEvents.
  EXPECT_EQ(r->logs[0].topics, (std::vector<Bytes32>{r->logs[0].topics[0], address_topic(kBob)}));
  // New tokens are logged as a transfer from the zero address; a withdrawal logs the mirror image,
  // a transfer to it.
  EXPECT_EQ(r->logs[1].topics[1], Bytes32{});
  EXPECT_EQ(r->logs[1].topics[2], address_topic(kBob));
  EXPECT_EQ(r->logs[1].data, word_bytes(Word(5)));
  EXPECT_EQ(token_balance(s, Token::wzanvo, kBob), Word(5));
  EXPECT_EQ(s.wzanvo_total_supply, pow2(128) + Word(1005));
}

TEST(Tokens, WithdrawAtTheNativeCreditLimit) {
  EvmState s = ledger_state();
  // The largest amount a withdrawal accepts. One more, 2^128, is refused in RefusalsChangeNothing
  // with the native credit overflow.
  const Word just_below = pow2(128) - Word(1);
  auto r = run(s, WZANVO_CONTRACT, kWhale, calldata(tsel::withdraw, {just_below}));
  ASSERT_TRUE(r.ok()) << r.error();
  // The native coin owed to the caller comes back as a credit in the outcome, for the same amount
  // that leaves the token balance.
  ASSERT_EQ(r->native_credits.size(), 1u);
  EXPECT_EQ(r->native_credits[0].address, kWhale);
  EXPECT_EQ(r->native_credits[0].amount, just_below);
  ASSERT_EQ(r->logs.size(), 2u);
  EXPECT_EQ(hex(r->logs[0].topics[0]), "7fcf532c15f0a6db0bd6d0e038bea71d30d808c7d98cb3bf7268a95bf5081b65");
  EXPECT_EQ(r->logs[1].topics[1], address_topic(kWhale));
  EXPECT_EQ(r->logs[1].topics[2], Bytes32{});
  // 2^128 less 2^128 - 1 leaves the whale 1, and the supply of 2^128 + 1000 falls to 1001 by the
  // same amount.
  EXPECT_EQ(token_balance(s, Token::wzanvo, kWhale), Word(1));
  EXPECT_EQ(s.wzanvo_total_supply, Word(1001));

  // Withdrawing 0 without an entry still credits 0 and creates no entry.
  auto zero = run(s, WZANVO_CONTRACT, kNobody, calldata(tsel::withdraw, {0}));
  ASSERT_TRUE(zero.ok()) << zero.error();
  ASSERT_EQ(zero->native_credits.size(), 1u);
  EXPECT_EQ(zero->native_credits[0].amount, Word(0));
  EXPECT_FALSE(entry(s, Token::wzanvo, kNobody));
}

TEST(Tokens, TransfersAndAllowances) {
  // The steps share this state, so later figures depend on earlier ones: alice goes from 1000 by
  // 100, 4 and 50 to 846, and bob receives 4 and 50 to reach 54. A step added in between moves the
  // figures after it.
  EvmState s = ledger_state();
  // Zero from an address without an entry: the receiver gets one at 0, the sender stays absent.
  auto zero = run(s, WZANVO_CONTRACT, kNobody, calldata(tsel::transfer, {kCarol, 0}));
  ASSERT_TRUE(zero.ok()) << zero.error();
  // A successful transfer answers with the ABI encoding of true, one word holding 1.
  EXPECT_EQ(zero->output, word_bytes(Word(1)));
  ASSERT_EQ(zero->logs.size(), 1u);
  EXPECT_EQ(entry(s, Token::wzanvo, kCarol), Word(0));
  EXPECT_FALSE(entry(s, Token::wzanvo, kNobody));

  // Unlimited allowance is never lowered; a limited one is.
  ASSERT_TRUE(run(s, WZANVO_CONTRACT, kCarol, calldata(tsel::transfer_from, {kAlice, kCarol, 100})).ok());
  EXPECT_EQ(token_allowance(s, Token::wzanvo, kAlice, kCarol), uint256::max());
  ASSERT_TRUE(run(s, WZANVO_CONTRACT, kBob, calldata(tsel::transfer_from, {kAlice, kBob, 4})).ok());
  // The 10 allowed at the start less the 4 just moved.
  EXPECT_EQ(token_allowance(s, Token::wzanvo, kAlice, kBob), Word(6));
  // transferFrom whose from is the caller needs no allowance.
  ASSERT_TRUE(run(s, WZANVO_CONTRACT, kAlice, calldata(tsel::transfer_from, {kAlice, kBob, 50})).ok());
  EXPECT_EQ(token_balance(s, Token::wzanvo, kAlice), Word(846));
  EXPECT_EQ(token_balance(s, Token::wzanvo, kBob), Word(54));

  // To oneself: unchanged, still logged. An address word with a dirty head reads its last 20 bytes.
  Bytes self = calldata(tsel::transfer, {kAlice, 7});
  // Bytes 4 to 15 are the upper 12 bytes of the recipient word, right after the selector. The
  // address sits in bytes 16 to 35 and stays intact, so this must still read as alice.
  std::fill(self.begin() + 4, self.begin() + 16, 0xff);
  auto r = run(s, WZANVO_CONTRACT, kAlice, self);
  ASSERT_TRUE(r.ok()) << r.error();
  // Equal sender and receiver topics prove that the dirty bytes were dropped before the address
  // was used and logged.
  EXPECT_EQ(r->logs[0].topics[1], r->logs[0].topics[2]);
  EXPECT_EQ(token_balance(s, Token::wzanvo, kAlice), Word(846));

  // approve replaces whatever was there, 0 included, with an Approval log.
  auto ap = run(s, WZANVO_CONTRACT, kAlice, calldata(tsel::approve, {kBob, 0}));
  ASSERT_TRUE(ap.ok());
  EXPECT_EQ(ap->gas_used, 26000u);
  EXPECT_EQ(ap->logs[0].topics[1], address_topic(kAlice));
  EXPECT_EQ(ap->logs[0].topics[2], address_topic(kBob));
  // The 6 left over from the transferFrom above is overwritten, not added to.
  EXPECT_EQ(token_allowance(s, Token::wzanvo, kAlice, kBob), Word(0));
  // The supply never moved.
  EXPECT_EQ(s.wzanvo_total_supply, pow2(128) + Word(1000));
}

TEST(Tokens, MintByAConfiguredMinter) {
  EvmState s = ledger_state();
  // A mint of 0 is accepted and handled like any other: it logs, answers 1 and gives the receiver
  // an entry at 0, while the supply stays at 500.
  auto zero = run(s, ZWBTC_CONTRACT, kMinter, calldata(tsel::mint, {kCarol, 0}));
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_EQ(zero->output, word_bytes(Word(1)));
  EXPECT_EQ(zero->gas_used, 46000u);
  EXPECT_EQ(entry(s, Token::zwbtc, kCarol), Word(0));
  EXPECT_EQ(s.zwbtc_total_supply, Word(500));
  ASSERT_EQ(zero->logs.size(), 1u);
  EXPECT_EQ(zero->logs[0].address, ZWBTC_CONTRACT);
  EXPECT_EQ(zero->logs[0].topics[1], Bytes32{});
  EXPECT_EQ(zero->logs[0].topics[2], address_topic(kCarol));
  EXPECT_EQ(zero->logs[0].data, word_bytes(Word(0)));

  ASSERT_TRUE(run(s, ZWBTC_CONTRACT, kMinter, calldata(tsel::mint, {kCarol, 25})).ok());
  EXPECT_EQ(token_balance(s, Token::zwbtc, kCarol), Word(25));
  // 500 from ledger_state plus 25; the earlier mint of 0 added nothing.
  EXPECT_EQ(s.zwbtc_total_supply, Word(525));
  // The two ledgers are apart: nothing reached WZANVO.
  EXPECT_FALSE(entry(s, Token::wzanvo, kCarol));
}

}  // namespace
}  // namespace zvm::test
