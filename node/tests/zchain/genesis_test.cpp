// Genesis block, genesis lock cases and the opening of a chain.
#include <gtest/gtest.h>

#include <fstream>

#include "chain_fixture.hpp"
#include "storage/memory_ports.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "zcore/ztx/ztx_codec.hpp"

using namespace zchain_test;
using zchain::Blockchain;

namespace {

// The clock stands six days after the genesis timestamp, yet the stored genesis block checked
// below still reads 2026-03-02T18:00:00Z, so the block's time does not come from this clock.
const ztypes::UtcTime kNow{1773000000, 0};  // 2026-03-08T20:00:00Z

// Groups what an opening needs besides its store and lock. The environment made from the clock and
// log refers to these members, since the printed lines turn up in o.log, so a test declares this
// before its chain and it outlives that chain.
struct Opened {
  ztypes::FixedClock clock{kNow};
  ztest::CaptureSink log;
  std::shared_ptr<zchain::ValidatorSet> set = validator_set();
};

// Binary mode keeps the bytes as stored, so a trailing newline or a non-UTF-8 lock compares
// exactly. A file that cannot be opened gives an empty string, which then differs from the
// expected lock text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the whole content, so nothing of a longer old lock stays behind. The stream closes on
// return, which puts the bytes in the file before the chain is opened on it.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace

TEST(Genesis, HashAndTransactionIdMatchTheChainSettings) {
  const auto block = zchain::genesis_block();
  // The hash is computed afresh from the built block and compared with the constant, so a change
  // to the encoding or to a hashed genesis field fails here. The same goes for the transaction id
  // on the next line.
  EXPECT_EQ(zblock::hash_block(block), zcore::kGenesisHash);
  EXPECT_EQ(ztx::hash_tx(block.transactions.at(0)), zcore::kGenesisTxId);
}

TEST(Genesis, NewChainHoldsTheGenesisEffects) {
  Opened o;
  TempDir dir;
  auto store = std::make_shared<storage::MemoryStore>();
  auto chain = ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log));
  // Stops the test on failure, because the next line binds a reference to the value inside the
  // result.
  ASSERT_TRUE(chain.ok()) << chain.error();
  const Blockchain& c = *chain;
  // Height is the index after the last block, so a chain holding just block 0 has height 1.
  EXPECT_EQ(c.height, 1u);
  ASSERT_EQ(c.blocks.size(), 1u);
  EXPECT_EQ(c.tip_hash, zcore::kGenesisHash);
  // Amounts are in units of 10^-18 coin. The 9×10^26 here are 900,000,000 coins and the 10^26 of
  // vesting are 100,000,000, together 10^27 units, which agrees with the 10% printed in the
  // vesting line checked below.
  EXPECT_EQ(amount_str(zchain::balance_of(c, zcore::kTreasuryAddress)), "900000000000000000000000000");
  EXPECT_EQ(amount_str(zchain::balance_of(c, zcore::kVestingAddress)), "100000000000000000000000000");
  // Equal to the amount of the single genesis transaction, so that transfer counts as volume.
  EXPECT_EQ(amount_str(c.exchange.total_volume), "100000000000000000000000000");
  // The two reserves multiply to just under 10^20, and the second divided by the first is just
  // over 100, in line with the price of 100 recorded for block 0.
  EXPECT_EQ(amount_str(c.exchange.amm_zanvo_reserve), "999990000");
  EXPECT_EQ(amount_str(c.exchange.amm_eur_reserve), "100001000010");
  ASSERT_EQ(c.exchange.price_history.size(), 1u);  // the seed point, overwritten
  EXPECT_EQ(c.exchange.price_history[0].block, 0u);
  EXPECT_EQ(amount_str(c.exchange.price_history[0].price), "100");
  ASSERT_EQ(c.staking.stakes.size(), 1u);
  EXPECT_EQ(c.staking.stakes[0].pool, "Zanvo Genesis Staking Pool");

  const auto entries = store->entries();
  // The index in the key is padded to 20 digits, enough for the largest 64-bit number, so keys in
  // text order are also in block order. The value is compared as exact text: field order, amounts
  // written as strings and empty fields are part of the stored form.
  EXPECT_EQ(entries.at("block:00000000000000000000"),
            R"({"index":0,"version":1,"previous_hash":"genesis","timestamp":"2026-03-02T18:00:00Z","transactions":[{"sender":"zPub0000000000000000000000000000000000000001","receiver":"zPub0000000000000000000000000000000000000002","amount":"100000000000000000000000000","fee":"0","nonce":1,"signature":"","data_payload":[]}],"validator_signature":"","stake_proof":"","state_root":""})");
  // The lock a new chain writes is the bare hash, with no newline after it.
  EXPECT_EQ(read_file(dir.path / "genesis.lock"), zcore::kGenesisHash);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "quarantine"));

  const auto out = o.log.out_lines();
  // Guards the indexing below. Further lines may follow the first ten, and out[2] is left
  // unchecked.
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(out[0], "🌐 Genesis déterministe créé — Chain ID: 1383295057 (EVM compatible)");
  EXPECT_EQ(out[1],
            "   Genesis:        zPub0000000000000000000000000000000000000001 (EVM: "
            "0x0000000000000000000000000000000000000001)");
  EXPECT_EQ(out[3], "   Vesting:        100000000 ZANVO (10%) → zPub0000000000000000000000000000000000000002 [LOCKED]");
  EXPECT_EQ(out[4], "   Vesting terms:  unlock le 8 de chaque mois pendant 24 mois");
  EXPECT_EQ(out[5],
            "   Royalties:      0.01% sur chaque tx → pool quotidien → zPub0000000000000000000000000000000000000003 (à "
            "l'infini)");
  EXPECT_EQ(out[6], "🔒 Genesis VERROUILLÉ → " + dir.str() + "/genesis.lock");
  EXPECT_EQ(out[7], "   Hash verrouillé : " + std::string(zcore::kGenesisHash));
  EXPECT_EQ(out[8], "   Le genesis ne peut plus jamais être réinitialisé.");
  // The guard line shows the first 20 characters of the genesis hash, prefix included, followed by
  // dots.
  EXPECT_EQ(out[9], "🛡️  ForkGuard activé — genesis=zTx652990b4e20e77e7c...");
  EXPECT_TRUE(o.log.err_lines().empty());
}

TEST(Genesis, StakingPoolIsAddedOnce) {
  Opened o;
  auto chain = zchain::new_blockchain(o.set, test_env(o.clock, o.log));
  // Called twice in a row on one chain, so a second call must notice the existing pool instead of
  // adding another stake.
  zchain::create_genesis_staking_pool(chain);
  zchain::create_genesis_staking_pool(chain);
  EXPECT_EQ(chain.staking.stakes.size(), 1u);
}

// The lock rules, one case per row: what the folder holds before opening and
// what the opening must do.
TEST(GenesisLock, Cases) {
  // Has the prefix and a length of 67 characters, so it reads as a proper lock text and is refused
  // for its value, not for its form.
  const std::string other = "zTx" + std::string(64, 'a');
  const std::string violation_a =
      "GENESIS LOCK VIOLATION: Le hash du genesis en DB ne correspond pas au verrou dans data/genesis.lock. La chaîne "
      "a peut-être été altérée.";
  const std::string violation_b =
      "GENESIS LOCK VIOLATION: Le genesis recréé ne correspond pas au verrou. Le protocole genesis a peut-être été "
      "modifié.";
  // Names the lock's own path, which each row's folder gives.
  const std::string unreadable = "(the unreadable lock's refusal)";
  struct Case {
    const char* name;
    // Together with the lock field this picks the path: stored blocks are the A rows, a lock
    // without blocks the B rows, and neither of them the C row.
    bool stored_chain;          // a chain was opened in this folder before
    // Kept as bytes, not as a hash, so rows can hold white space, a trailing newline or broken
    // UTF-8.
    std::optional<std::string> lock;  // content written into genesis.lock before reopening (none: removed)
    bool with_store;
    std::string error;          // empty: opens
    std::string expect_lock;    // lock content afterwards
    std::string marker_line;    // a line that must appear (out or err)
  };
  const std::string g(zcore::kGenesisHash);
  // The tampered row changes the lock and leaves the block alone; the opening compares the two, so
  // either side being altered gives the same mismatch. Rows that open with a newline or blanks in
  // the lock expect them back unchanged, which shows that an accepted lock is not rewritten.
  const Case cases[] = {
      {"A matching", true, g + "\n", true, "", g + "\n", "📦 Chaîne chargée depuis le stockage: 1 blocs"},
      {"A blank lock matches anything", true, "  \n", true, "", "  \n", "📦 Chaîne chargée depuis le stockage: 1 blocs"},
      {"A tampered", true, other, true, violation_a, other, "║  🔒 GENESIS VERROUILLÉ — HASH INVALIDE                      ║"},
      {"A missing lock migrates", true, std::nullopt, true, "", g, "🔒 Genesis VERROUILLÉ (migration) → "},
      // Damage of any kind to the lock stops the node and leaves the file as it was.
      {"A non-UTF-8 lock", true, std::string("\xff\xfe"), true, unreadable, std::string("\xff\xfe"),
       "║  Hash attendu  : genesis.lock illisible  ║"},
      {"B non-UTF-8 lock", false, std::string("zTx\xc3"), true, unreadable, std::string("zTx\xc3"),
       "║  Hash attendu  : genesis.lock illisible  ║"},
      {"B resync without store", false, g, false, "", g, "🔄 Genesis recréé et vérifié — mode resynchronisation depuis les peers"},
      {"B resync empty store", false, g, true, "", g, "║  ⚠️  DB VIDE — MODE RESYNCHRONISATION                        ║"},
      {"B foreign genesis", false, other, true, violation_b, other, "║  🔒 GENESIS LOCK VIOLATION — HASH INCOMPATIBLE              ║"},
      {"C new chain", false, std::nullopt, true, "", g, "   Le genesis ne peut plus jamais être réinitialisé."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    TempDir dir;
    auto store = std::make_shared<storage::MemoryStore>();
    // This first opening fills the store and writes a lock. Its chain is dropped at the end of the
    // statement, while the store lives on for the opening under test.
    if (c.stored_chain) ASSERT_TRUE(ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log)).ok());
    const auto lock_path = dir.path / "genesis.lock";
    // Takes away the lock of the first opening, so a row without lock content really starts
    // without a file. Where no chain was opened there is nothing to remove, which is not an error.
    std::filesystem::remove(lock_path);
    if (c.lock) write_file(lock_path, *c.lock);
    const auto before = store->entries();
    // Drops the lines of the first opening; otherwise one of them could satisfy the marker check
    // at the end of the row.
    o.log.clear();
    auto chain = ztest::open_chain_on_files(o.set, c.with_store ? store : nullptr, dir.str(), test_env(o.clock, o.log));
    if (c.error.empty()) {
      ASSERT_TRUE(chain.ok()) << chain.error();
      EXPECT_EQ(chain->height, 1u);
      // A guard with no canonical genesis gives an empty string here, so it shows up as a failed
      // comparison instead of an exception.
      EXPECT_EQ(chain->fork_guard.canonical_genesis.value_or(""), g);
    } else {
      ASSERT_FALSE(chain.ok());
      // The refusal of an unreadable lock names the file's path, and the temporary folder is known
      // only inside the loop, so the placeholder in the row is swapped for the full text here.
      const std::string error =
          c.error != unreadable
              ? c.error
              : "GENESIS LOCK VIOLATION: " + lock_path.string() +
                    " cannot be read (not UTF-8 text, too large, or not readable); it was left as it is. Restore it "
                    "from a backup, or remove it to lock the genesis of this data directory again.";
      EXPECT_EQ(chain.error(), error);
      if (c.stored_chain) EXPECT_EQ(store->entries(), before);  // stored blocks untouched
    }
    // Checked for openings and refusals alike: a refused lock must keep its bytes, and a migrated
    // or new one must hold the genesis hash.
    EXPECT_EQ(read_file(lock_path), c.expect_lock);
    bool found = false;
    // Matches the start of a line, because the migration marker is followed by the folder's path.
    // Both output streams are searched.
    for (const auto& line : o.log.lines())
      if (line.text.rfind(c.marker_line, 0) == 0) found = true;
    EXPECT_TRUE(found) << "missing line: " << c.marker_line;
  }
}

// The same rules over the lock port alone: each state a lock can be in, on a
// stored chain (A) and on an empty store (B, C), with the exact lines printed
// about the lock and the text the node exits with.
TEST(GenesisLock, PortCases) {
  using State = zcore::GenesisLockRead::State;
  const std::string g(zcore::kGenesisHash);
  const std::string other = "zTx" + std::string(64, 'a');
  const std::string guard_on = "🛡️  ForkGuard activé — genesis=zTx652990b4e20e77e7c...";
  const std::string migrated = "🔒 Genesis VERROUILLÉ (migration) → memory/genesis.lock";
  const std::string locked = "   Hash verrouillé : " + g;
  // The part after the colon is the text given to fail_writes below, so the warning must pass on
  // the reason reported by the lock port.
  const std::string write_failed = "Avertissement: impossible d'écrire genesis.lock: No space left on device";
  const std::string unreadable_text =
      "GENESIS LOCK VIOLATION: memory/genesis.lock cannot be read (not UTF-8 text, too large, or not readable); it was "
      "left as it is. Restore it from a backup, or remove it to lock the genesis of this data directory again.";
  // Printed when a lock exists, the store is empty and the lock matches or is blank. The last line
  // differs from guard_on: it does not show the hash.
  const std::vector<std::string> resync = {"║  ⚠️  DB VIDE — MODE RESYNCHRONISATION                        ║",
                                           "🔄 Genesis recréé et vérifié — mode resynchronisation depuis les peers",
                                           "🛡️  ForkGuard activé — cellule d'immuabilité genesis initialisée"};
  struct Case {
    const char* name;
    bool stored_chain;
    zcore::GenesisLockRead lock;
    bool write_fails;
    std::vector<std::string> lines;  // the lines about the lock, in order
    std::string error;               // empty: opens
    // Counts attempts, not successes: the rows where the write fails still expect 1, while the
    // rows with a present or unreadable lock expect 0.
    int writes;
  };
  // White space around the lock text is ignored, so a tab before the hash and a newline after it
  // still match, and a text of nothing but white space matches any genesis. A failed write is a
  // warning only: the chain opens, but the lines announcing the lock are missing.
  const Case cases[] = {
      {"stored chain, lock absent", true, {State::Absent, ""}, false, {migrated, locked, guard_on}, "", 1},
      {"stored chain, lock unreadable", true, {State::Unreadable, ""}, false,
       {"║  🔒 GENESIS VERROUILLÉ — HASH INVALIDE                      ║",
        "║  Hash attendu  : genesis.lock illisible  ║",
        "║  Hash actuel   : zTx652990b4e20e77e7c8945e8b936776a98a90d  ║"},
       unreadable_text, 0},
      {"stored chain, lock absent, write fails", true, {State::Absent, ""}, true, {write_failed, guard_on}, "", 1},
      {"stored chain, lock matching with white space", true, {State::Present, "\t" + g + " \n"}, false, {guard_on}, "",
       0},
      {"stored chain, lock empty", true, {State::Present, " \n"}, false, {guard_on}, "", 0},
      {"stored chain, lock mismatching", true, {State::Present, other + "\n"}, false,
       {"║  🔒 GENESIS VERROUILLÉ — HASH INVALIDE                      ║",
        "║  Hash attendu  : zTxaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  ║",
        "║  Hash actuel   : zTx652990b4e20e77e7c8945e8b936776a98a90d  ║"},
       "GENESIS LOCK VIOLATION: Le hash du genesis en DB ne correspond pas au verrou dans data/genesis.lock. La "
       "chaîne a peut-être été altérée.",
       0},
      {"new chain, lock absent", false, {State::Absent, ""}, false,
       {"🔒 Genesis VERROUILLÉ → memory/genesis.lock", locked, "   Le genesis ne peut plus jamais être réinitialisé.",
        guard_on},
       "", 1},
      {"new chain, lock absent, write fails", false, {State::Absent, ""}, true, {write_failed, guard_on}, "", 1},
      // A lock that is there but unreadable is not a missing one: stop, never overwrite it.
      {"lock without blocks, unreadable", false, {State::Unreadable, ""}, false,
       {"║  ⚠️  DB VIDE — MODE RESYNCHRONISATION                        ║",
        "║  🔒 GENESIS LOCK VIOLATION — HASH INCOMPATIBLE              ║",
        "║  Hash attendu  : genesis.lock illisible  ║",
        "║  Hash recréé   : zTx652990b4e20e77e7c8945e8b936776a98a90d  ║"},
       unreadable_text, 0},
      {"lock without blocks, matching", false, {State::Present, g}, false, resync, "", 0},
      {"lock without blocks, empty", false, {State::Present, ""}, false, resync, "", 0},
      {"lock without blocks, mismatching", false, {State::Present, other}, false,
       {"║  ⚠️  DB VIDE — MODE RESYNCHRONISATION                        ║",
        "║  🔒 GENESIS LOCK VIOLATION — HASH INCOMPATIBLE              ║",
        "║  Hash attendu  : zTxaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  ║",
        "║  Hash recréé   : zTx652990b4e20e77e7c8945e8b936776a98a90d  ║"},
       "GENESIS LOCK VIOLATION: Le genesis recréé ne correspond pas au verrou. Le protocole genesis a peut-être été "
       "modifié.",
       0},
  };
  // Line starts that concern the lock or the guard. Others, such as the frame borders and the
  // count of loaded blocks, are filtered out, so the rows need not list them. A framed line begins
  // with its border, which is why the lock sign appears both with and without it.
  const char* markers[] = {"🔒", "   Hash", "   Le genesis", "Avertissement", "🔄", "🛡️", "║  🔒", "║  ⚠️", "║  Hash"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    auto store = std::make_shared<storage::MemoryStore>();
    if (c.stored_chain) {
      // The first opening gets a lock of its own, so the one under test keeps the row's state and
      // a write count of zero.
      storage::MemoryGenesisLock first;
      ASSERT_TRUE(zchain::open_chain(o.set, store, first, std::make_shared<storage::MemoryQuarantine>(),
                                    test_env(o.clock, o.log))
                      .ok());
    }
    storage::MemoryGenesisLock lock;
    lock.lock = c.lock;
    // Setting a text here makes writes fail with that text as the reason.
    if (c.write_fails) lock.fail_writes = "No space left on device";
    auto quarantine = std::make_shared<storage::MemoryQuarantine>();
    o.log.clear();
    auto chain = zchain::open_chain(o.set, store, lock, quarantine, test_env(o.clock, o.log));
    if (c.error.empty()) {
      ASSERT_TRUE(chain.ok()) << chain.error();
      EXPECT_EQ(chain->fork_guard.canonical_genesis.value_or(""), g);
      // Compares the pointers: the guard must hold the very quarantine passed in, not another one.
      EXPECT_EQ(chain->fork_guard.quarantine, quarantine);
    } else {
      ASSERT_FALSE(chain.ok());
      EXPECT_EQ(chain.error(), c.error);
    }
    std::vector<std::string> lines;
    for (const auto& line : o.log.lines())
      for (const char* marker : markers)
        if (line.text.rfind(marker, 0) == 0) {
          lines.push_back(line.text);
          // Leaves the marker loop after the first match, so a line is noted once even if two
          // markers fit it.
          break;
        }
    // Compares the full list, so a missing line, an extra one or a changed order fails, unlike the
    // single marker looked for in the file cases.
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(lock.writes, c.writes);
    // After a write that succeeded, the port must hold the bare hash. Rows with a failing write
    // also count 1 but are left out, as nothing was stored.
    if (c.writes == 1 && !c.write_fails) {
      EXPECT_EQ(lock.lock.state, State::Present);
      EXPECT_EQ(lock.lock.text, g);
    }
  }
}

TEST(GenesisLock, ViolationFrameShowsBothHashesCut) {
  Opened o;
  TempDir dir;
  auto store = std::make_shared<storage::MemoryStore>();
  ASSERT_TRUE(ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log)).ok());
  // Replaces the lock written by the opening above, leaving a stored genesis and a lock that
  // disagree.
  write_file(dir.path / "genesis.lock", "zTx" + std::string(64, 'b'));
  o.log.clear();
  ASSERT_FALSE(ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log)).ok());
  const auto err = o.log.err_lines();
  // The frame goes to the error stream as eight lines, the first one blank; the exact count also
  // guards the indexing below.
  ASSERT_EQ(err.size(), 8u);
  EXPECT_EQ(err[0], "");
  // The expected hash is the one in the lock and the actual one is that of the stored block. Each
  // is cut to 40 characters, prefix included, to fit the frame.
  EXPECT_EQ(err[4], "║  Hash attendu  : zTxbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb  ║");
  EXPECT_EQ(err[5], "║  Hash actuel   : zTx652990b4e20e77e7c8945e8b936776a98a90d  ║");
}

TEST(OpenChain, UnreadableStoreIsFatalNotEmpty) {
  Opened o;
  TempDir dir;
  auto store = std::make_shared<storage::MemoryStore>();
  ASSERT_TRUE(ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log)).ok());
  // The blocks are still there but cannot be read. Were the failure taken for an empty store, the
  // opening would go on as if there were no chain, instead of stopping.
  store->fail_reads = true;
  auto chain = ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log));
  ASSERT_FALSE(chain.ok());
  // Tests the beginning only, since the store's own reason follows the colon.
  EXPECT_EQ(chain.error().rfind("Failed to load stored blocks: ", 0), 0u) << chain.error();
  store->fail_reads = false;
  // With reads working again, the genesis block is still stored: the failed opening did not remove
  // it.
  EXPECT_EQ(store->entries().count("block:00000000000000000000"), 1u);
}

// The chain reaches no process clock or console of its own: opening without
// them is refused before anything is written.
TEST(OpenChain, ClockAndLogSinkAreRequired) {
  Opened o;
  for (bool with_clock : {false, true}) {
    auto env = test_env(o.clock, o.log);
    // One of the two is missing in each round: the clock in the first, the log in the second. This
    // shows that each is required by itself, with the same error text.
    if (with_clock) env.log = nullptr; else env.clock = nullptr;
    auto store = std::make_shared<storage::MemoryStore>();
    storage::MemoryGenesisLock lock;
    auto chain = zchain::open_chain(o.set, store, lock, std::make_shared<storage::MemoryQuarantine>(), env);
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error(), "open_chain needs a clock and a log sink");
    // An opening that got as far as making a genesis would have left its block in the store.
    EXPECT_TRUE(store->entries().empty());
  }
}

// Opening a store written without state keys: the blocks are replayed.
TEST(OpenChain, ReplayCases) {
  Opened o;
  TempDir dir;
  auto store = std::make_shared<storage::MemoryStore>();
  const zblock::ZBlock genesis = zchain::genesis_block();
  // Blocks are put straight into the store, past the chain, so neither state keys nor a lock exist
  // when it is opened.
  ASSERT_TRUE(store->put(zchain::block_key(0), zblock::block_to_stored_json(genesis)).ok());
  const std::string creator(zcore::kCreatorAddress), vesting(zcore::kVestingAddress);
  // Block 1: a vesting auto-claim of 10^24 in a produced block; block 5: a
  // sealed transfer its sender cannot pay (skipped), blocks 2-4 missing.
  zblock::ZBlock b1;
  b1.index = 1;
  b1.previous_hash = zblock::hash_block(genesis);
  // The producer named here is the account that receives the block reward, checked below as 800
  // coins.
  b1.validator_signature = "zPubproducer";
  // The payload spells vesting_auto_claim, and the protocol marker stands where a signature would.
  // The replay must count the amount as claimed vesting, not just move the coins.
  b1.transactions.push_back(ztx::ZTx{vesting, creator, coins(1'000'000), 0, 1, std::string(zcore::kProtocolMarker),
                                       {'v', 'e', 's', 't', 'i', 'n', 'g', '_', 'a', 'u', 't', 'o', '_', 'c', 'l', 'a', 'i', 'm'}});
  zblock::ZBlock b5;
  b5.index = 5;
  // Matches no stored block, and the index leaves a gap as well; the opening must still load this
  // block.
  b5.previous_hash = "zTxwhatever";
  b5.transactions.push_back(ztx::ZTx{"zPubpoor", "zPubrich", 10, 0, 1, "zSigx", {}});
  for (const auto* block : {&b1, &b5})
    ASSERT_TRUE(store->put(zchain::block_key(block->index), zblock::block_to_stored_json(*block)).ok());
  auto chain = ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log));
  ASSERT_TRUE(chain.ok()) << chain.error();
  EXPECT_EQ(chain->blocks.size(), 3u);
  // Follows the last index, not the number of blocks: blocks 0, 1 and 5 are three, and 5 + 1 gives
  // 6.
  EXPECT_EQ(chain->height, 6u);
  EXPECT_EQ(chain->vesting.claimed_amount, coins(1'000'000));
  EXPECT_EQ(zchain::balance_of(*chain, creator), coins(1'000'000));
  EXPECT_EQ(zchain::balance_of(*chain, "zPubproducer"), coins(800));  // the reward the producer took
  EXPECT_EQ(chain->payouts.validator_monthly_pool, 0);  // no pool key stored: the stored value (none) wins
  // Looks for the entry itself, not a zero balance: a skipped transfer must not even create the
  // receiver's account.
  EXPECT_EQ(chain->ledger.balances.count("zPubrich"), 0u);
  const auto out = o.log.out_lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "🔓 Vesting restauré depuis DB: 1000000 ZANVO déjà réclamés"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "📦 Chaîne chargée depuis le stockage: 3 blocs"), out.end());
  // The store had blocks but the folder had no lock, so this opening also takes the migration path
  // and writes one.
  EXPECT_NE(std::find(out.begin(), out.end(), "🔒 Genesis VERROUILLÉ (migration) → " + dir.str() + "/genesis.lock"),
            out.end());
  // The replay wrote the state keys: the next opening restores them instead.
  EXPECT_EQ(store->entries().count("state:meta"), 1u);
  // Taken before the second opening, so that the state restored from the keys can be compared with
  // the state the replay computed; the two ways of loading must agree.
  const std::string dump = state_dump(*chain);
  auto again = ztest::open_chain_on_files(o.set, store, dir.str(), test_env(o.clock, o.log));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(state_dump(*again), dump);
}
