// Restarts on a real data directory: nothing acknowledged is lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "chain_fixture.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "support/prerequisite.hpp"

using namespace zchain_test;

namespace {

// One run of a node on a data directory. The chain is declared last, so it is destroyed before the
// clock and the log its environment was built from.
struct Node {
  // 1773000000 is 2026-03-08T20:00:00Z, the timestamp text the ldb test looks for in block 1.
  ztypes::FixedClock clock{{1773000000, 0}};
  ztest::CaptureSink log;
  std::shared_ptr<zchain::ValidatorSet> set = validator_set();
  zchain::Blockchain chain;

  // Opens the database under dir/db, then the chain on top of it, and passes on the first error as
  // a Status. The chain is replaced only once both steps have succeeded.
  ztypes::Status open(const std::string& dir) {
    auto store = storage::open_rocks_store(dir + "/db");
    if (!store.ok()) return ztypes::err(store.error());
    // The set is asked for again on each open instead of being carried over, so stakes seen after
    // a restart come from the directory.
    set = validator_set();
    auto opened = ztest::open_chain_on_files(set, *store, dir, test_env(clock, log));
    if (!opened.ok()) return ztypes::err(opened.error());
    chain = std::move(*opened);
    return {};
  }
  // Assigning an empty chain drops the old one and its hold on the store. RocksDB locks an open
  // database, so this must come before anything else opens the same directory.
  void close() { chain = zchain::Blockchain(); }
};

// Reads the blocks without opening a chain, so no replay can touch them first. Each hash is
// computed from the decoded block, so a hashed field lost in storage shows up as a different hash.
// The store is local and is released on return.
std::vector<std::pair<std::uint64_t, std::string>> stored_indexes_and_hashes(const std::string& dir) {
  auto store = storage::open_rocks_store(dir + "/db");
  EXPECT_TRUE(store.ok());
  ztest::CaptureSink log;
  auto blocks = zchain::load_stored_blocks(**store, log);
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& b : *blocks) out.emplace_back(b.index, zblock::hash_block(b));
  return out;
}

}  // namespace

TEST(Restart, TransfersAndProducedBlocksSurviveWithTheirState) {
  TempDir dir;
  Node node;
  ASSERT_TRUE(node.open(dir.str()).ok());
  ASSERT_TRUE(zchain::add_validator(node.chain, kKey1Address, coins(10'000)).ok());
  ASSERT_TRUE(fund(node.chain, account("aaaa"), coins(50'000), 1).ok());  // large: moves the price too
  // The funding transfer was sealed into a block at once, so nothing is waiting for the production
  // that follows.
  ASSERT_TRUE(node.chain.pending.empty());
  ASSERT_TRUE(zchain::produce_block(node.chain, kKey1Address, "").ok());
  // The signature is empty; the closing true is what lets this transfer in unsigned.
  ASSERT_TRUE(zchain::submit_transfer(node.chain, {account("aaaa"), account("bbbb"), coins(20'000), 3, 7, "", {}}, true).ok());
  ASSERT_TRUE(zchain::faucet_credit(node.chain, "zPubfaucet", coins(10)).ok());
  ASSERT_TRUE(zchain::produce_block(node.chain, kKey1Address, "").ok());
  ASSERT_TRUE(fund(node.chain, account("cccc"), 12'345, 2).ok());
  EXPECT_FIGURES(node.chain);
  // The state text and the hashes are taken before close(), which replaces the chain they are read
  // from.
  const std::string before = state_dump(node.chain);
  std::vector<std::string> hashes;
  for (const auto& b : node.chain.blocks) hashes.push_back(zblock::hash_block(b));
  node.close();

  // Must sit between close() and the second open, because the database can be held by one opener
  // at a time.
  auto stored = stored_indexes_and_hashes(dir.str());
  ASSERT_EQ(stored.size(), hashes.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].first, i);  // 0..n-1 without a gap
    EXPECT_EQ(stored[i].second, hashes[i]);
  }

  Node again;
  ASSERT_TRUE(again.open(dir.str()).ok());
  EXPECT_EQ(state_dump(again.chain), before);
  EXPECT_FIGURES(again.chain);
  const auto out = again.log.out_lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "📦 Chaîne chargée depuis le stockage: 7 blocs"), out.end());
  // A replay-protected id stays refused after the restart.
  ASSERT_EQ(again.chain.blocks.size(), 7u);  // the faucet credit has a block of its own
  // Block 0 is there from the opening, 1 funds aaaa, 2 is produced, 3 is the transfer to bbbb, 4
  // the faucet credit, 5 is produced and 6 funds cccc. Sending block 3's transfer with true again
  // leaves its id as the ground for refusal, not its missing signature.
  auto replayed = zchain::submit_transfer(again.chain, again.chain.blocks[3].transactions[0], true);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error(), "Transaction already processed");
}

// Removes every state key of a closed store, as a directory written before they existed.
static void remove_state_keys(const std::string& dir) {
  auto store = storage::open_rocks_store(dir + "/db");
  ASSERT_TRUE(store.ok());
  // ';' is the character right after ':' in ASCII, so the range from "state:" to "state;" spans
  // every key that starts with "state:" and leaves the block and meta keys alone.
  ASSERT_TRUE((*store)->remove_range("state:", "state;").ok());
}

TEST(Restart, DirectoryWithoutStateKeysIsRebuiltByReplay) {
  TempDir dir;
  Node node;
  ASSERT_TRUE(node.open(dir.str()).ok());
  ASSERT_TRUE(zchain::add_validator(node.chain, kKey1Address, coins(10'000)).ok());
  ASSERT_TRUE(fund(node.chain, account("aaaa"), coins(50'000), 1).ok());
  ASSERT_TRUE(zchain::produce_block(node.chain, kKey1Address, "").ok());
  ASSERT_TRUE(zchain::submit_transfer(node.chain, {account("aaaa"), account("bbbb"), coins(20'000), 3, 7, "", {}}, true).ok());
  ASSERT_TRUE(zchain::produce_block(node.chain, kKey1Address, "").ok());
  const std::string before = state_dump(node.chain);
  node.close();
  remove_state_keys(dir.str());
  Node again;
  ASSERT_TRUE(again.open(dir.str()).ok());
  EXPECT_EQ(state_dump(again.chain), before);
  EXPECT_FIGURES(again.chain);
  // Releases the database so that the test can open it directly below.
  again.close();
  // ... and the replay wrote the state keys back.
  auto store = storage::open_rocks_store(dir.str() + "/db");
  ASSERT_TRUE(store.ok());
  auto meta = (*store)->get("state:meta");
  ASSERT_TRUE(meta.ok());
  // ok() only says that the read worked; has_value() says that the key is there.
  EXPECT_TRUE(meta->has_value());
}

// The store as Debian's own RocksDB tool sees it: block keys, the stored-block
// member order, the meta and state keys.
TEST(Restart, StoreReadsBackWithLdb) {
  ZTEST_REQUIRE(std::system("command -v ldb >/dev/null 2>&1") == 0, "ldb (rocksdb-tools) is not installed");
  TempDir dir;
  {
    // The node lives in its own scope so that the database is closed before the separate ldb
    // process opens it.
    Node node;
    ASSERT_TRUE(node.open(dir.str()).ok());
    ASSERT_TRUE(zchain::add_validator(node.chain, kKey1Address, coins(10'000)).ok());
    ASSERT_TRUE(fund(node.chain, account("aaaa"), 10'000, 1).ok());
  }
  const std::string out_file = dir.str() + "/scan.txt";
  // Error output goes into the same file, so a stray message from ldb fails the separator check
  // below and is printed there.
  ASSERT_EQ(std::system(("ldb --db=" + dir.str() + "/db scan > " + out_file + " 2>&1").c_str()), 0);
  std::ifstream f(out_file);
  std::vector<std::string> keys;
  std::string block1;
  for (std::string line; std::getline(f, line);) {
    // Keys hold colons without spaces around them, so the first " : " is the end of the key even
    // when the value contains the same text.
    const auto sep = line.find(" : ");
    ASSERT_NE(sep, std::string::npos) << line;
    keys.push_back(line.substr(0, sep));
    if (keys.back() == "block:00000000000000000001") block1 = line.substr(sep + 3);
  }
  // Guards the two indexed reads that follow.
  ASSERT_GE(keys.size(), 5u);
  // Indexes are padded to 20 digits, the length of the largest 64-bit value, so that byte order is
  // number order; unpadded, 10 would sort before 2.
  EXPECT_EQ(keys[0], "block:00000000000000000000");
  EXPECT_EQ(keys[1], "block:00000000000000000001");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const std::string& k : std::vector<std::string>{"meta:validators", "meta:validator_monthly_pool", "state:meta",
                                                       "state:bal:zPub0000000000000000000000000000000000000001",
                                                       "state:bal:" + account("aaaa")})
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  // Members in field order, transactions in the stored transaction form.
  const std::vector<std::string> members = {"\"index\":1,", "\"version\":1,", "\"previous_hash\":\"zTx6529",
                                            "\"timestamp\":\"2026-03-08T20:00:00Z\"", "\"transactions\":[{\"sender\":",
                                            "\"validator_signature\":\"\"", "\"stake_proof\":\"\"",
                                            "\"state_root\":\"\"}"};
  // Each search starts where the last match ended, so a member that is present but out of order is
  // not found.
  std::size_t pos = 0;
  for (const auto& m : members) {
    const auto at = block1.find(m, pos);
    ASSERT_NE(at, std::string::npos) << m << " in " << block1;
    pos = at + m.size();
  }
}

TEST(Restart, PriceHistoryIsCappedAndSurvives) {
  TempDir dir;
  Node node;
  ASSERT_TRUE(node.open(dir.str()).ok());
  // Fill the history close to the cap, as if written by earlier trades.
  auto& history = node.chain.exchange.price_history;
  while (history.size() < zchain::kMaxPricePoints) history.push_back({100, 1, 1, 0, history.size(), 0});
  // The filler points were pushed straight into the vector, so the journal's count goes back to
  // zero for the next write to cover them too; the comparison after reopening needs them in the
  // store.
  node.chain.books.journal.price_persisted = 0;
  ASSERT_TRUE(fund(node.chain, account("aaaa"), coins(20'000), 1).ok());  // one more point
  EXPECT_EQ(history.size(), zchain::kMaxPricePoints);
  // A filler point carries its own position as its block. With the list full and one point added,
  // position 0 is dropped and the point with block 1 comes first.
  EXPECT_EQ(history.front().block, 1u);  // the oldest went
  EXPECT_EQ(node.log.err_lines().back(), "⚠️  Price history capped at 100000 points: 1 oldest dropped");
  // A second trade on a full history, so the stored points must follow a list whose start moves,
  // not just one that grows.
  ASSERT_TRUE(fund(node.chain, account("aaaa"), coins(20'000), 2).ok());
  // A copy, not a reference, because close() replaces the chain that owns the history.
  const auto before = node.chain.exchange.price_history;
  node.close();
  Node again;
  ASSERT_TRUE(again.open(dir.str()).ok());
  EXPECT_EQ(again.chain.exchange.price_history, before);
}

// Older nodes stored transfers whose signatures were spelled in upper case;
// such a directory still opens, and replay applies the transfer as before.
TEST(Restart, StoredUpperCaseSignatureStillReplays) {
  TempDir dir;
  Node node;
  ASSERT_TRUE(node.open(dir.str()).ok());
  ASSERT_TRUE(fund(node.chain, kKey1Address, coins(100), 1).ok());
  ztx::ZTx tx{kKey1Address, account("bbbb"), coins(5), 0, 2, "", {}};
  sign_tx(tx, secret_key(1));
  // Starts at 4 to leave the "zSig" prefix as it is and change only the characters after it. This
  // happens after signing, so only the spelling differs.
  for (std::size_t i = 4; i < tx.signature.size(); ++i)
    tx.signature[i] = static_cast<char>(std::toupper(tx.signature[i]));
  ASSERT_FALSE(zchain::submit_transfer(node.chain, tx).ok());
  // Written as an older node did, without the spelling rule.
  ASSERT_TRUE(zchain::submit_transfer(node.chain, tx, true).ok());
  const std::string before = state_dump(node.chain);
  node.close();
  // Without the state keys the opening has to replay the blocks, which is the path that meets the
  // upper-case signature.
  remove_state_keys(dir.str());
  Node again;
  ASSERT_TRUE(again.open(dir.str()).ok());
  EXPECT_EQ(state_dump(again.chain), before);
  // The transfer's fee is 0, yet a ten-thousandth is held back: of 5 coins the receiver gets
  // 4.9995.
  EXPECT_EQ(zchain::balance_of(again.chain, account("bbbb")), coins(5) - coins(5) / 10'000);
}
