// The mark up to which a queued store's writes survive a power loss: the
// blocks a node hands its peers are those it covers, so it rises only with a
// sync that succeeded, whoever asked for it.
#include <gtest/gtest.h>

#include "storage/memory_store.hpp"
#include "storage/write_behind.hpp"
#include "support/capture_sink.hpp"

namespace {

TEST(SyncedMark, RisesOnlyWithASyncThatSucceeded) {
  ztest::CaptureSink log;
  auto inner = std::make_shared<storage::MemoryStore>();
  storage::WriteBehind store(inner, &log);
  ASSERT_TRUE(store.put("a", "1").ok());
  store.wait_logged();
  EXPECT_EQ(store.synced_mark(), 0u) << "written, not synced";
  ASSERT_TRUE(store.sync_log().ok());
  EXPECT_EQ(store.synced_mark(), store.last_write_mark());
  const std::uint64_t synced = store.synced_mark();
  ASSERT_TRUE(store.put("b", "2").ok());
  inner->fail_syncs = true;
  EXPECT_FALSE(store.sync_log().ok());
  EXPECT_EQ(store.synced_mark(), synced) << "a failed sync covers nothing";
}

// A node that asks for no sync (a follower taking blocks) still sees the mark
// rise with the syncs the writer makes by itself.
TEST(SyncedMark, TheWritersOwnSyncsRaiseItToo) {
  ztest::CaptureSink log;
  auto inner = std::make_shared<storage::MemoryStore>();
  storage::WriteBehind store(inner, &log);
  const std::string value(64 * 1024, 'v');
  for (int i = 0; i < 8 * 16 && inner->sync_count() == 0; ++i) {  // up to 8 MB
    ASSERT_TRUE(store.put("k" + std::to_string(i), value).ok());
    store.wait_logged();
  }
  ASSERT_GE(inner->sync_count(), 1u);
  // The writer syncs before it takes its next batch: once that one is
  // written, its sync has ended.
  ASSERT_TRUE(store.put("after", "x").ok());
  store.wait_logged();
  EXPECT_GT(store.synced_mark(), 0u);
}

}  // namespace
