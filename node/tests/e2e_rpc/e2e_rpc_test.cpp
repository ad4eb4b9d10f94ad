// The JSON-RPC endpoint of the real node program, driven over loopback like
// a client: the envelope on its three routes, the body refusals, the genesis
// facts per network, and signed transfers made by an independent signer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/genesis_vectors.hpp"
#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::have_ethers;
using ztest::signer;

// Compared byte for byte with the node's answer, so key order, spacing and number format all
// count; the keys stand in alphabetical order. The full-block test reuses this text by dropping
// its opening brace and putting one more field in front.
const std::string kGenesisView =
    R"({"hash":"zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293","height":0,)"
    R"("previous_hash":"genesis","stake_proof":"","state_root":"","timestamp":"2026-03-02T18:00:00+00:00",)"
    R"("transaction_ids":["zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2"],)"
    R"("transactions":1,"validator":"","version":1})";

// The params and the id are pasted in as raw JSON, not quoted or escaped, so a string id must
// bring its own quotes. With "[]" and "7" the text ends in "params":[],"id":7}.
std::string rpc_body(const std::string& method, const std::string& params, const std::string& id = "1") {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" + id + "}";
}

// One mainnet node serves all the tests of this suite. They send only reads and requests that are
// refused, and some expect genesis to be still the latest block at height 0, so a test that adds a
// block needs a node of its own.
class RpcEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new NodeProcess();
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }
  // Resetting the pointer leaves no dangling node behind if the suite is set up again in the same
  // process, as with repeated runs.
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  // Static because googletest builds a new fixture object for each test, while the node has to
  // live across them.
  static NodeProcess* node_;
};
NodeProcess* RpcEndpoint::node_ = nullptr;

TEST_F(RpcEndpoint, ThreeRoutesGiveTheSameCompactAnswer) {
  // The id 7 differs from the helper's default, so the answer has to carry back the id it was
  // sent.
  const std::string body = rpc_body("get_latest_block", "[]", "7");
  const std::string expected = R"({"jsonrpc":"2.0","result":)" + kGenesisView + R"(,"id":7})";
  for (const char* path : {"/jsonrpc", "/", "/api/jsonrpc"}) {
    auto r = node_->post(path, body);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, expected) << path;
    EXPECT_EQ(r.headers["content-type"], "application/json") << path;
  }
}

TEST_F(RpcEndpoint, EnvelopeAnswers) {
  struct Case {
    std::string body;
    std::string content_type;
    long status;
    // Only this many leading characters of the answer are compared, which leaves the parser's own
    // wording after the prefix free to vary.
    std::string answer_prefix;
  };
  const std::string not_found = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})";
  // A readable request gets status 200 even when its answer is an error; 400 is for text that is
  // not JSON, 422 for JSON of the wrong shape, 413 for length. An array may be a batch or one
  // request in positional form, yet an empty array is refused. The last body is 2 * 1024 * 1024 +
  // 1 spaces: it is not JSON either, so getting 413 and not 400 shows that length is judged before
  // parsing.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"nope","params":null,"id":null})", "application/json", 200, not_found},
      {R"({"jsonrpc":"2.0","method":"get_block ","params":[],"id":null})", "application/json", 200, not_found},
      {R"({"jsonrpc":"2.0","method":"nope","params":1,"id":{"a":[1,2]}})", "application/json", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":{"a":[1,2]}})"},
      {R"(["2.0","get_latest_block",[],1])", "application/json", 200, R"({"jsonrpc":"2.0","result":{)"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"jsonrpc":"2.0","method":"m","id":null})", "application/json", 200, not_found},
      {R"({"jsonrpc":"2.0","params":[]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `method`"},
      {R"({"jsonrpc":2,"method":"m","params":[]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"([{"jsonrpc":"2.0","method":"m","params":[],"id":null}])", "application/json", 200, "[" + not_found + "]"},
      {"[]", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      // The transport's own body limit (content types and the check itself: router_test).
      {std::string(2'097'153, ' '), "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = node_->post("/jsonrpc", c.body, c.content_type);
    // The label is cut to 80 characters so that a failure on the two-megabyte body does not flood
    // the log.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body.substr(0, c.answer_prefix.size()), c.answer_prefix) << c.body.substr(0, 80) << " -> " << r.body;
  }
}

// A request without an id is answered with "id": null, alone or in a batch.
TEST_F(RpcEndpoint, RequestsWithoutIdAreAnsweredWithIdNull) {
  const std::string no_id = R"({"jsonrpc":"2.0","method":"eth_chainId","params":[]})";
  const std::string unknown = R"({"jsonrpc":"2.0","method":"nope"})";
  // 0x52736851 is 1383295057 in decimal, the same mainnet chain id that the genesis and chain info
  // tests expect as a number.
  const std::string chain_id = R"({"jsonrpc":"2.0","result":"0x52736851","id":null})";
  const std::string not_found = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})";
  // The batches also fix the order: answers come in the order of the requests, and a request with
  // an id keeps it beside one answered with null.
  const std::pair<std::string, std::string> cases[] = {
      {no_id, chain_id},
      {unknown, not_found},
      {"[" + no_id + "," + unknown + "]", "[" + chain_id + "," + not_found + "]"},
      {"[" + no_id + "," + rpc_body("eth_chainId", "[]", "5") + "]",
       "[" + chain_id + R"(,{"jsonrpc":"2.0","result":"0x52736851","id":5}])"},
  };
  for (const auto& [body, want] : cases) {
    auto r = node_->post("/jsonrpc", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, want) << body;
  }
}

TEST_F(RpcEndpoint, GenesisFactsAndFullBlockOnMainnet) {
  EXPECT_EQ(node_->post("/jsonrpc", rpc_body("get_genesis_info", "[]")).body,
            R"({"jsonrpc":"2.0","result":)" + ztest::genesis_info_json(1383295057) + R"(,"id":1})");
  // The full block is the plain view with the transaction bodies added. Its extra key sorts before
  // "hash", so it can be written first and joined to the view once that has lost its opening
  // brace.
  const std::string full =
      R"({"full_transactions":[{"amount":"100000000000000000000000000","data_payload":[],"fee":"0","nonce":1,)"
      R"("receiver":"zPub0000000000000000000000000000000000000002",)"
      R"("sender":"zPub0000000000000000000000000000000000000001","signature":""}],)" +
      kGenesisView.substr(1);
  EXPECT_EQ(node_->post("/jsonrpc", rpc_body("get_full_block", R"({"height":0})")).body,
            R"({"jsonrpc":"2.0","result":)" + full + R"(,"id":1})");
  const json info = json::parse(node_->post("/jsonrpc", rpc_body("get_chain_info", "[]")).body)["result"];
  EXPECT_EQ(info["chain_id"], 1383295057);
  // The same hash is written inside kGenesisView; a change of genesis has to reach both places.
  EXPECT_EQ(info["genesis_hash"], "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293");
}

TEST_F(RpcEndpoint, AnsweredForAnIndependentJsonRpcClient) {
  ZTEST_REQUIRE(have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  // The signer prints the bare result, not the envelope, so the fields are read without going
  // through "result" first.
  const json info = json::parse(signer(fmt::format("call {}/jsonrpc get_chain_info '[]'", node_->base_url())));
  EXPECT_EQ(info["chain_id"], 1383295057);
  EXPECT_EQ(info["height"], 0);
  // This call takes the "/" route. The doubled braces are fmt's escape and reach the signer as
  // {"height":0}.
  const json block = json::parse(signer(fmt::format("call {}/ get_full_block '{{\"height\":0}}'", node_->base_url())));
  EXPECT_EQ(block["previous_hash"], "genesis");
}

TEST(RpcNetworks, TestnetChainIdFollowsTheChosenNetwork) {
  // By environment, and by the command-line option alone.
  for (auto options : {NodeOptions{{}, {{"NETWORK", "testnet"}}}, NodeOptions{{"--network", "testnet"}, {}}}) {
    // Declared inside the loop, so the first node is gone before the second starts and neither way
    // of choosing the network can help the other.
    NodeProcess node(options);
    ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
    // The params are null here and [] in the mainnet test; both must be accepted for a method that
    // takes none.
    EXPECT_EQ(node.post("/jsonrpc", rpc_body("get_genesis_info", "null")).body,
              R"({"jsonrpc":"2.0","result":)" + ztest::genesis_info_json(1383295058) + R"(,"id":1})");
    EXPECT_EQ(json::parse(node.post("/jsonrpc", rpc_body("get_chain_info", "[]")).body)["result"]["chain_id"],
              1383295058);
  }
}

// A node on its defaults, without a configuration file, produces under its
// "0x" address: its reward reads the same under every form of that address,
// and a transfer signed with its node key spends it.
TEST(NodeOwnRewards, ReadUnderEveryFormAndSpentWithTheNodeKey) {
  ZTEST_REQUIRE(have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  NodeProcess node({.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "200"}}});
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // The reward exists only once this first block is made, so the balances below must wait for it.
  // The text has to match the node's log line exactly, or the wait runs out after 60 seconds.
  ASSERT_TRUE(node.wait_for_stdout("📦 Bloc initial produit au démarrage", std::chrono::seconds(60)))
      << node.stdout_text() << node.stderr_text();
  std::string key_text = ztest::read_file(node.data_dir() / "node_key");
  while (!key_text.empty() && (key_text.back() == '\n' || key_text.back() == '\r')) key_text.pop_back();
  // The file holds colon-separated fields: the address first, the secret after the second colon.
  // If there is no colon at all, first is npos, first + 1 wraps to 0 and the second search fails
  // too, so checking second alone covers both cases.
  const auto first = key_text.find(':'), second = key_text.find(':', first + 1);
  // Only the length is printed on failure, which keeps the secret key out of the test log.
  ASSERT_NE(second, std::string::npos) << key_text.size();
  const std::string native = key_text.substr(0, first);
  const std::string secret = key_text.substr(second + 1 + 4);  // after "zSec"
  const std::string digits = native.substr(4);
  std::string upper = digits;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto call = [&](const std::string& method, const std::string& params) {
    return ztest::rpc_call(node, method, params);
  };
  auto balance = [&](const std::string& address) -> std::string { return ztest::account_balance(node, address); };
  // Two prefixes times two letter cases, all naming one account.
  const std::vector<std::string> forms = {native, "0x" + digits, "zPub" + upper, "0x" + upper};
  for (const auto& form : forms) EXPECT_EQ(balance(form), "800000000000000000000") << form;  // 80% of 1000 coins

  const std::string receiver = "zPub00000000000000000000000000000000000000cc";
  const json done = call("submit_transaction",
                         signer(fmt::format("transfer {} {} 100000000000000000000 1000 1", secret, receiver)));
  ASSERT_TRUE(done.contains("result")) << done.dump();
  EXPECT_EQ(done["result"]["status"], "confirmed");
  // The sender pays the whole amount and the fee: 800 coins less 100 coins less 1000 units, at
  // 10^18 units to the coin.
  for (const auto& form : forms) EXPECT_EQ(balance(form), "699999999999999999000") << form;
  // The royalty of one part in 10000 comes off what the receiver gets: 100 coins less 0.01 is
  // 99.99 coins.
  EXPECT_EQ(balance(receiver), "99990000000000000000");
}

// A producing node whose validator key the test holds: the key is written to
// the node key file, the validator named in a configuration file.
class SignedTransfers : public ::testing::Test {
 protected:
  // The order matters: the address is derived from the secret first, because the node's options
  // must name it before the node starts.
  void SetUp() override {
    ZTEST_REQUIRE(have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = signer("address " + kSecret);
    // Four characters of "zPub" and 40 hex digits; anything else means the signer did not print an
    // address.
    ASSERT_EQ(validator_.size(), 44u) << validator_;
    dir_ = std::make_unique<ztest::TempDir>();
    options_ = ztest::validator_node_options(dir_->path(), validator_, kSecret);
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }

  // Returns the whole envelope, so callers pick "result" or "error" themselves.
  json call(const std::string& method, const std::string& params) { return ztest::rpc_call(*node_, method, params); }
  std::string balance(const std::string& address) { return ztest::account_balance(*node_, address); }

  const std::string kSecret = "4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1";
  std::string validator_;
  // Members are destroyed in reverse order, so the directory, declared before the node, outlives
  // it. The options are kept as a member so that a test can start a second node on the same files.
  std::unique_ptr<ztest::TempDir> dir_;
  NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
};

TEST_F(SignedTransfers, CreditedWithRoyaltyListedAndNotReplayable) {
  // The validator earns a block reward through an operator-signed mine_block.
  ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator_, kSecret))["result"]["status"], "mined");
  const std::string funded = balance(validator_);
  // Without funds the transfer below would be refused for its balance, and the later checks would
  // say nothing.
  ASSERT_NE(funded, "0");

  const std::string receiver = "zPub00000000000000000000000000000000000000aa";
  const std::string amount = "100000000000000000000";  // 100 coins
  // The signed text is kept so that exactly the same transaction can be sent again later, before
  // and after the restart.
  const std::string transfer = signer(fmt::format("transfer {} {} {} 1000 1", kSecret, receiver, amount));
  const json done = call("submit_transaction", transfer);
  ASSERT_TRUE(done.contains("result")) << done.dump();
  EXPECT_EQ(done["result"]["status"], "confirmed");
  // Credited less the 1 bp royalty.
  EXPECT_EQ(balance(receiver), "99990000000000000000");
  const json latest = call("get_latest_block", "[]")["result"];
  EXPECT_EQ(latest["hash"], done["result"]["block_hash"]);
  EXPECT_EQ(latest["height"], done["result"]["block_height"]);
  const std::string tx_id = done["result"]["transaction_id"];
  // The one transfer must lead both histories, as sent for one side and as received for the other.
  for (const auto& [address, direction] : {std::pair{validator_, "sent"}, std::pair{receiver, "received"}}) {
    const json history = call("get_address_history", R"({"address":")" + address + R"("})")["result"];
    ASSERT_FALSE(history["transactions"].empty()) << address;
    EXPECT_EQ(history["transactions"][0]["tx_id"], tx_id) << address;
    EXPECT_EQ(history["transactions"][0]["direction"], direction) << address;
  }
  // Taken after the transfer: the baseline that the refusals and the restart must leave unchanged.
  const std::string sender_after = balance(validator_);

  // Replayed: refused, nothing moves.
  EXPECT_EQ(call("submit_transaction", transfer)["error"]["message"], "Transaction already processed");
  // A signature by another key.
  json forged = json::parse(signer(fmt::format("transfer {} {} {} 1000 2", std::string(63, '0') + "7", receiver,
                                               amount)));
  // The sender is replaced after signing, so the signature is well formed but made by the key 7
  // and not by the validator's.
  forged["sender"] = validator_;
  EXPECT_EQ(call("submit_transaction", forged.dump())["error"]["message"], "Signature verification failed");
  // More than the balance.
  const std::string too_much = signer(fmt::format("transfer {} {} {} 0 3", kSecret, receiver, "1" + std::string(30, '0')));
  // The amount is 10^30 units, or 10^12 coins, correctly signed and with a fee of 0, so only the
  // balance stands in its way.
  EXPECT_EQ(call("submit_transaction", too_much)["error"]["message"], "Insufficient balance");
  EXPECT_EQ(balance(validator_), sender_after);
  EXPECT_EQ(balance(receiver), "99990000000000000000");
  // A refused transaction must not produce a block either.
  EXPECT_EQ(call("get_latest_block", "[]")["result"]["hash"], done["result"]["block_hash"]);

  // Killed right after the answers and started again: everything answered is there.
  const json details = call("get_transaction_details", R"({"transaction_id":")" + tx_id + R"("})");
  const json chain_info = call("get_chain_info", "[]");
  // The kill must come before the assignment below, which builds the new node before it destroys
  // the old object; otherwise two processes would run on the same data for a while.
  node_->kill();
  node_ = std::make_unique<NodeProcess>(options_);
  ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  EXPECT_EQ(call("get_transaction_details", R"({"transaction_id":")" + tx_id + R"("})"), details);
  EXPECT_EQ(balance(validator_), sender_after);
  EXPECT_EQ(balance(receiver), "99990000000000000000");
  EXPECT_EQ(call("get_chain_info", "[]"), chain_info);
  // The record of processed transactions has to survive the restart too, or the same transfer
  // would pay a second time.
  EXPECT_EQ(call("submit_transaction", transfer)["error"]["message"], "Transaction already processed");
}

// n - s of a signature's 32-byte s, as lower-case hex: its high-S twin.
std::string negated_s(const std::string& s_hex) {
  // The order n of the secp256k1 group. For a valid ECDSA signature (r, s), the pair (r, n - s)
  // satisfies the same equation, which is why a verifier has to rule one of them out.
  static const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  std::string out(64, '0');
  int borrow = 0;
  // Schoolbook subtraction from the last byte to the first. If s ends in 42, then 0x41 - 0x42 is
  // -1: ff is written and 1 is borrowed from the next byte. The input needs at least 64 hex digits
  // and a value no greater than n, since a borrow left at the end is dropped.
  for (int i = 31; i >= 0; --i) {
    int d = std::stoi(kOrder.substr(2 * i, 2), nullptr, 16) - std::stoi(s_hex.substr(2 * i, 2), nullptr, 16) - borrow;
    borrow = d < 0;
    out.replace(2 * i, 2, fmt::format("{:02x}", d + (borrow ? 256 : 0)));
  }
  return out;
}

// A confirmed transfer read back from the chain and sent again in another
// spelling of its signature (a new transaction id each time) pays once.
TEST_F(SignedTransfers, OtherSpellingsOfAConfirmedSignatureAreRefused) {
  ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator_, kSecret))["result"]["status"], "mined");
  const std::string receiver = "zPub00000000000000000000000000000000000000bb";
  const json done = call("submit_transaction", signer(fmt::format("transfer {} {} 5000000000000000000 0 1", kSecret,
                                                                   receiver)));
  ASSERT_EQ(done["result"]["status"], "confirmed") << done.dump();
  const std::string sender_after = balance(validator_);
  const std::string receiver_after = balance(receiver);
  // 5 coins less one part in 10000, which is 5 * 10^14 units.
  ASSERT_EQ(receiver_after, "4999500000000000000");
  const int height = done["result"]["block_height"];
  const json block = call("get_full_block", fmt::format(R"({{"height":{}}})", height))["result"];
  // Taken from the chain, not from the signer, so what is sent again is the form that anyone
  // reading the block would see.
  const json confirmed = block["full_transactions"][0];
  const std::string signature = confirmed["signature"];

  std::vector<std::string> spellings;
  // Each variant turns the first 1 to 10 lower-case hex letters into capitals. The bytes they
  // spell stay the same while the text differs, so a check by transaction id alone would take each
  // one for a new transfer.
  for (int letters = 1; letters <= 10; ++letters) {
    std::string variant = signature;
    int changed = 0;
    // Starts at 4 to leave the signature's prefix as it is.
    for (std::size_t i = 4; i < variant.size() && changed < letters; ++i) {
      if (variant[i] >= 'a' && variant[i] <= 'f') {
        variant[i] = static_cast<char>(variant[i] - 'a' + 'A');
        ++changed;
      }
    }
    // Makes sure the signature had enough letters; with fewer, two variants would be identical.
    ASSERT_EQ(changed, letters);
    spellings.push_back(variant);
  }
  // After the four-character prefix come 64 digits of r, up to position 68, and then s. Only s is
  // replaced here.
  spellings.push_back(signature.substr(0, 68) + negated_s(signature.substr(68)));
  const json refused =
      json::parse(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Signature verification failed"},"id":1})");
  for (const auto& spelling : spellings) {
    json again = confirmed;
    again["signature"] = spelling;
    // The whole envelope is compared, so the error code must match as well as the message.
    EXPECT_EQ(call("submit_transaction", again.dump()), refused) << spelling;
  }
  // Neither account may move and no block may be added, whatever the answers said.
  EXPECT_EQ(balance(validator_), sender_after);
  EXPECT_EQ(balance(receiver), receiver_after);
  EXPECT_EQ(call("get_latest_block", "[]")["result"]["hash"], done["result"]["block_hash"]);
  // The original spelling is a plain replay.
  EXPECT_EQ(call("submit_transaction", confirmed.dump())["error"]["message"], "Transaction already processed");
}

}  // namespace
