// The newest block a sync of the store covers: what a node may hand its
// peers. Blocks appended since wait above it until a sync covers them.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "zcore/zchain/chain_query.hpp"

using namespace zchain_test;

namespace {

struct StoredTip : OpenedChain {
  StoredTip() : OpenedChain(1772323200 + 4 * 86'400) {}
  void produce(int blocks) {
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(zchain::produce_block(chain, kKey1Address, "").ok());
  }
};

TEST_F(StoredTip, FollowsTheSyncsOfTheStoreAndStartsWhole) {
  ASSERT_TRUE(zchain::add_validator(chain, kKey1Address, coins(10'000)).ok());
  produce(2);
  EXPECT_EQ(zchain::stored_tip_index(chain), zchain::tip_block_index(chain)) << "a store that syncs as it writes";

  store->track_syncs = true;
  ASSERT_TRUE(store->sync_log().ok());
  const std::uint64_t synced = zchain::tip_block_index(chain);
  const std::string synced_hash = chain.tip_hash;
  produce(3);
  EXPECT_EQ(zchain::stored_tip_index(chain), synced);
  EXPECT_EQ(zchain::stored_tip_hash(chain), synced_hash);
  // A refused block changes nothing of it.
  store->fail_writes = true;
  EXPECT_FALSE(zchain::produce_block(chain, kKey1Address, "").ok());
  store->fail_writes = false;
  EXPECT_EQ(zchain::stored_tip_index(chain), synced);

  ASSERT_TRUE(store->sync_log().ok());
  EXPECT_EQ(zchain::stored_tip_index(chain), zchain::tip_block_index(chain));
  EXPECT_EQ(zchain::stored_tip_hash(chain), chain.tip_hash);

  // What the store gives back at opening is what it holds.
  produce(2);
  ASSERT_LT(zchain::stored_tip_index(chain), zchain::tip_block_index(chain));
  open();
  EXPECT_EQ(zchain::stored_tip_index(chain), zchain::tip_block_index(chain));
}

}  // namespace
