// Governance through the JSON-RPC methods and the "/api" routes: signed
// requests, the weight cap, one vote per voter, and the stored proposals.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "gov_fixture.hpp"
#include "zapi/rpc/gov_methods.hpp"

namespace zapi {
namespace {

using nlohmann::json;
using testing::GovNode;
using testing::TestKey;
using ztypes::Amount;
// Balances are held in units and votes count whole coins: an account funded with 100 * kCoin may
// vote with a power of up to 100.
constexpr Amount kCoin = ztypes::kUnitsPerCoin;

// The signature covers the prefix "gov_propose:" and a compact JSON array of title, description
// and proposer, in that order. An empty proposer argument stands for the key's own address.
std::string propose_params(const TestKey& key, const std::string& title, const std::string& description,
                           const std::string& proposer = "") {
  const std::string who = proposer.empty() ? key.address : proposer;
  const std::string message = "gov_propose:" + json::array({title, description, who}).dump();
  return json{{"title", title}, {"description", description}, {"proposer", who}, {"signature", key.sign(message)}}.dump();
}

// The hash a signed vote names: the one the node shows for the proposal ("" for none).
std::string hash_of(GovNode& node, const std::string& id) {
  // An unknown id is answered with an object that has just an "error" member, so value() falls
  // back to the empty text instead of throwing.
  return json::parse(node.get("/api/governance/proposals/" + id).body).value("proposal_hash", "");
}

// The signed array has a fixed order: id, voter, approve, power, proposal hash. The hash is
// fetched from the node while the vote is built, so the proposal must exist by then for the
// signature to name it.
std::string vote_params(GovNode& node, const TestKey& key, const std::string& id, bool approve, std::uint64_t power) {
  const std::string message = "gov_vote:" + json::array({id, key.address, approve, power, hash_of(node, id)}).dump();
  return json{{"proposal_id", id}, {"voter", key.address}, {"approve", approve}, {"power", power},
              {"signature", key.sign(message)}}
      .dump();
}

// This reads the first page, which ends after 100 proposals.
json proposals(GovNode& node) { return node.call_json("gov_proposals", "null")["result"]; }

TEST(GovMethods, ProposeVoteExecuteLifecycle) {
  GovNode node;
  // A key follows from its seed: the same number gives the same key again, so tests can name one
  // account twice by its seed.
  TestKey a(1), b(2);
  node.fund(a.address, 100 * kCoin);
  node.fund(b.address, 100 * kCoin);
  // Answers are compared as whole text here, so the order of members and the lack of spaces are
  // part of what is checked.
  EXPECT_EQ(node.call("gov_proposals", "null"), R"({"jsonrpc":"2.0","result":[],"id":1})");
  EXPECT_EQ(node.call("gov_propose", propose_params(a, "Raise fees", "")),
            R"({"jsonrpc":"2.0","result":{"proposal_id":"prop_0","status":"created"},"id":1})");
  EXPECT_EQ(node.call_json("gov_propose", propose_params(b, "Second", "text"))["result"]["proposal_id"], "prop_1");

  // With no votes the proposal is still Active, and an Active proposal cannot be executed.
  EXPECT_EQ(node.call("gov_execute", R"({"proposal_id":"prop_0"})"), testing::rpc_refused(-32000, "Proposal not passed"));
  EXPECT_EQ(node.call("gov_vote", vote_params(node, a, "prop_0", true, 60)), R"({"jsonrpc":"2.0","result":{"status":"voted"},"id":1})");
  // Sixty votes in favour and none against are still below the quorum of 100, so nothing is
  // decided yet.
  EXPECT_EQ(proposals(node)[0]["status"], "Active");
  node.call("gov_vote", vote_params(node, b, "prop_0", false, 40));  // 60 + 40 reaches the quorum: 60 > 40
  // The members stand in alphabetical order. The hash is read from the node and spliced in, so
  // this checks where it stands and that both entrances show the same one.
  EXPECT_EQ(node.call("gov_proposals", "[]"),
            R"({"jsonrpc":"2.0","result":[{"description":"","id":"prop_0","proposal_hash":")" + hash_of(node, "prop_0") +
                R"(","proposer":")" + a.address +
                R"(","status":"Passed","title":"Raise fees","votes_against":40,"votes_for":60},{"description":"text","id":"prop_1","proposal_hash":")" +
                hash_of(node, "prop_1") + R"(","proposer":")" + b.address +
                R"(","status":"Active","title":"Second","votes_against":0,"votes_for":0}],"id":1})");
  // Both method names give the same list, and an empty object, an empty array and null as
  // parameters all mean the first page.
  EXPECT_EQ(node.call("gov_list", "{}"), node.call("gov_proposals", "null"));

  EXPECT_EQ(node.call("gov_execute", R"({"proposal_id":"prop_0"})"), R"({"jsonrpc":"2.0","result":{"status":"executed"},"id":1})");
  const auto out = node.log().out_lines();
  // Execution leaves a line with the proposal's title in the log, which the fixture captures.
  EXPECT_NE(std::find(out.begin(), out.end(), "Executing proposal: Raise fees"), out.end());
  // Executing moves the proposal out of Passed, so a second call meets the same refusal as one
  // made too early.
  EXPECT_EQ(node.call("gov_execute", R"({"proposal_id":"prop_0"})"), testing::rpc_refused(-32000, "Proposal not passed"));
  TestKey c(3);
  node.fund(c.address, kCoin);
  // The voter holds a whole coin and has not voted before, so the finished state of the proposal
  // is the cause of the refusal.
  EXPECT_EQ(node.call("gov_vote", vote_params(node, c, "prop_0", true, 1)), testing::rpc_refused(-32000, "Proposal already finalized"));
  EXPECT_EQ(node.call("gov_execute", R"({"proposal_id":"prop_9"})"), testing::rpc_refused(-32000, "Proposal not found"));
}

TEST(GovMethods, QuorumDecisionsAndTies) {
  GovNode node;
  TestKey a(1), b(2), c(3);
  // Each key gets 200 coins, more than the 100 it votes with at most, so no answer below can come
  // from a lack of voting power.
  for (const auto* k : {&a, &b, &c}) node.fund(k->address, 200 * kCoin);
  node.call("gov_propose", propose_params(a, "t", ""));
  node.call("gov_vote", vote_params(node, a, "prop_0", true, 100));
  EXPECT_EQ(proposals(node)[0]["status"], "Passed");  // at once
  // A Passed proposal goes on taking votes during its voting period, and the outcome is worked out
  // again after each. This vote moves the count from 100 / 0 to 100 / 100.
  node.call("gov_vote", vote_params(node, b, "prop_0", false, 100));
  EXPECT_EQ(proposals(node)[0]["status"], "Rejected");  // 100 / 100: a tie rejects
  // Rejected is final, unlike Passed: a vote in favour would break the tie at 101 to 100, but it
  // is no longer taken.
  EXPECT_EQ(node.call("gov_vote", vote_params(node, c, "prop_0", true, 1)), testing::rpc_refused(-32000, "Proposal already finalized"));
}

// The refusals change nothing: the counts stay as they were.
TEST(GovMethods, VoteRefusals) {
  GovNode node;
  TestKey a(1), b(2), poor(4);
  node.fund(a.address, 100 * kCoin);
  node.fund(b.address, 50 * kCoin);
  // Half a coin rounds down to no votes, so even a power of 1 is too much for this account.
  node.fund(poor.address, kCoin / 2);
  node.call("gov_propose", propose_params(a, "t", ""));
  // This vote gives the counts that must survive the refusals below, and it makes a second vote by
  // the same key a repeat.
  ASSERT_EQ(node.call("gov_vote", vote_params(node, a, "prop_0", true, 10)), R"({"jsonrpc":"2.0","result":{"status":"voted"},"id":1})");

  // This starts as a complete, signed vote of 5 by b. The variants below each spoil one thing in a
  // copy, so the signature is the sole cause of their refusal.
  auto unsigned_vote = json::parse(vote_params(node, b, "prop_0", true, 5));
  auto without = unsigned_vote;
  without.erase("signature");
  auto tampered = unsigned_vote;
  tampered["power"] = 6;  // signed for 5
  auto upper = unsigned_vote;
  std::string sig = upper["signature"];
  // The first four characters stay as they are and the rest goes to upper case. A signature
  // spelled that way is refused, although the address of a voter may be written in either case.
  for (std::size_t i = 4; i < sig.size(); ++i) sig[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(sig[i])));
  upper["signature"] = sig;
  // The signature is genuine but made by a for a's own address; putting b's address in the voter
  // field must not turn it into b's vote.
  auto other_signer = json::parse(vote_params(node, a, "prop_0", true, 5));
  other_signer["voter"] = b.address;
  struct Case {
    std::string params;
    std::string answer;
  };
  // The three groups are told apart by what is wrong: the signature, the standing of a correctly
  // signed vote, or the request itself. b holds 50 coins, so 51 is one too many. The vote on
  // prop_7 is signed over an empty hash, yet the answer is that the proposal is missing. Without a
  // voter the refusal has the parameter code -32602.
  const Case cases[] = {
      {without.dump(), testing::rpc_refused(-32000, "Invalid signature")},
      {tampered.dump(), testing::rpc_refused(-32000, "Invalid signature")},
      {upper.dump(), testing::rpc_refused(-32000, "Invalid signature")},
      {other_signer.dump(), testing::rpc_refused(-32000, "Invalid signature")},
      {vote_params(node, a, "prop_0", false, 1), testing::rpc_refused(-32000, "Already voted")},
      {vote_params(node, b, "prop_0", true, 51), testing::rpc_refused(-32000, "Vote power exceeds voting power")},
      {vote_params(node, poor, "prop_0", true, 1), testing::rpc_refused(-32000, "Vote power exceeds voting power")},
      {vote_params(node, b, "prop_7", true, 1), testing::rpc_refused(-32000, "Proposal not found")},
      {R"({"proposal_id":"prop_0","approve":true})", testing::rpc_refused(-32602, "Invalid params: proposal_id, voter required")},
  };
  // The cases run one after another against the same proposal, so a refused vote that was counted
  // after all would show in the figures read next.
  for (const auto& c : cases) EXPECT_EQ(node.call("gov_vote", c.params), c.answer) << c.params;
  const auto p = proposals(node)[0];
  // These ten are the votes a cast before the loop.
  EXPECT_EQ(p["votes_for"], 10);
  EXPECT_EQ(p["votes_against"], 0);
  // The whole balance may be used, once.
  EXPECT_EQ(node.call_json("gov_vote", vote_params(node, b, "prop_0", false, 50))["result"]["status"], "voted");
}

TEST(GovMethods, ParameterReading) {
  GovNode node;
  TestKey a(1), b(2), c(3);
  for (const auto* k : {&a, &b, &c}) node.fund(k->address, 100 * kCoin);
  // A title of the wrong type is treated like a missing one, with the same message as the next
  // request, which has no title at all.
  EXPECT_EQ(node.call("gov_propose", R"({"title":5,"proposer":"zPubx"})"),
            testing::rpc_refused(-32602, "Invalid params: title, proposer required"));
  EXPECT_EQ(node.call("gov_propose", R"({"description":"d","proposer":"zPubx"})"),
            testing::rpc_refused(-32602, "Invalid params: title, proposer required"));
  // Leaving out the description is allowed: this request gets past the reading of its parameters
  // and fails at the signature.
  EXPECT_EQ(node.call("gov_propose", R"({"title":"t","proposer":"zPubx"})"), testing::rpc_refused(-32000, "Invalid signature"));
  // The body is properly signed by a funded key, so the length of 257 characters is the one thing
  // wrong with it. It counts as a parameter error, not as a refusal by the governance rules.
  EXPECT_EQ(node.call("gov_propose", propose_params(a, std::string(257, 't'), "")),
            testing::rpc_refused(-32602, "Invalid params: title too long"));
  EXPECT_EQ(node.call("gov_execute", "{}"), testing::rpc_refused(-32602, "Invalid params: proposal_id required"));
  node.call("gov_propose", propose_params(a, "t", ""));

  // "approve" only as the literal true; "power" only as an integer, else 1.
  // The signature covers the values as the method reads them (approve false, power 1).
  const std::string msg_b = "gov_vote:" + json::array({"prop_0", b.address, false, 1, hash_of(node, "prop_0")}).dump();
  // The text "true" is not the literal and is read as false, and 2.5 is not an integer and becomes
  // 1. The signature was made over false and 1, so the vote passes only if the method checks the
  // values after reading them this way.
  json vote_b{{"proposal_id", "prop_0"}, {"voter", b.address}, {"approve", "true"}, {"power", 2.5},
              {"signature", b.sign(msg_b)}};
  EXPECT_EQ(node.call_json("gov_vote", vote_b.dump())["result"]["status"], "voted");
  // A power of 0 is an integer and is kept, not replaced by the default of 1; the signed text must
  // therefore say 0.
  const std::string msg_c = "gov_vote:" + json::array({"prop_0", c.address, true, 0, hash_of(node, "prop_0")}).dump();
  json vote_c{{"proposal_id", "prop_0"}, {"voter", c.address}, {"approve", true}, {"power", 0}, {"signature", c.sign(msg_c)}};
  EXPECT_EQ(node.call_json("gov_vote", vote_c.dump())["result"]["status"], "voted");
  const auto p = proposals(node)[0];
  // b's vote counts one against by the default power. c's vote was accepted but adds nothing in
  // favour.
  EXPECT_EQ(p["votes_against"], 1);
  EXPECT_EQ(p["votes_for"], 0);
}

// Proposals, votes and voters are written before the answer: a store opened
// afresh over the same data gives the same list, the next id and the one-vote rule.
TEST(GovMethods, StoredAcrossRestart) {
  // The proposals are left in two different states on purpose for the comparison: one executed,
  // the other open with a single vote.
  GovNode node;
  TestKey a(1), b(2);
  node.fund(a.address, 200 * kCoin);  // two deposits
  node.fund(b.address, 100 * kCoin);
  node.call("gov_propose", propose_params(a, "one", ""));
  node.call("gov_propose", propose_params(a, "two", ""));
  // Both proposals are open and hold all 200 of a's coins as deposits, yet a votes with 100 of
  // them. A deposit stops coins from being spent, not from voting.
  node.call("gov_vote", vote_params(node, a, "prop_1", true, 100));
  // Power is not used up by voting: after 100 on prop_1 the same account still votes on prop_0.
  node.call("gov_vote", vote_params(node, a, "prop_0", true, 1));
  node.call("gov_execute", R"({"proposal_id":"prop_1"})");
  // The list is kept as text, so counts, states, hashes and order are all compared at once after
  // the reopening.
  const std::string before = node.call("gov_proposals", "null");

  node.reopen_governance();
  EXPECT_EQ(node.call("gov_proposals", "null"), before);
  // The next number continues after the stored proposals. Starting again from zero would give an
  // id that is already taken.
  EXPECT_EQ(node.call_json("gov_propose", propose_params(b, "three", ""))["result"]["proposal_id"], "prop_2");
  // The vote is validly signed and now against, but the record of who voted was read back with the
  // proposal.
  EXPECT_EQ(node.call("gov_vote", vote_params(node, a, "prop_0", false, 1)), testing::rpc_refused(-32000, "Already voted"));
}

// A signed vote names the proposal's hash: a signature made for another
// proposal of the same id (another node's "prop_0") is refused. Proposals
// stored before votes named a hash keep their old text.
TEST(GovMethods, SignedVotesNameTheProposalItself) {
  GovNode node;
  TestKey a(1), b(2);
  node.fund(a.address, 100 * kCoin);
  node.fund(b.address, 100 * kCoin);
  node.call("gov_propose", propose_params(a, "Lower the fee", ""));
  // The body sent is the same for every call with one key; what varies is the array that gets
  // signed. That lets a test pair a correct request with a signature over some other text.
  auto signed_for = [&](const TestKey& key, const json& fields) {
    return json{{"proposal_id", "prop_0"}, {"voter", key.address}, {"approve", true}, {"power", 5},
                {"signature", key.sign("gov_vote:" + fields.dump())}}
        .dump();
  };
  // This record has the id, the proposer and the clock time of the node's own prop_0. The clock
  // does not move in this test, so the title is what sets the two apart.
  zchain::Proposal elsewhere{"prop_0", "Raise the fee", "", a.address};
  elsewhere.created_at = node.clock().now().seconds;
  const std::string other_hash = zchain::proposal_hash(elsewhere);
  // The old text of four fields, without a hash, is not enough for a proposal created by this
  // node.
  EXPECT_EQ(node.call("gov_vote", signed_for(b, json::array({"prop_0", b.address, true, 5}))),
            testing::rpc_refused(-32000, "Invalid signature"));
  // The fifth field is present but belongs to the other proposal, which is the case of a vote
  // carried over from another node.
  EXPECT_EQ(node.call("gov_vote", signed_for(b, json::array({"prop_0", b.address, true, 5, other_hash}))),
            testing::rpc_refused(-32000, "Invalid signature"));
  // With the hash of the proposal itself the same vote is accepted, so the two refusals above were
  // due to the hash alone.
  EXPECT_EQ(node.call_json("gov_vote", signed_for(b, json::array({"prop_0", b.address, true, 5, hash_of(node, "prop_0")})))
                ["result"]["status"],
            "voted");

  // A record written before hashes were named: both texts are read.
  ASSERT_TRUE(node.governance_store()->put("state:gov:prop:prop_1", R"(["prop_1","old","","zPubx",0,0,0])").ok());
  // The record was put into the store directly, past the governance object in use, so it becomes
  // visible once the store is read again.
  node.reopen_governance();
  // The helper writes "prop_0" into the body whatever is signed. The signature already names
  // prop_1, and the next line brings the body into line with it.
  auto old_text = json::parse(signed_for(a, json::array({"prop_1", a.address, true, 5})));
  old_text["proposal_id"] = "prop_1";
  EXPECT_EQ(node.call_json("gov_vote", old_text.dump())["result"]["status"], "voted");
  // The old text of the REST entrance has another order, with the address first, then the id and
  // the choice as a word; it too ends without a hash.
  const std::string rest_old = "POST /api/governance/vote:" + json::array({b.address, "prop_1", "yes"}).dump();
  EXPECT_EQ(node.post("/api/governance/vote", json{{"address", b.address}, {"proposalId", "prop_1"}, {"vote", "yes"},
                                                   {"signature", b.sign(rest_old)}}
                                                  .dump())
                .body,
            R"({"success":true})");
}

// Proposing costs a balance and a free place among one's open proposals;
// lists come a page at a time.
TEST(GovMethods, ProposingCostsAndListsComeInPages) {
  GovNode node;
  TestKey a(1), poor(2);
  node.fund(a.address, 300 * kCoin);  // three deposits
  // One unit below the deposit of 100 coins tests the exact edge of the requirement.
  node.fund(poor.address, 100 * kCoin - 1);
  EXPECT_EQ(node.call("gov_propose", propose_params(poor, "t", "")),
            testing::rpc_refused(-32000, "Proposing requires a balance of at least 100 ZANVO"));
  // An empty object lacks the required members and is turned away by the body reader, before any
  // governance rule applies.
  EXPECT_EQ(node.post("/api/governance/proposals", json::parse(R"({})").dump()).status, 422);
  // Three proposals use up both the places and the 300 coins of this account.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(node.call_json("gov_propose", propose_params(a, "t" + std::to_string(i), ""))["result"]["status"], "created");
  // The title is new, so the signature is a fresh one; the answer names the number of open
  // proposals.
  EXPECT_EQ(node.call("gov_propose", propose_params(a, "t3", "")),
            testing::rpc_refused(-32000, "Too many open proposals for this proposer"));
  // A rejected proposal no longer counts.
  ASSERT_EQ(node.call_json("gov_vote", vote_params(node, a, "prop_0", false, 100))["result"]["status"], "voted");
  // A hundred votes against and none in favour reach the quorum and lose, which closes the
  // proposal. The next call shows that its place and its 100 coins are free again.
  EXPECT_EQ(proposals(node)[0]["status"], "Rejected");
  EXPECT_EQ(node.call_json("gov_propose", propose_params(a, "t3", ""))["result"]["proposal_id"], "prop_3");

  // The seeds 10 to 59 are fifty proposers with three proposals each, 150 in all. With prop_0 to
  // prop_3 from above the store holds 154: one full page of 100 and a second of 54.
  for (unsigned char seed = 10; seed < 60; ++seed) {
    TestKey proposer(seed);
    node.fund(proposer.address, 300 * kCoin);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(node.call_json("gov_propose", propose_params(proposer, "p" + std::to_string(i), ""))["result"]["status"],
                "created");
  }
  const json first = proposals(node);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first[0]["id"], "prop_0");
  EXPECT_EQ(first[99]["id"], "prop_99");
  // Pages count from 1, so the second begins at prop_100.
  const json second = node.call_json("gov_list", R"({"page":2})")["result"];
  ASSERT_EQ(second.size(), 54u);
  EXPECT_EQ(second[0]["id"], "prop_100");
  // A page past the end is an empty list and not an error.
  EXPECT_EQ(node.call_json("gov_list", R"({"page":3})")["result"], json::array());
  // The REST route cuts its pages at the same places as the JSON-RPC method.
  const json rest_second = json::parse(node.get("/api/governance/proposals?page=2").body)["proposals"];
  EXPECT_EQ(rest_second, second);
  // Page 0 is read as the first page, while text that is no number is refused with 400.
  EXPECT_EQ(json::parse(node.get("/api/governance/proposals?page=0").body)["proposals"], first);
  EXPECT_EQ(node.get("/api/governance/proposals?page=x").status, 400);
  // Of the 154 proposals all but the rejected prop_0 are active. Rejected ones have no figure of
  // their own and show only in the total.
  EXPECT_EQ(node.get("/api/governance/stats").body, R"({"active":153,"executed":0,"passed":0,"quorum":100,"total_proposals":154})");
}

TEST(GovMethods, PrintedTitlesStayOnOneLine) {
  struct Case {
    std::string title;
    std::string printed;
  };
  // Each control character and each broken byte becomes one space. U+009B takes two bytes but
  // gives a single space, so with the space before it "csi" is followed by two. A lone 0x9b and a
  // cut-off 0xc3 count as broken bytes, while complete characters such as the accented letters and
  // the dash stay. The literal is split before "2J" because the hex escape would otherwise swallow
  // the 2 as another digit.
  const Case cases[] = {
      {"a\nb\rc\td", "a b c d"},
      {"csi \xc2\x9b" "2J", "csi  2J"},  // U+009B, a C1 control
      {"raw \x9b byte", "raw   byte"},
      {"cut \xc3", "cut  "},
      {"\x7f", " "},
      {"été \xe2\x80\x94 ok", "été \xe2\x80\x94 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.title), c.printed) << c.title;
}

// ---- REST -----------------------------------------------------------------------

std::string create_body(const TestKey& key, const std::string& address, const std::string& title,
                        const std::string& description) {
  // The signed text begins with the HTTP method and path and puts the address first, so it differs
  // from the one gov_propose expects even for the same proposal. The address is a separate
  // argument because a key may sign under another spelling of its own.
  const std::string message = "POST /api/governance/proposals:" + json::array({address, title, description}).dump();
  return json{{"address", address}, {"title", title}, {"description", description}, {"signature", key.sign(message)}}.dump();
}

std::string rest_vote_body(GovNode& node, const TestKey& key, const std::string& id, const std::string& vote) {
  // The choice is signed as the very word that is sent. No power is named, since a vote by this
  // route weighs 1.
  const std::string message = "POST /api/governance/vote:" + json::array({key.address, id, vote, hash_of(node, id)}).dump();
  return json{{"address", key.address}, {"proposalId", id}, {"vote", vote}, {"signature", key.sign(message)}}.dump();
}

// One account votes once on a proposal however its address is spelled
// ("zPub" or "0x", either letter case) and whichever door the vote comes
// through: the second vote is refused and its weight never counts.
TEST(GovVotes, OneVotePerAccountWhateverItsSpelling) {
  GovNode node;
  TestKey voter(1);
  node.fund(voter.address, 100 * kCoin);
  // Dropping the four characters "zPub" leaves the digits that both forms of the address share.
  const std::string digits = voter.address.substr(4);
  std::string upper = digits;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // These are four spellings of a single account; one key signs for all of them.
  const std::string native = voter.address, evm = "0x" + digits, native_upper = "zPub" + upper, evm_upper = "0x" + upper;

  struct Vote {
    std::string spelling;
    bool rest;  // POST /api/governance/vote (weight 1), else gov_vote (weight 7)
  };
  // Each vote is signed by the one key for the address text it names; the
  // first is in favour, the second against.
  auto cast = [&](const std::string& id, const Vote& vote, bool in_favour) {
    // The two entrances differ in the order of the signed fields and in where they report a
    // refusal: a plain "error" text here, an "error" object with a message there. Both are turned
    // into "voted" or the bare reason, so the cases can be compared alike.
    if (vote.rest) {
      const std::string choice = in_favour ? "approve" : "against";
      const std::string message =
          "POST /api/governance/vote:" + json::array({vote.spelling, id, choice, hash_of(node, id)}).dump();
      const json body{{"address", vote.spelling}, {"proposalId", id}, {"vote", choice}, {"signature", voter.sign(message)}};
      const json answer = json::parse(node.post("/api/governance/vote", body.dump()).body);
      return answer.value("success", false) ? std::string("voted") : answer.value("error", std::string("?"));
    }
    // A weight of 7 differs from the REST weight of 1, so the count afterwards tells which of the
    // two votes was taken.
    const std::uint64_t power = 7;
    const std::string message =
        "gov_vote:" + json::array({id, vote.spelling, in_favour, power, hash_of(node, id)}).dump();
    const json params{{"proposal_id", id}, {"voter", vote.spelling}, {"approve", in_favour}, {"power", power},
                      {"signature", voter.sign(message)}};
    const json answer = node.call_json("gov_vote", params.dump());
    return answer.contains("result") ? answer["result"]["status"].get<std::string>()
                                     : answer["error"]["message"].get<std::string>();
  };
  struct Case {
    const char* name;
    Vote first, second;
  };
  // The pairs mix prefix, letter case and entrance, so that a comparison by plain text at any one
  // of these points would let a second vote through.
  const Case cases[] = {
      {"zPub then 0x, JSON-RPC", {native, false}, {evm, false}},
      {"0x then upper-case zPub, JSON-RPC then REST", {evm, false}, {native_upper, true}},
      {"zPub then upper-case 0x, REST then JSON-RPC", {native, true}, {evm_upper, false}},
      {"upper-case 0x then 0x, REST", {evm_upper, true}, {evm, true}},
      {"upper-case zPub then zPub, JSON-RPC", {native_upper, false}, {native, false}},
  };
  // Each case has its own proposer, funded for exactly one deposit, because the proposals of the
  // earlier cases stay open.
  unsigned char proposer_seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestKey proposer(proposer_seed++);
    node.fund(proposer.address, 100 * kCoin);
    const std::string id = node.call_json("gov_propose", propose_params(proposer, c.name, ""))["result"]["proposal_id"];
    ASSERT_EQ(cast(id, c.first, true), "voted");
    // The second vote goes against, so if it were counted it would appear in a figure that must
    // stay at zero.
    EXPECT_EQ(cast(id, c.second, false), "Already voted");
    const json shown = json::parse(node.get("/api/governance/proposals/" + id).body);
    // The expected count is the weight of the first vote's entrance. The voter's 100 coins serve
    // for every case, as votes on one proposal take nothing from another.
    EXPECT_EQ(shown["votes_for"], c.first.rest ? 1 : 7);
    EXPECT_EQ(shown["votes_against"], 0);
  }
}

TEST(GovRoutes, EmptyStoreAnswers) {
  GovNode node;
  EXPECT_EQ(node.get("/api/governance/stats").body, R"({"active":0,"executed":0,"passed":0,"quorum":100,"total_proposals":0})");
  EXPECT_EQ(node.get("/api/governance/proposals").body, R"({"proposals":[]})");
  // A missing proposal is answered with status 200 and an "error" member. hash_of() relies on that
  // form when it is asked for an unknown id.
  const auto show = node.get("/api/governance/proposals/prop_0");
  EXPECT_EQ(show.status, 200);
  EXPECT_EQ(show.body, R"({"error":"Proposal not found"})");
}

TEST(GovRoutes, CreateShareIdsAndVoteChoices) {
  GovNode node;
  TestKey a(1);
  node.fund(a.address, 200 * kCoin);  // two deposits
  // This first proposal comes through JSON-RPC, so the REST one below must get prop_1: both
  // entrances draw from the same sequence of ids.
  node.call("gov_propose", propose_params(a, "from rpc", ""));
  // A proposer in the "0x" form: verified against its native form, shown as sent.
  const std::string evm = "0x" + a.address.substr(4);
  const auto created = node.post("/api/governance/proposals", create_body(a, evm, "from rest", "d"));
  EXPECT_EQ(created.body, R"({"proposal_id":"prop_1","success":true})");
  EXPECT_EQ(node.get("/api/governance/proposals/prop_1").body,
            R"({"description":"d","id":"prop_1","proposal_hash":")" + hash_of(node, "prop_1") + R"(","proposer":")" + evm +
                R"(","status":"Active","title":"from rest","votes_against":0,"votes_for":0})");
  // No proposal was given the category "x", and still the whole list comes back, so the category
  // in the query does not narrow it.
  EXPECT_EQ(node.get("/api/governance/proposals?status=Active&category=x").body, node.get("/api/governance/proposals").body);

  // Taking the signature out of an otherwise valid body leads to a refusal by the governance
  // rules, reported in the body, and not to an error of the body reader.
  auto unsigned_body = json::parse(create_body(a, a.address, "x", "y"));
  unsigned_body.erase("signature");
  EXPECT_EQ(node.post("/api/governance/proposals", unsigned_body.dump()).body, R"({"error":"Invalid signature","success":false})");

  // Choice table: only these three exact words count in favour.
  struct Choice {
    const char* vote;
    bool in_favour;
  };
  // Any other word, even the empty one, is still accepted as a vote but adds nothing in favour.
  // Case matters: "yes" is in favour and "YES" is not.
  const Choice choices[] = {{"approve", true}, {"for", true},     {"yes", true},     {"Approve", false},
                            {"YES", false},    {"against", false}, {"abstain", false}, {"", false}};
  // Every choice needs a voter of its own because an account votes once; the seeds run from 10 to
  // 17.
  unsigned char seed = 10;
  for (const auto& c : choices) {
    TestKey voter(seed++);
    node.fund(voter.address, kCoin);
    // Index 1 is prop_1. Taking the difference of two readings makes each case independent of the
    // votes cast before it.
    const auto before = node.call_json("gov_proposals", "null")["result"][1];
    EXPECT_EQ(node.post("/api/governance/vote", rest_vote_body(node, voter, "prop_1", c.vote)).body, R"({"success":true})") << c.vote;
    const auto after = node.call_json("gov_proposals", "null")["result"][1];
    EXPECT_EQ(after["votes_for"].get<int>() - before["votes_for"].get<int>(), c.in_favour ? 1 : 0) << c.vote;
  }
  // A second vote, a voter without a whole coin, an unsigned vote.
  TestKey first(10), poor(30);
  // One unit short of a coin rounds down to a power of 0, below the weight of 1 that this route
  // uses.
  node.fund(poor.address, kCoin - 1);
  EXPECT_EQ(node.post("/api/governance/vote", rest_vote_body(node, first, "prop_1", "yes")).body,
            R"({"error":"Already voted","success":false})");
  EXPECT_EQ(node.post("/api/governance/vote", rest_vote_body(node, poor, "prop_1", "yes")).body,
            R"({"error":"Vote power exceeds voting power","success":false})");
  EXPECT_EQ(node.post("/api/governance/vote", R"({"address":"x","proposalId":"prop_1","vote":"yes"})").body,
            R"({"error":"Invalid signature","success":false})");
  // The vote is signed over an empty hash, but the missing proposal is what the answer reports.
  EXPECT_EQ(node.post("/api/governance/vote", rest_vote_body(node, a, "prop_9", "yes")).body,
            R"({"error":"Proposal not found","success":false})");
  // The eight accepted votes together stay far below the quorum of 100, so both proposals are
  // still active.
  EXPECT_EQ(node.get("/api/governance/stats").body, R"({"active":2,"executed":0,"passed":0,"quorum":100,"total_proposals":2})");
}

TEST(GovRoutes, BodyReaderRefusals) {
  // No account is funded: these bodies are turned away while being read, before balances matter.
  GovNode node;
  const std::string proposals = "/api/governance/proposals", vote = "/api/governance/vote";
  struct Case {
    std::string route;
    std::string body;
    std::string content_type;
    int status;
  };
  // The status tells the kind of failure: 400 for text that is not JSON, 415 for another content
  // type, 422 for sound JSON of the wrong shape. A duration must be written as a whole number that
  // is not negative, so 30.0 is refused although its value is whole.
  const Case cases[] = {
      {proposals, R"({"address":"a","title":"t"})", "application/json", 422},  // description missing
      {proposals, R"({"address":"a","title":"t","description":"d","durationDays":7.5})", "application/json", 422},
      {proposals, R"({"address":"a","title":"t","description":"d","durationDays":-1})", "application/json", 422},
      {proposals, R"({"address":"a","title":"t","description":"d","durationDays":30.0})", "application/json", 422},
      {proposals, R"({"address":"a","title":5,"description":"d"})", "application/json", 422},
      {proposals, R"(["a","t","d"])", "application/json", 422},  // array of another length
      {proposals, "{", "application/json", 400},
      {proposals, R"({"address":"a","title":"t","description":"d"})", "text/plain", 415},
      // A required member given as null is missing, not an empty text.
      {proposals, R"({"address":"a","title":null,"description":"d"})", "application/json", 422},
      {vote, R"({"address":"a","proposalId":"prop_0","vote":null})", "application/json", 422},
      {vote, R"(["a",null,"yes",null])", "application/json", 422},
  };
  for (const auto& c : cases)
    EXPECT_EQ(node.post(c.route, c.body, c.content_type).status, c.status) << c.route << " " << c.body;
  // The rules of every "/api" body: a repeated member, a byte-order mark.
  const Case reader_cases[] = {
      {proposals, R"({"address":"a","title":"t","title":"u","description":"d"})", "application/json", 422},
      {proposals, "\xEF\xBB\xBF" R"({"address":"a","title":"t","description":"d"})", "application/json", 400},
      {proposals, R"({"address":"a","title":"t","description":"d","password":null,"password":"p"})", "application/json", 422},
      // A number past the double range is malformed, also in an extra member.
      {proposals, R"({"address":"a","title":"t","description":"d","x":[[[1e400]]],"x":2})", "application/json", 400},
  };
  // These bodies concern the reading rules themselves. A repeated member is refused even when its
  // first value was null, and the number 1e400 spoils the text although nothing would read the
  // member it stands in.
  for (const auto& c : reader_cases) {
    const auto answer = node.post(c.route, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.body << " -> " << answer.body;
  }
  // The column points at the end of the repeated name: the text up to the first comma is 15
  // characters long, the id member brings it to 32, the first vote to 45, and the second "vote"
  // with its quotes ends at 51.
  EXPECT_EQ(node.post("/api/governance/vote", R"({"address":"a","proposalId":"p","vote":"yes","vote":"no"})").body,
            "Failed to deserialize the JSON body into the target type: duplicate field `vote` at line 1 column 51");
  // Here the column is that of the wrong value: the brace, the quoted name and the colon fill 11
  // characters, and the 1 is the twelfth.
  EXPECT_EQ(node.post("/api/promo/purchase", R"({"address":1})").body,
            "Failed to deserialize the JSON body into the target type: address: invalid type: integer `1`, expected a "
            "string at line 1 column 12");
  EXPECT_EQ(node.post("/api/faucet", R"(["a","b"])").status, 400);
  // Accepted records (then refused by the signature, with 200), text after the value included.
  for (const char* body : {R"({"address":"a","title":"t","description":"d","durationDays":30,"category":"c"})",
                           R"(["a","t","d",null,null,30])", R"({"address":"a","title":"t","description":"d"} tail)",
                           R"({"address":"a","title":"t","description":"d","x":[[[1e300]]],"x":2})"})
    EXPECT_EQ(node.post("/api/governance/proposals", body).body, R"({"error":"Invalid signature","success":false})") << body;
}

TEST(GovRoutes, VotingPowerAndDelegation) {
  GovNode node;
  TestKey a(1);
  // One and a half coins give a voting power of 1, because parts of a coin do not count.
  node.fund(a.address, 3 * kCoin / 2);
  const std::string upper_evm = "0x" + [&] {
    std::string digits = a.address.substr(4);
    for (auto& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return digits;
  }();
  // The question uses the "0x" form in capitals, and the answer names the account by its native
  // address.
  EXPECT_EQ(node.get("/api/governance/voting-power/" + upper_evm).body,
            R"({"address":")" + a.address + R"(","voting_power":1})");
  // An address without any balance is no error; it has a power of 0 and is shown as it was given.
  EXPECT_EQ(node.get("/api/governance/voting-power/zPubnothing").body, R"({"address":"zPubnothing","voting_power":0})");

  // Unlike the voting power route, this one returns the address just as it was written and does
  // not turn it into the native form.
  EXPECT_EQ(node.get("/api/governance/delegation/0xAB").body, R"({"address":"0xAB","delegated_power":0,"delegated_to":null})");
  // The values are echoed with whatever JSON type they have, here a text and an object.
  EXPECT_EQ(node.post("/api/governance/delegate", R"({"from":"a","to":{"x":1}})").body,
            R"({"from":"a","message":"Vote delegation recorded","success":true,"to":{"x":1}})");
  // None of these bodies is an object, so there are no members to read; they are accepted and the
  // echoed fields are null.
  for (const char* body : {"[1,2]", "\"s\"", "5", "true", "null"}) {
    EXPECT_EQ(node.post("/api/governance/delegate", body).body,
              R"({"from":null,"message":"Vote delegation recorded","success":true,"to":null})") << body;
    EXPECT_EQ(node.post("/api/governance/revoke-delegation", body).body,
              R"({"address":null,"message":"Delegation revoked","success":true})") << body;
  }
  EXPECT_EQ(node.get("/api/governance/delegation/a").body, R"({"address":"a","delegated_power":0,"delegated_to":null})");
  // Text that is not JSON is still refused, however loosely the values themselves are read.
  EXPECT_EQ(node.post("/api/governance/delegate", "{", "application/json").status, 400);
}

// A signed proposal body sent again, by either entrance, opens nothing more:
// each signature opens one proposal, also once the store is read afresh.
TEST(GovMethods, OneSignedBodySentTwiceOpensOneProposal) {
  GovNode node;
  TestKey a(1);
  // The balance covers many deposits and the test opens three proposals in all, so neither the
  // deposit nor the limit on open places can be the cause of a refusal.
  node.fund(a.address, 1000 * kCoin);
  const std::string body = propose_params(a, "Lower the fee", "");
  EXPECT_EQ(node.call("gov_propose", body),
            R"({"jsonrpc":"2.0","result":{"proposal_id":"prop_0","status":"created"},"id":1})");
  // The body is the same text with the same signature, and this second sending must not create
  // prop_1.
  EXPECT_EQ(node.call("gov_propose", body), testing::rpc_refused(-32000, "Signature already used"));
  // The content matches the first proposal, but the REST text that is signed differs, so this is
  // another signature and opens a proposal of its own.
  const std::string rest_body = create_body(a, a.address, "Lower the fee", "");
  EXPECT_EQ(node.post("/api/governance/proposals", rest_body).body, R"({"proposal_id":"prop_1","success":true})");
  EXPECT_EQ(node.post("/api/governance/proposals", rest_body).body, R"({"error":"Signature already used","success":false})");
  node.reopen_governance();
  // The used signatures are stored with the proposals. Kept in memory alone, they would be
  // forgotten here and the old body would open another proposal.
  EXPECT_EQ(node.call("gov_propose", body), testing::rpc_refused(-32000, "Signature already used"));
  EXPECT_EQ(proposals(node).size(), 2u);
  // Signed afresh (another body), the same proposer is served.
  EXPECT_EQ(node.call_json("gov_propose", propose_params(a, "Lower the fee", "again"))["result"]["proposal_id"], "prop_2");
}

// Seven days after its creation a proposal stops taking votes: an Active one
// is Rejected and frees its place and its deposit; a Passed one may still be
// executed.
TEST(GovMethods, ExpiredProposalTakesNoVotesAndFreesItsPlace) {
  GovNode node;
  TestKey a(1), b(2);
  node.fund(a.address, 300 * kCoin);
  node.fund(b.address, 100 * kCoin);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(node.call_json("gov_propose", propose_params(a, "p" + std::to_string(i), ""))["result"]["status"], "created");
  // This single vote reaches the quorum, so prop_1 is Passed while the other two stay Active.
  ASSERT_EQ(node.call_json("gov_vote", vote_params(node, b, "prop_1", true, 100))["result"]["status"], "voted");
  // Passing does not free a place while the voting period runs: the Passed proposal still counts
  // among the three.
  EXPECT_EQ(node.call("gov_propose", propose_params(a, "p3", "")),
            testing::rpc_refused(-32000, "Too many open proposals for this proposer"));
  // The vote is signed before the deadline and sent after it. Its text names no time, so the
  // moment of sending decides.
  const std::string early_vote = vote_params(node, b, "prop_0", true, 1);

  // The period ends exactly kVotingPeriodSeconds after creation: one second earlier the proposal
  // is still Active, and the next second closes it.
  node.clock().advance(zchain::kVotingPeriodSeconds - 1);
  EXPECT_EQ(proposals(node)[0]["status"], "Active");
  node.clock().advance(1);
  // No vote or other change happened in between; the list shows the new state by the clock alone.
  const json listed = proposals(node);
  EXPECT_EQ(listed[0]["status"], "Rejected");
  EXPECT_EQ(listed[1]["status"], "Passed");
  // The two expired proposals appear only in the total of 3, as rejected ones have no figure of
  // their own.
  EXPECT_EQ(node.get("/api/governance/stats").body, R"({"active":0,"executed":0,"passed":1,"quorum":100,"total_proposals":3})");
  EXPECT_EQ(node.call("gov_vote", early_vote), testing::rpc_refused(-32000, "Proposal already finalized"));
  // A Passed proposal is not final, so a late vote on it is refused for the ended period, with a
  // message different from that of a Rejected one. Otherwise late votes could still turn the
  // result.
  EXPECT_EQ(node.call("gov_vote", vote_params(node, a, "prop_1", false, 1)), testing::rpc_refused(-32000, "Voting period ended"));
  EXPECT_EQ(node.post("/api/governance/vote", rest_vote_body(node, a, "prop_2", "yes")).body,
            R"({"error":"Proposal already finalized","success":false})");
  // All three deposits are released, the one of the Passed proposal included, although it has not
  // been executed yet.
  EXPECT_EQ(zchain::held_for_proposals(node.chain(), a.address), 0);
  EXPECT_EQ(node.call_json("gov_propose", propose_params(a, "p3", ""))["result"]["proposal_id"], "prop_3");
  // Execution has no deadline at the end of voting; passing in time is enough.
  EXPECT_EQ(node.call("gov_execute", R"({"proposal_id":"prop_1"})"), R"({"jsonrpc":"2.0","result":{"status":"executed"},"id":1})");
  // Stored as it ended.
  node.reopen_governance();
  EXPECT_EQ(proposals(node)[0]["status"], "Rejected");
}

// The attack of a chain of fresh keys: a key that opened a proposal cannot
// pass the held coins on, so 200 coins passed down fresh keys open one
// proposal, not thousands.
TEST(GovMethods, HeldDepositsStopAChainOfFreshKeys) {
  GovNode node;
  TestKey first(1);
  node.fund(first.address, 200 * kCoin);
  ASSERT_EQ(node.call_json("gov_propose", propose_params(first, "spam", ""))["result"]["proposal_id"], "prop_0");
  // This tries to send the whole balance of 200 coins, of which 100 are held for prop_0.
  ztx::ZTx all{first.address, TestKey(2).address, 200 * kCoin, 0, 1, "", {}};
  EXPECT_EQ(zchain::submit_transfer(node.chain(), all, true).error(),
            "Insufficient balance: 100 ZANVO held as deposit of open governance proposals");
  // The count starts with prop_0, which the first key has already opened.
  int opened = 1;
  TestKey holder = first;
  // Up to ten fresh keys take their turn. The first key can pass on 100 coins, the next receives
  // 99.99 and fails to propose, so it holds no deposit and passes everything on. The sum shrinks
  // with each royalty and cannot reach 100 again.
  for (unsigned char seed = 2; seed < 12; ++seed) {
    // Everything it may still spend goes to the next fresh key, which proposes.
    const ztypes::Amount spendable =
        zchain::balance_of(node.chain(), holder.address) - zchain::held_for_proposals(node.chain(), holder.address);
    // With nothing left to pass on the chain ends early instead of sending an empty transfer.
    if (spendable == 0) break;
    TestKey next(seed);
    ztx::ZTx pass{holder.address, next.address, spendable, 0, seed, "", {}};
    ASSERT_TRUE(zchain::submit_transfer(node.chain(), pass, true).ok());
    holder = next;
    // A refusal is expected here and does not stop the loop; a call is counted only when it
    // returned a result.
    if (node.call_json("gov_propose", propose_params(holder, "spam", "")).contains("result")) ++opened;
  }
  EXPECT_EQ(opened, 1);  // the next key holds 99.99 coins after the royalty
  // The last holder has no open proposal, so the balance is what stops it.
  EXPECT_EQ(node.call("gov_propose", propose_params(holder, "spam", "")),
            testing::rpc_refused(-32000, "Proposing requires a balance of at least 100 ZANVO"));
}

}  // namespace
}  // namespace zapi
