// The blocks a primary's answers carry to its relay: kept until their turn,
// taken in order whatever order the answers came in, each checked once, and
// a block that does not link is left to the catch-up.
#include <gtest/gtest.h>

#include "http_sync/carried.hpp"
#include "zchain/chain_fixture.hpp"

namespace {

using namespace zchain_test;

constexpr std::int64_t kStart = 1772323200 + 4 * 86'400 + 3600;

struct CarriedTest : ::testing::Test {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode source;
  std::unique_ptr<PeerNode> relay_node;
  std::unique_ptr<util::Record<zchain::Blockchain>> relay;
  http_sync::CarriedBlocks carried;

  void SetUp() override {
    source.open(clock);
    ASSERT_TRUE(zchain::add_validator(source.chain, kKey1Address, coins(10'000)).ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(zchain::produce_block(source.chain, kKey1Address, "").ok());
    relay_node = std::make_unique<PeerNode>();
    relay_node->open(clock);
    ASSERT_TRUE(zchain::add_validator(relay_node->chain, kKey1Address, coins(10'000)).ok());
    relay = std::make_unique<util::Record<zchain::Blockchain>>(nullptr, std::move(relay_node->chain));
  }
  zchain::PreparedBlock block(std::uint64_t index) { return zchain::prepare_peer_block(source.chain.blocks[index]); }
  std::uint64_t height() {
    return relay->with([](const zchain::Blockchain& c) { return c.height; });
  }
};

TEST_F(CarriedTest, BlocksAreTakenInOrderOnceTheGapBeforeThemIsFilled) {
  ASSERT_EQ(height(), 1u);
  // Answers for later writes come first: kept, nothing taken.
  EXPECT_EQ(carried.offer(*relay, {block(3), block(4)}), std::nullopt);
  EXPECT_EQ(carried.lowest(), 3u);
  EXPECT_EQ(height(), 1u);
  // The block before them arrives: all three taken at once, in order.
  EXPECT_EQ(carried.offer(*relay, {block(1)}), 1u) << "2 is still missing: 1 alone";
  EXPECT_EQ(height(), 2u);
  EXPECT_EQ(carried.offer(*relay, {block(2)}), 4u);
  EXPECT_EQ(height(), 5u);
  EXPECT_EQ(carried.lowest(), std::nullopt);
  relay->with([&](const zchain::Blockchain& c) { EXPECT_EQ(c.tip_hash, block(4).hash()); });
  // One the catch-up took meanwhile is dropped, not taken twice.
  EXPECT_EQ(carried.offer(*relay, {block(3)}), std::nullopt);
  EXPECT_EQ(carried.lowest(), std::nullopt);
}

TEST_F(CarriedTest, ABlockThatDoesNotLinkIsLeftToTheCatchUp) {
  zblock::ZBlock forged = source.chain.blocks[1];
  forged.previous_hash = "zTx" + std::string(64, 'e');
  EXPECT_EQ(carried.offer(*relay, {zchain::prepare_peer_block(forged)}), std::nullopt);
  EXPECT_EQ(height(), 1u);
  // The right block still goes on.
  EXPECT_EQ(carried.offer(*relay, {block(1)}), 1u);
  relay->with([&](const zchain::Blockchain& c) { EXPECT_EQ(c.tip_hash, block(1).hash()); });
}

// A block being checked counts as on its way, as a kept one does: the
// catch-up gives it a moment before asking the primary for it.
TEST_F(CarriedTest, EachCarriedBlockIsCheckedByOneThread) {
  EXPECT_FALSE(carried.claim(0, 1)) << "held already";
  EXPECT_FALSE(carried.expecting());
  EXPECT_TRUE(carried.claim(2, 1));
  EXPECT_TRUE(carried.expecting()) << "being checked";
  EXPECT_FALSE(carried.claim(2, 1)) << "another answer's thread is checking it";
  carried.drop(2);
  EXPECT_FALSE(carried.expecting()) << "dropped";
  EXPECT_TRUE(carried.claim(2, 1)) << "dropped: wanted again";
  EXPECT_EQ(carried.offer(*relay, {block(2)}), std::nullopt);
  EXPECT_TRUE(carried.expecting()) << "kept";
  EXPECT_FALSE(carried.claim(2, 1)) << "kept";
  EXPECT_EQ(carried.offer(*relay, {block(1)}), 2u);
  EXPECT_FALSE(carried.expecting()) << "all taken";
}

// Answers that find the chain lock held leave their blocks kept for the
// holder, and learn without the lock whether their block went on: only the
// very block (index and hash) counts, never another at its index.
TEST_F(CarriedTest, BlocksKeptWithoutTheChainLockAreTakenByTheNextHolderAndSeenTaken) {
  carried.keep({block(2)});
  EXPECT_FALSE(carried.has_next(1)) << "1 is missing: nothing to take";
  carried.keep({block(1)});
  EXPECT_TRUE(carried.has_next(1));
  EXPECT_FALSE(carried.took(1, block(1).hash()));
  EXPECT_EQ(carried.offer(*relay, {}), 2u) << "the holder takes what others kept";
  EXPECT_FALSE(carried.has_next(3));
  EXPECT_TRUE(carried.took(1, block(1).hash()));
  EXPECT_TRUE(carried.took(2, block(2).hash()));
  EXPECT_FALSE(carried.took(2, block(1).hash())) << "another block at that index";
  EXPECT_FALSE(carried.took(3, block(3).hash())) << "not taken";
  // One that does not link is not taken, so never seen taken.
  zblock::ZBlock forged = source.chain.blocks[3];
  forged.previous_hash = "zTx" + std::string(64, 'e');
  const auto prepared = zchain::prepare_peer_block(forged);
  carried.keep({zchain::prepare_peer_block(forged)});
  EXPECT_EQ(carried.offer(*relay, {}), std::nullopt);
  EXPECT_FALSE(carried.took(3, prepared.hash()));
  // The catch-up's blocks count too.
  carried.note_taken(3, block(3).hash());
  EXPECT_TRUE(carried.took(3, block(3).hash()));
}

}  // namespace
