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
  EXPECT_EQ(chain.ledger.vote_snapshots.before.count(zchain::balance_key(a)), 1u);
  zchain::release_vote_snapshot(chain, *snapshot);
  EXPECT_TRUE(chain.ledger.vote_snapshots.before.empty());
  pay(a, coins(5));  // nothing open: nothing noted
  EXPECT_TRUE(chain.ledger.vote_snapshots.before.empty());
  open();
  EXPECT_TRUE(chain.ledger.vote_snapshots.before.empty());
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


// The period ends at creation + 7 days: an Active proposal becomes Rejected
// (stored), a Passed one keeps its status for execution; neither takes votes
// any more and both free their places and let their snapshots go.
TEST(GovernanceStore, VotingPeriodEndsAfterSevenDays) {
  auto store = std::make_shared<storage::MemoryStore>();
  zchain::GovernanceStore gov;
  gov.store = store;
  gov.max_open_per_proposer = 2;
  const std::int64_t t = 1772712000;
  const std::string a = account("a");
  ASSERT_TRUE(zchain::create_proposal(gov, "stays active", "", a, 11, t).ok());
  ASSERT_TRUE(zchain::create_proposal(gov, "passes", "", a, 12, t + 60).ok());
  ASSERT_TRUE(zchain::vote_proposal(gov, "prop_1", "v", true, 100).ok());
  EXPECT_EQ(zchain::check_room_for_proposal(gov, a).error(), "Too many open proposals for this proposer");
  // Read from a store written before creation times were kept: no deadline is known.
  ASSERT_TRUE(zchain::create_proposal(gov, "older", "", account("b"), 0, 0).ok());

  auto none = zchain::end_voting_periods(gov, t + zchain::kVotingPeriodSeconds - 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(zchain::vote_proposal(gov, "prop_0", "w", false, 1).ok());  // a second before: still counted

  auto ended = zchain::end_voting_periods(gov, t + zchain::kVotingPeriodSeconds + 60);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(gov.proposals["prop_0"].status, zchain::ProposalStatus::Rejected);
  EXPECT_EQ(gov.proposals["prop_1"].status, zchain::ProposalStatus::Passed);
  EXPECT_TRUE(zchain::proposal_open(gov.proposals["prop_2"]));
  EXPECT_EQ(zchain::vote_proposal(gov, "prop_0", "x", true, 1).error(), "Proposal already finalized");
  EXPECT_EQ(zchain::vote_proposal(gov, "prop_1", "x", true, 1).error(), "Voting period ended");
  EXPECT_TRUE(zchain::check_room_for_proposal(gov, a).ok());
  EXPECT_TRUE(zchain::open_snapshots(gov).empty());
  EXPECT_TRUE(zchain::end_voting_periods(gov, t + 2 * zchain::kVotingPeriodSeconds)->empty());  // once
  EXPECT_EQ(zchain::execute_proposal(gov, "prop_1").value().status, zchain::ProposalStatus::Executed);

  // Stored: a reload sees the Rejected one as such.
  zchain::GovernanceStore reloaded;
  reloaded.store = store;
  ASSERT_TRUE(zchain::load_governance(reloaded).ok());
  EXPECT_EQ(reloaded.proposals["prop_0"].status, zchain::ProposalStatus::Rejected);
  EXPECT_EQ(reloaded.proposals["prop_1"].status, zchain::ProposalStatus::Executed);

  // A store that cannot take the change changes nothing.
  zchain::GovernanceStore failing;
  auto failing_store = std::make_shared<storage::MemoryStore>();
  failing.store = failing_store;
  ASSERT_TRUE(zchain::create_proposal(failing, "t", "", a, 13, t).ok());
  failing_store->fail_writes = true;
  EXPECT_FALSE(zchain::end_voting_periods(failing, t + zchain::kVotingPeriodSeconds).ok());
  EXPECT_EQ(failing.proposals["prop_0"].status, zchain::ProposalStatus::Active);
  EXPECT_TRUE(zchain::proposal_open(failing.proposals["prop_0"]));
}

// A signed request opens one proposal: the same signature again is refused,
// also once the store is read afresh; records written before signatures were
// kept still load.
TEST(GovernanceStore, ASignatureOpensOneProposal) {
  auto store = std::make_shared<storage::MemoryStore>();
  zchain::GovernanceStore gov;
  gov.store = store;
  const std::string sig = "zSig" + std::string(128, '1');
  ASSERT_TRUE(zchain::create_proposal(gov, "t", "", "zPubx", 1, 1772712000, coins(100), sig).ok());
  EXPECT_EQ(zchain::create_proposal(gov, "t", "", "zPubx", 2, 1772712000, coins(100), sig).error(), "Signature already used");
  EXPECT_EQ(gov.proposals.size(), 1u);
  ASSERT_TRUE(store->put("state:gov:prop:prop_9", R"(["prop_9","old","","zPuby",0,0,0,3,1772712000])").ok());
  zchain::GovernanceStore reloaded;
  reloaded.store = store;
  ASSERT_TRUE(zchain::load_governance(reloaded).ok());
  EXPECT_EQ(reloaded.proposals["prop_0"].deposit, coins(100));
  EXPECT_EQ(reloaded.proposals["prop_9"].deposit, 0);
  EXPECT_EQ(zchain::check_proposal_signature_unused(reloaded, sig).error(), "Signature already used");
  EXPECT_EQ(zchain::create_proposal(reloaded, "t", "", "zPubx", 2, 1772712000, coins(100), sig).error(),
            "Signature already used");
  EXPECT_EQ(zchain::open_holds(reloaded),
            (std::map<std::uint64_t, zchain::ProposalHold>{{1, {"zPubx", coins(100)}}}));
}

// A stored proposal or voter that does not read stops the loading, named by its key.
TEST(GovernanceStore, DamagedRecordsStopLoading) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"state:gov:prop:prop_0", R"(["prop_0","t"])"},
      {"state:gov:prop:prop_0", R"(["prop_0","t","","zPubx",0,0,7])"},  // no such status
      {"state:gov:prop:prop_0", R"(["prop_0","t","","zPubx",0,0,0,1,2,"x1",""])"},  // a deposit that is no amount
      {"state:gov:prop:prop_0", "{"},
      {"state:gov:voter:prop_0", ""},  // no voter in the key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto store = std::make_shared<storage::MemoryStore>();
    ASSERT_TRUE(store->put(c.key, c.value).ok());
    zchain::GovernanceStore gov;
    gov.store = store;
    auto loaded = zchain::load_governance(gov);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.code(), ztypes::ErrorCode::StoreDamaged);
    EXPECT_EQ(loaded.error().rfind(std::string("The store is damaged: ") + c.key + " cannot be read (", 0), 0u)
        << loaded.error();
  }
}

// Everyday proposals hold 100 coins; past every 500 open the deposit doubles,
// so that one holder cannot fill the table: doing so would hold more coins
// than exist.
TEST(GovernanceStore, DepositDoublesWithEachFiveHundredOpen) {
  struct Case {
    std::size_t open;
    Amount deposit;
  };
  for (const Case c : {Case{0, coins(100)}, Case{499, coins(100)}, Case{500, coins(200)}, Case{1000, coins(400)},
                       Case{9999, coins(100) << 19}})
    EXPECT_EQ(amount_str(zchain::proposal_deposit(c.open)), amount_str(c.deposit)) << c.open;
  Amount to_fill = 0;
  for (std::size_t open = 0; open < zchain::GovernanceStore{}.max_open; ++open)
    to_fill += zchain::proposal_deposit(open);
  EXPECT_GT(to_fill, zcore::kTotalSupply);
}

// A deposit is held from the proposer's balance: spent by no transfer, stake
// or swap until its proposal closes; a reopened chain holds the open ones again.
TEST_F(VoteSnapshots, DepositsAreHeldUntilTheProposalCloses) {
  const std::string a = account("a"), b = account("b");
  pay(a, coins(250));
  const Amount balance = zchain::balance_of(chain, a);
  auto snapshot = zchain::take_vote_snapshot(chain);
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(zchain::check_proposal_deposit(chain, a, coins(200)).ok());
  zchain::hold_proposal_deposit(chain, *snapshot, "0x" + a.substr(4), coins(200));  // either form: one account
  EXPECT_EQ(zchain::held_for_proposals(chain, a), coins(200));
  EXPECT_EQ(zchain::check_proposal_deposit(chain, a, coins(100)).error(),
            "Insufficient spendable balance for the proposal deposit of 100 ZANVO (held until the proposal closes)");
  ztx::ZTx spend{a, b, coins(100), 0, 1, "", {}};
  EXPECT_EQ(zchain::submit_transfer(chain, spend, true).error(),
            "Insufficient balance: 200 ZANVO held as deposit of open governance proposals");
  EXPECT_EQ(zchain::balance_of(chain, a), balance);
  ztx::ZTx small{a, b, coins(40), 0, 2, "", {}};
  EXPECT_TRUE(zchain::submit_transfer(chain, small, true).ok());

  // A restart holds what the open proposals say; closing one lets its deposit go.
  open();
  zchain::keep_vote_snapshots(chain, {*snapshot});
  zchain::keep_proposal_holds(chain, {{*snapshot, {a, coins(200)}}});
  spend.nonce = 3;
  EXPECT_FALSE(zchain::submit_transfer(chain, spend, true).ok());
  zchain::release_vote_snapshot(chain, *snapshot);
  EXPECT_EQ(zchain::held_for_proposals(chain, a), 0);
  EXPECT_TRUE(zchain::submit_transfer(chain, spend, true).ok());
}

}  // namespace
