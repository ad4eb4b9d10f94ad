// The blocks a primary's answers carry to its relay: kept until their turn,
// taken in order whatever order the answers came in, each checked once, and
// a block that does not link is left to the catch-up.
#include <gtest/gtest.h>

#include "http_sync/carried.hpp"
#include "http_sync/standing.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/prepared_block.hpp"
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
    open_relay();
  }
  // A relay at genesis.
  void open_relay() {
    relay.reset();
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

// A carried block the chain does not take places the primary that carried
// it at once, as the catch-up would: a fork on another branch, a block that
// links but that the chain's clock or checks refuse as refusing; the writes
// waiting for its blocks are answered then, not after their whole wait. A
// block taken from it ends a refusal.
TEST_F(CarriedTest, ABlockNotTakenPlacesThePrimaryThatCarriedIt) {
  using http_sync::PrimaryPlace;
  const std::string primary = "http://primary.test:8080";
  auto changed = [&](auto change) {
    zblock::ZBlock b = source.chain.blocks[1];
    change(b);
    return b;
  };
  const std::string genesis = relay->with([](const zchain::Blockchain& c) { return c.tip_hash; });
  const struct {
    const char* what;
    zblock::ZBlock block;
    PrimaryPlace place;
    std::string why_ends;  // the end of what the standing says
  } cases[] = {
      {"a fork", changed([](zblock::ZBlock& b) { b.previous_hash = "zTx" + std::string(64, 'e'); }),
       PrimaryPlace::OtherBranch, " where this relay holds block " + genesis},
      {"from the future", changed([](zblock::ZBlock& b) { b.timestamp.seconds += 3600; }), PrimaryPlace::BlockRefused,
       ": " + std::string(zchain::kFutureBlockText)},
      {"a false stake proof", changed([](zblock::ZBlock& b) { b.stake_proof = "zTx" + std::string(64, 'f'); }),
       PrimaryPlace::BlockRefused, ": Invalid stake proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_relay();
    auto standings = std::make_shared<http_sync::PrimaryStandings>();
    standings->place(primary, {PrimaryPlace::OnChain, ""});
    http_sync::CarriedBlocks record(standings);
    auto carried = zchain::prepare_peer_block(c.block);
    carried.set_source(primary);
    std::vector<zchain::PreparedBlock> blocks;
    blocks.push_back(std::move(carried));
    EXPECT_EQ(record.offer(*relay, std::move(blocks)), std::nullopt);
    EXPECT_EQ(height(), 1u);
    EXPECT_EQ(standings->of(primary).place, c.place);
    EXPECT_TRUE(standings->of(primary).why.ends_with(c.why_ends)) << standings->of(primary).why;
    if (c.place == PrimaryPlace::BlockRefused) {
      EXPECT_EQ(standings->of(primary).why.rfind("block #1 " + zblock::hash_block(c.block) + ": ", 0), 0u)
          << standings->of(primary).why;
    }

    auto good = block(1);
    good.set_source(primary);
    blocks.clear();
    blocks.push_back(std::move(good));
    EXPECT_EQ(record.offer(*relay, std::move(blocks)), 1u);
    EXPECT_EQ(standings->of(primary).place,
              c.place == PrimaryPlace::BlockRefused ? PrimaryPlace::OnChain : PrimaryPlace::OtherBranch)
        << "a block taken ends a refusal; another branch waits for a look";
  }
}

}  // namespace
