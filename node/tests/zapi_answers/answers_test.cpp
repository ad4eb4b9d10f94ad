// The node-level documents over a chain record: fresh-node bodies, figures,
// the price and timestamp texts, heights after the window is trimmed.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "answers_fixture.hpp"
#include "zapi/answers/chain_figures.hpp"
#include "zapi/answers/chain_reads.hpp"
#include "zapi/answers/node_answers.hpp"

namespace {

using answers_test::ChainFixture;
using answers_test::kGenesis;
using answers_test::kMainnet;
using namespace zapi::answers;
using ztypes::Amount;

// Puts the genesis hash in place of each "G" that stands alone between quotes, so {"hash":"G"} is
// filled in while a G inside a longer word stays. The text must not begin with G, because the
// character before each match is read. The hash holds no capital G, so going on from at + 1 cannot
// match inside the inserted text.
std::string with_genesis(std::string text) {
  for (auto at = text.find('G'); at != std::string::npos; at = text.find('G', at + 1)) {
    if (text.compare(at - 1, 3, "\"G\"") == 0) text.replace(at, 1, kGenesis);
  }
  return text;
}

// SHA3-256 by OpenSSL, a second implementation beside the node's own.
std::string openssl_sha3_id(const std::string& text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha3_256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string id = "zTx";
  for (unsigned i = 0; i < len; ++i) {
    // The high four bits come first, so byte 0x3b becomes "3b" and 32 bytes give 64 digits after
    // the prefix.
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

TEST(FreshChain, DocumentsAreExact) {
  ChainFixture f;
  const auto& chain = f.chain;
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Comparing whole dumps pins the key order and the form of each value as well as its content.
  // Token amounts such as total_supply are quoted texts, while the pool reserves and the
  // whole-coin figures are plain numbers. For the rate, 100001000010 / 999990000 is 100 with the
  // remainder dropped, which prints as 0.00000100.
  const std::vector<Case> cases = {
      {"latest block", latest_block_json(chain).dump(),
       with_genesis(R"({"hash":"G","height":0,"previous_hash":"genesis","stake_proof":"","timestamp":"2026-03-02T18:00:00+00:00","transactions":1,"validator":""})")},
      {"genesis info", genesis_info_json(chain, kMainnet, false).dump(),
       with_genesis(R"({"chain_id":1383295057,"chain_id_hex":"0x52736851","genesis_address":"zPub0000000000000000000000000000000000000001","genesis_hash":"G","network":"mainnet","total_supply":"1000000000000000000000000000"})")},
      // The genesis transaction already moved the pool (price still 100).
      {"dynamic rate", dynamic_rate_json(chain).dump(),
       R"({"amm_eur_reserve":100001000010,"amm_zanvo_reserve":999990000,"price_eur":"0.00000100","symbol":"ZANVO/EUR"})"},
      {"total supply", total_supply_json(chain).dump(),
       R"({"circulating_supply":"1000000000000000000000000000","symbol":"ZANVO","total_supply":"1000000000000000000000000000","total_supply_zanvo":1000000000})"},
      {"vesting", vesting_info_json(chain).dump(),
       R"({"beneficiary":"zPub0000000000000000000000000000000000000003","claimed_amount":"0","remaining":"100000000000000000000000000","total_amount":"100000000000000000000000000","total_months":24,"unlock_day":8})"},
      {"staking", staking_info_json(chain).dump(),
       R"({"entries":[{"amount":"100000000000000000000000000","staker":"zPub0000000000000000000000000000000000000003"}],"stakers":1,"total_staked":"100000000000000000000000000","total_staked_zanvo":100000000})"},
      {"chain stats", chain_stats_json(chain, kMainnet).dump(),
       with_genesis(R"({"accounts":2,"chain_id":1383295057,"chain_name":"Zanvo Network","circulating_supply":"1000000000000000000000000000","consensus":"ZSSP","evm_compatible":true,"genesis_hash":"G","height":0,"price_eur":"0.00000100 EUR/ZANVO","symbol":"ZANVO","total_staked":"100000000000000000000000000","total_supply":"1000000000000000000000000000","total_transactions":1,"validators":0,"version":"2.0.0"})")},
      {"transactions", transaction_listing_json(chain).dump(),
       std::string(R"({"total_transactions":1,"transactions":[{"amount":"100000000000000000000000000","block_height":0,"fee":"0","nonce":1,"receiver":"zPub0000000000000000000000000000000000000002","receiver_evm":"0x0000000000000000000000000000000000000002","sender":"zPub0000000000000000000000000000000000000001","sender_evm":"0x0000000000000000000000000000000000000001","timestamp":"2026-03-02T18:00:00+00:00","tx_id":")") +
           answers_test::kGenesisTx + R"("}]})"},
      {"blocks", block_listing_json(chain).dump(),
       with_genesis(R"({"blocks":[{"hash":"G","height":0,"previous_hash":"genesis","stake_proof":"","timestamp":"2026-03-02T18:00:00+00:00","transactions":[{"amount":"100000000000000000000000000","fee":"0","nonce":1,"receiver":"zPub0000000000000000000000000000000000000002","sender":"zPub0000000000000000000000000000000000000001","tx_id":"T"}],"transactions_count":1,"validator":""}],"total_blocks":1})")},
      {"root", root_info_json(kMainnet).dump(),
       R"({"chain_id":"0x52736851","chain_id_decimal":1383295057,"jsonrpc":"/jsonrpc","landing":"/index.html","name":"Zanvo Network Chain","status":"running","version":"3.2.1"})"},
  };
  // Taken by value because the expected text is edited here: a quoted T stands for the genesis
  // transaction id, and at + 1 skips the opening quote so that both quotes remain.
  for (auto c : cases) {
    if (auto at = c.expected.find("\"T\""); at != std::string::npos) c.expected.replace(at + 1, 1, answers_test::kGenesisTx);
    EXPECT_EQ(c.body, c.expected) << c.name;
  }
}

TEST(FreshChain, IdentityFingerprintMatchesItsOwnMembers) {
  ChainFixture f;
  const auto doc = node_identity_json(f.chain, kMainnet, ztypes::UtcTime{1780000000, 999'000'000}, "primary");
  // The identity counts blocks from one: with only block 0 present it says 1, where the chain
  // stats say height 0.
  EXPECT_EQ(doc["chain_height"], 1);
  EXPECT_EQ(doc["genesis_hash"], kGenesis);
  EXPECT_EQ(doc["latest_block_hash"], kGenesis);
  // The clock value passed in has 999,000,000 nanoseconds, so a rounded second would show up here
  // as 1780000001.
  EXPECT_EQ(doc["fingerprint_timestamp"], 1780000000);
  EXPECT_EQ(doc["node_role"], "primary");
  EXPECT_EQ(doc["chain_id"], kMainnet);
  EXPECT_EQ(doc["chain_id_hex"], "0x52736851");
  EXPECT_EQ(doc["security"].dump(), R"({"fork_guard":false,"genesis_locked":true,"quarantine_active":true})");
  // Known vector: SHA3-256 of "G:1:G:1383295057:1780000000".
  EXPECT_EQ(doc["fingerprint"], "zTx3b065b388b966951b8862cf04133aa746e206ff7763223208266a96c606bde96");
  const std::string text = std::string(kGenesis) + ":1:" + kGenesis + ":1383295057:1780000000";
  // The fixed digest above catches a change in the text's layout, and this recomputation ties the
  // fingerprint to the members shown in the same document.
  EXPECT_EQ(doc["fingerprint"], openssl_sha3_id(text));
  const std::string keys = doc.dump();
  // Keys must be in byte order: "chain_height" and "chain_id" first differ at h and i, and h sorts
  // before i.
  EXPECT_LT(keys.find("\"chain_height\""), keys.find("\"chain_id\""));
  EXPECT_LT(keys.find("\"security\""), keys.find("\"version\""));
}

TEST(EmptyChain, AnswersWithoutBlocks) {
  // Without the genesis the chain holds no block, so nothing below may read the first or last one.
  ChainFixture f(false);
  EXPECT_EQ(latest_block_json(f.chain).dump(), R"({"error":"No blocks yet"})");
  EXPECT_EQ(genesis_info_json(f.chain, kMainnet, false)["genesis_hash"], "");
  const auto stats = chain_stats_json(f.chain, kMainnet);
  EXPECT_EQ(stats["height"], 0);
  EXPECT_EQ(stats["genesis_hash"], "");
  EXPECT_EQ(stats["total_transactions"], 0);
  EXPECT_EQ(block_listing_json(f.chain).dump(), R"({"blocks":[],"total_blocks":0})");
  EXPECT_EQ(transaction_listing_json(f.chain).dump(), R"({"total_transactions":0,"transactions":[]})");
  const auto identity = node_identity_json(f.chain, kMainnet, ztypes::UtcTime{1780000000, 0}, "primary");
  EXPECT_EQ(identity["chain_height"], 0);
  EXPECT_EQ(identity["genesis_hash"], "");
  EXPECT_EQ(identity["latest_block_hash"], "");
  // Both hashes are empty but their separators stay, which leaves a leading colon and a double
  // colon around the height 0.
  EXPECT_EQ(identity["fingerprint"], openssl_sha3_id(":0::1383295057:1780000000"));
  // The record at its creation values: the pool before genesis moved it.
  EXPECT_EQ(dynamic_rate_json(f.chain).dump(),
            R"({"amm_eur_reserve":100000000000,"amm_zanvo_reserve":1000000000,"price_eur":"0.00000100","symbol":"ZANVO/EUR"})");
}

TEST(ChainFigures, PriceTexts) {
  struct Case {
    Amount zanvo, eur;
    const char* text;
  };
  // The price is the euro reserve divided by the coin reserve, rounded down and shown with eight
  // decimals. For the last row 1,000,000,000,000 / 3 = 333,333,333,333, which prints as
  // 3333.33333333. An empty coin reserve gives a zero price and not a division by zero.
  const Case cases[] = {
      {1'000'000'000, 100'000'000'000, "0.00000100"},
      {0, 100'000'000'000, "0.00000000"},
      {1, 5, "0.00000005"},
      {1, 100'000'000, "1.00000000"},
      {1, 123'456'789, "1.23456789"},
      {3, 1'000'000'000'000, "3333.33333333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(price_text(spot_price(c.zanvo, c.eur)), c.text) << c.text;
    ChainFixture f(false);
    // The reserves are written straight into the record, so the two documents below must reach the
    // same price text as the direct call above.
    f.chain.exchange.amm_zanvo_reserve = c.zanvo;
    f.chain.exchange.amm_eur_reserve = c.eur;
    EXPECT_EQ(chain_stats_json(f.chain, kMainnet)["price_eur"], std::string(c.text) + " EUR/ZANVO");
    EXPECT_EQ(dynamic_rate_json(f.chain)["price_eur"], c.text);
  }
}

TEST(ChainFigures, TimestampTexts) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction takes the fewest groups of three digits that hold the value exactly, and none
  // when it is zero. So 123,000 ns fits in six digits as .000123, while 1,500 ns needs nine as
  // .000001500.
  const Case cases[] = {
      {0, "2026-03-02T18:00:00+00:00"},
      {500'000'000, "2026-03-02T18:00:00.500+00:00"},
      {123'000, "2026-03-02T18:00:00.000123+00:00"},
      {1'500, "2026-03-02T18:00:00.000001500+00:00"},
      {1, "2026-03-02T18:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_timestamp({1772474400, c.nanos}), c.text);
}

// Two meanings of height are pinned here: the stats give the index of the newest block, the
// identity one more than that. After one block on top of the genesis they read 1 and 2.
TEST(ChainFigures, HeightsCountIndexes) {
  ChainFixture f;
  EXPECT_EQ(chain_stats_json(f.chain, kMainnet)["height"], 0);
  f.add_block(0);
  EXPECT_EQ(chain_stats_json(f.chain, kMainnet)["height"], 1);
  EXPECT_EQ(node_identity_json(f.chain, kMainnet, {}, "primary")["chain_height"], 2);
}

// Once the in-memory window is trimmed the oldest block held is not block 0:
// heights follow indexes and the genesis stays the locked one.
TEST(ChainFigures, TrimmedWindowKeepsGenesisAndHeights) {
  ChainFixture f;
  // Block 0 will have left the window by the time of the checks, so its hash has to come from this
  // locked value. Setting it also turns the fork_guard flag in the identity to true.
  f.chain.fork_guard.canonical_genesis = kGenesis;
  // The genesis has index 0, so these blocks run from 1 to 10,004. Only the last one carries
  // transfers, two of them, so the count below shows that the genesis transaction is no longer
  // included.
  for (int i = 0; i < 10'004; ++i) f.add_block(i == 10'003 ? 2 : 0);
  ASSERT_EQ(f.chain.blocks.size(), zchain::kBlockWindow);
  // Guards the premise of the test: if block 0 were still held, the genesis checks below would
  // prove nothing about trimming.
  ASSERT_NE(f.chain.blocks.front().index, 0u);
  const auto stats = chain_stats_json(f.chain, kMainnet);
  EXPECT_EQ(stats["height"], 10'004);
  EXPECT_EQ(stats["genesis_hash"], kGenesis);
  EXPECT_EQ(stats["total_transactions"], 2);  // counts the blocks held only
  const auto identity = node_identity_json(f.chain, kMainnet, {1780000000, 0}, "primary");
  EXPECT_EQ(identity["chain_height"], 10'005);
  EXPECT_EQ(identity["genesis_hash"], kGenesis);
  EXPECT_EQ(identity["security"]["fork_guard"], true);
  EXPECT_EQ(genesis_info_json(f.chain, kMainnet, false)["genesis_hash"], kGenesis);
  EXPECT_EQ(block_listing_json(f.chain)["total_blocks"], 10'000);
  EXPECT_EQ(latest_block_json(f.chain)["height"], 10'004);
}

TEST(ChainReads, VestingAndStakingEdges) {
  ChainFixture f(false);
  // One unit more claimed than granted. Amounts are unsigned, so a bare subtraction would wrap to
  // a huge number; the answer must stop at zero.
  f.chain.vesting.claimed_amount = f.chain.vesting.total_amount + 1;
  EXPECT_EQ(vesting_info_json(f.chain)["remaining"], "0");
  EXPECT_EQ(staking_info_json(f.chain).dump(), R"({"entries":[],"stakers":0,"total_staked":"0","total_staked_zanvo":0})");
  // One and a half coins make the rounding visible: two entries add up to exactly 3 whole coins,
  // while a single one shows as 1 because the half is cut off.
  const Amount one_and_half = ztypes::kUnitsPerCoin * 3 / 2;
  zchain::add_stake_entry(f.chain, {one_and_half, "zPubA", "pool", 0, 0});
  zchain::add_stake_entry(f.chain, {one_and_half, "zPubA", "pool", 0, 0});
  const auto doc = staking_info_json(f.chain);
  EXPECT_EQ(doc["stakers"], 2);  // the same address twice counts twice
  EXPECT_EQ(doc["total_staked"], "3000000000000000000");
  EXPECT_EQ(doc["total_staked_zanvo"], 3);
  f.chain.staking.stakes.pop_back();
  // The entry was removed directly from the list, so the totals kept beside it are stale until
  // this recount. Without it the document would still be built from the figures of two stakes.
  zchain::recount_figures(f.chain);
  EXPECT_EQ(staking_info_json(f.chain)["total_staked_zanvo"], 1);
  EXPECT_EQ(genesis_info_json(f.chain, 1383295058, true)["network"], "testnet");
  EXPECT_EQ(genesis_info_json(f.chain, 1383295058, true)["chain_id_hex"], "0x52736852");
}

TEST(ChainStats, AccountsValidatorsAndLargeStakes) {
  ChainFixture f;
  // The genesis leaves two accounts, and an address with a zero balance still counts as the third.
  f.chain.ledger.balances["zPub00000000000000000000000000000000000000ff"] = 0;
  EXPECT_EQ(chain_stats_json(f.chain, kMainnet)["accounts"], 3);
  EXPECT_EQ(validator_list_json(f.chain).dump(), R"({"total_validators":0,"validators":[]})");
  // Wider than 64 bits on purpose: a stake narrowed to 64 bits anywhere on the way would come out
  // as 7.
  const Amount large = (Amount{1} << 64) * 10 + 7;  // 184467440737095516167
  f.chain.validators->validators["0xabc"] = {"0xabc", large};
  f.chain.validators->validators["0xdef"] = {"0xdef", 5};
  EXPECT_EQ(validator_list_json(f.chain).dump(),
            R"({"total_validators":2,"validators":[{"active":true,"address":"0xabc","stake":"184467440737095516167"},{"active":true,"address":"0xdef","stake":"5"}]})");
  EXPECT_EQ(chain_stats_json(f.chain, kMainnet)["validators"], 2);
}

TEST(RootInfo, AcceptDecides) {
  struct Case {
    std::optional<std::string> accept;
    bool html;
  };
  // A page is wanted when text/html is listed anywhere, whatever its q value: even q=0.1 behind
  // JSON counts. The match is case-sensitive, and a wildcard alone is not enough. A tab is
  // allowed, but another control byte or a byte above 0x7E makes the whole header count as empty,
  // even if text/html is in it.
  const std::vector<Case> cases = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"text/html", true},
      {"application/json, text/html;q=0.1", true},
      {"application/json", false},
      {"*/*", false},
      {std::nullopt, false},
      {"TEXT/HTML", false},
      {"text/html\t;q=1", true},
      {"text/html,caf\xc3\xa9", false},  // a byte above 0x7E: counts as empty
      {std::string("text/html\x01", 10), false},
      {"", false},
  };
  for (const auto& c : cases) {
    // An absent header stays distinct from an empty one. The view points into c.accept, which
    // outlives the call.
    const auto view = c.accept ? std::optional<std::string_view>(*c.accept) : std::nullopt;
    EXPECT_EQ(accept_wants_html(view), c.html) << c.accept.value_or("<none>");
  }
  EXPECT_EQ(root_info_json(1383295058)["chain_id"], "0x52736852");
  EXPECT_EQ(root_info_json(1383295058)["chain_id_decimal"], 1383295058);
}

// Only whole seconds enter the fingerprint, so two moments at either end of one second agree and
// the next second gives a new value. The chain stays the same throughout, which leaves time as the
// only thing that varies.
TEST(NodeIdentity, FingerprintChangesWithTheSecond) {
  ChainFixture f;
  const auto a = node_identity_json(f.chain, kMainnet, {1780000000, 1}, "primary");
  const auto b = node_identity_json(f.chain, kMainnet, {1780000000, 999'999'999}, "primary");
  const auto c = node_identity_json(f.chain, kMainnet, {1780000001, 0}, "primary");
  EXPECT_EQ(a["fingerprint"], b["fingerprint"]);
  EXPECT_NE(a["fingerprint"], c["fingerprint"]);
}

}  // namespace
