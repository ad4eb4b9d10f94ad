// The "/api" read routes, and every route's answer to bodies it cannot read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rest_fixture.hpp"
#include "support/capture_sink.hpp"
#include "zcore/genesis_lock_port.hpp"

namespace {

using namespace rest_test;
using answers_test::kGenesis;
using answers_test::kGenesisTx;

// Sender and receiver of the genesis transaction. The EVM form of such an address carries the same
// digits behind 0x.
const std::string kTreasury = "zPub0000000000000000000000000000000000000001";
const std::string kVesting = "zPub0000000000000000000000000000000000000002";

TEST(RestBalance, AmountsTextsAndAddressForms) {
  RestNode node;
  const std::string account = "zPub00000000000000000000000000000000000000ab";
  // An account the chain has not seen gets a full answer with zero amounts, not an error.
  EXPECT_EQ(node.get_json("/api/wallet/balance/" + account),
            (json{{"address", account}, {"balance", "0"}, {"balance_formatted", "0 ZANVO"}, {"balance_raw", "0"},
                  {"evm_address", "0x00000000000000000000000000000000000000ab"}, {"onChain", "0"}, {"staked_raw", "0"}}));
  node.fund(account, kCoin + kCoin / 2);
  node.chain([&](zchain::Blockchain& c) {
    // Two stakes of one account are added up: 1 coin and a quarter give the 1.25 expected below.
    // The balance stays at 1.5, so staking entries are not taken off it.
    zchain::add_stake_entry(c, zchain::StakeEntry{kCoin, account, "p", 0, 1});
    zchain::add_stake_entry(c, zchain::StakeEntry{kCoin / 4, account, "p", 0, 1});
  });
  const json funded = node.get_json("/api/wallet/balance/" + account);
  EXPECT_EQ(funded["balance"], "1.5");
  EXPECT_EQ(funded["balance_formatted"], "1.5 ZANVO");
  EXPECT_EQ(funded["balance_raw"], "1500000000000000000");
  EXPECT_EQ(funded["onChain"], "1.25");
  EXPECT_EQ(funded["staked_raw"], "1250000000000000000");
  // Equality with the whole earlier answer means the 0x form, in either letter case, finds the
  // same account and that the answer names it by its zPub form.
  EXPECT_EQ(node.get_json("/api/wallet/balance/0x00000000000000000000000000000000000000AB"), funded);
  // A name that is not in address form is still answered, with an empty EVM address.
  EXPECT_EQ(node.get_json("/api/wallet/balance/genesis")["evm_address"], "");
}

TEST(RestHistory, TreasuryHistoryOfAFreshChain) {
  RestNode node;
  EXPECT_EQ(node.get_json("/api/wallet/history/" + kTreasury),
            (json{{"address", kTreasury},
                  {"evm_address", "0x0000000000000000000000000000000000000001"},
                  {"has_more", false},
                  {"page", 1},
                  {"per_page", 20},
                  {"total_transactions", 1},
                  {"transactions", json::array({json{{"amount", "100000000000000000000000000"},
                                                      {"block_height", 0},
                                                      {"counterparty", kVesting},
                                                      {"counterparty_evm", "0x0000000000000000000000000000000000000002"},
                                                      {"direction", "sent"},
                                                      {"fee", "0"},
                                                      {"timestamp", "2026-03-02T18:00:00+00:00"},
                                                      {"tx_id", kGenesisTx}}})}}));
}

// Blocks whose transactions name the address in turn as sender, receiver and
// both; the pages must match a plain walk of the held blocks, also after the
// window has dropped old blocks.
TEST(RestHistory, PagesMatchAWalkOfTheHeldBlocks) {
  RestNode node(30);
  const std::string me = "zPub00000000000000000000000000000000000000ee";
  const std::string you = "zPub00000000000000000000000000000000000000ff";
  // Appends count blocks numbered from start. Callers go on from the last number used, so nonces,
  // and with them the transaction ids, stay distinct across calls.
  const auto add_blocks = [&](int count, int start) {
    node.chain([&](zchain::Blockchain& c) {
      for (int b = start; b < start + count; ++b) {
        zblock::ZBlock block;
        // Each block has to link to the current tip, by index and by previous hash, since it is
        // appended directly to the chain.
        block.index = c.blocks.back().index + 1;
        block.previous_hash = c.tip_hash;
        // Every third block falls on a half second, so both whole and fractional timestamps occur.
        block.timestamp = {1780000000 + b, b % 3 == 0 ? 500'000'000u : 0u};
        // A block carries b % 4 transactions, from none to three, so empty blocks lie between the
        // filled ones.
        for (int t = 0; t < b % 4; ++t) {
          ztx::ZTx tx;
          tx.sender = t == 1 ? you : me;
          tx.receiver = t == 2 ? me : you;
          tx.amount = static_cast<Amount>(b * 10 + t);
          tx.nonce = static_cast<std::uint64_t>(b * 10 + t);
          block.transactions.push_back(tx);
        }
        const std::string hash = zblock::hash_block(block);
        zchain::append_block(c, block, hash);
        // The height is one more than the newest index, and this fixture sets it itself after each
        // append.
        c.height = block.index + 1;
      }
    });
  };
  // The reference result, worked out from the blocks alone: newest block first, but inside a block
  // the transactions keep their stored order. Each id is hashed afresh, so nothing the route
  // remembers can leak into it.
  const auto walk = [&] {
    return node.chain([&](zchain::Blockchain& c) {
      std::vector<std::pair<std::string, std::string>> rows;  // tx_id, direction
      for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it)
        for (const auto& tx : it->transactions) {
          if (tx.sender != me && tx.receiver != me) continue;
          rows.emplace_back(ztx::hash_tx(tx), tx.sender == tx.receiver ? "self" : tx.sender == me ? "sent" : "received");
        }
      return rows;
    });
  };
  // Reads page after page until an empty one and lines the rows up with the walk. A skipped or
  // repeated row at a page border shifts the positions and shows up as a wrong id.
  const auto check = [&] {
    const auto expected = walk();
    std::size_t seen = 0;
    for (std::uint64_t page = 1;; ++page) {
      const json answer = node.get_json(fmt::format("/api/wallet/history/{}?page={}&per_page=5", me, page));
      EXPECT_EQ(answer["total_transactions"], expected.size());
      // The request asks for 5 rows a page but the page size stays 20. With 45 rows, pages 1 and 2
      // would have more and page 3 would not.
      EXPECT_EQ(answer["has_more"], page * 20 < expected.size());
      for (const auto& row : answer["transactions"]) {
        // Keeps the index into the walk in range should the route return too many rows.
        ASSERT_LT(seen, expected.size());
        EXPECT_EQ(row["tx_id"], expected[seen].first) << seen;
        EXPECT_EQ(row["direction"], expected[seen].second) << seen;
        ++seen;
      }
      if (answer["transactions"].empty()) break;
    }
    EXPECT_EQ(seen, expected.size());
  };
  add_blocks(20, 1);
  check();  // builds the index
  add_blocks(25, 21);  // appended and trimmed past the first index
  check();
  // The largest 64-bit page number: multiplying it by the page size overflows, and the answer must
  // still be an empty page and not wrap round to real rows.
  const json far = node.get_json("/api/wallet/history/" + me + "?page=18446744073709551615");
  EXPECT_EQ(far["transactions"], json::array());
  EXPECT_EQ(far["has_more"], false);
  // Page 0 is treated as page 1.
  EXPECT_EQ(node.get_json("/api/wallet/history/" + me + "?page=0")["page"], 1);
  // An encoded plus sign is decoded to "+", which a number may begin with. A bare plus in a query
  // means a space, which is why "+2" is refused in the next test.
  EXPECT_EQ(node.get_json("/api/wallet/history/" + me + "?page=%2B2")["page"], 2);
}

TEST(RestQueries, UnreadableNumbersAreRefusedBeforeAnyWork) {
  RestNode node;
  const std::string prefix = "Failed to deserialize query string: ";
  // The last value is 2 to the power 64, one more than an unsigned 64-bit number can hold. An
  // empty value has a text of its own and does not fall back to the default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"+2", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& [value, text] : cases) {
    for (const auto& [route, key] : {std::pair{"/api/wallet/history/" + kTreasury, "page"},
                                     std::pair{std::string("/api/fork/events"), "limit"},
                                     std::pair{std::string("/fork/events"), "limit"}}) {
      const auto r = node.get(route + "?" + key + "=" + value);
      EXPECT_EQ(r.status, 400) << route << " " << value;
      EXPECT_EQ(r.body, prefix + text) << route << " " << value;
    }
  }
  // A repeated key is refused even though both values are readable numbers.
  EXPECT_EQ(node.get("/api/fork/events?limit=5&limit=6").body, prefix + "duplicate field `limit`");
  EXPECT_EQ(node.get("/api/wallet/history/x?page=1&page=2").body, prefix + "duplicate field `page`");
}

TEST(RestForkGuard, EventLimitsAndCount) {
  RestNode node;
  node.chain([](zchain::Blockchain& c) {
    c.fork_guard.canonical_genesis = kGenesis;
    // Each event's timestamp is its position, 0 to 999, so the checks below can tell from it which
    // events were chosen.
    for (int i = 0; i < 1000; ++i)
      c.fork_guard.events.push_back(zfork_guard::ForkEvent{i, zfork_guard::ForkEventKind::HistoryRewrite, "h", "p", "t",
                                                           static_cast<std::uint64_t>(i), "m"});
  });
  // Without a limit the answer holds 50 events, and anything above 500 is cut to 500. Zero is
  // allowed and gives none. The key is case-sensitive, so LIMIT is ignored and the default
  // applies.
  const std::vector<std::pair<std::string, std::uint64_t>> limits = {
      {"", 50}, {"?limit=0", 0}, {"?limit=1000", 500}, {"?limit=%2B7", 7}, {"?LIMIT=7", 50}, {"?limit=500", 500}};
  for (const auto& [query, limit] : limits) {
    const json answer = node.get_json("/api/fork/events" + query);
    EXPECT_EQ(answer["limit"], limit) << query;
    // The count covers the events held, not the ones returned, so it stays at 1000 for each limit.
    EXPECT_EQ(answer["count"], 1000) << query;
    ASSERT_EQ(answer["events"].size(), limit) << query;
    if (limit > 0) {
      // The newest events are chosen but listed oldest first: a limit of 7 gives timestamps 993 to
      // 999.
      EXPECT_EQ(answer["events"].front()["timestamp"], 1000 - limit) << query;
      EXPECT_EQ(answer["events"].back()["timestamp"], 999) << query;
      EXPECT_EQ(answer["events"].back()["event_type"], "HISTORY_REWRITE");
    }
  }
  EXPECT_EQ(node.get("/fork/count").body, R"({"chain_id":1383295057,"count":1000})");
  RestNode bare;
  // With the fork guard cleared, both routes answer zero events and not an error.
  bare.chain([](zchain::Blockchain& c) { c.fork_guard = {}; });
  EXPECT_EQ(bare.get("/api/fork/count").body, R"({"chain_id":1383295057,"count":0})");
  EXPECT_EQ(bare.get_json("/api/fork/events")["events"], json::array());
}

// Any client may read the quarantine as often as it likes: the line each
// read prints is held to the client's share a minute, and the rest counted
// in a line that comes with the next one once the minute is over.
TEST(RestQuarantine, TheLineEachReadPrintsIsHeldToTheClientsShare) {
  RestNode node;
  auto log = std::make_shared<ztest::CaptureSink>();
  node.state->node.log = log;
  // Replaces the quarantine source with one fixed row, which is the single entry that the counts
  // and the log line speak of.
  node.state->quarantine = [] {
    return std::optional<std::vector<node::QuarantineRow>>(
        std::vector<node::QuarantineRow>{{"http://198.51.100.1:8080", "ab", "cd", 1, 1, "Low"}});
  };
  const auto start = std::chrono::steady_clock::now();
  // The clock function shares this counter, so the test can move time forward without waiting.
  auto seconds = std::make_shared<std::int64_t>(0);
  // The first limit is the client's share: 3 lines in a minute.
  node.state->client_lines = std::make_shared<zapi::http::ClientLines>(
      util::LineLimits{3, 100}, [start, seconds] { return start + std::chrono::seconds(*seconds); });
  // Each of the seven reads gets its answer; only the logging is limited. Three lines are printed
  // and four are counted.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(node.get_json("/quarantine")["count"], 1);
  const std::string line = "🔒 Quarantaine chargée : 1 entrée(s) de sécurité";
  EXPECT_EQ(log->out_lines(), std::vector<std::string>(3, line));
  *seconds += 61;
  // At 61 seconds the minute is over, so this read prints its own line and also brings out the
  // tally of the four held back. Both paths draw on the same share.
  EXPECT_EQ(node.get_json("/api/quarantine")["count"], 1);
  EXPECT_EQ(log->err_lines(),
            std::vector<std::string>{"⚠️ HTTP: 4 ligne(s) de plus sur 127.0.0.1 non affichée(s) en 60 s"});
  // Three lines from the first minute and one from the new one; the tally went to the error
  // output.
  EXPECT_EQ(log->out_lines().size(), 4u);
}

TEST(RestListings, BlocksAreNamedByTheirProducer) {
  RestNode node;
  const json fresh = node.get_json("/api/blocks");
  EXPECT_EQ(fresh, (json{{"blocks", json::array({json{{"created_by", "Genesis Block"},
                                                       {"hash", kGenesis},
                                                       {"height", 0},
                                                       {"previous_hash", "genesis"},
                                                       {"timestamp", "2026-03-02T18:00:00+00:00"},
                                                       {"transactions", 1},
                                                       {"validator", ""},
                                                       {"validator_name", "Genesis Block"},
                                                       {"validator_type", "genesis"}}})}}));
  // One character of two bytes. Eleven of them make 22 bytes, which shows whether names are cut by
  // characters or by bytes.
  const std::string e_acute = "\xC3\xA9";
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += e_acute;
  // The fallback name keeps the first ten characters: ten accented letters are the 20 bytes
  // expected in the last row, and "abc" is shorter and stays whole. Known names go by the exact 0x
  // text, so the treasury's zPub form gets the fallback.
  const std::vector<std::tuple<std::string, std::string, std::string>> names = {
      {"0x0000000000000000000000000000000000000001", "Zanvo Genesis Treasury", "genesis_validator"},
      {"0x0000000000000000000000000000000000000003", "Zanvo Wallet Creator", "creator"},
      {kTreasury, "Validator zPub000000", "validator"},
      {"0x000000000000000000000000000000000000000A", "Validator 0x00000000", "validator"},
      {"abc", "Validator abc", "validator"},
      {eleven, "Validator " + eleven.substr(0, 20), "validator"},
  };
  node.chain([&](zchain::Blockchain& c) {
    for (const auto& [signature, name, type] : names) {
      zblock::ZBlock block;
      block.index = c.blocks.back().index + 1;
      block.previous_hash = c.tip_hash;
      block.validator_signature = signature;
      zchain::append_block(c, block, "");
    }
  });
  const json listed = node.get_json("/api/blocks")["blocks"];
  // The genesis block is listed as well, hence one more row than names.
  ASSERT_EQ(listed.size(), names.size() + 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The listing runs newest first while names runs oldest first. With six names, names[0] is
    // found at row 5, and the genesis block follows at row 6.
    const json& row = listed[names.size() - 1 - i];
    EXPECT_EQ(row["validator_name"], std::get<1>(names[i]));
    EXPECT_EQ(row["created_by"], std::get<1>(names[i]));
    EXPECT_EQ(row["validator_type"], std::get<2>(names[i]));
  }
}

TEST(RestListings, NewestTwentyBlocksAndWholeBlocksOfTransactions) {
  RestNode node;
  EXPECT_EQ(node.get_json("/api/transactions")["transactions"].size(), 1u);
  node.chain([](zchain::Blockchain& c) {
    for (int b = 1; b <= 54; ++b) {
      zblock::ZBlock block;
      block.index = c.blocks.back().index + 1;
      block.previous_hash = c.tip_hash;
      // The two newest carry 30 transactions each; none in the 50 before.
      if (b >= 53)
        for (int t = 0; t < 30; ++t) {
          ztx::ZTx tx;
          tx.sender = "s";
          tx.receiver = "r";
          tx.nonce = static_cast<std::uint64_t>(b * 100 + t);
          block.transactions.push_back(tx);
        }
      zchain::append_block(c, block, "");
    }
  });
  const json blocks = node.get_json("/api/blocks")["blocks"];
  ASSERT_EQ(blocks.size(), 20u);
  EXPECT_EQ(blocks.front()["height"], 54);
  // Twenty blocks from 54 downwards end at 35.
  EXPECT_EQ(blocks.back()["height"], 35);
  const json rows = node.get_json("/api/transactions")["transactions"];
  // The limit of 50 rows is checked between blocks and not inside one: after block 54 there are 30
  // rows, so block 53 is still taken whole and the answer grows to 60.
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows.front()["block_height"], 54);
  EXPECT_EQ(rows[29]["block_height"], 54);
  EXPECT_EQ(rows[30]["block_height"], 53);
  // Blocks run newest first, but within a block the first transaction stays first.
  node.chain([&](zchain::Blockchain& c) { EXPECT_EQ(rows[0]["tx_id"], ztx::hash_tx(c.blocks.back().transactions[0])); });
  // Fifty newer blocks without transactions hide the older ones.
  node.chain([](zchain::Blockchain& c) {
    // Fifty empty blocks push block 54 to the 51st place from the tip. The route looks back over
    // 50 blocks only, so the listing comes out empty although those transactions are still on the
    // chain.
    for (int b = 0; b < 50; ++b) {
      zblock::ZBlock block;
      block.index = c.blocks.back().index + 1;
      block.previous_hash = c.tip_hash;
      zchain::append_block(c, block, "");
    }
  });
  EXPECT_EQ(node.get_json("/api/transactions")["transactions"], json::array());
}

// The listing keeps the ids of blocks it has shown; after appends and after
// the window drops old blocks it must still match a plain walk of the chain.
TEST(RestListings, TransactionIdsMatchAPlainWalkAsTheChainMoves) {
  RestNode node(30);
  // Blocks carry b % 3 transactions, and the nonce is built from b and t, so no two transactions
  // share an id.
  const auto add_blocks = [&](int count, int start) {
    node.chain([&](zchain::Blockchain& c) {
      for (int b = start; b < start + count; ++b) {
        zblock::ZBlock block;
        block.index = c.blocks.back().index + 1;
        block.previous_hash = c.tip_hash;
        for (int t = 0; t < b % 3; ++t) {
          ztx::ZTx tx;
          tx.sender = "s";
          tx.receiver = "r";
          tx.amount = static_cast<Amount>(b);
          tx.nonce = static_cast<std::uint64_t>(b * 10 + t);
          block.transactions.push_back(tx);
        }
        const std::string hash = zblock::hash_block(block);
        zchain::append_block(c, block, hash);
        c.height = block.index + 1;
      }
    });
  };
  // The reference listing follows the route's two bounds: at most 50 blocks back, and no further
  // block once 50 ids are gathered. The second bound is tested before a block is entered, so a
  // block already begun is finished.
  const auto walk = [&] {
    return node.chain([&](zchain::Blockchain& c) {
      json ids = json::array();
      for (std::size_t k = 0; k < std::min<std::size_t>(50, c.blocks.size()) && ids.size() < 50; ++k) {
        const auto& block = c.blocks[c.blocks.size() - 1 - k];
        for (const auto& tx : block.transactions) ids.push_back(json::array({block.index, ztx::hash_tx(tx)}));
      }
      return ids;
    });
  };
  // Reduces the route's rows to the same pairs of height and id, so the two lists compare
  // directly.
  const auto listed = [&] {
    json ids = json::array();
    const json answer = node.get_json("/api/transactions");
    for (const auto& row : answer["transactions"])
      ids.push_back(json::array({row["block_height"], row["tx_id"]}));
    return ids;
  };
  // The batches follow on from one another: blocks 1 to 5, 6, 7 to 26 and 27 to 65. They try a
  // first listing, a single append and larger jumps between two requests.
  for (const auto& [count, start] : std::vector<std::pair<int, int>>{{5, 1}, {1, 6}, {20, 7}, {39, 27}}) {
    add_blocks(count, start);
    const json expected = walk();
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(listed(), expected) << "after block " << start + count - 1;
    // With no change to the chain, a second request must repeat the first answer.
    EXPECT_EQ(listed(), expected) << "asked again";
  }
  // A tip (two transactions) replaced by another block of the same height and
  // transaction count.
  node.chain([](zchain::Blockchain& c) {
    // Block 65 is the tip and has two transactions. New nonces change their ids while height and
    // count stay the same, so ids remembered by those two figures alone would be out of date.
    for (auto& tx : c.blocks.back().transactions) tx.nonce += 1000;
    // The tip is edited in place and not through append_block, so its stored hash has to be
    // renewed by hand to match the new content.
    c.figures.held_hashes.back() = zblock::hash_block(c.blocks.back());
  });
  EXPECT_EQ(listed(), walk()) << "after the tip was replaced";
}

TEST(RestStatus, FreshNodeFiguresAndFixedAnswers) {
  RestNode node;
  json status = node.get_json("/api/wallet/network/status");
  // Latency is taken out first, so the exact comparison covers the other members. The gas price
  // 0x3b9aca00 is 1,000,000,000.
  status.erase("latency");
  EXPECT_EQ(status, (json{{"blockNumber", 0}, {"chain_id", 1383295057}, {"connected", true}, {"consensus", "ZSSP"},
                          {"gasPrice", "0x3b9aca00"}, {"height", 0}, {"network", "mainnet"}, {"status", "online"},
                          {"total_transactions", 1}, {"version", "3.2.1"}}));
  EXPECT_EQ(node.get("/api/wallet/supported-chains").body,
            R"({"chains":[{"chain_id":1383295057,"id":"zanvo","name":"Zanvo Network","native":true},{"bridge":true,"id":"bitcoin","name":"Bitcoin","token":"zWBTC"}]})");
  const auto health = node.get("/api/health");
  EXPECT_EQ(health.body, "OK");
  EXPECT_EQ(*health.header("content-type"), "text/plain; charset=utf-8");
  const json info = node.get_json("/api/chain/info");
  EXPECT_EQ(info["amm"], (json{{"current_price_eur", "0.00000100"}, {"current_price_nano_eur", "100"}}));
  EXPECT_EQ(info["circulating_supply"], "1000000000000000000000000000");
  EXPECT_EQ(info["genesis_hash"], kGenesis);
  EXPECT_EQ(info["height"], 0);
  // The genesis transaction counts, so a fresh chain reports one transaction at height 0.
  EXPECT_EQ(info["total_transactions"], 1);
  EXPECT_EQ(info["total_supply"], "1000000000000000000000000000");
}

TEST(RestStaking, GenesisPoolAndFilters) {
  RestNode node;
  const json all = node.get_json("/api/wallet/staking-info");
  EXPECT_EQ(all["pools"], json::array({"Zanvo Genesis Staking Pool"}));
  EXPECT_EQ(all["total_staked"], "100000000000000000000000000");
  ASSERT_EQ(all["stakes"].size(), 1u);
  EXPECT_EQ(all["stakes"][0]["staker"], "zPub0000000000000000000000000000000000000003");
  EXPECT_EQ(all["stakes"][0]["duration_days"], 730);
  // An empty address is a filter that matches nobody, whereas leaving the parameter out gives all
  // stakes.
  EXPECT_EQ(node.get_json("/api/wallet/staking-info?address=")["stakes"], json::array());
  // A repeated address is not refused, as a repeated page or limit is; the last one counts. Its 0x
  // form finds the staker stored under the zPub form.
  EXPECT_EQ(node.get_json("/api/wallet/staking-info?address=x&address=0x0000000000000000000000000000000000000003"), all);
  EXPECT_EQ(node.get_json("/api/wallet/validators"), (json{{"validators", json::array()}}));
}

TEST(RestBridgeQuote, FloatsAndThePool) {
  RestNode node;
  const json quote = node.post_json("/api/wallet/bridge-quote", {{"fromChain", "a"}, {"toChain", "a"}, {"amount", 100}});
  // Compared as text, which pins the float layout: the integer 100 comes back as 100.0, and less
  // 0.30% as 99.7. The pool figures fit together: 500,000,000 ZANVO over 1,000,000 satoshis gives
  // 500 each, and their product is constant_k.
  EXPECT_EQ(node.request("POST", "/api/wallet/bridge-quote", R"({"fromChain":"a","toChain":"a","amount":100})").body,
            R"({"amount":100.0,"estimated_output":99.7,"fee":"0.30%","from_chain":"a","pool":{"constant_k":"500000000000000","fee_bps":"30","pool":"zWBTC/ZANVO","spot_price_zanvo_per_btc":"50000000000","spot_price_zanvo_per_satoshi":"500","zanvo_reserve":"500000000","zwbtc_reserve_btc":"0.01000000","zwbtc_reserve_satoshis":"1000000","zwbtc_total_supply_satoshis":"0"},"to_chain":"a"})");
  // The token is read but changes nothing in the quote.
  EXPECT_EQ(node.post_json("/api/wallet/bridge-quote", {{"fromChain", "a"}, {"toChain", "a"}, {"amount", 100}, {"token", "t"}}),
            quote);
  // The expected value uses the same multiplication in double precision, so equality can be exact.
  EXPECT_EQ(node.post_json("/api/wallet/bridge-quote", {{"fromChain", "a"}, {"toChain", "b"}, {"amount", 0.1}})["estimated_output"],
            0.1 * 0.997);
  EXPECT_EQ(node.request("POST", "/api/wallet/bridge-quote", R"({"fromChain":"a","toChain":"b","amount":"1"})").status, 422);
  // Large and small amounts in the answers' float layout: no "+", no padded exponent.
  const std::string big = node.request("POST", "/api/wallet/bridge-quote", R"(["a","b",1e21,null])").body;
  // These bodies use the array form, with the amount third and the token last.
  EXPECT_NE(big.find(R"("amount":1e21,"estimated_output":9.97e20,)"), std::string::npos) << big;
  const std::string small = node.request("POST", "/api/wallet/bridge-quote", R"(["a","b",1e-7,"t"])").body;
  EXPECT_NE(small.find(R"("amount":1e-7,"estimated_output":9.97e-8,)"), std::string::npos) << small;
}

TEST(AnswerFloats, ShortestDigitsInTheAnswersLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep ".0" and negative zero keeps its sign. Plain digits are used at 1e15 and at
  // 1e-5, an exponent from 1e16 and at 1.5e-7. The product 0.1 * 0.997 needs 16 significant digits
  // to read back as the same double.
  const Case cases[] = {{5, "5.0"},           {2.5, "2.5"},        {100, "100.0"},   {99.7, "99.7"},
                        {0.1 * 0.997, "0.09970000000000001"},
                        {-4.985, "-4.985"},   {0, "0.0"},          {-0.0, "-0.0"},   {1e21, "1e21"},
                        {1e15, "1000000000000000.0"},           {1e16, "1e16"},   {1.5e16, "1.5e16"},
                        {1e-5, "0.00001"},    {1.5e-7, "1.5e-7"},  {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(zapi::answer_float_text(c.value), c.text) << c.text;
}

// Every route of the group, with each kind of body it cannot read: always a
// framework refusal with its status, never a server error.
TEST(RestRefusals, EveryRouteAnswersBadBodiesWithARefusal) {
  RestNode node;
  // Each route is paired with a body it can read. It is sent first, so the refusals that follow
  // are due to the bad body and not to a wrong path.
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"/api/wallet/create-account", R"({"password":"p"})"},
      {"/api/wallet/import-account", R"({"privateKey":"zSec00"})"},
      {"/api/wallet/send-transaction", R"({"from":"a","to":"b","amount":1})"},
      {"/api/wallet/stake", R"({"address":"a","amount":1})"},
      {"/api/wallet/unstake", R"({"address":"a","amount":1})"},
      {"/api/wallet/claim-rewards", R"({"address":"a"})"},
      {"/api/wallet/register-validator", R"({"address":"a"})"},
      {"/api/wallet/bridge-quote", R"({"fromChain":"a","toChain":"b","amount":1})"},
      {"/api/payments/send", R"({"from_address":"a","to_address":"b","amount":1})"},
  };
  struct Bad {
    std::string body;
    std::string content_type;
    int status;
  };
  // The first body uses the member names of several routes at once, each with a wrong type. The
  // bracket run of 2,097,153 bytes is one over 2 MiB and is refused for its size, while 100,000
  // brackets pass that check and have to be refused by the parser without exhausting the stack.
  const std::vector<Bad> bads = {
      {R"({"address":5,"password":5,"privateKey":5,"from":5,"to":5,"amount":"x","fromChain":5,"toChain":5,"from_address":5,"to_address":5})",
       "application/json", 422},
      {"{}", "application/json", 422},
      {std::string(2'097'153, '['), "application/json", 413},
      {"{\"x\":" + std::string(100'000, '['), "application/json", 400},
      {"not json", "application/json", 400},
      {"{}", "text/plain", 415},
      {"{}", "", 415},
  };
  for (const auto& [route, good] : posts) {
    const auto ok = node.request("POST", route, good);
    EXPECT_EQ(ok.status, 200) << route << " " << ok.body;
    for (const auto& bad : bads) {
      const auto r = node.request("POST", route, bad.body, bad.content_type);
      // The one exception: create-account needs no member, so {} sent as JSON is a good body
      // there. With another content type, or an empty one, it is refused like the rest.
      const int expected = route.ends_with("create-account") && bad.body == "{}" && !bad.content_type.empty() &&
                                   bad.content_type != "text/plain"
                               ? 200
                               : bad.status;
      EXPECT_EQ(r.status, expected) << route << " " << bad.body.substr(0, 40) << " " << r.body.substr(0, 200);
    }
  }
  // The byte %FF decodes to something that is not valid UTF-8. A route may answer it or refuse it
  // with 400, but it may not fail.
  for (const char* route : {"/api/wallet/network/status", "/api/wallet/accounts", "/api/wallet/balance/%FF",
                            "/api/wallet/history/x?page=%FF", "/api/wallet/validators", "/api/wallet/staking-info?address=%FF",
                            "/api/wallet/supported-chains", "/api/chain/info", "/api/blocks", "/api/transactions",
                            "/api/fork/events?limit=%FF", "/api/fork/count", "/api/health"}) {
    const auto r = node.get(route);
    EXPECT_TRUE(r.status == 200 || r.status == 400) << route << " " << r.status;
  }
}

}  // namespace

namespace {

// A genesis lock held in memory: a test sets now, and each read returns it. The location is fixed
// because the texts for a missing lock quote it, and writes are accepted and dropped.
struct FakeLock final : zcore::GenesisLockPort {
  zcore::GenesisLockRead now;
  std::string location() const override { return "/d/genesis.lock"; }
  zcore::GenesisLockRead read() override { return now; }
  ztypes::Status write(std::string_view) override { return {}; }
};

TEST(RestGenesisLock, LockContentDecidesTheAnswerAndTheEvent) {
  using State = zcore::GenesisLockRead::State;
  std::string upper = kGenesis;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One byte and fifteen two-byte letters. The odd start makes byte 20 fall in the middle of a
  // letter.
  std::string accents = "a";
  for (int i = 0; i < 15; ++i) accents += "\xC3\xA9";
  const std::string tampered = "GENESIS_LOCK_TAMPERED: hash du verrou ne correspond pas";
  struct Case {
    State state;
    std::string content;
    std::string error;  // "" for null
    std::string event_hash, event_message;  // no event when the message is ""
  };
  // White space round the hash is trimmed, including the ideographic space and the no-break space,
  // but letter case counts. The message quotes at most 20 bytes and backs up to a whole letter:
  // "a" and nine accented letters make 19. Only an absent lock is reported as missing; an
  // unreadable one is treated like an empty one.
  const std::vector<Case> cases = {
      {State::Present, std::string(kGenesis) + "\n", "", "", ""},
      {State::Present, "\xE3\x80\x80 " + std::string(kGenesis) + "\t\xC2\xA0", "", "", ""},
      {State::Absent, "", "GENESIS_LOCK_MISSING: /d/genesis.lock", "",
       "Le fichier genesis.lock est introuvable à '/d/genesis.lock'. Possible suppression malveillante."},
      {State::Present, upper, tampered, upper,
       "Le genesis.lock contient 'ZTX652990B4E20E77E7C' mais le genesis canonique est 'zTx652990b4e20e77e7c'. "
       "Altération détectée."},
      {State::Present, accents, tampered, accents,
       "Le genesis.lock contient '" + accents.substr(0, 19) +
           "' mais le genesis canonique est 'zTx652990b4e20e77e7c'. Altération détectée."},
      {State::Present, "", tampered, "", "Le genesis.lock contient '' mais le genesis canonique est 'zTx652990b4e20e77e7c'. Altération détectée."},
      {State::Unreadable, "", tampered, "", "Le genesis.lock contient '' mais le genesis canonique est 'zTx652990b4e20e77e7c'. Altération détectée."},
  };
  for (const auto& c : cases) {
    RestNode node;
    auto lock = std::make_shared<FakeLock>();
    lock->now = {c.state, c.content};
    node.state->genesis_lock = lock;
    // The guard needs a canonical hash; without one there is nothing to compare the lock with, as
    // the case at the end shows.
    node.chain([](zchain::Blockchain& chain) { chain.fork_guard.canonical_genesis = kGenesis; });
    // Asks once on each path. Both must give the same answer, and the second must not record the
    // fault again.
    for (int twice = 0; twice < 2; ++twice) {
      const json answer = node.get_json(twice ? "/fork/lock/verify" : "/api/fork/lock/verify");
      EXPECT_EQ(answer, (json{{"chain_id", 1383295057},
                              {"error", c.error.empty() ? json(nullptr) : json(c.error)},
                              {"genesis_lock_ok", c.error.empty()},
                              {"genesis_write_ok", true}}))
          << c.content;
    }
    // One event however often the same fault is asked about.
    const json events = node.get_json("/api/fork/events")["events"];
    if (c.event_message.empty()) {
      EXPECT_EQ(events, json::array()) << c.content;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.content;
      EXPECT_EQ(events[0]["event_type"], "GENESIS_LOCK_TAMPER");
      // The event stores the offending content in full; only its message shortens it.
      EXPECT_EQ(events[0]["offending_block_hash"], c.event_hash);
      EXPECT_EQ(events[0]["message"], c.event_message);
      EXPECT_EQ(events[0]["canonical_tip"], kGenesis);
    }
  }
  // With no guard the check stops at once, and both flags are false, unlike a faulty lock, which
  // leaves genesis_write_ok true.
  RestNode unguarded;
  unguarded.chain([](zchain::Blockchain& chain) { chain.fork_guard = {}; });
  EXPECT_EQ(unguarded.get("/fork/lock/verify").body,
            R"({"chain_id":1383295057,"error":"fork_guard not initialized","genesis_lock_ok":false,"genesis_write_ok":false})");
  // The guard is set up here but no lock is put into the state, which has an error text of its
  // own.
  RestNode no_dir;
  no_dir.chain([](zchain::Blockchain& chain) { chain.fork_guard.canonical_genesis = kGenesis; });
  EXPECT_EQ(no_dir.get_json("/fork/lock/verify")["error"], "data_dir missing");
}

}  // namespace
