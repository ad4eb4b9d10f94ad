// The bridge's pure rules against values computed outside this code: Merkle
// roots from Node's SHA-256, ids from Node's SHA3-256, quotes from BigInt.
#include <gtest/gtest.h>

#include "zcore/zbridge/bitcoin_address.hpp"
#include "zcore/zbridge/bridge_rules.hpp"
#include "ztypes/amount_codec.hpp"

namespace {

using zbridge::Amount;

// Pins the bridge's arithmetic, text formats, hashes and address checks to tables of known
// results. The functions under test are called with plain values and no store or chain, so each
// test stands alone. Most tables put a value at a limit next to one just past it, because rounding
// and 128-bit overflow are where a change would do harm. The helper turns decimal digits into an
// amount for constants too large for an integer literal; its input must be valid, since the result
// is used unchecked.
Amount u128(const char* digits) { return *ztypes::parse_amount_text(digits); }
// All bits set: 2^128 - 1, the largest amount.
const Amount kMax = ~Amount{0};

// One leading plus and leading zeros are accepted. The first number past the maximum gives no
// value instead of wrapping to 0, and so do signs, spaces, fractions and exponents.
TEST(BridgeReaders, DecimalTextRule) {
  struct Case {
    const char* text;
    std::optional<Amount> want;
  } cases[] = {
      {"5", 5},   {"+5", 5},   {"005", 5},  {"340282366920938463463374607431768211455", kMax},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"-5", std::nullopt}, {"5.0", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt},
      {"+", std::nullopt},  {"++5", std::nullopt}, {"5a", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zbridge::read_u128_text(c.text), c.want) << c.text;
}

// Bitcoin amounts are satoshis printed with exactly eight decimals, so 1 becomes 0.00000001. The
// signed texts join their parts with colons in a fixed order; a signature covers these exact
// bytes, so a new order or number format would make existing signatures fail.
TEST(BridgeTexts, BitcoinTextAndSignedTexts) {
  EXPECT_EQ(zbridge::btc_text(1), "0.00000001");
  EXPECT_EQ(zbridge::btc_text(123456789), "1.23456789");
  EXPECT_EQ(zbridge::btc_text(0), "0.00000000");
  EXPECT_EQ(zbridge::btc_text(4'995'000'000), "49.95000000");
  // The amount is always plain digits, whatever form the request used.
  EXPECT_EQ(zbridge::withdrawal_text("bc1qd", *zbridge::read_u128_text("+015000"), "zPubA"), "btc_withdrawal:bc1qd:15000:zPubA");
  EXPECT_EQ(zbridge::mark_sent_text("zTxid", "AB"), "mark_btc_sent:zTxid:AB");
  EXPECT_EQ(zbridge::amount_auth_text("wrap_btc", "zPubA", 150000000), "wrap_btc:zPubA:150000000");
  EXPECT_EQ(zbridge::approval_text(3, "zTxid", "bc1qd", 9990), "btc_withdrawal_approve:3:zTxid:bc1qd:9990");
}

// The fee is amount × bps / 10'000 rounded down: 10'999 × 10 / 10'000 gives 10, and 9'999 gives 9.
TEST(BridgeFee, ExactOver128Bits) {
  struct Case {
    Amount amount;
    std::uint64_t bps;
    Amount fee;
  } cases[] = {
      {10'000, 10, 10},
      {10'999, 10, 10},
      {1'000'000, 10, 1'000},
      {5'000'000'000, 10, 5'000'000},
      {9'999, 10, 9},
      // amount × bps passes 2^128: the quotient is still exact (BigInt: (2^128-1)*10/10000).
      {kMax, 10, u128("340282366920938463463374607431768211")},
      {kMax, 10'000, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ztypes::amount_to_text(zbridge::bridge_fee(c.amount, c.bps)), ztypes::amount_to_text(c.fee));
}

// Owner, amount, destination and second are the same in both calls; only the last argument, 2,
// separates the ids.
TEST(BridgeWithdrawalId, SecondRequestInOneSecondGetsItsOwnId) {
  const std::string owner = "zPub1111111111111111111111111111111111111111";
  EXPECT_EQ(zbridge::withdrawal_id(owner, 15000, "bc1qdest", 1772712000),
            "zTx7cd8b9ad6ac2d254eec9dc736f81f7b76d2d6ae8537414ff0de6c0c11db27882");
  EXPECT_EQ(zbridge::withdrawal_id(owner, 15000, "bc1qdest", 1772712000, 2),
            "zTx64269cf9e0341dfa6020565d79075ca845de51c995da74422de157f286543d57");
}

// Folds a 32-byte id with three siblings up to a root. Each bit of the index, lowest first, picks
// the side for one level: 5 is binary 101 and 6 is 110, so the cases mix both sides.
TEST(BridgeMerkle, BranchesBuiltIndependently) {
  const std::string tx = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
  std::vector<std::string> s3;
  // The siblings are the bytes a0, a1 and a2, each repeated 32 times, so swapping two levels would
  // also change the root.
  for (char d : {'0', '1', '2'}) {
    std::string h;
    for (int i = 0; i < 32; ++i) h += std::string("a") + d;
    s3.push_back(h);
  }
  struct Case {
    std::uint32_t index;
    const char* root;
  } cases[] = {
      {0, "eec2ec03d0132b1b5eb1b16e5c19a86a05103269a4362f770825fc2cd91f4e93"},
      {1, "c66b1d061d01ccbf3ef417d97b71d74ce3ee44dcf3dca020dc7f6e813d33b307"},
      {5, "f899b5dfdf728019c59ce9d7f890f5b64bd7156328493291eea6a69399994d62"},
      {6, "df2762b88dd6a2b34c8d07f7edd29813916a8816df1f429cc8dc4b92b736fce3"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(zbridge::merkle_branch_valid(tx, s3, c.index, c.root)) << c.index;
    // Flipping bit 1 moves only the second sibling to the other side, for example index 5 becomes
    // 7, and the root no longer matches.
    EXPECT_FALSE(zbridge::merkle_branch_valid(tx, s3, c.index ^ 2U, c.root)) << "one side bit changed " << c.index;
    std::string flipped = c.root;
    // Swaps the last digit for another hex digit, so the refusal comes from the comparison and not
    // from unreadable hex.
    flipped[63] = flipped[63] == '0' ? '1' : '0';
    EXPECT_FALSE(zbridge::merkle_branch_valid(tx, s3, c.index, flipped)) << c.index;
  }
  // Upper-case hex reads the same bytes; no siblings: the id itself is the root.
  std::string upper = "C66B1D061D01CCBF3EF417D97B71D74CE3EE44DCF3DCA020DC7F6E813D33B307";
  EXPECT_TRUE(zbridge::merkle_branch_valid(tx, s3, 1, upper));
  EXPECT_TRUE(zbridge::merkle_branch_valid(tx, {}, 0, tx));
  EXPECT_FALSE(zbridge::merkle_branch_valid(tx, {}, 0, std::string(64, '0')));
  // Wrong lengths are refused before equality counts: a sibling of 2 bytes, then an id of 31 bytes
  // that equals its root.
  EXPECT_FALSE(zbridge::merkle_branch_valid(tx, {"abcd"}, 0, tx));
  EXPECT_FALSE(zbridge::merkle_branch_valid(tx.substr(2), {}, 0, tx.substr(2)));
}

// Reserves are whole coins on one side and satoshis on the other, and the fresh pool's product is
// 5 × 10^14. For 1000 coins the fee is 3, so the reserve grows by 997 to 500'000'997; the product
// divided by that rounds down to 999'998, which pays out 2.
TEST(BridgeSwapQuotes, FreshPoolTable) {
  const Amount coin = ztypes::kUnitsPerCoin;
  {
    auto q = zbridge::quote_zanvo_for_zwbtc(500'000'000, 1'000'000, 1000 * coin);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->new_zanvo_reserve, Amount{500'000'997});
    EXPECT_EQ(q->new_btc_reserve, Amount{999'998});
    EXPECT_EQ(q->out, Amount{2});
  }
  {
    // One and a half coins add a single whole coin to the reserve, because fractions are dropped.
    auto q = zbridge::quote_zanvo_for_zwbtc(500'000'000, 1'000'000, coin + coin / 2);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->new_zanvo_reserve, Amount{500'000'001});
    EXPECT_EQ(q->new_btc_reserve, Amount{999'999});
    EXPECT_EQ(q->out, Amount{1});
  }
  {
    auto q = zbridge::quote_zwbtc_for_zanvo(500'000'000, 1'000'000, 1);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->new_btc_reserve, Amount{1'000'001});
    EXPECT_EQ(q->new_zanvo_reserve, Amount{499'999'500});
    EXPECT_EQ(q->out, 500 * coin);
  }
  {
    // The fee on 1000 satoshis is 3, while on the single satoshi above it rounds down to 0.
    auto q = zbridge::quote_zwbtc_for_zanvo(500'000'000, 1'000'000, 1000);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->new_btc_reserve, Amount{1'000'997});
    EXPECT_EQ(q->new_zanvo_reserve, Amount{499'501'996});
    EXPECT_EQ(q->out, 498'004 * coin);
  }
  // One base unit short of a coin would add nothing to a reserve counted in whole coins.
  EXPECT_EQ(zbridge::quote_zanvo_for_zwbtc(500'000'000, 1'000'000, coin - 1).error(), "Amount too small (< 1 ZANVO)");
  EXPECT_EQ(zbridge::quote_zanvo_for_zwbtc(300'000'000, 1'666'666, coin).error(), "Insufficient liquidity in zWBTC pool");
}

// Multiplying the maximum by 30 first would overflow, so the fee is computed from quotient and
// remainder. The reserves of kMax - 5 leave room for 5 more, far less than the deposit after its
// fee.
TEST(BridgeSwapQuotes, HugeAmountsRefusedNotWrapped) {
  // The fee of 2^128-1 coins: (a/10000)*30 + (a%10000)*30/10000 (BigInt: a*30n/10000n).
  EXPECT_EQ(ztypes::amount_to_text(zbridge::swap_fee(kMax)), "1020847100762815390390123822295304634");
  // Coins that would carry the reserve past 2^128 - 1.
  EXPECT_EQ(zbridge::quote_zanvo_for_zwbtc(kMax - 5, 1'000'000, kMax).error(), "Overflow zanvo reserve");
  EXPECT_EQ(zbridge::quote_zwbtc_for_zanvo(500'000'000, kMax - 5, kMax).error(), "Overflow btc reserve");
  // A payout in base units past 2^128 - 1.
  EXPECT_EQ(zbridge::quote_zwbtc_for_zanvo(kMax / 1000, 1, 1'000'000).error(), "Overflow zanvo reserve");
}

// The key depends on both the message and the signature, so a repeat is recognised while a changed
// amount is not mistaken for one. A signature one digit short yields no key at all.
TEST(BridgeGuard, SameSignatureSameKeyOtherwiseDifferent) {
  const std::string sig = "zSig" + std::string(128, 'a');
  const auto a = zbridge::signature_guard("wrap_btc:A:5", sig);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, zbridge::signature_guard("wrap_btc:A:5", sig));
  EXPECT_NE(a, zbridge::signature_guard("wrap_btc:A:6", sig));
  EXPECT_NE(a, zbridge::signature_guard("wrap_btc:A:5", "zSig" + std::string(128, 'b')));
  EXPECT_FALSE(zbridge::signature_guard("x", "zSig" + std::string(127, 'a')).has_value());
}

// A newline becomes a backslash and an n, and other control characters become \x with two hex
// digits, so one entry stays on one line.
TEST(BridgeLogText, CallerTextCannotForgeLines) {
  EXPECT_EQ(zbridge::escape_log_field("zPubabc"), "zPubabc");
  EXPECT_EQ(zbridge::escape_log_field("a\n[ZBridge] Minted"), "a\\n[ZBridge] Minted");
  EXPECT_EQ(zbridge::escape_log_field(std::string("a\rb\x7f", 4)), "a\\x0db\\x7f");
}

// Near misses sit beside valid addresses: one changed last character must break the checksum, and
// witness version 1 needs the bech32m checksum instead of bech32.
TEST(BitcoinAddress, PublishedVectors) {
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {
      // BIP-173 / BIP-350 main-network vectors.
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", true},
      {"bc1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qccfmv3", true},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0", true},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", false},  // checksum
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", false},  // v1 with a bech32 checksum
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", false},  // refused by the prefix rule before, still refused
      {"bc1q", false},
      // Base58Check: P2PKH and P2SH.
      {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", true},
      {"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", true},
      {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN3", false},
      {"1abc", false},
      {"3", false},
      {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNV0", false},  // "0" is no Base58 digit
  };
  for (const auto& c : cases) EXPECT_EQ(zbridge::is_mainnet_bitcoin_address(c.address), c.valid) << c.address;
}

}  // namespace
