// Opening a chain longer than the window: only the newest blocks are read,
// older ones are answered from the store as before.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/block_ids.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/zchain/state_at.hpp"

using namespace zchain_test;

namespace {

constexpr std::size_t kWindow = 4;
constexpr std::uint64_t kFunded = 12;  // blocks 1..12, one transfer each

struct WindowedChain : ::testing::Test {
  ztypes::FixedClock clock{{1773000000, 0}};
  ztest::CaptureSink log;
  TempDir dir;
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  zchain::Blockchain chain;
  std::vector<std::string> hashes;  // of every block, by index
  std::vector<std::string> ids;     // the first transaction of each block, by index
  std::string dump;

  std::function<void(std::size_t)> on_blocks_held;  // given to each opening

  ztypes::Status open() {
    auto env = test_env(clock, log);
    env.block_window = kWindow;
    env.on_blocks_held = on_blocks_held;
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), env);
    if (!opened.ok()) return std::move(opened).take_error();
    chain = std::move(*opened);
    return {};
  }

  void SetUp() override {
    ASSERT_TRUE(open().ok());
    for (std::uint64_t i = 1; i <= kFunded; ++i)
      ASSERT_TRUE(fund(chain, account("a" + std::to_string(i % 3)), coins(10 + i), i).ok());
    for (std::uint64_t i = 0; i < chain.height; ++i) {
      auto block = zchain::read_block_at(chain, i);
      ASSERT_TRUE(block.ok() && block->has_value());
      hashes.push_back(zblock::hash_block(**block));
      ids.push_back(ztx::hash_tx((*block)->transactions.at(0)));
    }
    dump = state_dump(chain);
    chain = zchain::Blockchain();
  }

  // A stored block whose value no longer reads.
  void damage_block(std::uint64_t index) { ASSERT_TRUE(store->put(zchain::block_key(index), "{\"index\":").ok()); }

  // Every stored block found by its id, as a lookup does with the chain's
  // word on whether the entries are whole, and every transaction by its id.
  void expect_all_found_by_id() {
    for (std::uint64_t i = 0; i <= kFunded; ++i) {
      SCOPED_TRACE(i);
      auto found = zchain::find_stored_block(*store, *store, hashes[i], {}, chain.books.block_ids_whole);
      ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "none" : found.error());
      EXPECT_EQ((*found)->block.index, i);
      auto tx = zchain::read_stored_transaction(chain, ids[i]);
      ASSERT_TRUE(tx.ok() && tx->has_value()) << ids[i] << " " << (tx.ok() ? "none" : tx.error());
      EXPECT_EQ((*tx)->block.index, i);
    }
  }

  // Everything a restart must answer as before, the damaged block aside.
  void expect_same_answers(std::optional<std::uint64_t> damaged) {
    EXPECT_EQ(state_dump(chain), dump);
    EXPECT_FIGURES(chain);
    ASSERT_EQ(chain.blocks.size(), kWindow);
    EXPECT_EQ(chain.blocks.front().index, kFunded + 1 - kWindow);
    for (std::uint64_t i = 0; i <= kFunded; ++i) {
      SCOPED_TRACE(i);
      auto block = zchain::read_block_at(chain, i);
      if (damaged && i == *damaged) {
        EXPECT_FALSE(block.ok());
        continue;
      }
      ASSERT_TRUE(block.ok() && block->has_value());
      EXPECT_EQ(zblock::hash_block(**block), hashes[i]);
      auto found = zchain::read_stored_transaction(chain, ids[i]);
      ASSERT_TRUE(found.ok() && found->has_value()) << ids[i] << " " << (found.ok() ? "none" : found.error());
      EXPECT_EQ((*found)->block.index, i);
    }
    EXPECT_EQ(zchain::canonical_genesis_hash(chain), hashes[0]);
  }
};

// A block below the window is not decoded at opening: damage there is met
// only by a read that reaches it, and every other answer is as before.
TEST_F(WindowedChain, OpensWithoutDecodingBlocksBelowTheWindow) {
  damage_block(3);
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error();
  expect_same_answers(3);
  auto block = zchain::read_block_at(chain, 3);
  ASSERT_FALSE(block.ok());
  EXPECT_EQ(block.code(), ztypes::ErrorCode::StoreDamaged);
}

TEST_F(WindowedChain, DamageInsideTheWindowStopsTheStart) {
  damage_block(kFunded - 1);
  auto opened = open();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("Failed to load stored blocks"), std::string::npos) << opened.error();
  EXPECT_NE(opened.error().find(zchain::block_key(kFunded - 1)), std::string::npos) << opened.error();
}

// A store written before it kept one of the summaries a start needs is read
// whole once (the indexes from every block, one at a time; old damage then
// stops it, as it always did); that opening stores the summary, and the next
// one reads the window alone.
TEST_F(WindowedChain, StoreWithoutASummaryIsReadWholeOnceThenByWindow) {
  for (const char* key : {"state:txindex", "state:blockids", "state:nonces", "state:stake:refundable"}) {
    SCOPED_TRACE(key);
    auto before = store->get(key);
    ASSERT_TRUE(before.ok() && before->has_value());
    ASSERT_TRUE(store->remove(key).ok());
    const std::string good = **store->get(zchain::block_key(3));
    damage_block(3);
    EXPECT_FALSE(open().ok());
    ASSERT_TRUE(store->put(zchain::block_key(3), good).ok());

    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error();
    expect_same_answers(std::nullopt);
    chain = zchain::Blockchain();
    auto after = store->get(key);
    ASSERT_TRUE(after.ok() && after->has_value());

    damage_block(3);
    opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error();
    expect_same_answers(3);
    chain = zchain::Blockchain();
    ASSERT_TRUE(store->put(zchain::block_key(3), good).ok());
  }
}

// The reads the edge makes of the blocks, over a window that has moved since
// opening: held blocks by index and hash, older ones from the store (damage
// an error, never "no such block"), nothing past the tip.
TEST_F(WindowedChain, QueriesAnswerHeldStoredDamagedAndMissingBlocks) {
  EXPECT_EQ(zchain::tip_block(chain), nullptr);
  EXPECT_EQ(zchain::tip_block_index(chain), 0u);
  EXPECT_EQ(zchain::tip_block_hash(chain), "");
  EXPECT_EQ(zchain::oldest_held_index(chain), 0u);

  damage_block(3);
  ASSERT_TRUE(open().ok());
  // One more block trims the window once, so held positions and append
  // sequence numbers differ.
  const std::uint64_t tip = kFunded + 1;
  ASSERT_TRUE(fund(chain, account("late"), coins(1), tip).ok());
  auto extra = zchain::read_block_at(chain, tip);
  ASSERT_TRUE(extra.ok() && extra->has_value());
  hashes.push_back(zblock::hash_block(**extra));
  const std::uint64_t oldest = tip + 1 - kWindow;

  const zchain::HeldBlocks held = zchain::held_blocks(chain);
  ASSERT_EQ(held.size(), kWindow);
  ASSERT_NE(zchain::tip_block(chain), nullptr);
  EXPECT_EQ(zchain::tip_block(chain)->index, tip);
  EXPECT_EQ(zchain::tip_block_index(chain), tip);
  EXPECT_EQ(zchain::tip_block_hash(chain), hashes[tip]);
  EXPECT_EQ(zchain::oldest_held_index(chain), oldest);
  std::uint64_t expected = oldest;
  for (const auto& block : held) EXPECT_EQ(block.index, expected++);
  for (auto it = held.rbegin(); it != held.rend(); ++it) EXPECT_EQ(it->index, --expected);

  enum class Read { Held, Stored, Damaged, Absent };
  const struct {
    std::uint64_t index;
    Read read;
  } cases[] = {
      {0, Read::Stored},        {3, Read::Damaged},          {oldest - 1, Read::Stored}, {oldest, Read::Held},
      {oldest + 1, Read::Held}, {tip, Read::Held},           {tip + 1, Read::Absent},    {UINT64_MAX, Read::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto position = zchain::held_position(chain, c.index);
    const zblock::ZBlock* block = zchain::held_block(chain, c.index);
    auto read = zchain::read_block_at(chain, c.index);
    if (c.read == Read::Held) {
      ASSERT_EQ(position, std::optional<std::size_t>(c.index - oldest));
      ASSERT_EQ(block, &held[*position]);
      EXPECT_EQ(zchain::held_block_hash(chain, *position), hashes[c.index]);
      EXPECT_EQ(zchain::held_block_position(chain, hashes[c.index]), position);
    } else {
      EXPECT_EQ(position, std::nullopt);
      EXPECT_EQ(block, nullptr);
    }
    switch (c.read) {
      case Read::Held:
      case Read::Stored:
        ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "none" : read.error());
        EXPECT_EQ(zblock::hash_block(**read), hashes[c.index]);
        if (c.read == Read::Stored) EXPECT_EQ(zchain::held_block_position(chain, hashes[c.index]), std::nullopt);
        break;
      case Read::Damaged:
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.code(), ztypes::ErrorCode::StoreDamaged);
        break;
      case Read::Absent:
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_FALSE(read->has_value());
        break;
    }
  }
  EXPECT_EQ(zchain::held_block_position(chain, "zTx" + std::string(64, '0')), std::nullopt);

  // A transaction's place names its block by append sequence number.
  EXPECT_GT(zchain::first_held_sequence(chain), 0u);
  const zchain::PartyActivity* activity = zchain::held_activity(chain, zchain::party_key(account("late")));
  ASSERT_NE(activity, nullptr);
  ASSERT_EQ(activity->places.size(), 1u);
  const auto& place = activity->places.front();
  const zblock::ZBlock& holder = zchain::held_block_at_sequence(chain, place.block_sequence);
  EXPECT_EQ(holder.index, tip);
  EXPECT_EQ(holder.transactions.at(place.position).receiver, account("late"));
  EXPECT_EQ(&zchain::held_block_at_sequence(chain, zchain::first_held_sequence(chain)), &held[0]);

  // Without the hash kept at append, the tip's id is computed.
  chain.tip_hash.clear();
  EXPECT_EQ(zchain::tip_block_hash(chain), hashes[tip]);
}

// Every stored block is found by its id, whatever its depth, through the
// entries written with each block; a store written before them gets them
// once, at the next opening. An entry is trusted only as far as the block it
// names has the id asked for, and damage (a block it names that the store
// lacks among them) is an error.
TEST_F(WindowedChain, StoredBlocksAreFoundByIdAtAnyDepth) {
  auto expect_all_found = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (std::uint64_t i = 0; i <= kFunded; ++i) {
      auto found = zchain::find_stored_block(*store, *store, hashes[i], {});
      ASSERT_TRUE(found.ok() && found->has_value()) << i << " " << (found.ok() ? "none" : found.error());
      EXPECT_EQ((*found)->block.index, i);
      EXPECT_EQ((*found)->id, hashes[i]);
    }
    auto ids = zchain::stored_block_ids(*store, 0, kFunded, {});
    ASSERT_TRUE(ids.ok()) << ids.error();
    ASSERT_EQ(ids->size(), kFunded + 1);
    for (std::uint64_t i = 0; i <= kFunded; ++i) EXPECT_EQ((*ids)[i], std::pair(i, hashes[i]));
  };
  ASSERT_TRUE(open().ok());
  ASSERT_EQ(chain.blocks.front().index, kFunded + 1 - kWindow);
  expect_all_found("as written");

  // A store written before the entries: the opening reads it whole and writes them.
  chain = zchain::Blockchain();
  ASSERT_TRUE(store->remove_range(zchain::kBlockIdPrefix, "state:blockid;").ok());
  ASSERT_TRUE(store->remove("state:blockids").ok());
  ASSERT_TRUE(open().ok());
  expect_all_found("indexed at opening");
  EXPECT_EQ(**store->get("state:blockids"), "1");

  struct Case {
    const char* name;
    std::string entry;  // what the entry of block 5's id holds
    bool damaged;
  };
  const Case cases[] = {
      {"an entry naming a block with another id", "7", false},
      {"an entry naming a block the store lacks", "99", true},
      {"an entry that is no index", "seven", true},
  };
  const std::string key = zchain::block_id_key(hashes[5]);
  const std::string good = **store->get(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->put(key, c.entry).ok());
    auto found = zchain::find_stored_block(*store, *store, hashes[5], {});
    if (c.damaged) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.code(), ztypes::ErrorCode::StoreDamaged);
      EXPECT_NE(found.error().find(key), std::string::npos) << found.error();
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_FALSE(found->has_value());
    }
  }
  ASSERT_TRUE(store->put(key, good).ok());
  std::string upper = hashes[5];
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  for (const std::string& unknown : {"zTx" + std::string(64, '0'), upper}) {
    auto found = zchain::find_stored_block(*store, *store, unknown, {});
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value()) << unknown;
  }
  // A damaged block is an error, read by id or by index range, answered as
  // the caller's damage handler answers it, given the block's key.
  damage_block(3);
  std::vector<std::string> met;
  const zcore::StoredDamage answered = [&](std::string_view record, ztypes::Error damage) {
    met.emplace_back(record);
    EXPECT_EQ(damage.code, ztypes::ErrorCode::StoreDamaged);
    return ztypes::err(ztypes::ErrorCode::StoreDamaged, "answered");
  };
  EXPECT_EQ(zchain::find_stored_block(*store, *store, hashes[3], answered).error(), "answered");
  EXPECT_EQ(zchain::stored_block_ids(*store, 2, 4, answered).error(), "answered");
  EXPECT_EQ(met, std::vector<std::string>(2, zchain::block_key(3)));
}

// The two indexes an opening builds from the stored blocks when the store's
// is not whole: the keys of their entries and their ready marks.
struct Index {
  const char* name;
  std::string ready, version, first, past;  // entries in [first, past)
  void (*put)(zcore::WriteBatch&, const zblock::ZBlock&);
  ztypes::Result<bool> (*build)(zchain::Blockchain&, const zblock::ZBlock&, std::size_t);
};
const Index kIndexes[] = {
    {"block ids", "state:blockids", "1", "state:blockid:", "state:blockid;", zchain::detail::put_block_id,
     zchain::detail::build_block_id_index},
    {"transaction index", "state:txindex", "2", "state:tx:", "state:tx;", zchain::detail::put_tx_index,
     zchain::detail::build_tx_index},
};

// A store written before an index existed (its entries and mark absent) is
// indexed at its first opening from the stored blocks read one at a time,
// never the whole chain at once; the next opening reads the window alone.
TEST_F(WindowedChain, AnUpgradeStartIndexesTheBlocksOneAtATime) {
  std::size_t most = 0;
  on_blocks_held = [&](std::size_t held) { most = std::max(most, held); };
  for (const Index& index : kIndexes) {
    SCOPED_TRACE(index.name);
    ASSERT_TRUE(store->remove_range(index.first, index.past).ok());
    ASSERT_TRUE(store->remove(index.ready).ok());
  }
  ASSERT_TRUE(open().ok());
  EXPECT_LE(most, kWindow) << "the opening held the stored chain at once";
  for (const Index& index : kIndexes) EXPECT_EQ(store->get(index.ready)->value_or("none"), index.version) << index.name;
  EXPECT_TRUE(chain.books.block_ids_whole);
  expect_same_answers(std::nullopt);
  expect_all_found_by_id();
}

// An index whose mark is there but whose newest blocks have no entries (an
// older binary appended them after the mark) is built again at opening; one
// whose build failed is not trusted to answer "no such block" by id.
TEST_F(WindowedChain, AnIndexNotWholeIsBuiltAgainAndNotTrusted) {
  for (const Index& index : kIndexes) {
    SCOPED_TRACE(index.name);
    for (std::uint64_t i = kFunded - 2; i <= kFunded; ++i) {
      auto block = zblock::read_stored_block_json(**store->get(zchain::block_key(i)));
      ASSERT_TRUE(block.ok()) << block.error();
      zcore::WriteBatch entries;
      index.put(entries, *block);
      for (const auto& entry : entries.ops) ASSERT_TRUE(store->remove(entry.key).ok());
    }
    ASSERT_TRUE(open().ok());
    expect_all_found_by_id();
    chain = zchain::Blockchain();
  }
  // The build fails (the store takes no writes): lookups by id read the blocks themselves.
  ASSERT_TRUE(store->remove_range(kIndexes[0].first, kIndexes[0].past).ok());
  ASSERT_TRUE(store->remove(kIndexes[0].ready).ok());
  store->fail_writes = true;
  ASSERT_TRUE(open().ok());
  store->fail_writes = false;
  EXPECT_FALSE(chain.books.block_ids_whole);
  EXPECT_EQ(store->get(kIndexes[0].ready)->value_or("none"), "none");
  for (std::uint64_t i = 0; i <= kFunded; ++i) {
    SCOPED_TRACE(i);
    auto found = zchain::find_stored_block(*store, *store, hashes[i], {}, chain.books.block_ids_whole);
    ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "none" : found.error());
    EXPECT_EQ((*found)->block.index, i);
  }
  auto unknown = zchain::find_stored_block(*store, *store, "zTx" + std::string(64, '0'), {}, false);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
}

// A build cut short after its first batch (a crash, a refused write) leaves
// no ready mark, so the next opening builds the index again whole.
TEST_F(WindowedChain, ABuildCutShortLeavesNoReadyMark) {
  for (const Index& index : kIndexes) {
    SCOPED_TRACE(index.name);
    ASSERT_TRUE(open().ok());
    ASSERT_TRUE(store->remove_range(index.first, index.past).ok());
    store->batches_before_failure = 1;
    auto built = index.build(chain, chain.blocks.back(), 4);
    store->batches_before_failure = -1;
    EXPECT_FALSE(built.ok());
    std::size_t written = 0;
    for (const auto& [key, value] : store->entries()) written += key >= index.first && key < index.past;
    EXPECT_GT(written, 0u) << "the first batch landed";
    EXPECT_EQ(store->get(index.ready)->value_or("none"), "none") << "a part of the index is marked whole";
    EXPECT_FALSE(chain.books.block_ids_whole && index.ready == kIndexes[0].ready);
    chain = zchain::Blockchain();
    ASSERT_TRUE(open().ok());
    EXPECT_EQ(store->get(index.ready)->value_or("none"), index.version);
    expect_all_found_by_id();
    chain = zchain::Blockchain();
  }
}

// A block the store lacks though it keeps blocks below it is damage, met by
// id and by a block filter's read of indexes; blocks below the oldest kept
// one above the genesis were pruned, and are passed over or not found.
TEST_F(WindowedChain, AMissingBlockIsDamageUnlessPruned) {
  ASSERT_TRUE(open().ok());
  for (std::uint64_t pruned : {1, 2}) ASSERT_TRUE(store->remove(zchain::block_key(pruned)).ok());
  auto found = zchain::find_stored_block(*store, *store, hashes[2], {});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_FALSE(found->has_value());
  auto listed = zchain::stored_block_ids(*store, 0, kFunded, {});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), kFunded - 1);
  EXPECT_EQ(listed->at(1).first, 3u);

  for (std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{7}}) {
    SCOPED_TRACE(missing);
    const std::string good = **store->get(zchain::block_key(missing));
    ASSERT_TRUE(store->remove(zchain::block_key(missing)).ok());
    std::vector<std::string> met;
    const zcore::StoredDamage answered = [&](std::string_view record, ztypes::Error damage) {
      met.emplace_back(record);
      EXPECT_EQ(damage.code, ztypes::ErrorCode::StoreDamaged);
      return ztypes::err(ztypes::ErrorCode::StoreDamaged, "answered");
    };
    EXPECT_EQ(zchain::find_stored_block(*store, *store, hashes[missing], answered).error(), "answered");
    EXPECT_EQ(zchain::stored_block_ids(*store, 0, kFunded, answered).error(), "answered");
    EXPECT_EQ(met, std::vector<std::string>(2, zchain::block_key(missing)));
    ASSERT_TRUE(store->put(zchain::block_key(missing), good).ok());
  }
}

}  // namespace

// The history's stored start follows memory's in steps of blocks: a restart
// anywhere within a step reads every held block's state as it was, and the
// epochs the window dropped leave the store once the start passes them.
TEST(WindowedHistory, RestartsWithinAStepReadHeldBlocksAsBefore) {
  ztypes::FixedClock clock{{1773000000, 0}};
  ztest::CaptureSink log;
  TempDir dir;
  auto store = std::make_shared<storage::MemoryStore>();
  zchain::Blockchain chain;
  auto open = [&] {
    auto env = test_env(clock, log);
    env.block_window = kWindow;
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), env);
    ASSERT_TRUE(opened.ok()) << opened.error();
    chain = std::move(*opened);
  };
  const std::vector<std::string> names = {account("h0"), account("h1"), account("h2")};
  std::map<std::uint64_t, std::vector<Amount>> after;  // each block's balances, read as it was the tip
  auto held_reads = [&] {
    std::vector<std::string> out;
    const std::uint64_t oldest = *zchain::oldest_readable_block(chain);
    for (std::uint64_t block = oldest; block <= chain.blocks.back().index; ++block)
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(amount_str(zchain::balance_after(chain, names[i], block)), amount_str(after[block][i]))
            << "after block " << block << ", " << names[i];
        out.push_back(amount_str(zchain::balance_after(chain, names[i], block)));
      }
    return out;
  };
  auto stored_epochs = [&] {
    std::size_t count = 0;
    for (const auto& [key, _] : store->entries())
      if (key.rfind(zcore::kHistoryPrefix, 0) == 0) ++count;
    return count;
  };

  ASSERT_NO_FATAL_FAILURE(open());
  // Restarts at points all over a step, then a long run without one.
  for (std::uint64_t i = 1; i <= 300; ++i) {
    ASSERT_TRUE(fund(chain, names[i % 3], coins(i), i).ok());
    for (const auto& name : names) after[chain.blocks.back().index].push_back(zchain::balance_of(chain, name));
    if (i % 23 != 0 || i > 150) continue;
    SCOPED_TRACE("restart after " + std::to_string(i) + " transfers");
    const auto reads = held_reads();
    const std::string dump = state_dump(chain);
    const auto oldest = zchain::oldest_readable_block(chain);
    chain = zchain::Blockchain();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(zchain::oldest_readable_block(chain), oldest);
    EXPECT_EQ(held_reads(), reads);
    EXPECT_EQ(state_dump(chain), dump);
  }
  // What the store keeps stays within the window and one step.
  EXPECT_LE(stored_epochs(), kWindow + 64);
  (void)held_reads();
}
