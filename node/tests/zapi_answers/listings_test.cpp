// The block and transaction listings: window limits, order, row rules.
#include <gtest/gtest.h>

#include "answers_fixture.hpp"
#include "zapi/answers/chain_reads.hpp"

namespace {

using answers_test::ChainFixture;
using namespace zapi::answers;

TEST(ListingEvmAddress, Rules) {
  const std::string forty = "00000000000000000000000000000000000000Ab";
  struct Case {
    std::string address;
    std::string shown;
  };
  // "zPub" followed by exactly 40 characters becomes "0x" plus those characters. Any other length
  // after "zPub" shows as empty text. An address without that exact prefix, such as "ZPUB...", is
  // shown as it stands.
  const std::vector<Case> cases = {
      {"zPub" + forty, "0x" + forty},                                   // case kept
      {"zPubZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "0xZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},  // not checked
      {"zPub" + forty.substr(1), ""},                                  // 39 characters
      {"zPub" + forty + "0", ""},
      {"zPub", ""},
      {"genesis", "genesis"},
      {"0xabc", "0xabc"},
      {"", ""},
      {"ZPUB" + forty, "ZPUB" + forty},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_evm_address(c.address), c.shown) << c.address;
}

// The genesis block and 59 more make 60, of which the listing shows the 50 newest.
TEST(BlockListing, NewestFiftyFirst) {
  ChainFixture f;
  for (int i = 0; i < 59; ++i) f.add_block(1);
  const auto doc = block_listing_json(f.chain);
  EXPECT_EQ(doc["total_blocks"], 60);
  ASSERT_EQ(doc["blocks"].size(), 50u);
  // Row 0 is height 59 and row 49 is height 10, so heights 9 to 0 fall outside the window while
  // total_blocks still counts them.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(doc["blocks"][i]["height"], 59 - i);
  EXPECT_EQ(doc["blocks"][0]["hash"], latest_block_json(f.chain)["hash"]);
  EXPECT_EQ(doc["blocks"][1]["hash"], doc["blocks"][0]["previous_hash"]);
}

TEST(BlockListing, EmptyBlockShowsNoTransactions) {
  ChainFixture f;
  f.add_block(0);
  const auto doc = block_listing_json(f.chain);
  // The text is compared because null would print as "null", so this holds for a real empty list
  // only.
  EXPECT_EQ(doc["blocks"][0]["transactions"].dump(), "[]");
  EXPECT_EQ(doc["blocks"][0]["transactions_count"], 0);
  EXPECT_EQ(transaction_listing_json(f.chain)["transactions"].size(), 1u);  // only the genesis transfer
}

TEST(TransactionListing, StopsBetweenBlocksAtOneHundred) {
  // Without the genesis block the first added block has height 0, so 150 blocks end at height 149
  // and row 99 is 149 - 99 = 50.
  ChainFixture f(false);
  for (int i = 0; i < 150; ++i) f.add_block(1);
  const auto doc = transaction_listing_json(f.chain);
  EXPECT_EQ(doc["total_transactions"], 150);
  ASSERT_EQ(doc["transactions"].size(), 100u);
  EXPECT_EQ(doc["transactions"][0]["block_height"], 149);
  EXPECT_EQ(doc["transactions"][99]["block_height"], 50);
}

// The limit of 100 is tested between blocks, not between rows, so a block that has been started is
// listed to its end.
TEST(TransactionListing, NewestBlockIsTakenWhole) {
  ChainFixture f;
  f.add_block(3);
  f.add_block(120);
  const auto doc = transaction_listing_json(f.chain);
  // The newest block gives 120 rows and the listing stops there. The total still counts what was
  // left out: 1 genesis transfer + 3 + 120 = 124.
  ASSERT_EQ(doc["transactions"].size(), 120u);
  for (std::size_t i = 0; i < 120; ++i) {
    EXPECT_EQ(doc["transactions"][i]["amount"], std::to_string(1000 + i));  // block order
    EXPECT_EQ(doc["transactions"][i]["block_height"], 2);
  }
  EXPECT_EQ(doc["total_transactions"], 124);
  // 99 rows after one block, the next block is taken whole.
  ChainFixture g(false);
  g.add_block(5);
  g.add_block(5);
  g.add_block(99);
  // 99 rows are below 100, so the next block adds its 5 and makes 104. The oldest block is then
  // left out.
  EXPECT_EQ(transaction_listing_json(g.chain)["transactions"].size(), 104u);
}

TEST(Listings, IdsAndTimesAgree) {
  ChainFixture f;
  f.add_block(2, {1780000000, 500'000'000});
  const auto blocks = block_listing_json(f.chain);
  const auto txs = transaction_listing_json(f.chain);
  ASSERT_EQ(txs["transactions"].size(), 3u);
  // Rows 0 and 1 are the added block's two transactions in block order. Row 2 is the genesis
  // transfer, found in the second block row because both listings run from newest to oldest.
  EXPECT_EQ(txs["transactions"][0]["tx_id"], blocks["blocks"][0]["transactions"][0]["tx_id"]);
  EXPECT_EQ(txs["transactions"][1]["tx_id"], blocks["blocks"][0]["transactions"][1]["tx_id"]);
  EXPECT_EQ(txs["transactions"][2]["tx_id"], blocks["blocks"][1]["transactions"][0]["tx_id"]);
  // 500'000'000 nanoseconds are half a second, written with three digits.
  EXPECT_EQ(txs["transactions"][0]["timestamp"], "2026-05-28T20:26:40.500+00:00");
  EXPECT_EQ(txs["transactions"][0]["sender_evm"], "0x00000000000000000000000000000000000000bb");
  EXPECT_EQ(txs["transactions"][0]["receiver_evm"], "0x00000000000000000000000000000000000000cc");
  // The search runs over the row's whole text, so neither a key nor a value may contain the word.
  EXPECT_EQ(blocks["blocks"][0]["transactions"][0].dump().find("signature"), std::string::npos);
}

}  // namespace
