// The history of recent blocks: a read after block N answers what the entry
// was then, one key at a time and as a whole rewind, through rollbacks,
// trims and a round trip through the store.
#include <gtest/gtest.h>

#include <map>

#include "storage/memory_store.hpp"
#include "zcore/state_history.hpp"

namespace {

using zcore::HistoryDomain;
using zcore::StateHistory;
using Values = std::map<std::string, std::string>;  // key -> value; absent keys are not there

constexpr HistoryDomain kDomain = HistoryDomain::Balance;

// A map whose changes are noted the way the chain notes its balances.
struct Tracked {
  StateHistory history;
  Values now;

  void set(const std::string& key, std::optional<std::string> value) {
    history.note(kDomain, key, [&]() -> std::optional<std::string> {
      auto it = now.find(key);
      return it == now.end() ? std::nullopt : std::optional(it->second);
    });
    if (value)
      now[key] = *value;
    else
      now.erase(key);
  }

  // Key by key through value_after.
  Values read_after(std::uint64_t block, const std::vector<std::string>& keys) const {
    Values out;
    for (const auto& key : keys) {
      const auto* before = history.value_after(kDomain, key, block);
      if (!before) {
        if (auto it = now.find(key); it != now.end()) out[key] = it->second;
      } else if (*before) {
        out[key] = **before;
      }
    }
    return out;
  }

  // The whole map through a rewind, as a read-only call's view is set back.
  Values rewound_after(std::uint64_t block) const {
    Values out = now;
    for (const auto& epoch : history.rewind_after(block))
      for (const auto& entry : epoch->entries) {
        if (entry.before)
          out[entry.key] = *entry.before;
        else
          out.erase(entry.key);
      }
    return out;
  }
};

const std::vector<std::string> kKeys = {"k", "j", "m"};

// Blocks 1..3 sealed, block 4 open: k a->b (1), b->c (3), c->d (open); j
// appears in 3; m changes in 1 and back in 3.
void fill(Tracked& t) {
  t.now = {{"k", "a"}, {"m", "1"}};
  t.history.start(1, 0);
  t.set("k", "b");
  t.set("k", "b2");  // a second change in one block keeps the first value
  t.set("m", "2");
  t.history.seal(1);
  t.history.seal(2);  // a block that changed nothing
  t.set("k", "c");
  t.set("j", "x");
  t.set("m", "1");
  t.history.seal(3);
  t.set("k", "d");  // between blocks: belongs to block 4
}

const std::vector<std::pair<std::uint64_t, Values>> kAfter = {
    {0, {{"k", "a"}, {"m", "1"}}},
    {1, {{"k", "b2"}, {"m", "2"}}},
    {2, {{"k", "b2"}, {"m", "2"}}},
    {3, {{"k", "c"}, {"j", "x"}, {"m", "1"}}},
    {4, {{"k", "d"}, {"j", "x"}, {"m", "1"}}},
};

TEST(StateHistory, ReadsAfterEachBlockAgreeKeyByKeyAndWhole) {
  Tracked t;
  fill(t);
  for (const auto& [block, want] : kAfter) {
    SCOPED_TRACE(block);
    EXPECT_EQ(t.read_after(block, kKeys), want);
    EXPECT_EQ(t.rewound_after(block), want);
  }
  EXPECT_EQ(t.history.complete_from(), 0u);
}

TEST(StateHistory, RollbackForgetsOnlyWhatCameAfterTheMark) {
  Tracked t;
  fill(t);
  const std::size_t entries = t.history.entry_count();
  const Values before = t.now;
  const std::size_t mark = t.history.mark();
  t.set("k", "e");  // already noted in the open block: nothing new
  t.set("n", "new");
  t.set("j", std::nullopt);
  EXPECT_EQ(t.history.entry_count(), entries + 2);
  // The changes are undone as a savepoint does, then their notes.
  t.now = before;
  t.history.truncate(mark);
  EXPECT_EQ(t.history.entry_count(), entries);
  EXPECT_EQ(t.history.value_after(kDomain, "n", 3), nullptr);
  for (const auto& [block, want] : kAfter) EXPECT_EQ(t.read_after(block, kKeys), want) << block;
}

TEST(StateHistory, TrimmedBlocksLeaveWithTheirEpochs) {
  Tracked t;
  fill(t);
  t.history.trim(2);
  EXPECT_EQ(t.history.complete_from(), 2u);
  for (const auto& [block, want] : kAfter) {
    if (block < 2) continue;
    EXPECT_EQ(t.read_after(block, kKeys), want) << block;
    EXPECT_EQ(t.rewound_after(block), want) << block;
  }
  t.history.trim(3);
  EXPECT_EQ(t.history.rewind_after(3).size(), 1u);  // the open block alone
  EXPECT_EQ(t.read_after(3, kKeys), kAfter[3].second);
}

TEST(StateHistory, StoredEpochsReadBackAsTheyWere) {
  Tracked t;
  fill(t);
  storage::MemoryStore store;
  zcore::WriteBatch batch;
  t.history.put_changes(batch);
  ASSERT_TRUE(store.write(batch).ok());
  t.history.changes_stored();

  auto reopened = [&](std::uint64_t next_block) {
    auto loaded = StateHistory::load(store, next_block);
    EXPECT_TRUE(loaded.ok() && loaded->has_value());
    Tracked r;
    r.now = t.now;
    r.history.start(next_block, (*loaded)->complete_from, std::move((*loaded)->epochs));
    return r;
  };
  Tracked r = reopened(4);
  for (const auto& [block, want] : kAfter) {
    EXPECT_EQ(r.read_after(block, kKeys), want) << block;
    EXPECT_EQ(r.rewound_after(block), want) << block;
  }

  // An emptied open block leaves the store at once. A trimmed epoch stays
  // while the stored start has not passed it: read back, it still answers.
  auto write = [&] {
    zcore::WriteBatch next;
    t.history.put_changes(next);
    ASSERT_TRUE(store.write(next).ok());
    t.history.changes_stored();
  };
  t.history.trim(1);
  const std::size_t mark = 0;
  t.history.truncate(mark);
  t.now["k"] = "c";
  ASSERT_NO_FATAL_FAILURE(write());
  EXPECT_FALSE(store.get(zcore::history_key(4))->has_value());
  for (std::uint64_t block : {1, 3}) EXPECT_TRUE(store.get(zcore::history_key(block))->has_value()) << block;
  r = reopened(4);
  EXPECT_EQ(r.history.complete_from(), 0u);
  for (const auto& [block, want] : kAfter)
    if (block < 4) EXPECT_EQ(r.read_after(block, kKeys), want) << block;

  // Once memory's start is a step ahead, the stored one moves to it and the
  // epochs it passed leave; every batch in between leaves both as they are.
  std::uint64_t block = 4;
  for (; block < 200 && store.get(zcore::history_key(1))->has_value(); ++block) {
    t.history.seal(block);
    t.history.trim(block);
    ASSERT_NO_FATAL_FAILURE(write());
  }
  ASSERT_LT(block, 200u) << "the trimmed epochs never left the store";
  EXPECT_FALSE(store.get(zcore::history_key(3))->has_value());
  r = reopened(block);
  EXPECT_EQ(r.history.complete_from(), block - 1);
  EXPECT_EQ(r.history.entry_count(), 0u);

  // A damaged epoch stops the reading instead of answering from part of it.
  ASSERT_TRUE(store.put(zcore::history_key(block), std::string("\x01\x10\xff", 3)).ok());
  auto damaged = StateHistory::load(store, block);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.code(), ztypes::ErrorCode::StoreDamaged);
  EXPECT_NE(damaged.error().find(zcore::history_key(block) + " cannot be read (state history of block " +
                                 std::to_string(block) + " is damaged)"),
            std::string::npos)
      << damaged.error();
}

TEST(StateHistory, NothingIsNotedBeforeItStarts) {
  Tracked t;
  t.set("k", "a");
  t.history.seal(1);
  EXPECT_EQ(t.history.entry_count(), 0u);
  EXPECT_FALSE(t.history.complete_from());
  EXPECT_TRUE(t.history.rewind_after(0).empty());
}

}  // namespace
