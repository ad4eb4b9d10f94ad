// The exchange router: the quote and share arithmetic (checked against
// cpp_int far beyond 256-bit products), pool ordering, path decoding and its
// bounds, swaps, liquidity, and atomicity of a call that fails late.
#include <gtest/gtest.h>

#include <random>

#include "amm_reference.hpp"
#include "builtins_fixture.hpp"

namespace zvm::test {
namespace {

namespace rsel = router_selector;

const Address kAlice = addr(1);
const Address kBob = addr(2);
// Keys below are written out as PairKey{W, Z} and LpKey{W, Z, ...}, which relies on W sorting
// before Z; the reversed key would miss the entries.
const Address W = WZANVO_CONTRACT;
const Address Z = ZWBTC_CONTRACT;

// Calls the router's entry directly, with no coins attached unless a value is given.
ztypes::Result<EvmOutcome> router(EvmState& s, const Address& caller, const Bytes& data, const Word& value = Word{}) {
  return call_amm_router(s, caller, data, value);
}

// Alice holds 10^6 of both tokens; a W/Z pool of 10000/10000 with 10000 shares held by Bob.
EvmState pool_state() {
  EvmState s = new_evm_state();
  for (Token t : {Token::wzanvo, Token::zwbtc}) {
    set_token_balance(s, t, kAlice, Word(1'000'000));
    // Equal to the reserves set below, so the router can pay out whatever its pool promises. Some
    // tests break this on purpose.
    set_token_balance(s, t, AMM_ROUTER_CONTRACT, Word(10'000));
    // Alice's 1000000 plus the router's 10000, so the supply matches the balances.
    set_token_total_supply(s, t, Word(1'010'000));
  }
  set_amm_pool(s, amm_pair(W, Z), AmmPool{Word(10'000), Word(10'000)});
  set_lp_balance(s, LpKey{W, Z, kBob}, Word(10'000));
  set_lp_supply(s, amm_pair(W, Z), Word(10'000));
  return s;
}

// The zero is a placeholder that with_path turns into the offset 64. After the 4-byte selector,
// the count therefore starts at byte 68 and the first element at byte 100; the tests that damage
// the data depend on these positions.
Bytes amounts_out(const Word& amount_in, const std::vector<Address>& path) {
  return with_path(rsel::get_amounts_out, {amount_in, 0}, 1, path);
}

// Five head words, so the path offset is 160 and the count starts at byte 164. The last word is
// the deadline.
Bytes swap_tokens(const Word& in, const Word& min_out, const std::vector<Address>& path, const Address& to) {
  return with_path(rsel::swap_exact_tokens_for_tokens, {in, min_out, 0, to, 0}, 2, path);
}

// Minimums and deadline are zero; the refusal tests vary tokens and amounts only.
Bytes add_liquidity(const Address& x, const Address& y, const Word& dx, const Word& dy, const Address& to) {
  return calldata(rsel::add_liquidity, {x, y, dx, dy, 0, 0, to, 0});
}

TEST(AmmArithmetic, QuoteVectorsAndWideOperands) {
  // 1000 * 997 * 10000 / (10000 * 1000 + 1000 * 997) = 906.6, rounded down.
  EXPECT_EQ(*amm_get_amount_out(Word(1000), Word(10000), Word(10000)), Word(906));
  EXPECT_EQ(amm_get_amount_out(Word(0), Word(1), Word(1)).error(), "AMM: insufficient input amount");
  EXPECT_EQ(amm_get_amount_out(Word(1), Word(0), Word(1)).error(), "AMM: insufficient liquidity");
  EXPECT_EQ(amm_get_amount_out(Word(1), Word(1), Word(0)).error(), "AMM: insufficient liquidity");

  // Products far past 256 bits are computed, not refused or wrapped.
  const cpp_int p200 = cpp_int(1) << 200;
  // With all three operands equal to x the quote reduces to x * 997 / 1997, while the product
  // before the division is about 2^410.
  EXPECT_EQ(big(*amm_get_amount_out(pow2(200), pow2(200), pow2(200))), p200 * 997 / 1997);
  // The largest operands there are: the numerator needs close to 522 bits.
  const Word max = uint256::max();
  cpp_int max_out;
  ASSERT_FALSE(reference_amount_out(big(max), big(max), big(max), max_out));
  EXPECT_EQ(big(*amm_get_amount_out(max, max, max)), max_out);

  std::mt19937_64 rng(7);
  // Shifting by 0 to 255 bits spreads the sizes; unshifted words would nearly all lie close to
  // 2^256 and small operands would go untested.
  auto random_word = [&] {
    Word w(rng(), rng(), rng(), rng());
    return shr(w, static_cast<unsigned>(rng() % 256));
  };
  for (int i = 0; i < 2000; ++i) {
    // Adding one keeps the operands from being zero, which would be refused instead of quoted.
    const Word in = random_word() + Word(1), rin = random_word() + Word(1), rout = random_word() + Word(1);
    cpp_int expected_out;
    ASSERT_FALSE(reference_amount_out(big(in), big(rin), big(rout), expected_out));
    auto q = amm_get_amount_out(in, rin, rout);
    // A quote stays below the output reserve, so it fits a word whatever the operands are.
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(big(*q), expected_out) << i;

    const Word a = random_word(), b = random_word(), ra = random_word() + Word(1), rb = random_word() + Word(1),
               supply = random_word() + Word(1);
    // Pool and supply are nonzero here, so this checks the proportional shares; the square root
    // for an empty pool is checked further down.
    const cpp_int expected = reference_shares(big(a), big(b), big(ra), big(rb), big(supply));
    auto shares = amm_liquidity_to_mint(a, b, ra, rb, supply);
    // True when the exact result is 2^256 or more, as happens with large deposits into tiny
    // reserves. Such a result must be refused, not cut down to its low 256 bits.
    if (expected >> 256 != 0) {
      ASSERT_FALSE(shares.ok());
      EXPECT_EQ(shares.error(), "AMM: arithmetic overflow");
    } else {
      ASSERT_TRUE(shares.ok());
      ASSERT_EQ(big(*shares), expected) << i;
    }
    // Zero reserves and supply select the square root. The two inequalities define the
    // rounded-down root exactly, so no reference function is needed, and a zero a or b simply
    // gives 0.
    const cpp_int root = big(*amm_liquidity_to_mint(a, b, Word{}, Word{}, Word{}));
    ASSERT_TRUE(root * root <= big(a) * big(b) && (root + 1) * (root + 1) > big(a) * big(b)) << i;
  }
}

TEST(AmmArithmetic, FirstLiquiditySquareRoot) {
  // 1 * 3 rounds down to 1, and 4 * 9 gives exactly 6. A zero side yields 0 shares as a value;
  // refusing that is left to the router. In the last case the product is 2^256, just past one
  // word, with the root 2^128.
  const struct {
    Word a, b, shares;
  } cases[] = {
      {Word(1), Word(3), Word(1)},
      {Word(4), Word(9), Word(6)},
      {Word(0), Word(9), Word(0)},
      {uint256::max(), uint256::max(), uint256::max()},
      {pow2(255), Word(2), pow2(128)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(*amm_liquidity_to_mint(c.a, c.b, Word{}, Word{}, Word{}), c.shares) << big(c.a) << "*" << big(c.b);
}

TEST(AmmRouter, PathDecodingRefusals) {
  // One state serves all cases, which works because a refused call must leave it unchanged.
  EvmState s = pool_state();
  Bytes truncated = amounts_out(Word(1), {W, Z});
  truncated.resize(truncated.size() - 32);
  // count 3, two elements present.
  Bytes short_count = amounts_out(Word(1), {W, Z});
  // Byte 99, the lowest byte of the count word at bytes 68 to 99.
  short_count[4 + 64 + 31] = 3;
  // 4096 lies far beyond these 68 bytes of call data.
  Bytes past_end = calldata(rsel::get_amounts_out, {1, 4096});
  // Adding the 4 selector bytes to this offset in 64 bits would wrap to 0 and read from the start
  // of the data.
  Bytes wrap_offset = calldata(rsel::get_amounts_out, {1, pow2(64) - Word(4), 2, W, Z});
  Bytes huge_offset = calldata(rsel::get_amounts_out, {1, pow2(64), 2, W, Z});  // counts as 0: count at byte 4
  Bytes huge_count = amounts_out(Word(1), {W, Z});
  // Sets the upper 24 bytes of the count and leaves the low 8 at 2. Reading just the low 64 bits
  // would accept the path; the expected refusal shows that such a count is treated as too few.
  std::fill(huge_count.begin() + 68, huge_count.begin() + 68 + 24, 0xff);
  Bytes swap_past_end = calldata(rsel::swap_exact_tokens_for_tokens, {1, 0, 4096, kAlice, 0});
  Bytes swap_cut_element = swap_tokens(Word(1), Word(0), {W, Z}, kAlice);
  // A single missing byte in the last address is enough for a refusal.
  swap_cut_element.resize(swap_cut_element.size() - 1);
  Bytes swap_one = swap_tokens(Word(1), Word(0), {W}, kAlice);
  Bytes eth_past_end = calldata(rsel::swap_exact_eth_for_tokens, {0, 4096, kAlice, 0});
  Bytes eth_huge_count = with_path(rsel::swap_exact_eth_for_tokens, {0, 0, kAlice, 0}, 1, {W});
  // Four head words put the count at byte 4 + 128 = 132, and again its upper 24 bytes are set.
  std::fill(eth_huge_count.begin() + 132, eth_huge_count.begin() + 132 + 24, 0xff);
  // The same kind of damage gives different texts: getAmountsOut reports its own path errors,
  // while the swaps pass on the ABI reader's. Check order shows as well: swapExactETHForTokens
  // asks for a value before decoding arguments, and treats an oversized count as an empty path,
  // which fails the first-token test. An address that is no token fails a quote for lack of
  // reserves, not as unknown.
  const struct {
    const char* name;
    Bytes data;
    Word value;
    std::string error;
  } cases[] = {
      {"three bytes", {0x09, 0x02, 0xf1}, Word(5), "Router: no selector"},
      {"unknown selector", calldata(0xdeadbeef), Word{}, "Router: unknown selector 0xdeadbeef"},
      {"one token", amounts_out(Word(1), {W}), Word{}, "AMM: path must have >= 2 tokens"},
      {"count past the elements", short_count, Word{}, "AMM: path data truncated"},
      {"last element cut", truncated, Word{}, "AMM: path data truncated"},
      {"offset past the end", past_end, Word{}, "AMM: path too short"},
      {"offset 2^64 - 4 does not wrap", wrap_offset, Word{}, "AMM: path too short"},
      // The count word is then amountIn (1).
      {"offset 2^64 reads from byte 4", huge_offset, Word{}, "AMM: path must have >= 2 tokens"},
      {"count of 2^64 or more", huge_count, Word{}, "AMM: path must have >= 2 tokens"},
      {"getAmountsOut without amount", calldata(rsel::get_amounts_out), Word{}, "ABI: uint256 too short"},
      {"no pool", amounts_out(Word(1), {W, kAlice}), Word{}, "AMM: insufficient liquidity"},
      {"zero in", amounts_out(Word(0), {W, Z}), Word{}, "AMM: insufficient input amount"},
      {"swap offset past the end", swap_past_end, Word{}, "ABI: uint256 too short"},
      {"swap element cut", swap_cut_element, Word{}, "ABI: address too short"},
      {"swap of one token", swap_one, Word{}, "AMM: path must have >= 2 tokens"},
      {"swap without deadline", calldata(rsel::swap_exact_tokens_for_tokens, {1, 0, 0, kAlice}), Word{},
       "ABI: uint256 too short"},
      {"ETH swap without value, selector only", calldata(rsel::swap_exact_eth_for_tokens), Word{},
       "AMM: must send ZANVO to swap"},
      {"ETH swap offset past the end", eth_past_end, Word(5), "ABI: uint256 too short"},
      {"ETH swap, count 2^64 is an empty path", eth_huge_count, Word(5), "AMM: first token in path must be WZANVO"},
      {"ETH swap starting with zWBTC", with_path(rsel::swap_exact_eth_for_tokens, {0, 0, kAlice, 0}, 1, {Z, W}),
       Word(5), "AMM: first token in path must be WZANVO"},
      {"getReserves of one address", calldata(rsel::get_reserves, {W}), Word{}, "ABI: address too short"},
      {"addLiquidity without deadline", calldata(rsel::add_liquidity, {W, Z, 1, 1, 0, 0, kAlice}), Word{},
       "ABI: uint256 too short"},
      {"removeLiquidity of a short tokenA", Bytes{0xba, 0xa2, 0xab, 0xde, 0}, Word{}, "ABI: address too short"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a state change is blamed on the case that made it.
    const auto before = fingerprint(s);
    auto r = router(s, kAlice, c.data, c.value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(fingerprint(s), before) << c.name;
  }
}

TEST(AmmRouter, ReservesAnswerInCallOrder) {
  EvmState s = pool_state();
  // Unequal reserves, so that an answer in the wrong order is visible.
  set_amm_pool(s, amm_pair(W, Z), AmmPool{Word(11), Word(22)});
  set_amm_pool(s, PairKey{Z, Z}, AmmPool{Word(5), Word(6)});
  // The self-pair has no order to follow and answers (a, b) as stored.
  const struct {
    Address x, y;
    std::vector<Word> reserves;
  } cases[] = {
      {W, Z, {Word(11), Word(22)}},
      {Z, W, {Word(22), Word(11)}},
      {Z, Z, {Word(5), Word(6)}},
      {W, kAlice, {Word(0), Word(0)}},  // no pool: 64 zero bytes
  };
  for (const auto& c : cases) {
    auto r = router(s, kBob, calldata(rsel::get_reserves, {c.x, c.y}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(words_of(r->output), c.reserves);
    // words_of ignores a trailing partial word, so the exact length needs its own check.
    EXPECT_EQ(r->output.size(), 64u);
  }
  EXPECT_EQ(router(s, kBob, calldata(rsel::weth))->output, address_word(W));
  // The router names itself as its factory.
  EXPECT_EQ(router(s, kBob, calldata(rsel::factory))->output, address_word(AMM_ROUTER_CONTRACT));
}

TEST(AmmRouter, FirstLiquidityIsOrderedAndRootShares) {
  EvmState s = pool_state();
  // Only pool and share records go; the token balances from pool_state stay, so the router still
  // holds 10000 of each.
  s.amm_pools.clear();
  s.lp_balances.clear();
  s.lp_supplies.clear();
  // Named zWBTC first: WZANVO sorts lower and becomes token_a.
  auto r = router(s, kAlice, add_liquidity(Z, W, Word(400), Word(900), kBob));
  ASSERT_TRUE(r.ok()) << r.error();
  // Amounts in pool order, then the shares: the root of 900 * 400 = 360000 is 600.
  EXPECT_EQ(words_of(r->output), (std::vector<Word>{Word(900), Word(400), Word(600)}));
  EXPECT_EQ(r->gas_used, 200000u);
  ASSERT_EQ(r->logs.size(), 1u);
  EXPECT_EQ(r->logs[0].topics[1], address_topic(kAlice));
  // The log data follows pool order too, though the caller named zWBTC first.
  EXPECT_EQ(words_of(r->logs[0].data), (std::vector<Word>{Word(900), Word(400)}));
  const AmmPool& pool = s.amm_pools.at(PairKey{W, Z});
  EXPECT_EQ(pool.reserve_a, Word(900));
  EXPECT_EQ(pool.reserve_b, Word(400));
  // Shares go to `to`, not to the caller; nothing is set aside.
  EXPECT_EQ(s.lp_balances.at(LpKey{W, Z, kBob}), Word(600));
  // Not even a zero entry may appear for the payer.
  EXPECT_FALSE(s.lp_balances.count(LpKey{W, Z, kAlice}));
  EXPECT_EQ(s.lp_supplies.at(PairKey{W, Z}), Word(600));
  EXPECT_EQ(token_balance(s, Token::wzanvo, kAlice), Word(1'000'000 - 900));
  EXPECT_EQ(token_balance(s, Token::zwbtc, kAlice), Word(1'000'000 - 400));
  // Adding liquidity moves tokens to the router without minting any.
  EXPECT_EQ(s.wzanvo_total_supply, Word(1'010'000));
}

TEST(AmmRouter, LiquidityRefusalsAndRemoval) {
  // The unknown-token case offers 4 and 4, which would earn shares, so it gets as far as the token
  // moves. Removing from an unknown pair stops earlier, at the missing share supply.
  const struct {
    const char* name;
    Address caller;
    Bytes data;
    std::string error;
  } refusals[] = {
      // token_a (WZANVO) moves first; zWBTC short then undoes it.
      {"short of token_b", kAlice, add_liquidity(W, Z, Word(10), Word(2'000'000), kAlice),
       "zWBTC: insufficient balance for AMM transfer"},
      {"no shares", kAlice, add_liquidity(W, Z, Word(0), Word(10), kAlice), "AMM: insufficient liquidity minted"},
      {"unknown token", kAlice, add_liquidity(W, kBob, Word(4), Word(4), kAlice),
       "Unknown token for AMM: 0x" + ztypes::hex_encode(kBob)},
      {"no liquidity", kBob, calldata(rsel::remove_liquidity, {W, kAlice, 1, 0, 0, kBob, 0}), "AMM: no liquidity"},
      {"beyond the share", kBob, calldata(rsel::remove_liquidity, {W, Z, 10'001, 0, 0, kBob, 0}),
       "AMM: insufficient LP balance"},
      {"not the holder", kAlice, calldata(rsel::remove_liquidity, {W, Z, 1, 0, 0, kAlice, 0}),
       "AMM: insufficient LP balance"},
      // Each minimum pairs with the token named with it: named (Z, W), amountAMin is zWBTC's.
      {"minimum of the named token", kBob, calldata(rsel::remove_liquidity, {Z, W, 5000, 5001, 0, kBob, 0}),
       "AMM: insufficient output amounts"},
  };
  for (const auto& c : refusals) {
    // A fresh state per case, since the cases name different callers and each must start from the
    // same pool.
    EvmState s = pool_state();
    const auto before = fingerprint(s);
    auto r = router(s, c.caller, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(fingerprint(s), before) << c.name;
  }

  EvmState s = pool_state();
  // Unequal reserves, so that the two outputs and their minimums can be told apart.
  set_amm_pool(s, amm_pair(W, Z), AmmPool{Word(10'000), Word(4'000)});
  // A quarter of the shares pays 2500 W and 1000 Z. The minimums equal these outputs exactly;
  // paired with the wrong tokens, 2500 would be asked of Z and the call refused.
  auto part = router(s, kBob, calldata(rsel::remove_liquidity, {Z, W, 2500, 1000, 2500, kAlice, 0}));
  ASSERT_TRUE(part.ok()) << part.error();
  EXPECT_EQ(words_of(part->output), (std::vector<Word>{Word(1000), Word(2500)}));  // call order
  EXPECT_TRUE(part->logs.empty());
  // Bob's last 7500 shares are now the whole supply, so this takes the complete remainder of 7500
  // and 3000.
  auto rest = router(s, kBob, calldata(rsel::remove_liquidity, {W, Z, 7500, 0, 0, kBob, 0}));
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(words_of(rest->output), (std::vector<Word>{Word(7500), Word(3000)}));
  const AmmPool& pool = s.amm_pools.at(PairKey{W, Z});
  // The emptied pool and supply records still exist; at() would throw if they had been erased.
  EXPECT_EQ(pool.reserve_a, Word(0));
  EXPECT_EQ(pool.reserve_b, Word(0));
  EXPECT_EQ(s.lp_supplies.at(PairKey{W, Z}), Word(0));

  // An emptied pool starts again with the square root.
  auto again = router(s, kAlice, add_liquidity(W, Z, Word(4), Word(9), kAlice));
  ASSERT_TRUE(again.ok()) << again.error();
  // The third output word is the share count, here the root of 4 * 9. A proportional rule would
  // have to divide by the zero reserves.
  EXPECT_EQ(word_at(again->output, 2), Word(6));
}

TEST(AmmRouter, SwapMovesTokensAndReserves) {
  EvmState s = pool_state();
  auto quote = router(s, kAlice, amounts_out(Word(1000), {W, Z}));
  ASSERT_TRUE(quote.ok()) << quote.error();
  // Offset, count, then one amount per path token, the input included.
  EXPECT_EQ(words_of(quote->output), (std::vector<Word>{Word(32), Word(2), Word(1000), Word(906)}));
  EXPECT_EQ(quote->gas_used, 30000u);

  // One unit short of the minimum: refused, nothing moved.
  const auto before = fingerprint(s);
  auto slip = router(s, kAlice, swap_tokens(Word(1000), Word(907), {W, Z}, kBob));
  ASSERT_FALSE(slip.ok());
  EXPECT_EQ(slip.error(), "AMM: insufficient output amount (slippage)");
  EXPECT_EQ(fingerprint(s), before);

  // A minimum equal to the quote is accepted, which together with the refusal at 907 fixes the
  // boundary.
  auto r = router(s, kAlice, swap_tokens(Word(1000), Word(906), {W, Z}, kBob));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->gas_used, 150000u);
  ASSERT_EQ(r->logs.size(), 1u);
  EXPECT_EQ(r->logs[0].topics[1], address_topic(kAlice));
  EXPECT_EQ(r->logs[0].topics[2], address_topic(kBob));
  // Input amount, then output amount; the topics above carry the caller and the recipient.
  EXPECT_EQ(words_of(r->logs[0].data), (std::vector<Word>{Word(1000), Word(906)}));
  EXPECT_EQ(token_balance(s, Token::wzanvo, kAlice), Word(999'000));
  EXPECT_EQ(token_balance(s, Token::zwbtc, kBob), Word(906));
  EXPECT_EQ(token_balance(s, Token::wzanvo, AMM_ROUTER_CONTRACT), Word(11'000));
  // 10000 - 906. Router balances and pool reserves must move by the same amounts.
  EXPECT_EQ(token_balance(s, Token::zwbtc, AMM_ROUTER_CONTRACT), Word(9'094));
  const AmmPool& pool = s.amm_pools.at(PairKey{W, Z});
  EXPECT_EQ(pool.reserve_a, Word(11'000));
  EXPECT_EQ(pool.reserve_b, Word(9'094));
  EXPECT_EQ(s.wzanvo_total_supply, Word(1'010'000));
}

TEST(AmmRouter, HopsAreQuotedFromTheReservesBeforeTheCall) {
  EvmState s = pool_state();
  // W -> Z -> W passes the same pool twice; both hops use 10000/10000.
  auto r = router(s, kAlice, swap_tokens(Word(1000), Word(0), {W, Z, W}, kAlice));
  ASSERT_TRUE(r.ok()) << r.error();
  // From 10000/10000 the second hop gives 828. Had it seen the reserves after the first hop, 9094
  // Z and 11000 W, it would give 993.
  const Word second = *amm_get_amount_out(Word(906), Word(10'000), Word(10'000));
  EXPECT_EQ(words_of(r->output), (std::vector<Word>{Word(32), Word(3), Word(1000), Word(906), second}));
  const AmmPool& pool = s.amm_pools.at(PairKey{W, Z});
  // Both hops are applied to the pool: 10000 + 1000 - 828 = 10172.
  EXPECT_EQ(pool.reserve_a, Word(10'000) + Word(1000) - second);
  EXPECT_EQ(pool.reserve_b, Word(10'000) - Word(906) + Word(906));
}

TEST(AmmRouter, SelfPairOrientation) {
  EvmState s = pool_state();
  // Different reserves make the direction visible: 1000 in gives 1813 from (10000, 20000) but only
  // 474 the other way round.
  set_amm_pool(s, PairKey{W, W}, AmmPool{Word(10'000), Word(20'000)});
  auto r = router(s, kAlice, swap_tokens(Word(1000), Word(0), {W, W}, kAlice));
  ASSERT_TRUE(r.ok()) << r.error();
  const Word out = *amm_get_amount_out(Word(1000), Word(10'000), Word(20'000));
  EXPECT_EQ(word_at(r->output, 3), out);
  EXPECT_EQ(s.amm_pools.at(PairKey{W, W}).reserve_a, Word(11'000));
  // The output leaves the second reserve, 20000 - 1813 = 18187, even though both sides hold the
  // same token.
  EXPECT_EQ(s.amm_pools.at(PairKey{W, W}).reserve_b, Word(20'000) - out);
}

TEST(AmmRouter, LateFailuresUndoEarlierMoves) {
  // A path that quotes cleanly fails only at settlement: here the router's own
  // zWBTC cannot cover the payout, after the input moved and the pools changed.
  EvmState s = pool_state();
  // The pool still promises 10000, so the quote of 906 succeeds, but the router can pay 100 at
  // most.
  set_token_balance(s, Token::zwbtc, AMM_ROUTER_CONTRACT, Word(100));
  const auto before = fingerprint(s);
  auto r = router(s, kAlice, swap_tokens(Word(1000), Word(0), {W, Z}, kBob));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "zWBTC: insufficient balance for AMM transfer");
  EXPECT_EQ(fingerprint(s), before);

  // Two hops (W/Z, then the Z/Z pool): both reserve changes are undone too.
  EvmState t = pool_state();
  set_amm_pool(t, PairKey{Z, Z}, AmmPool{Word(50'000), Word(50'000)});
  // The quotes are 3326 for the first hop and 3109 for the second; the router's 1000 Z cannot
  // cover the final payout.
  set_token_balance(t, Token::zwbtc, AMM_ROUTER_CONTRACT, Word(1000));
  const auto t_before = fingerprint(t);
  auto multi = router(t, kAlice, swap_tokens(Word(5000), Word(0), {W, Z, Z}, kBob));
  ASSERT_FALSE(multi.ok());
  EXPECT_EQ(multi.error(), "zWBTC: insufficient balance for AMM transfer");
  EXPECT_EQ(fingerprint(t), t_before);

  // The silent wrap of swapExactETHForTokens is undone by a later slippage refusal.
  EvmState u = pool_state();
  const auto u_before = fingerprint(u);
  // The minimum of 1000000 is far above the quote of 906. By then 1000 WZANVO have been credited
  // to Alice and added to the supply, and both must be taken back.
  auto eth = router(u, kAlice, with_path(rsel::swap_exact_eth_for_tokens, {1'000'000, 0, kBob, 0}, 1, {W, Z}),
                    Word(1000));
  ASSERT_FALSE(eth.ok());
  EXPECT_EQ(eth.error(), "AMM: insufficient output amount");
  EXPECT_EQ(fingerprint(u), u_before);
}

TEST(AmmRouter, SwapExactEthWrapsSilently) {
  EvmState s = pool_state();
  // With one token there is no pool to cross: the 77 are credited to Alice, pass through the
  // router and reach Bob.
  auto single = router(s, kAlice, with_path(rsel::swap_exact_eth_for_tokens, {0, 0, kBob, 0}, 1, {W}), Word(77));
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ(words_of(single->output), (std::vector<Word>{Word(32), Word(1), Word(77)}));
  EXPECT_TRUE(single->logs.empty());
  EXPECT_EQ(single->gas_used, 180000u);
  EXPECT_EQ(token_balance(s, Token::wzanvo, kBob), Word(77));
  // The credit and the payment cancel out, so Alice's own tokens are not used.
  EXPECT_EQ(token_balance(s, Token::wzanvo, kAlice), Word(1'000'000));
  // Wrapping does create tokens: 1010000 + 77.
  EXPECT_EQ(s.wzanvo_total_supply, Word(1'010'077));

  auto swap = router(s, kAlice, with_path(rsel::swap_exact_eth_for_tokens, {906, 0, kBob, 0}, 1, {W, Z}), Word(1000));
  ASSERT_TRUE(swap.ok()) << swap.error();
  // No log here even with a real hop, unlike swapExactTokensForTokens, which emits one.
  EXPECT_TRUE(swap->logs.empty());
  EXPECT_EQ(token_balance(s, Token::zwbtc, kBob), Word(906));
  // 10000 + 1000: the one-token call before it left the pool alone.
  EXPECT_EQ(s.amm_pools.at(PairKey{W, Z}).reserve_a, Word(11'000));
}

}  // namespace
}  // namespace zvm::test
