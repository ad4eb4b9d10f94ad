// The real node program on loopback: the faucet funds a fresh key that then
// pays; governance from two funded keys; the QR image read back by a decoder;
// the geo answer; and every write answered as done still there after kill -9.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::shell_quote;
using ztest::signer;

// Private keys as bare hex, the form the signer takes on its command line. The tests derive each
// address from its key with the signer's address command, so changing a key changes its address
// everywhere at once.
const std::string kSecretA = "4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1";
const std::string kSecretB = "6c079ffaf1bb4ad0b8c3bac63a1f696cca8be0140be28ced23ab93713acc830a";
// An address that only receives: no key for it exists here, so nothing can sign on its behalf.
const std::string kReceiver = "zPub00000000000000000000000000000000000000aa";
// Used by ProducingNode twice: to set the node up as this validator, and to sign the mine_block
// request.
const std::string kValidatorSecret = "8c0742b633c0d6de3d306b9110089eb51307b4bd457c2fc088a72de9e784bddc";

// Selects the test network through the environment. A node started with default options refuses
// the faucet with 403, so the tests that need coins start from here.
NodeOptions testnet_options() {
  NodeOptions options;
  options.env["NETWORK"] = "testnet";
  return options;
}

// The same data directory, started again.
NodeOptions restart_options(const NodeProcess& crashed) {
  // Only the data directory is carried over from the killed node; arguments given to it are not.
  // Whatever the new process knows of the old one, it has read from disk.
  NodeOptions options = testnet_options();
  options.data_dir = crashed.data_dir();
  return options;
}

// Returns the whole reply, so a caller can look under "result" or under "error". A nullptr for
// params is sent as the JSON text null.
json rpc(const NodeProcess& node, const std::string& method, const json& params) {
  return ztest::rpc_call(node, method, params.dump());
}

// Balances are decimal strings and are compared as text: 99 coins are 99000000000000000000 units,
// more than a 64-bit integer holds. A result without a balance gives "?", which matches no
// expected amount.
std::string balance(const NodeProcess& node, const std::string& address) {
  return rpc(node, "get_account_balance", {{"address", address}})["result"].value("balance", "?");
}

// Signs and sends one proposal. The text signed is the method name, a colon and a compact JSON
// array, for example gov_propose:["Lower the fee","","zPub..."]. Its quotes and spaces are why it
// goes through shell_quote. The empty second element has no counterpart among the fields sent.
json propose(const NodeProcess& node, const std::string& secret, const std::string& address, const std::string& title) {
  const std::string message = "gov_propose:" + json::array({title, "", address}).dump();
  return rpc(node, "gov_propose",
             {{"title", title}, {"proposer", address}, {"signature", signer("sign-text " + secret + " " + shell_quote(message))}});
}

// A vote signed as a wallet signs it: for the proposal the node shows, named by its hash.
json vote(const NodeProcess& node, const std::string& secret, const std::string& address, const std::string& id,
          bool approve, std::uint64_t power) {
  // The hash is signed but not sent, so the node has to check the signature against the hash it
  // holds itself. The extra GET means the proposal has to exist before this is called.
  const std::string hash = json::parse(node.get("/api/governance/proposals/" + id).body).value("proposal_hash", "");
  // The approval and the power go in as a JSON boolean and number, not as strings:
  // gov_vote:["prop_0","zPub...",true,70,"<hash>"]. The same values must stand in the request
  // below, or the signature no longer covers what is asked.
  const std::string message = "gov_vote:" + json::array({id, address, approve, power, hash}).dump();
  return rpc(node, "gov_vote",
             {{"proposal_id", id}, {"voter", address}, {"approve", approve}, {"power", power},
              {"signature", signer("sign-text " + secret + " " + shell_quote(message))}});
}

TEST(GovernanceNode, FaucetFundsAFreshKeyThatPaysAndSurvivesKill) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  const std::string fresh = signer("address " + kSecretA);
  NodeProcess node(testnet_options());
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();

  const json granted = rpc(node, "faucet_claim", {{"address", fresh}});
  ASSERT_EQ(granted["result"]["new_balance_wei"], "10000000000000000000") << granted.dump();
  // The message carries the time left, so this claim has to follow the first at once; a slow step
  // put between them would change the text.
  EXPECT_EQ(rpc(node, "faucet_claim", {{"address", fresh}})["error"]["message"], "Faucet cooldown — retry in 23h59min.");
  // Pays 2 of the 10 coins just granted. The sender's balance falls by exactly the amount, which
  // is why 8000000000000000000 is expected below.
  const json payment = json::parse(signer("transfer " + kSecretA + " " + kReceiver + " 2000000000000000000 0 1"));
  const json paid = rpc(node, "submit_transaction", payment);
  ASSERT_EQ(paid["result"]["status"], "confirmed") << paid.dump();
  // Claimed before the balances are read, so that the snapshots include its effect and the
  // restarted node can be asked to refuse the same claim.
  const json released = rpc(node, "trigger_vesting_claim", nullptr);
  ASSERT_EQ(released["result"]["success"], true) << released.dump();

  // The snapshots are taken after the last write and before the kill. Any write added between them
  // and the kill would make the comparisons after the restart fail.
  const std::string fresh_before = balance(node, fresh);
  const std::string receiver_before = balance(node, kReceiver);
  const std::string creator_before = balance(node, "zPub0000000000000000000000000000000000000003");
  const json vesting_before = rpc(node, "get_vesting_info", nullptr);
  EXPECT_EQ(fresh_before, "8000000000000000000");
  // A killed process gets no chance to save anything on its way out: what the next one finds was
  // already stored.
  node.kill();

  NodeProcess again(restart_options(node));
  ASSERT_TRUE(again.wait_for_health()) << again.stderr_text();
  EXPECT_EQ(balance(again, fresh), fresh_before);
  EXPECT_EQ(balance(again, kReceiver), receiver_before);
  EXPECT_EQ(balance(again, "zPub0000000000000000000000000000000000000003"), creator_before);
  EXPECT_EQ(rpc(again, "get_vesting_info", nullptr), vesting_before);
  // The second claim must be refused, since the first one survived. The message ends with a time
  // that varies, so only its beginning is compared: rfind from position 0 returns 0 exactly when
  // the text starts with the prefix.
  const std::string again_text = rpc(again, "trigger_vesting_claim", nullptr)["error"]["message"];
  EXPECT_EQ(again_text.rfind("Aucun token disponible — prochain unlock le : ", 0), 0u) << again_text;
}

TEST(GovernanceNode, ProposeVoteExecuteAndRestart) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  const std::string a = signer("address " + kSecretA);
  const std::string b = signer("address " + kSecretB);
  NodeProcess node(testnet_options());
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // Both keys are funded before the proposal is made, because voting power is fixed by what a
  // voter holds at that moment.
  for (const auto& who : {a, b}) {
    const auto funded = node.post("/api/faucet", json{{"address", who}}.dump());
    ASSERT_EQ(json::parse(funded.body)["success"], true) << funded.body;
  }
  EXPECT_EQ(propose(node, kSecretA, a, "Lower the fee")["result"]["proposal_id"], "prop_0");
  // The request has no signature at all, and is answered as one with a wrong signature. It takes
  // no proposal number.
  EXPECT_EQ(rpc(node, "gov_propose", {{"title", "t"}, {"proposer", a}})["error"]["message"], "Invalid signature");
  // A holds 100, so 101 is one too many. The refusal must not use up A's vote: the 70 that follows
  // is accepted, although A's coins are also held as the proposal's deposit.
  EXPECT_EQ(vote(node, kSecretA, a, "prop_0", true, 101)["error"]["message"], "Vote power exceeds voting power");
  EXPECT_EQ(vote(node, kSecretA, a, "prop_0", true, 70)["result"]["status"], "voted");
  // 70 and 1 together would still be within A's 100; it is the second vote itself that is refused,
  // whatever its power.
  EXPECT_EQ(vote(node, kSecretA, a, "prop_0", true, 1)["error"]["message"], "Already voted");
  // This vote closes the proposal: 70 + 30 reaches the quorum of 100, and 70 for against 30 makes
  // it Passed. The list is read straight afterwards, with no waiting.
  EXPECT_EQ(vote(node, kSecretB, b, "prop_0", false, 30)["result"]["status"], "voted");
  const json listed = rpc(node, "gov_list", nullptr)["result"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "Passed");
  EXPECT_EQ(node.get("/api/governance/stats").body, R"({"active":0,"executed":0,"passed":1,"quorum":100,"total_proposals":1})");
  EXPECT_EQ(rpc(node, "gov_execute", {{"proposal_id", "prop_0"}})["result"]["status"], "executed");
  // The line is waited for rather than looked up once, since the process's output may reach the
  // test later than the HTTP answer.
  EXPECT_TRUE(node.wait_for_stdout("Executing proposal: Lower the fee"));
  // Taken after the execution, so the byte-for-byte comparison below also covers the executed
  // state.
  const std::string list_before = node.get("/api/governance/proposals").body;
  node.kill();

  NodeProcess again(restart_options(node));
  ASSERT_TRUE(again.wait_for_health()) << again.stderr_text();
  EXPECT_EQ(again.get("/api/governance/proposals").body, list_before);
  // B has voted on prop_0 already, yet the answer names the closed proposal: that check comes
  // before the one for a repeated vote.
  EXPECT_EQ(vote(again, kSecretB, b, "prop_0", true, 1)["error"]["message"], "Proposal already finalized");
  // The numbering goes on after the restart; starting again from prop_0 would clash with the
  // stored proposal.
  EXPECT_EQ(propose(again, kSecretB, b, "Next")["result"]["proposal_id"], "prop_1");
  // A power of 5 stays far below the quorum, so prop_1 is still open after the next kill. The
  // answer "Already voted" then shows that the single vote was stored, not just a closed proposal.
  EXPECT_EQ(vote(again, kSecretA, a, "prop_1", true, 5)["result"]["status"], "voted");
  again.kill();
  NodeProcess third(restart_options(again));
  ASSERT_TRUE(third.wait_for_health()) << third.stderr_text();
  EXPECT_EQ(vote(third, kSecretA, a, "prop_1", true, 5)["error"]["message"], "Already voted");
}

// Funds an address over the HTTP route. It gives enough for one proposal deposit of 100, where the
// faucet_claim call gives 10 coins.
json faucet(const NodeProcess& node, const std::string& address) {
  return json::parse(node.post("/api/faucet", json{{"address", address}}.dump()).body);
}

// Proposing holds a deposit from the proposer's balance until the proposal
// closes, so one key's coins open one proposal at a time; one signed request
// opens one proposal; the lists come a page at a time; a closed proposal
// frees its deposit; all of it holds after a restart.
TEST(GovernanceNode, ProposalSpamIsBoundedAndListsArePaged) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  const std::string a = signer("address " + kSecretA);
  const std::string b = signer("address " + kSecretB);
  NodeProcess node(testnet_options());
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // With no coins the answer names the minimum balance; with coins that are already held it is the
  // other message, in held below. The refused attempt uses no number, as the next proposal is
  // still prop_0.
  EXPECT_EQ(propose(node, kSecretA, a, "from nothing")["error"]["message"],
            "Proposing requires a balance of at least 100 ZANVO");
  ASSERT_EQ(faucet(node, a)["success"], true);
  ASSERT_EQ(faucet(node, b)["success"], true);
  ASSERT_EQ(propose(node, kSecretA, a, "spam 0")["result"]["proposal_id"], "prop_0");
  // The same signed body again opens nothing.
  const std::string message = "gov_propose:" + json::array({"spam 0", "", a}).dump();
  // Ethers signs deterministically, so signing the same text with the same key gives the very
  // signature that propose() sent for "spam 0".
  const json replay = {{"title", "spam 0"}, {"proposer", a}, {"signature", signer("sign-text " + kSecretA + " " + shell_quote(message))}};
  // A's coins are held by now, so the deposit check would refuse this too. The message shows that
  // the signature is looked at first.
  EXPECT_EQ(rpc(node, "gov_propose", replay)["error"]["message"], "Signature already used");
  const std::string held =
      "Insufficient spendable balance for the proposal deposit of 100 ZANVO (held until the proposal closes)";
  EXPECT_EQ(propose(node, kSecretA, a, "spam 1")["error"]["message"], held);
  // The deposit is counted per proposer: A's open proposal does not stop B.
  EXPECT_EQ(propose(node, kSecretB, b, "Other voice")["result"]["proposal_id"], "prop_1");
  EXPECT_EQ(json::parse(node.get("/api/governance/proposals").body)["proposals"].size(), 2u);
  // Two proposals fit on the first page. A page past the end is an empty list and not an error,
  // over HTTP as well as over RPC.
  EXPECT_EQ(node.get("/api/governance/proposals?page=2").body, R"({"proposals":[]})");
  EXPECT_EQ(rpc(node, "gov_list", {{"page", 2}})["result"], json::array());
  node.kill();

  NodeProcess again(restart_options(node));
  ASSERT_TRUE(again.wait_for_health()) << again.stderr_text();
  // Both the used signatures and the held deposit have to be read back from disk. Without the
  // first, a restart would let an old request open a proposal again; without the second, A could
  // propose twice with the same coins.
  EXPECT_EQ(rpc(again, "gov_propose", replay)["error"]["message"], "Signature already used");
  EXPECT_EQ(propose(again, kSecretA, a, "spam 1")["error"]["message"], held);
  // Rejected, the proposal frees its deposit.
  ASSERT_EQ(vote(again, kSecretB, b, "prop_0", false, 100)["result"]["status"], "voted");
  // This is the same signed text that was refused twice above. It is accepted now, so a refused
  // proposal does not use up its signature. The 100 votes against reached the quorum alone and
  // closed prop_0.
  EXPECT_EQ(propose(again, kSecretA, a, "spam 1")["result"]["proposal_id"], "prop_2");
}

// The same coins cannot vote twice: A votes, pays C, and C may vote only with
// what it held when the proposal was made (nothing), also after a restart.
TEST(GovernanceNode, CoinsThatVotedCannotVoteAgainElsewhere) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  const std::string a = signer("address " + kSecretA);
  const std::string b = signer("address " + kSecretB);
  const std::string c_secret = "7c017ed08f7726f1d497eef0fe558cb8f8ec1f94c9677eddb989033fdc17aaa7";
  const std::string c = signer("address " + c_secret);
  NodeProcess node(testnet_options());
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  ASSERT_EQ(faucet(node, a)["success"], true);
  ASSERT_EQ(faucet(node, b)["success"], true);
  // The order matters: A and B are funded before the proposal and C only after it, so C's voting
  // power for prop_0 is nothing.
  ASSERT_EQ(propose(node, kSecretB, b, "Double vote")["result"]["proposal_id"], "prop_0");
  // 99 is one short of the quorum of 100. A vote of 100 would close the proposal, and C's attempts
  // would then be refused for that reason instead.
  ASSERT_EQ(vote(node, kSecretA, a, "prop_0", true, 99)["result"]["status"], "voted");
  const json pay = json::parse(signer("transfer " + kSecretA + " " + c + " 99000000000000000000 0 1"));
  ASSERT_EQ(rpc(node, "submit_transaction", pay)["result"]["status"], "confirmed");
  // The receiver gets the amount less one part in ten thousand: 99 - 0.0099 = 98.9901 coins.
  EXPECT_EQ(balance(node, c), "98990100000000000000");
  // C now holds 98.99 coins, so its present balance would cover 98. The refusal of even 1 on the
  // next line shows that its power is zero and not merely smaller.
  EXPECT_EQ(vote(node, c_secret, c, "prop_0", false, 98)["error"]["message"], "Vote power exceeds voting power");
  EXPECT_EQ(vote(node, c_secret, c, "prop_0", false, 1)["error"]["message"], "Vote power exceeds voting power");
  node.kill();

  NodeProcess again(restart_options(node));
  ASSERT_TRUE(again.wait_for_health()) << again.stderr_text();
  // Were the holdings at proposal time kept in memory only, the restarted node would have to go by
  // today's balances and C's vote would pass.
  EXPECT_EQ(vote(again, c_secret, c, "prop_0", false, 1)["error"]["message"], "Vote power exceeds voting power");
  // B held its coins when the proposal was made: its vote counts in full.
  EXPECT_EQ(vote(again, kSecretB, b, "prop_0", false, 100)["result"]["status"], "voted");
  // A's 99 still count although its coins have moved to C. With B's 100 the total passes the
  // quorum, and 99 against 100 is a rejection.
  const json listed = rpc(again, "gov_list", nullptr)["result"];
  EXPECT_EQ(listed[0]["votes_for"], 99);
  EXPECT_EQ(listed[0]["votes_against"], 100);
  EXPECT_EQ(listed[0]["status"], "Rejected");
}

// The network chosen at start-up answers everything: started with
// --network testnet and no NETWORK, the node pays from its faucet.
TEST(GovernanceNode, NetworkChosenAtStartUpTurnsTheFaucetOn) {
  // Built without testnet_options() on purpose: with NETWORK set in the environment as well, the
  // test could not tell whether the argument has any effect.
  NodeOptions options;
  options.args = {"--network", "testnet"};
  NodeProcess node(options);
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // In hexadecimal this is 0x52736852, one above the 0x52736851 that a node with default options
  // reports in the HTTP tests.
  EXPECT_EQ(rpc(node, "get_chain_info", nullptr)["result"]["chain_id"], 1383295058);
  const auto root = node.post("/faucet", json{{"address", kReceiver}}.dump());
  EXPECT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(faucet(node, "zPub00000000000000000000000000000000000000bb")["success"], true);
  // The counterpart: default options and the same request, refused. It shows that the argument
  // turned the faucet on.
  NodeProcess mainnet;
  ASSERT_TRUE(mainnet.wait_for_health()) << mainnet.stderr_text();
  EXPECT_EQ(mainnet.post("/faucet", json{{"address", kReceiver}}.dump()).status, 403);
}

// One client cannot draw the faucet for a crowd of fresh addresses, nor take
// every promotional registration: past its own bound it is refused, and
// another client is served.
TEST(GovernanceNode, FaucetAndRegistrationsAreBoundedPerClient) {
  NodeProcess node(testnet_options());
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const std::string api = node.base_url() + "/api/faucet";
  // Each n gives an address of its own, 0x1000 + n padded to 40 hex digits, so fresh(5) ends in
  // 1005. No address asks twice, so a refusal cannot come from the cooldown of an address.
  auto fresh = [](int n) { return json{{"address", fmt::format("zPub{:040x}", 0x1000 + n)}}.dump(); };
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(ztest::answer_json(ztest::http_post_from("127.0.0.1", api, fresh(i)).body)["success"], true) << i;
  // The sixth request from one client. The /claim route on the next lines draws on the same count,
  // so changing the path does not help.
  EXPECT_EQ(ztest::http_post_from("127.0.0.1", api, fresh(5)).body,
            R"({"error":"Faucet limit reached for this client — retry later","success":false})");
  EXPECT_EQ(ztest::http_post_from("127.0.0.1", node.base_url() + "/claim", fresh(6)).status, 429);
  EXPECT_EQ(ztest::answer_json(ztest::http_post_from("127.0.0.2", api, fresh(7)).body)["success"], true);

  // Registrations are tried from addresses that have not used the faucet above, so the two bounds
  // cannot be mixed up. Three are accepted and the fourth is refused.
  const std::string promo = node.base_url() + "/api/promo/register";
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ztest::answer_json(ztest::http_post_from("127.0.0.3", promo, "{}").body)["success"], true) << i;
  EXPECT_EQ(ztest::http_post_from("127.0.0.3", promo, "{}").body,
            R"({"error":"Promotional registrations from this client are limited — retry later","success":false})");
  EXPECT_EQ(ztest::answer_json(ztest::http_post_from("127.0.0.4", promo, "{}").body)["success"], true);
}

// Each promotional step answered as done is still there after kill -9.
TEST(GovernanceNode, PromotionalStepsSurviveKill) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  // Held by pointer because crash_and_restart puts a new process in its place after every step.
  auto node = std::make_unique<NodeProcess>(testnet_options());
  ASSERT_TRUE(node->wait_for_health()) << node->stderr_text();
  const auto registered = node->post("/api/promo/register", "{}");
  // The answer contains the account's private key, so no cache may keep it.
  ASSERT_EQ(registered.headers.at("cache-control"), "no-store");
  const json account = json::parse(registered.body);
  ASSERT_EQ(account["success"], true) << registered.body;
  const std::string address = account["address"];
  // Drops the four-character prefix of the key, leaving the form the signer takes.
  const std::string secret = account["private_key"].get<std::string>().substr(4);
  const std::string status_path = "/api/promo/status/" + address;
  // Keeps the killed processes until the end, when their captured output is searched.
  std::vector<std::unique_ptr<NodeProcess>> crashed;
  // Reads the status and balance, kills the node, starts another on the same data and expects the
  // same answers. The old process is moved into crashed first and reached through crashed.back(),
  // since node is empty after the move.
  auto crash_and_restart = [&] {
    const std::string status = node->get(status_path).body;
    const std::string coins = balance(*node, address);
    node->kill();
    crashed.push_back(std::move(node));
    node = std::make_unique<NodeProcess>(restart_options(*crashed.back()));
    ASSERT_TRUE(node->wait_for_health()) << node->stderr_text();
    EXPECT_EQ(node->get(status_path).body, status);
    EXPECT_EQ(balance(*node, address), coins);
  };
  crash_and_restart();

  // For these routes the signed text starts with the HTTP method and path. The array holds the
  // values without their names, so their order is part of what is signed.
  const std::string identity_message =
      "POST /api/promo/identity:" + json::array({address, "Ann Example", "ann@example.org", "0612345678"}).dump();
  const json identity{{"address", address}, {"full_name", "Ann Example"}, {"email", "ann@example.org"},
                      {"phone", "0612345678"},
                      {"signature", signer("sign-text " + secret + " " + shell_quote(identity_message))}};
  ASSERT_EQ(json::parse(node->post("/api/promo/identity", identity.dump()).body)["success"], true);
  crash_and_restart();

  ASSERT_EQ(json::parse(node->post("/api/faucet", json{{"address", address}}.dump()).body)["success"], true);
  const std::string purchase_message = "POST /api/promo/purchase:" + json::array({address}).dump();
  const json purchase{{"address", address},
                      {"signature", signer("sign-text " + secret + " " + shell_quote(purchase_message))}};
  ASSERT_EQ(json::parse(node->post("/api/promo/purchase", purchase.dump()).body)["bonus_unlocked"], true);
  crash_and_restart();
  // One coin above the 100 that the faucet gives, read after the last restart.
  EXPECT_EQ(json::parse(node->get(status_path).body)["balance_available"], "101 zVn");
  // The personal data went nowhere near the output.
  for (const auto& process : crashed) {
    // The identity request went to the second process in this list, so its output is among what is
    // searched.
    EXPECT_EQ(process->stdout_text().find("ann@example.org"), std::string::npos);
    EXPECT_EQ(process->stderr_text().find("0612345678"), std::string::npos);
  }
}

// A testnet node that produces blocks for a validator whose key the test
// holds, so that the test can ask it for a block that carries a state root.
struct ProducingNode {
  // Members are initialised in the order they are declared, so the folder and the validator's
  // address are ready when the constructor writes the node's files.
  std::unique_ptr<ztest::TempDir> dir = std::make_unique<ztest::TempDir>();
  std::string validator = signer("address " + kValidatorSecret);
  NodeOptions options = testnet_options();

  ProducingNode() {
    // Only the arguments and the data directory are taken over. Assigning the whole of files would
    // replace the environment that testnet_options() prepared.
    const NodeOptions files = ztest::validator_node_options(dir->path(), validator, kValidatorSecret,
                                                            {.network = "Testnet", .min_stake = 100});
    options.args = files.args;
    options.data_dir = files.data_dir;
  }

  // Asks for one block. The signed text is the method name, a colon and the bare address, with no
  // JSON array as for proposals and votes.
  json mine(const NodeProcess& node) const {
    const std::string signature = signer("sign-text " + kValidatorSecret + " " + shell_quote("mine_block:" + validator));
    return rpc(node, "mine_block", {{"validator_address", validator}, {"signature", signature}});
  }
};

// A second node that starts empty and catches up over HTTP from the first
// applies the faucet credits, the promotional bonus and a payment made with
// faucet coins exactly as the first did: it takes the block the first then
// produces, whose state root it checks against its own state.
TEST(GovernanceNode, CatchingUpNodeAgreesOnFaucetAndBonusCredits) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  const std::string fresh = signer("address " + kSecretA);
  const std::string other = signer("address " + kSecretB);
  // Declared before the node that uses its folder, so it is destroyed after that node.
  const ProducingNode producer;
  NodeProcess a(producer.options);
  ASSERT_TRUE(a.wait_for_health()) << a.stderr_text();
  // The two faucet credits come by different routes, RPC and HTTP, so that both are replayed by
  // the second node.
  ASSERT_EQ(rpc(a, "faucet_claim", {{"address", fresh}})["result"]["success"], true);
  ASSERT_EQ(json::parse(a.post("/api/faucet", json{{"address", other}}.dump()).body)["success"], true);
  const json promo = json::parse(a.post("/api/promo/register", "{}").body);
  ASSERT_EQ(promo["success"], true);
  const json payment = json::parse(signer("transfer " + kSecretA + " " + kReceiver + " 3000000000000000000 0 1"));
  ASSERT_EQ(rpc(a, "submit_transaction", payment)["result"]["status"], "confirmed");
  // Mined after every credit and the payment, so that the block's state root covers them all.
  const json mined = producer.mine(a);
  ASSERT_EQ(mined["result"]["status"], "mined") << mined.dump();
  const json tip = rpc(a, "get_latest_block", json::array())["result"];
  ASSERT_EQ(tip["hash"], mined["result"]["block_hash"]);
  ASSERT_EQ(tip["validator"], producer.validator);
  // An empty state root would leave the second node nothing to check, and the test would pass
  // without proving agreement.
  ASSERT_NE(tip["state_root"], "") << tip.dump();

  NodeOptions follower = testnet_options();
  follower.env["SEED_PEERS"] = a.base_url();
  NodeProcess b(follower);
  ASSERT_TRUE(b.wait_for_health()) << b.stderr_text();
  bool level = false;
  // Polls for up to about 30 seconds, 150 pauses of 200 ms, and stops as soon as the tips match. A
  // block without a hash counts as not level yet.
  for (int i = 0; i < 150 && !level; ++i) {
    level = rpc(b, "get_latest_block", json::array())["result"].value("hash", "") == tip["hash"];
    if (!level) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(level) << b.stdout_text() << b.stderr_text();
  const json held = rpc(b, "get_latest_block", json::array())["result"];
  EXPECT_EQ(held["state_root"], tip["state_root"]);
  EXPECT_EQ(held, tip);
  EXPECT_EQ(rpc(b, "get_block_by_height", {{"height", tip["height"]}})["result"],
            rpc(a, "get_block_by_height", {{"height", tip["height"]}})["result"]);
  // Compares the accounts the steps above touched, and two fixed addresses besides. The address in
  // the loop is printed on failure to tell which one differs.
  for (const std::string& address : {fresh, other, kReceiver, producer.validator, promo["address"].get<std::string>(),
                                     std::string("zPub0000000000000000000000000000000000000001"),
                                     std::string("zPub0000000000000000000000000000000000000003")})
    EXPECT_EQ(balance(b, address), balance(a, address)) << address;
  EXPECT_EQ(rpc(b, "get_chain_info", json::array())["result"]["accounts"],
            rpc(a, "get_chain_info", json::array())["result"]["accounts"]);
}

// The SVG is drawn by a real renderer and the pixels read back by a decoder.
TEST(GovernanceNode, QrImageDecodesToTheRegistrationLink) {
  // Runs from the project root because node looks for modules starting from the current directory.
  ZTEST_REQUIRE(std::system("cd " ZANVO_SOURCE_DIR " && node -e \"require.resolve('jsqr'); require.resolve('pngjs')\" >/dev/null 2>&1") == 0,
                "node with jsqr and pngjs not available");
  ZTEST_REQUIRE(std::system("command -v rsvg-convert >/dev/null 2>&1") == 0, "rsvg-convert (librsvg2-bin) not installed");
  NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto image = node.get("/api/promo/qr");
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.headers.at("content-type"), "image/svg+xml");
  EXPECT_EQ(image.headers.at("cache-control"), "public, max-age=86400");
  const ztest::TempDir dir;
  const auto svg = dir.path() / "qr.svg";
  const auto png = dir.path() / "qr.png";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // rsvg-convert opens it.
  std::ofstream(svg, std::ios::binary) << image.body;
  ASSERT_EQ(std::system(("rsvg-convert -o " + shell_quote(png.string()) + " " + shell_quote(svg.string())).c_str()), 0);
  const auto decoded = ztest::run_node_script(std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_gov/qr_decode.cjs",
                                              shell_quote(png.string()));
  EXPECT_EQ(decoded.status, 0) << decoded.out;
  // With no PUBLIC_URL set, the link is built on localhost and the node's own port, which is why
  // the expected text is put together here. The decoder ends its output with a newline.
  EXPECT_EQ(decoded.out, fmt::format("http://localhost:{}/api/promo/register?source=qr\n", node.port()));
}

// A PUBLIC_URL too long for any QR symbol stops the start with a line that
// says so, instead of a QR route that answers 500.
TEST(GovernanceNode, PublicUrlTooLongForTheQrCodeStopsTheStart) {
  NodeOptions options;
  // The address is 8 + 2000 + 8 = 2016 bytes, and the path "/api/promo/register?source=qr" adds
  // 29: the 2045 in the expected message. Changing the length here means changing it there.
  options.env["PUBLIC_URL"] = "https://" + std::string(2000, 'z') + ".example";
  NodeProcess node(options);
  // Waits for the process to end by itself; it is never expected to become healthy.
  EXPECT_EQ(node.wait_exit(), 1);
  EXPECT_NE(node.stderr_text().find("PUBLIC_URL too long for the promotional QR code: the link would be 2045 bytes"),
            std::string::npos)
      << node.stderr_text();
}

TEST(GovernanceNode, GeoCheckAnswersTheFixedDocument) {
  NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  json root = json::parse(node.get("/geo/check").body);
  json api = json::parse(node.get("/api/geo/check").body);
  ASSERT_TRUE(root["detectedAt"].is_number_integer());
  // The lower limit tells milliseconds from seconds: a present-day time in seconds is about a
  // thousand times smaller and would fail.
  EXPECT_GT(root["detectedAt"].get<std::int64_t>(), 1'700'000'000'000);
  // The time differs from one request to the next, so it is checked on its own and removed before
  // the two documents are compared.
  root.erase("detectedAt");
  api.erase("detectedAt");
  EXPECT_EQ(root, api);
  const json features_allowed = {{"allowed", true}};
  json expected = {{"allowed", true}, {"compliance_tier", "standard"}, {"country", "XX"}, {"countryName", "Unknown"},
                   {"region", "unknown"}, {"restricted", false}, {"restrictionLevel", "none"}, {"warnings", json::array()}};
  // The comparison below is exact, so a feature added to or dropped from the node's answer has to
  // be changed in this list too.
  for (const char* f : {"banking", "bridge", "faucet", "gaming", "governance", "nft", "paypal", "staking", "swap", "wallet"})
    expected["features"][f] = features_allowed;
  EXPECT_EQ(root, expected);
}

}  // namespace
