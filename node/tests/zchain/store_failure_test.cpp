// A store that cannot write (a full disk) refuses the operation and changes
// nothing; a damaged write-ahead log stops opening instead of losing writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "chain_fixture.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/governance.hpp"

using namespace zchain_test;
using zblock::ZBlock;
using ztx::ZTx;

namespace {

const std::string kEnrolSig =
    "zSige039189d27cb2e0580feb13bf377d65b77478ba905cdf4e56c7bc9497b10e2265190a172a98d0c4d893b5119f0e900b5407298496ad14"
    "30e56c0b8e7c252b56a";

// A RocksDB store in `<dir>/db` holding `transfers` treasury transfers to
// account("paid"), closed again; flushed into a table file when asked.
void write_transfers_on_files(const TempDir& dir, int transfers, bool flush) {
  auto store = storage::open_rocks_store(dir.str() + "/db");
  ASSERT_TRUE(store.ok()) << store.error();
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1773000000, 0}};
  auto chain = ztest::open_chain_on_files(validator_set(), *store, dir.str(), test_env(clock, log));
  ASSERT_TRUE(chain.ok()) << chain.error();
  for (int i = 1; i <= transfers; ++i) ASSERT_TRUE(fund(*chain, account("paid"), coins(1), i).ok());
  if (flush) ASSERT_TRUE((*store)->flush().ok());
}

void flip_bits(const std::filesystem::path& file, std::uintmax_t offset, std::uint8_t bits) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  const char c = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ bits));
}

struct StoreFailure : OpenedChain {
  StoreFailure() : OpenedChain(1773000000) {}

  // Everything the operations below can touch, memory and store.
  std::string everything() {
    std::string out = state_dump(chain);
    for (const auto& w : chain.bridge.btc_withdrawals) out += "wd:" + w.id + ":" + w.status + "\n";
    for (const auto& id : chain.bridge.processed_btc_deposits) out += "dep:" + id + "\n";
    for (const auto& tx : chain.pending) out += "pending:" + zchain::detail::tx_json(tx) + "\n";
    for (const auto& [key, value] : store->entries()) out += "store:" + key + "=" + value + "\n";
    return out;
  }
};

}  // namespace

TEST_F(StoreFailure, EveryCommitPathRefusesAndChangesNothing) {
  put_balance(chain, "zPuba", coins(100));
  put_balance(chain, kKey1Address, coins(1000));
  chain.exchange.amm_zanvo_reserve = 1;
  chain.exchange.amm_eur_reserve = 1'000'000'000;  // an enrolment fee of 1000 coins
  ASSERT_TRUE(zchain::bridge_credit_deposit(chain, "btctx0", "zPuba", 1'000).ok());
  auto sent = zchain::bridge_queue_withdrawal(chain, "", "zPuba", 10, "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2");
  ASSERT_TRUE(sent.ok()) << sent.error();
  const std::string withdrawal_id = sent->id;
  auto status_of = [](auto result) -> ztypes::Status {
    if (result.ok()) return {};
    return std::move(result).take_error();
  };

  struct Case {
    const char* error;
    std::function<ztypes::Status()> run;
  };
  const Case cases[] = {
      {"Failed to store faucet credit", [&] { return status_of(zchain::faucet_credit(chain, "zPubnew", coins(1))); }},
      // A refused change leaves its guard free: the retry below goes through.
      {"Failed to store zWBTC mint", [&] { return status_of(zchain::bridge_wrap(chain, "g-wrap", "zPuba", 10)); }},
      {"Failed to store Bitcoin deposit",
       [&] { return status_of(zchain::bridge_credit_deposit(chain, "btctx1", "zPuba", 100)); }},
      {"Failed to store zWBTC burn", [&] { return status_of(zchain::bridge_unwrap(chain, "g-unwrap", "zPuba", 5)); }},
      // Same second as the refused one: its id must not linger as taken.
      {"Failed to store withdrawal",
       [&] {
         return status_of(zchain::bridge_queue_withdrawal(chain, "g-withdrawal", "zPuba", 7,
                                                          "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq"));
       }},
      {"Failed to store withdrawal",
       [&] { return status_of(zchain::mark_withdrawal_sent(chain, withdrawal_id, "btcout")); }},
      {"Failed to store swap",
       [&] { return status_of(zchain::bridge_swap_zanvo_for_zwbtc(chain, "g-swap-in", "zPuba", coins(1))); }},
      {"Failed to store swap",
       [&] { return status_of(zchain::bridge_swap_zwbtc_for_zanvo(chain, "g-swap-out", "zPuba", 1)); }},
      {"Failed to store governance snapshot", [&] { return status_of(zchain::take_vote_snapshot(chain)); }},
      {"Failed to store validator enrolment",
       [&] { return status_of(zchain::enroll_paid_validator(chain, kKey1Address, kEnrolSig)); }},
      {"Failed to store block",
       [&] { return status_of(zchain::submit_transfer(chain, ZTx{"zPuba", account("bbbb"), 3, 0, 9, "", {}}, true)); }},
  };
  // The store's code comes back with its text: callers tell a store that
  // takes no writes for now from a refusal of the operation itself.
  store->fail_code = ztypes::ErrorCode::WritesRefused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    store->fail_writes = true;
    const std::string before = everything();
    const auto refused = c.run();
    EXPECT_EQ(refused.error(), std::string(c.error) + ": IO error: injected failure");
    EXPECT_EQ(refused.code(), ztypes::ErrorCode::WritesRefused);
    EXPECT_EQ(everything(), before);
    EXPECT_FIGURES(chain);
    store->fail_writes = false;
    const auto retried = c.run();
    EXPECT_TRUE(retried.ok()) << retried.error();  // refused for the store alone
  }
  // And what went through is what a restart finds.
  const std::string after = everything();
  open();
  EXPECT_EQ(everything(), after);
}

// A block whose write is refused is not made: the call fails with the
// store's refusal and leaves memory and store as they were, the record that
// waited for a block still waiting; the next production makes that block
// index, with the record once, and a restart finds what memory held.
TEST(StoreFailureProduction, ABlockWhoseWriteIsRefusedIsNotKept) {
  ztypes::FixedClock clock{{1773000000, 0}};
  PeerNode node;
  node.open(clock);
  const std::string validator = account("validator");
  ASSERT_TRUE(zchain::add_validator(node.chain, validator, coins(10'000)).ok());
  put_balance(node.chain, kKey1Address, coins(100));
  ASSERT_TRUE(zchain::charge_contract_gas(node.chain, kKey1Address, coins(1)).ok());
  ASSERT_EQ(node.chain.pending.size(), 1u);

  node.store->fail_writes = true;
  const std::string before = state_dump(node.chain);
  const auto stored = node.store->entries();
  const std::size_t held = node.chain.blocks.size();
  const std::uint64_t height = node.chain.height;
  auto refused = zchain::produce_block(node.chain, validator, "");
  ASSERT_FALSE(refused.ok()) << "a block whose write failed was answered as made";
  EXPECT_EQ(refused.error(), "Failed to store mined block: IO error: injected failure");
  EXPECT_EQ(state_dump(node.chain), before);
  EXPECT_EQ(node.chain.blocks.size(), held);
  EXPECT_EQ(node.store->entries(), stored);

  node.store->fail_writes = false;
  auto made = zchain::produce_block(node.chain, validator, "");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(node.chain.blocks.back().index, height);
  const auto& sealed = node.chain.blocks.back().transactions;
  EXPECT_EQ(std::count_if(sealed.begin(), sealed.end(),
                          [](const ZTx& tx) { return zchain::detail::payload_is(tx, "contract_gas_charge"); }),
            1);
  const std::string live = state_dump(node.chain);
  node.open(clock);
  EXPECT_EQ(state_dump(node.chain), live);
}

// The write-ahead log of a stopped writer, damaged in several ways. A record
// starts with a 4-byte checksum, a 2-byte little-endian length and a type.
TEST(DamagedLog, DamageStopsOpeningACutLastRecordIsDropped) {
  TempDir source;
  const std::string account_to = account("paid");
  const int transfers = 8;
  ASSERT_NO_FATAL_FAILURE(write_transfers_on_files(source, transfers, false));
  std::filesystem::path log_name;
  for (const auto& entry : std::filesystem::directory_iterator(source.path / "db"))
    if (entry.path().extension() == ".log") log_name = entry.path().filename();
  ASSERT_FALSE(log_name.empty());
  const auto log_size = std::filesystem::file_size(source.path / "db" / log_name);

  auto flip = [](std::uintmax_t offset, std::uint8_t bits) {
    return [=](const std::filesystem::path& file) { flip_bits(file, offset, bits); };
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    bool opens;
  };
  const Case cases[] = {
      {"a flipped byte in the middle", flip(log_size / 2, 0x01), false},
      // Past the end of the file: RocksDB alone reads it as a cut tail and
      // drops every later record.
      {"the first record's length made huge", flip(5, 0x80), false},
      {"the first record's checksum", flip(0, 0x01), false},
      {"cut inside the last record", [&](const std::filesystem::path& file) {
         std::filesystem::resize_file(file, log_size - 10);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    std::filesystem::copy(source.path, copy.path, std::filesystem::copy_options::recursive |
                                                      std::filesystem::copy_options::overwrite_existing);
    c.damage(copy.path / "db" / log_name);
    auto store = storage::open_rocks_store(copy.str() + "/db");
    if (!c.opens) {
      ASSERT_FALSE(store.ok()) << "opened a damaged log";
      EXPECT_NE(store.error().find("The store at " + copy.str() + "/db is damaged: Corruption"), std::string::npos)
          << store.error();
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error();
    ztest::CaptureSink log;
    ztypes::FixedClock clock{{1773000000, 0}};
    auto chain = ztest::open_chain_on_files(validator_set(), *store, copy.str(), test_env(clock, log));
    ASSERT_TRUE(chain.ok()) << chain.error();
    // Only the write the cut interrupted is gone.
    EXPECT_EQ(chain->height, static_cast<std::uint64_t>(transfers));
    const Amount credited = coins(1) - coins(1) / 10'000;  // less the royalty
    EXPECT_EQ(amount_str(zchain::balance_of(*chain, account_to)), amount_str(credited * (transfers - 1)));
    EXPECT_FIGURES(*chain);
  }
}

// A replay guard the store cannot read refuses the request: taken for "never
// seen", an applied transfer would be applied again.
TEST_F(StoreFailure, UnreadableReplayGuardRefusesLocalAndPeerTransfers) {
  const std::string kRefusal = "Could not check whether the transaction was already processed: The store is damaged: "
                               "state:txid:zTx";
  ASSERT_TRUE(fund(chain, account("paid"), coins(5), 1).ok());
  open();  // the guard now lives in the store alone
  store->fail_reads = true;
  const std::string before = everything();
  auto again = fund(chain, account("paid"), coins(5), 1);
  ASSERT_FALSE(again.ok()) << "a transfer whose guard could not be read was applied again";
  EXPECT_EQ(again.error().rfind(kRefusal, 0), 0u) << again.error();
  EXPECT_EQ(everything(), before);
  // Logged once, with the key and the store's reason, however often it is met.
  ASSERT_FALSE(fund(chain, account("paid"), coins(5), 1).ok());
  const auto lines = log.err_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front().rfind("🛑 The store is damaged: state:txid:zTx", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find("(IO error: injected failure)"), std::string::npos) << lines.front();
  store->fail_reads = false;
  EXPECT_EQ(fund(chain, account("paid"), coins(5), 1).error(), "Transaction already processed");

  // A peer's block is refused the same way, and taken once the guard reads.
  PeerNode producer, follower;
  producer.open(clock);
  follower.open(clock);
  for (auto* node : {&producer, &follower}) put_balance(node->chain, kKey1Address, coins(100));
  ZTx tx{kKey1Address, account("friend"), coins(1), 1'000, 1, "", {}};
  sign_tx(tx, secret_key(1));
  ASSERT_TRUE(zchain::submit_transfer(producer.chain, tx).ok());
  follower.store->fail_reads = true;
  const std::string follower_before = state_dump(follower.chain);
  auto from_peer = zchain::add_peer_block(follower.chain, producer.chain.blocks.back());
  ASSERT_FALSE(from_peer.ok());
  EXPECT_EQ(from_peer.error().rfind(kRefusal, 0), 0u) << from_peer.error();
  EXPECT_EQ(state_dump(follower.chain), follower_before);
  follower.store->fail_reads = false;
  EXPECT_TRUE(zchain::add_peer_block(follower.chain, producer.chain.blocks.back()).ok());
}

// Records read on request after opening (blocks below the window, the
// transaction index) that the store cannot give are answered as damage, named
// by their key and logged once each; never as "not found". An absent record
// stays absent.
TEST_F(StoreFailure, OnDemandReadsAnswerDamageNeverNotFound) {
  chain.books.env.block_window = 1;
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(fund(chain, account("paid"), coins(1), i).ok());
    ids.push_back(ztx::hash_tx(chain.blocks.back().transactions.front()));
  }
  const std::uint64_t old_index = chain.blocks.back().index - 2;
  ASSERT_EQ(chain.blocks.size(), 1u);
  ASSERT_TRUE(zchain::read_stored_transaction(chain, ids[0]).value().has_value());
  ASSERT_TRUE(zchain::read_block_at(chain, old_index).value().has_value());
  log.clear();

  store->fail_reads = true;
  const std::string index_key = "state:tx:" + ids[0];
  auto found = zchain::read_stored_transaction(chain, ids[0]);
  ASSERT_FALSE(found.ok()) << "damage answered as not found";
  EXPECT_EQ(found.code(), ztypes::ErrorCode::StoreDamaged);
  EXPECT_EQ(found.error(), "The store is damaged: " + index_key + " cannot be read");
  auto block = zchain::read_block_at(chain, old_index);
  ASSERT_FALSE(block.ok());
  EXPECT_EQ(block.error(), "The store is damaged: " + zchain::block_key(old_index) + " cannot be read");
  EXPECT_TRUE(zchain::read_block_at(chain, chain.blocks.back().index).value().has_value());  // held in memory
  // Asked again: answered again, logged once.
  EXPECT_FALSE(zchain::read_stored_transaction(chain, ids[0]).ok());
  const auto lines = log.err_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "🛑 The store is damaged: " + index_key + " cannot be read (IO error: injected failure). " +
                          std::string(zcore::kStoreRecovery));
  EXPECT_EQ(lines[1].rfind("🛑 The store is damaged: " + zchain::block_key(old_index) + " cannot be read (", 0), 0u);

  store->fail_reads = false;
  EXPECT_FALSE(zchain::read_stored_transaction(chain, "zTx" + std::string(64, '0')).value().has_value());
  EXPECT_FALSE(zchain::read_block_at(chain, 999).value().has_value());
  EXPECT_EQ(zchain::read_stored_transaction(chain, ids[0]).value()->position, 0u);
}

// Every record the opening reads, given a value that does not decode, stops
// it with the record named; none is passed over or rebuilt in silence.
TEST_F(StoreFailure, EveryRecordReadAtOpeningStopsItWhenItDoesNotRead) {
  ASSERT_TRUE(fund(chain, account("paid"), coins(1), 1).ok());
  ASSERT_TRUE(zchain::bridge_wrap(chain, "g", account("paid"), 10).ok());
  auto queued = zchain::bridge_queue_withdrawal(chain, "w", account("paid"), 5, "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2");
  ASSERT_TRUE(queued.ok()) << queued.error();
  const std::string balance_key = "state:bal:" + zchain::balance_key(account("paid"));
  struct Case {
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"block:00000000000000000001", "{"},
      {"state:meta", "[]"},
      {"state:meta", R"({"height":2,"royalty_pool":5})"},  // an amount that is no text
      {balance_key, std::string(15, '\1')},
      {"state:zbal:" + zchain::balance_key(account("paid")), std::string(17, '\1')},
      {"state:price:00000000000000000000", R"(["1","2","3","4",0,"x"])"},
      {"state:pending", "{}"},
      {"state:pending", R"([{"sender":1}])"},
      {"state:wd:00000000000000000000", "[]"},
      {"state:vsnap:" + zchain::balance_key(account("paid")), R"([[1,"x"]])"},
      {"state:stake:refundable", R"({"zPubx":5})"},
      {"state:deployed_contracts", R"({"0xab":{}})"},
      {"state:txindex", ""},  // read, whatever it holds: only the store's damage counts
      {"state:blockids", ""},
      {"meta:validators", "{"},
      {"meta:validator_monthly_pool", "short"},
      {"state:promo:acct:zPubx", "[]"},
  };
  const auto kept = store->entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    ASSERT_TRUE(store->put(c.key, c.value).ok());
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    if (c.key == "state:txindex" || c.key == "state:blockids") {
      EXPECT_TRUE(opened.ok()) << opened.error();
    } else {
      ASSERT_FALSE(opened.ok()) << "opened over a damaged " << c.key;
      EXPECT_EQ(opened.code(), ztypes::ErrorCode::StoreDamaged) << opened.error();
      EXPECT_NE(opened.error().find("The store is damaged: " + c.key + " cannot be read ("), std::string::npos)
          << opened.error();
    }
    for (const auto& [key, value] : store->entries())
      if (!kept.count(key)) (void)store->remove(key);
    for (const auto& [key, value] : kept) (void)store->put(key, value);
  }
  open();
}

// One flipped byte in the table file that holds the guards. Opening does not
// read the guards (there is one per transaction ever applied); a transfer
// whose guard lies in the damaged block is refused with the store's error
// instead of taking the guard for absent and applying the transfer again.
TEST(DamagedGuards, DamagedGuardTableRefusesReplaysNeverAppliesThem) {
  TempDir source;
  constexpr int kTransfers = 200;
  // Enough guards to fill table blocks of their own (blocks of other state
  // compress, and a compressed block shows no key).
  ASSERT_NO_FATAL_FAILURE(write_transfers_on_files(source, kTransfers, true));  // into a table file
  // The guards' keys are written whole at the start of the block that holds them.
  std::filesystem::path damaged;
  std::uintmax_t at = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source.path / "db")) {
    if (entry.path().extension() != ".sst") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto found = bytes.find("state:txid:zTx"); found != std::string::npos) {
      damaged = entry.path();
      at = found + std::string_view("state:txid:zTx").size() + 10;
    }
  }
  ASSERT_FALSE(damaged.empty()) << "no table file holds the guards";
  flip_bits(damaged, at, 0x01);

  auto store = storage::open_rocks_store(source.str() + "/db");
  ASSERT_TRUE(store.ok()) << store.error();
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1773000000, 0}};
  auto chain = ztest::open_chain_on_files(validator_set(), *store, source.str(), test_env(clock, log));
  ASSERT_TRUE(chain.ok()) << chain.error();
  const std::uint64_t height = chain->height;
  const std::string balance = amount_str(zchain::balance_of(*chain, account("paid")));
  int refused_as_damage = 0;
  for (int i = 1; i <= kTransfers; ++i) {
    auto again = fund(*chain, account("paid"), coins(1), i);
    ASSERT_FALSE(again.ok()) << "transfer " << i << " was applied a second time";
    if (again.error() == "Transaction already processed") continue;
    EXPECT_EQ(again.error().rfind("Could not check whether the transaction was already processed: The store is "
                                  "damaged: state:txid:zTx",
                                  0),
              0u)
        << again.error();
    ++refused_as_damage;
  }
  EXPECT_GT(refused_as_damage, 0) << "no replay reached the damaged block";
  // The store's reason is logged with the key.
  const auto lines = log.err_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("(Corruption"), std::string::npos) << lines.front();
  EXPECT_EQ(chain->height, height);
  EXPECT_EQ(amount_str(zchain::balance_of(*chain, account("paid"))), balance);
}
