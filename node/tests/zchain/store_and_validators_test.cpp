// The block store and the validator table.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "zcore/zchain/stake_views.hpp"

using namespace zchain_test;

namespace {

zblock::ZBlock block_at(std::uint64_t index) {
  zblock::ZBlock b;
  b.index = index;
  b.previous_hash = "p" + std::to_string(index);
  b.timestamp = {1773000000, 0};
  return b;
}

// A block under its key, as the chain's batches write it.
void put_block(storage::MemoryStore& store, const zblock::ZBlock& block) {
  ASSERT_TRUE(store.put(zchain::block_key(block.index), zblock::block_to_stored_json(block)).ok());
}

}  // namespace

TEST(BlockStore, WriteAndLoadRules) {
  storage::MemoryStore store;
  ztest::CaptureSink log;
  put_block(store, block_at(0));
  auto five = block_at(5);
  put_block(store, five);
  five.previous_hash = "second five";
  put_block(store, five);
  put_block(store, block_at(UINT64_MAX));
  EXPECT_EQ(store.entries().count("block:18446744073709551615"), 1u);
  // Keys written out of order, an odd key, trailing bytes, other prefixes.
  for (std::uint64_t i : {3, 1, 2}) put_block(store, block_at(i));
  ASSERT_TRUE(store.put("block:abc", zblock::block_to_stored_json(block_at(7))).ok());
  ASSERT_TRUE(store.put("block:00000000000000000008", zblock::block_to_stored_json(block_at(8)) + "\n").ok());
  ASSERT_TRUE(store.put("block:zz-duplicate", zblock::block_to_stored_json(block_at(1))).ok());
  ASSERT_TRUE(store.put("meta:validators", "{}").ok());
  ASSERT_TRUE(store.put("evm_state", "junk").ok());
  ASSERT_TRUE(store.put("state:meta", "junk").ok());

  auto loaded = zchain::load_stored_blocks(store, log);
  ASSERT_TRUE(loaded.ok());
  std::vector<std::uint64_t> indexes;
  for (const auto& b : *loaded) indexes.push_back(b.index);
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 1, 2, 3, 5, 7, 8, UINT64_MAX}));
  EXPECT_EQ(loaded->front().previous_hash, "p0");
  EXPECT_EQ((*loaded)[4].previous_hash, "second five");
  EXPECT_TRUE(log.lines().empty());

  // A value that does not read is damage, named by its key, never a block passed over.
  ASSERT_TRUE(store.put("block:00000000000000000009", zblock::block_to_stored_json(block_at(9)) + "x").ok());
  auto damaged = zchain::load_stored_blocks(store, log);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.code(), ztypes::ErrorCode::StoreDamaged);
  EXPECT_EQ(damaged.error().rfind("The store is damaged: block:00000000000000000009 cannot be read (", 0), 0u)
      << damaged.error();
  // The two ways to recover, with what each loses.
  EXPECT_NE(damaged.error().find("To recover, either restore the data directory from a "
                                 "backup, which loses every change acknowledged since the backup was taken; or start on a "
                                 "fresh data directory and catch up from a peer that holds this node's whole chain"),
            std::string::npos)
      << damaged.error();
  EXPECT_NE(damaged.error().find("A peer that stopped short of this node's last block gives a chain that forks"),
            std::string::npos)
      << damaged.error();

  store.fail_reads = true;
  EXPECT_FALSE(zchain::load_stored_blocks(store, log).ok());
}

TEST(Validators, InsertRule) {
  zchain::ValidatorSet set;
  set.min_stake = coins(1000);
  EXPECT_EQ(zchain::validator_set_insert(set, "v0", coins(1000) - 1).error(), "Stake too low");
  ASSERT_TRUE(zchain::validator_set_insert(set, "v0", coins(1000)).ok());
  ASSERT_TRUE(zchain::validator_set_insert(set, "v0", coins(5000)).ok());
  ASSERT_TRUE(zchain::validator_set_insert(set, "v0", coins(2000)).ok());  // replaced, not added
  EXPECT_EQ(set.validators.at("v0").stake, coins(2000));
  for (int i = 1; i < 99; ++i) ASSERT_TRUE(zchain::validator_set_insert(set, "v" + std::to_string(i), coins(1000)).ok());
  ASSERT_TRUE(zchain::validator_set_insert(set, "new99", coins(1000)).ok());  // 99 entries: accepted
  EXPECT_EQ(zchain::validator_set_insert(set, "new100", coins(1000)).error(), "Validator cap reached");
  EXPECT_EQ(zchain::validator_set_insert(set, "v0", coins(9000)).error(), "Validator cap reached");
  EXPECT_EQ(set.validators.at("v0").stake, coins(2000));
}

TEST(Validators, ChoiceByStake) {
  std::map<std::string, zchain::Validator> table;
  EXPECT_FALSE(zchain::choose_validator_by_stake(table, 1, "x").has_value());
  table["a"] = {"a", 0};
  EXPECT_FALSE(zchain::choose_validator_by_stake(table, 1, "x").has_value());
  table["b"] = {"b", 5};
  for (std::uint64_t n = 0; n < 20; ++n) EXPECT_EQ(zchain::choose_validator_by_stake(table, n, "h").value(), "b");
  // Two huge stakes whose sum passes 2^128 still choose.
  table["a"].stake = ztypes::kAmountMax;
  table["b"].stake = ztypes::kAmountMax;
  EXPECT_TRUE(zchain::choose_validator_by_stake(table, 3, "genesis").has_value());

  // Sums past 2^128 must not wrap: the draw is the low 128 bits of sha3("n:wide"),
  // which stays below the total, so it lands in "a" exactly when it is below a's stake.
  const Amount kHalf = Amount{1} << 127;
  struct Case {
    std::uint64_t number;
    const char* chosen;
  };
  table = {{"a", {"a", kHalf}}, {"b", {"b", ztypes::kAmountMax}}, {"c", {"c", ztypes::kAmountMax}}};
  for (const Case c : {Case{0, "a"}, Case{1, "a"}, Case{2, "b"}, Case{3, "a"}, Case{4, "b"}, Case{5, "b"}})
    EXPECT_EQ(zchain::choose_validator_by_stake(table, c.number, "wide").value_or("none"), c.chosen) << c.number;
  // A total of exactly 2^128 (zero in 128 bits) still chooses.
  table = {{"a", {"a", 1}}, {"b", {"b", ztypes::kAmountMax}}};
  for (std::uint64_t n = 0; n < 6; ++n) EXPECT_EQ(zchain::choose_validator_by_stake(table, n, "wide").value_or("none"), "b");
}

TEST(Validators, PersistedTableRoundTripsAndRestores) {
  ztypes::FixedClock clock{{1773000000, 0}};
  ztest::CaptureSink log;
  TempDir dir;
  auto store = std::make_shared<storage::MemoryStore>();
  auto set = validator_set();
  auto chain = ztest::open_chain_on_files(set, store, dir.str(), test_env(clock, log));
  ASSERT_TRUE(chain.ok());
  ASSERT_TRUE(zchain::add_validator(*chain, kKey1Address, coins(10'000)).ok());
  EXPECT_EQ(store->entries().at("meta:validators"),
            R"({"zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf":{"address":"zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf","stake":10000000000000000000000}})");
  EXPECT_EQ(store->entries().at("meta:validator_monthly_pool"), std::string(16, '\0'));

  // A restart adds stored entries that are not registered yet, below the minimum too.
  set->validators.clear();
  set->validators["zPubother"] = {"zPubother", coins(1)};
  (void)store->put("meta:validators",
                   R"( {"zPubother":{"address":"zPubother","stake":5},"zPublow":{"stake":7,"address":"zPublow"}} )");
  (void)store->put("meta:validator_monthly_pool", std::string("\x05") + std::string(15, '\0'));
  log.clear();
  auto reopened = ztest::open_chain_on_files(set, store, dir.str(), test_env(clock, log));
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(set->validators.at("zPubother").stake, coins(1));  // present: kept
  EXPECT_EQ(set->validators.at("zPublow").stake, 7);
  EXPECT_EQ(reopened->payouts.validator_monthly_pool, 5);
  const auto out = log.out_lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "🔑 2 validateur(s) restauré(s) depuis la DB"), out.end());

  // A table or a pool that does not read stops the opening, naming it: started
  // without them, the node would choose producers and pay on other stakes.
  struct Damage {
    const char* key;
    std::string value;
  };
  for (const Damage& d : {Damage{"meta:validators", "{\"x\":"}, Damage{"meta:validator_monthly_pool", std::string(15, '\x01')}}) {
    SCOPED_TRACE(d.key);
    const std::string kept = store->entries().at(d.key);
    (void)store->put(d.key, d.value);
    auto refused = ztest::open_chain_on_files(set, store, dir.str(), test_env(clock, log));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind(std::string("The store is damaged: ") + d.key + " cannot be read (", 0), 0u)
        << refused.error();
    (void)store->put(d.key, kept);
  }
  EXPECT_TRUE(ztest::open_chain_on_files(set, store, dir.str(), test_env(clock, log)).ok());
}

// A follower learns its source's producer from the stake the source lists,
// taken only when the producer's newest made block proves it (read after the
// block or just before it), so the next block of that producer checks here;
// any other figure changes nothing.
TEST(Validators, AFollowerAdoptsTheProducerItsBlocksProve) {
  ztypes::FixedClock clock{{1773000000, 0}};
  PeerNode source;
  source.open(clock);
  ASSERT_TRUE(zchain::add_validator(source.chain, kKey1Address, coins(10'000)).ok());
  auto stake_at_source = [&] { return source.chain.validators->validators.at(kKey1Address).stake; };
  ASSERT_TRUE(zchain::produce_block(source.chain, kKey1Address, "").ok());
  const Amount before_second = stake_at_source();
  ASSERT_TRUE(zchain::produce_block(source.chain, kKey1Address, "").ok());
  // A sealed transfer after it names no producer: the made block is still the one.
  ztx::ZTx tx{kKey1Address, account("friend"), coins(1), 0, 1, "", {}};
  sign_tx(tx, secret_key(1));
  ASSERT_TRUE(zchain::submit_transfer(source.chain, tx).ok());
  const Amount after_second = stake_at_source();
  ASSERT_GT(after_second, before_second);
  const std::size_t followed = source.chain.blocks.size();
  ASSERT_TRUE(zchain::produce_block(source.chain, kKey1Address, "").ok());
  const zblock::ZBlock next_made = source.chain.blocks.back();

  const struct {
    const char* name;
    Amount listed;
    const char* refusal;  // "" when taken
  } cases[] = {
      {"listed after the block", after_second, ""},
      {"listed just before it", before_second, ""},
      {"a figure the block does not prove", after_second + 1, "Stake proof does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerNode follower;
    follower.open(clock);
    auto stored_table = [&] {
      const auto entries = follower.store->entries();
      auto it = entries.find("meta:validators");
      return it == entries.end() ? std::string() : it->second;
    };
    for (std::size_t i = 1; i < followed; ++i)
      ASSERT_TRUE(zchain::add_peer_block(follower.chain, source.chain.blocks[i]).ok());
    EXPECT_EQ(zchain::adopt_producer_stake(follower.chain, "zPubsomeoneelse", c.listed).error(),
              "Not the producer of the newest block");
    const auto adopted = zchain::adopt_producer_stake(follower.chain, kKey1Address, c.listed);
    if (*c.refusal) {
      EXPECT_EQ(adopted.error(), c.refusal);
      EXPECT_TRUE(follower.chain.validators->validators.empty());
      EXPECT_EQ(stored_table().find(kKey1Address), std::string::npos);
      continue;
    }
    ASSERT_TRUE(adopted.ok()) << adopted.error();
    EXPECT_EQ(follower.chain.validators->validators.at(kKey1Address).stake, after_second);
    EXPECT_NE(stored_table().find(kKey1Address), std::string::npos);
    EXPECT_EQ(zchain::adopt_producer_stake(follower.chain, kKey1Address, c.listed).error(),
              "Validator already registered");
    // The producer's next block proves the stake the follower now holds.
    const auto next = zchain::add_peer_block(follower.chain, next_made);
    EXPECT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(follower.chain.validators->validators.at(kKey1Address).stake, stake_at_source());
  }
}

// The node's own validator at start-up: added when the set lacks it, and an
// entry the set holds keeps its stake whatever the configuration asks, with
// nothing written; only a missing validator meets the table's rule.
TEST(Validators, OwnValidatorAtStartIsAddedOnlyWhenMissing) {
  ztypes::FixedClock clock{{1773000000, 0}};
  PeerNode node;
  node.open(clock);
  ASSERT_TRUE(zchain::add_validator(node.chain, "zPubheld", coins(12'345)).ok());
  const struct {
    const char* name;
    std::string address;
    Amount configured;
    std::optional<Amount> held;  // the stake the set holds after; none: refused
    const char* refusal;
  } cases[] = {
      {"missing: added", kKey1Address, coins(10'000), coins(10'000), ""},
      {"held: its stake kept", "zPubheld", coins(10'000), coins(12'345), ""},
      {"held, configured below the minimum", "zPubheld", coins(1), coins(12'345), ""},
      {"missing, below the minimum", "zPublow", coins(999), std::nullopt, "Stake too low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool was_held = node.chain.validators->validators.contains(c.address);
    const auto stored_before = node.store->entries();
    const auto registered = zchain::add_validator_if_absent(node.chain, c.address, c.configured);
    if (!c.held) {
      EXPECT_EQ(registered.error(), c.refusal);
      EXPECT_FALSE(node.chain.validators->validators.contains(c.address));
      EXPECT_TRUE(node.store->entries() == stored_before) << "a refusal writes nothing";
      continue;
    }
    ASSERT_TRUE(registered.ok()) << registered.error();
    EXPECT_EQ(*registered, *c.held);
    EXPECT_EQ(node.chain.validators->validators.at(c.address).stake, *c.held);
    if (was_held) EXPECT_TRUE(node.store->entries() == stored_before) << "a held entry writes nothing";
    else EXPECT_NE(node.store->entries().at("meta:validators").find(c.address), std::string::npos);
  }

  // A full set: a member keeps its entry, a newcomer is refused.
  for (int i = 0; node.chain.validators->validators.size() < 100; ++i)
    ASSERT_TRUE(zchain::add_validator(node.chain, "zPubfill" + std::to_string(i), coins(1000)).ok());
  const auto member = zchain::add_validator_if_absent(node.chain, "zPubheld", coins(10'000));
  ASSERT_TRUE(member.ok()) << member.error();
  EXPECT_EQ(*member, coins(12'345));
  const auto newcomer = zchain::add_validator_if_absent(node.chain, "zPubnew", coins(10'000));
  ASSERT_FALSE(newcomer.ok());
  EXPECT_EQ(newcomer.code(), ztypes::ErrorCode::ValidatorCapReached);
}

// A producer restarted on its data directory registers its validator again
// with the configured stake: the stake its blocks raised stays, so its next
// block proves what a follower of its chain holds and is taken there.
TEST(Validators, ARestartedProducersNextBlockIsTakenByItsFollower) {
  ztypes::FixedClock clock{{1773000000, 0}};
  PeerNode producer, follower;
  producer.open(clock);
  follower.open(clock);
  ASSERT_TRUE(zchain::add_validator_if_absent(producer.chain, kKey1Address, coins(10'000)).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(zchain::produce_block(producer.chain, kKey1Address, "").ok());
  for (std::size_t i = 1; i < producer.chain.blocks.size(); ++i)
    ASSERT_TRUE(zchain::add_peer_block(follower.chain, producer.chain.blocks[i]).ok());
  const Amount earned = producer.chain.validators->validators.at(kKey1Address).stake;
  ASSERT_GT(earned, coins(10'000));
  ASSERT_TRUE(zchain::adopt_producer_stake(follower.chain, kKey1Address, earned).ok());

  producer.open(clock);  // the restart: the chain as the store gives it
  const auto stored = producer.store->entries();
  const auto registered = zchain::add_validator_if_absent(producer.chain, kKey1Address, coins(10'000));
  ASSERT_TRUE(registered.ok()) << registered.error();
  EXPECT_EQ(*registered, earned);
  EXPECT_EQ(producer.chain.validators->validators.at(kKey1Address).stake, earned);
  EXPECT_TRUE(producer.store->entries() == stored) << "the start wrote to the store";

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(zchain::produce_block(producer.chain, kKey1Address, "").ok());
    const auto taken = zchain::add_peer_block(follower.chain, producer.chain.blocks.back());
    ASSERT_TRUE(taken.ok()) << taken.error();
  }
  EXPECT_EQ(follower.chain.validators->validators.at(kKey1Address).stake,
            producer.chain.validators->validators.at(kKey1Address).stake);
  EXPECT_EQ(zchain::compute_state_root(follower.chain), zchain::compute_state_root(producer.chain));
}

TEST(Validators, StakeListingView) {
  ztypes::FixedClock clock{{1'800'000'000, 0}};
  ztest::CaptureSink log;
  auto chain = zchain::new_blockchain(validator_set(), test_env(clock, log));
  chain.staking.stakes.push_back({5, kKey1Address, "P", 1'800'000'000 - 100, 100 + 12 * 3600});  // 12 hours left
  chain.staking.stakes.push_back({6, "zPubother", "Q", 1'700'000'000, 1000});
  std::size_t pos = 0;
  auto view = zchain::stake_status_list_json(chain, pos, std::string(kKey1Address));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->dump(),
            R"({"amount":"5","duration_days":0,"end_timestamp":1800043200,"pool":"P","remaining_days":0,"staker":"zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf","staker_evm":"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf","start_timestamp":1799999900,"status":"active"})");
  EXPECT_FALSE(zchain::stake_status_list_json(chain, pos, std::string(kKey1Address)));
  pos = 0;
  int all = 0;
  while (zchain::stake_status_list_json(chain, pos, std::nullopt)) ++all;
  EXPECT_EQ(all, 2);
}
