// The governance rules that read the chain: the proposer's minimum, the caps
// of open proposals, and the vote weight fixed at a proposal's creation, kept
// across transfers and across a reopening of the chain.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "zcore/zchain/governance.hpp"

namespace {

using namespace zchain_test;

struct VoteSnapshots : OpenedChain {
  VoteSnapshots() : OpenedChain(1772712000) {}
  std::uint64_t nonce = 1;
  void pay(const std::string& to, Amount amount) { ASSERT_TRUE(fund(chain, to, amount, nonce++).ok()); }
};

// A moves coins to C after the snapshot: C votes with what it held then.
TEST_F(VoteSnapshots, CoinsMovedAfterTheSnapshotDoNotVoteAgain) {
  const std::string a = account("a"), c = account("c"), late = account("late");
  put_balance(chain, a, coins(100));
  put_balance(chain, c, coins(99));
  auto first = zchain::take_vote_snapshot(chain);
  ASSERT_TRUE(first.ok()) << first.error();
  ztx::ZTx move{a, c, coins(99), 0, 1, "", {}};
  ASSERT_TRUE(zchain::submit_transfer(chain, move, true).ok());
  pay(late, coins(501));  // 500.95 after the royalty
  EXPECT_EQ(zchain::balance_of(chain, c) / ztypes::kUnitsPerCoin, 197);  // 99 + 98.99
  EXPECT_EQ(zchain::vote_power_at(chain, a, *first), 100u);
  EXPECT_EQ(zchain::vote_power_at(chain, c, *first), 99u);
  EXPECT_EQ(zchain::vote_power_at(chain, "0x" + c.substr(4), *first), 99u);  // one account, either form
  EXPECT_EQ(zchain::vote_power_at(chain, late, *first), 0u);

  // A later proposal sees the balances of its own creation; the first keeps its own.
  auto second = zchain::take_vote_snapshot(chain);
  ASSERT_TRUE(second.ok());
  pay(c, coins(3));
  EXPECT_EQ(zchain::vote_power_at(chain, c, *second), 197u);
  EXPECT_EQ(zchain::vote_power_at(chain, c, *first), 99u);
  EXPECT_EQ(zchain::vote_power_at(chain, late, *second), 500u);
  // Snapshot 0 (a proposal stored before snapshots): the balance of the moment.
  EXPECT_EQ(zchain::vote_power_at(chain, c, 0), 200u);  // 197.99 + 2.9997

  // Kept with the state: a reopened chain weighs votes the same.
  open();
  zchain::keep_vote_snapshots(chain, {*first, *second});
  EXPECT_EQ(zchain::vote_power_at(chain, c, *first), 99u);
  EXPECT_EQ(zchain::vote_power_at(chain, c, *second), 197u);
  auto third = zchain::take_vote_snapshot(chain);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, *second + 1);  // numbers go on after the reopening
}

// Values are kept only while an open proposal may ask for them.
TEST_F(VoteSnapshots, ClosedSnapshotsLetTheirValuesGo) {
  const std::string a = account("a");
  pay(a, coins(10));
  auto snapshot = zchain::take_vote_snapshot(chain);
  ASSERT_TRUE(snapshot.ok());
  pay(a, coins(5));
  EXPECT_EQ(chain.vote_snapshots.before.count(zchain::balance_key(a)), 1u);
  zchain::release_vote_snapshot(chain, *snapshot);
  EXPECT_TRUE(chain.vote_snapshots.before.empty());
  pay(a, coins(5));  // nothing open: nothing noted
  EXPECT_TRUE(chain.vote_snapshots.before.empty());
  open();
  EXPECT_TRUE(chain.vote_snapshots.before.empty());
}

TEST_F(VoteSnapshots, ProposerNeedsAHundredCoins) {
  const std::string a = account("a");
  put_balance(chain, a, coins(100) - 1);
  EXPECT_EQ(zchain::check_proposer_balance(chain, a).error(), "Proposing requires a balance of at least 100 ZANVO");
  put_balance(chain, a, coins(100));
  EXPECT_TRUE(zchain::check_proposer_balance(chain, "0x" + a.substr(4)).ok());
}

// Open proposals count against the caps (per proposer account, and in all);
// rejected and executed ones do not.
TEST(GovernanceStore, OpenProposalCapsAndClosedOnesFree) {
  zchain::GovernanceStore gov;
  gov.max_open = 5;
  const std::string a = account("a"), b = account("b");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(zchain::create_proposal(gov, "t", "", i == 1 ? "0x" + a.substr(4) : a).ok());
  EXPECT_EQ(zchain::create_proposal(gov, "t", "", a).error(), "Too many open proposals for this proposer");
  ASSERT_TRUE(zchain::create_proposal(gov, "t", "", b).ok());
  ASSERT_TRUE(zchain::create_proposal(gov, "t", "", b).ok());
  EXPECT_EQ(zchain::create_proposal(gov, "t", "", account("c")).error(), "Too many proposals");

  auto rejected = zchain::vote_proposal(gov, "prop_0", "v", false, 100);
  ASSERT_TRUE(rejected.ok());
  EXPECT_TRUE(rejected->closed);
  auto passed = zchain::vote_proposal(gov, "prop_3", "v", true, 100);
  ASSERT_TRUE(passed.ok());
  EXPECT_FALSE(passed->closed);  // passed proposals still take votes
  EXPECT_EQ(zchain::create_proposal(gov, "t", "", account("c")).value(), "prop_5");
  ASSERT_TRUE(zchain::execute_proposal(gov, "prop_3").ok());
  EXPECT_EQ(zchain::create_proposal(gov, "t", "", a).value(), "prop_6");
  EXPECT_EQ(zchain::create_proposal(gov, "t", "", b).error(), "Too many proposals");
}

TEST(GovernanceStore, PagesInNumberOrder) {
  zchain::GovernanceStore gov;
  gov.max_open_per_proposer = 1000;
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(zchain::create_proposal(gov, std::to_string(i), "", "p").ok());
  struct Case {
    std::uint64_t page;
    std::size_t size;
    std::string first;
  };
  for (const Case& c : {Case{0, 100, "prop_0"}, Case{1, 100, "prop_0"}, Case{2, 100, "prop_100"}, Case{3, 50, "prop_200"},
                        Case{4, 0, ""}, Case{UINT64_MAX, 0, ""}}) {
    auto page = zchain::list_proposals_page(gov, c.page);
    ASSERT_EQ(page.size(), c.size) << c.page;
    if (c.size) EXPECT_EQ(page.front().id, c.first) << c.page;
    for (std::size_t i = 1; i < page.size(); ++i) EXPECT_EQ(page[i].title, std::to_string(std::stoi(page[i - 1].title) + 1));
  }
}

// The hash a vote names differs for two proposals of one id on two nodes.
TEST(GovernanceStore, HashBindsIdTitleAndCreation) {
  zchain::Proposal p{"prop_0", "Lower the fee", "", "zPubx"};
  p.created_at = 1772712000;
  zchain::Proposal other = p;
  other.title = "Raise the fee";
  zchain::Proposal later = p;
  later.created_at += 1;
  EXPECT_EQ(zchain::proposal_hash(p).size(), 67u);
  EXPECT_NE(zchain::proposal_hash(p), zchain::proposal_hash(other));
  EXPECT_NE(zchain::proposal_hash(p), zchain::proposal_hash(later));
  EXPECT_EQ(zchain::proposal_hash(p), zchain::proposal_hash(zchain::Proposal(p)));
}

// Records written before snapshots and creation times still load.
TEST(GovernanceStore, OlderRecordsStillLoad) {
  auto store = std::make_shared<storage::MemoryStore>();
  ASSERT_TRUE(store->put("state:gov:prop:prop_0", R"(["prop_0","old","d","zPubx",5,1,0])").ok());
  ASSERT_TRUE(store->put("state:gov:prop:prop_1", R"(["prop_1","new","","zPuby",0,0,1,7,1772712000])").ok());
  zchain::GovernanceStore gov;
  gov.store = store;
  ASSERT_TRUE(zchain::load_governance(gov).ok());
  ASSERT_EQ(gov.proposals.size(), 2u);
  EXPECT_EQ(gov.proposals["prop_0"].votes_for, 5u);
  EXPECT_EQ(gov.proposals["prop_0"].snapshot, 0u);
  EXPECT_EQ(gov.proposals["prop_0"].created_at, 0);
  EXPECT_EQ(gov.proposals["prop_1"].snapshot, 7u);
  EXPECT_EQ(gov.proposals["prop_1"].status, zchain::ProposalStatus::Passed);
  EXPECT_EQ(zchain::open_snapshots(gov), std::set<std::uint64_t>{7});
}

}  // namespace
