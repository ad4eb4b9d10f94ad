// A relay: which requests go to the primary (one table, consulted by the
// router), what it sends and answers, and how a primary marks its answers to
// passed-on requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "http_sync/carried.hpp"
#include "http_sync/fake_peer.hpp"
#include "http_sync/standing.hpp"
#include "http_sync/sync_task.hpp"
#include "support/capture_sink.hpp"
#include "support/node_process.hpp"
#include "test_chain.hpp"
#include "main/tcp_follower.hpp"
#include "main/write_relay.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zapi/router.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/hex.hpp"

namespace zapi {
namespace {

using testing::TestChain;
using nlohmann::json;

zapi::http::Request request(std::string method, std::string path, std::string body = "") {
  zapi::http::Request r;
  r.method = std::move(method);
  r.target = r.path = std::move(path);
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  r.remote_is_loopback = true;
  return r;
}

std::string rpc(std::string_view method) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{{}},"id":1}})", method);
}

// Answers every request it is given with 299 and remembers its path.
class RecordingRelay final : public node::WriteRelay {
 public:
  void forward(zapi::http::Request r, zapi::http::Send send) override {
    std::lock_guard lock(mu_);
    paths.push_back(r.path);
    zapi::http::Response answer;
    answer.status = 299;
    send(std::move(answer));
  }
  std::mutex mu_;
  std::vector<std::string> paths;
};

TEST(Relay, WritesGoToThePrimaryAndReadsStay) {
  TestChain tc;
  auto relay = std::make_shared<RecordingRelay>();
  tc.state().relay = relay;
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  const struct {
    const char* method;
    const char* path;
    std::string body;
    bool forwarded;
  } cases[] = {
      {"POST", "/jsonrpc", rpc("submit_transaction"), true},
      {"POST", "/", rpc("eth_sendRawTransaction"), true},
      {"POST", "/api/jsonrpc", rpc("faucet_claim"), true},
      {"POST", "/jsonrpc", rpc("trigger_vesting_claim"), true},
      {"POST", "/jsonrpc", rpc("gov_vote"), true},
      {"POST", "/jsonrpc", rpc("bridge_lock"), true},
      {"POST", "/jsonrpc", rpc("submit_btc_deposit"), true},
      {"POST", "/jsonrpc", "[" + rpc("get_chain_info") + "," + rpc("mine_block") + "]", true},
      {"POST", "/jsonrpc", rpc("get_chain_info"), false},
      {"POST", "/jsonrpc", rpc("get_zwbtc_pool"), false},
      {"POST", "/jsonrpc", "[" + rpc("get_chain_info") + "," + rpc("eth_chainId") + "]", false},
      {"POST", "/jsonrpc", "{not json", false},
      {"POST", "/faucet", "{}", true},
      {"POST", "/claim", "{}", true},
      {"POST", "/api/faucet", "{}", true},
      {"POST", "/api/wallet/send-transaction", "{}", true},
      {"POST", "/api/wallet/stake", "{}", true},
      {"POST", "/api/wallet/register-validator", "{}", true},
      {"POST", "/api/payments/send", "{}", true},
      {"POST", "/api/governance/proposals", "{}", true},
      {"POST", "/api/governance/vote", "{}", true},
      {"POST", "/api/promo/register", "{}", true},
      {"POST", "/api/promo/identity", "{}", true},
      {"POST", "/api/promo/purchase", "{}", true},
      {"POST", "/api/wallet/create-account", "{}", false},
      {"POST", "/api/wallet/unstake", "{}", false},
      {"POST", "/api/wallet/bridge-quote", "{}", false},
      {"GET", "/chain/info", "", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = relay->paths.size();
    const auto answer = app.answer(request(c.method, c.path, c.body));
    EXPECT_EQ(relay->paths.size() - before, c.forwarded ? 1u : 0u) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(answer.status == 299, c.forwarded) << c.path;
    if (c.forwarded) EXPECT_NE(answer.header("access-control-allow-origin"), nullptr);
  }
  // A primary answers everything itself.
  tc.state().relay = nullptr;
  EXPECT_NE(app.answer(request("POST", "/jsonrpc", rpc("submit_transaction"))).status, 299);
}

// Which requests change what the primary keeps, written down here from what
// each method and route does, apart from the marks of the method and route
// tables. Every method and route of those tables has to be in one list or
// the other, so a new one cannot be left out unseen.
const std::set<std::string> kWritingMethods = {
    "submit_transaction",   "deploy_contract",       "call_contract",          "register_validator",
    "register_validator_paid", "mine_block",         "claim_vesting",          "eth_sendRawTransaction",
    "gov_propose",          "gov_vote",              "gov_execute",            "trigger_vesting_claim",
    "faucet_claim",         "bridge_lock_and_mint",  "bridge_lock",            "bridge_burn_and_unlock",
    "bridge_unlock",        "request_btc_withdrawal", "mark_btc_withdrawal_sent", "sign_btc_withdrawal",
    "wrap_btc",             "unwrap_btc",            "swap_zanvo_for_zwbtc",   "swap_zwbtc_for_zanvo",
    "submit_btc_deposit",
};
const std::set<std::string> kReadingMethods = {
    "get_block", "get_block_by_height", "get_block_by_hash", "get_account_balance", "get_latest_block",
    "estimate_gas", "get_validator_set", "select_validator", "get_vesting_info", "get_genesis_info",
    "get_transaction_details", "get_total_supply", "zvn_getTotalSupply", "get_chain_info", "get_wallet_info",
    "get_wallet_dashboard", "get_address_history", "resolve_address", "verify_address", "convert_address",
    "get_full_block", "get_staking_info", "zvn_getAccountCount", "eth_chainId", "net_version", "net_listening",
    "web3_clientVersion", "eth_gasPrice", "eth_blockNumber", "eth_syncing", "net_peerCount", "eth_getBalance",
    "eth_getBlockByNumber", "eth_getBlockByHash", "eth_getLogs", "eth_getTransactionReceipt",
    "eth_getTransactionByHash", "eth_call", "eth_getCode", "eth_getStorageAt", "eth_estimateGas",
    "eth_getTransactionCount", "eth_maxPriorityFeePerGas", "eth_feeHistory", "eth_newFilter", "eth_newBlockFilter",
    "eth_getFilterChanges", "eth_getFilterLogs", "eth_uninstallFilter",
    "gov_proposals", "gov_list", "oracle_get_price", "oracle_get_twap", "oracle_get_history", "get_dynamic_rate",
    "bridge_status", "get_btc_bridge_info", "get_btc_withdrawals", "get_zwbtc_balance", "get_zwbtc_pool",
};
// POST routes; a GET route never writes.
const std::set<std::string> kWritingRoutes = {
    "/claim", "/faucet", "/api/claim", "/api/faucet", "/api/wallet/send-transaction", "/api/wallet/stake",
    "/api/wallet/register-validator", "/api/payments/send", "/api/governance/proposals", "/api/governance/vote",
    "/api/promo/register", "/api/promo/identity", "/api/promo/purchase",
};
const std::set<std::string> kReadingRoutes = {
    "/api/wallet/create-account", "/api/wallet/import-account", "/api/wallet/unstake", "/api/wallet/claim-rewards",
    "/api/wallet/bridge-quote", "/api/governance/delegate", "/api/governance/revoke-delegation",
};
// The JSON-RPC endpoint: what it does is the method's.
const std::set<std::string> kJsonRpcRoutes = {"/", "/jsonrpc", "/api/jsonrpc"};

// Every route of the application, "/api" ones with their prefix.
std::vector<RouteSpec> every_route() {
  std::vector<RouteSpec> routes = build_root_routes();
  for (auto& route : build_chain_router()) {
    route.pattern = "/api" + route.pattern;
    routes.push_back(std::move(route));
  }
  for (auto& route : build_page_routes()) routes.push_back(std::move(route));
  return routes;
}

// A path the pattern matches: each parameter segment given a value.
std::string path_of(const std::string& pattern) {
  std::string out;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t next = pattern.find('/', at + 1);
    const std::string segment = pattern.substr(at, next - at);
    out += segment.size() > 1 && (segment[1] == ':' || segment[1] == '*') ? "/x" : segment;
    at = next == std::string::npos ? pattern.size() : next;
  }
  return out;
}

TEST(Relay, EveryMethodThatWritesGoesToThePrimary) {
  TestChain tc;
  auto relay = std::make_shared<RecordingRelay>();
  tc.state().relay = relay;
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  const auto names = rpc_method_names(tc.state());
  for (const auto& listed : {kWritingMethods, kReadingMethods})
    for (const auto& name : listed)
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is listed but not a method";
  const std::vector<std::string> endpoints(kJsonRpcRoutes.begin(), kJsonRpcRoutes.end());
  std::size_t turn = 0;
  for (const auto& name : names) {
    const bool writes = kWritingMethods.contains(name);
    ASSERT_TRUE(writes || kReadingMethods.contains(name))
        << name << ": a method of the table that this test does not know; add it to kWritingMethods if it can "
                   "append a block or change what the primary keeps, else to kReadingMethods";
    // The mark is what the router asks; a read is answered here, by its handler.
    EXPECT_EQ(rpc_method_writes(tc.state(), name), writes) << name;
    if (!writes) continue;
    const std::string& path = endpoints[turn++ % endpoints.size()];
    const std::size_t before = relay->paths.size();
    const auto answer = app.answer(request("POST", path, rpc(name)));
    EXPECT_EQ(relay->paths.size() - before, 1u) << name << " on " << path;
    EXPECT_EQ(answer.status, 299) << name << " on " << path;
  }
}

TEST(Relay, EveryRouteThatWritesGoesToThePrimary) {
  TestChain tc;
  auto relay = std::make_shared<RecordingRelay>();
  tc.state().relay = relay;
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  std::set<std::string> posts;
  for (const auto& route : every_route()) {
    for (const auto& method : route.methods) {
      const std::string path = path_of(route.pattern);
      if (method.method == "GET") {
        EXPECT_FALSE(method.writes) << "GET " << route.pattern;
        continue;
      }
      ASSERT_EQ(method.method, "POST") << route.pattern;
      posts.insert(route.pattern);
      if (kJsonRpcRoutes.contains(route.pattern)) continue;  // by method, above
      const bool writes = kWritingRoutes.contains(route.pattern);
      ASSERT_TRUE(writes || kReadingRoutes.contains(route.pattern))
          << "POST " << route.pattern << ": a route this test does not know; add it to kWritingRoutes if it can "
                                         "append a block or change what the primary keeps, else to kReadingRoutes";
      const std::size_t before = relay->paths.size();
      app.answer(request("POST", path, "{}"));
      EXPECT_EQ(relay->paths.size() - before, writes ? 1u : 0u) << "POST " << path;
    }
  }
  for (const auto& listed : {kWritingRoutes, kReadingRoutes, kJsonRpcRoutes})
    for (const auto& pattern : listed) EXPECT_TRUE(posts.contains(pattern)) << pattern << " is listed but not a POST route";
}

// A node without a validator of its own that follows a network over TCP and
// knows no primary's HTTP address: every write is refused 503 with a text
// naming the settings that let it pass writes on, in the form the route's
// clients read, and nothing is sealed; reads are answered, and it says it is
// no primary. Until it follows (a node that nothing joins) it writes itself.
TEST(Relay, ATcpFollowerRefusesEveryWriteOnceItFollows) {
  TestChain tc;
  auto log = std::make_shared<ztest::CaptureSink>();
  auto gate = std::make_shared<znode::TcpFollowerGate>(false, log);
  tc.state().relay = gate;
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  auto role = [&] { return json::parse(app.answer(request("GET", "/node_identity")).body)["node_role"]; };
  const std::string text = znode::tcp_follower_refusal_text();
  EXPECT_NE(text.find("PRIMARY_NODE_URL"), std::string::npos);
  EXPECT_NE(text.find("--peers"), std::string::npos);

  // Not following yet: the handler answers (the unsigned call is its refusal).
  const auto own = app.answer(request("POST", "/jsonrpc", rpc("mine_block")));
  EXPECT_EQ(own.body.find(text), std::string::npos) << own.body;
  EXPECT_EQ(role(), "primary");

  gate->follow();
  gate->follow();
  const auto said = log->out_lines();
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& l) { return l.starts_with("🔗 Bloc d'un peer TCP pris"); }),
            1);
  EXPECT_EQ(role(), "relay");

  const std::uint64_t height = tc.chain().height;
  const struct {
    const char* path;
    std::string body;
  } writes[] = {
      {"/jsonrpc", R"({"jsonrpc":"2.0","method":"submit_transaction","params":{},"id":"w1"})"},
      {"/", rpc("mine_block")},
      {"/api/jsonrpc", rpc("eth_sendRawTransaction")},
      {"/api/wallet/send-transaction", "{}"},
      {"/faucet", "{}"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.path);
    const auto answer = app.answer(request("POST", w.path, w.body));
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.header("access-control-allow-origin"), nullptr);
    const json body = json::parse(answer.body);
    if (std::string_view(w.path).find("json") != std::string_view::npos || std::string_view(w.path) == "/") {
      EXPECT_EQ(body["error"]["message"], text) << answer.body;
      EXPECT_EQ(body["id"], json::parse(w.body)["id"]);
    } else {
      EXPECT_EQ(body, (json{{"error", text}, {"success", false}}));
    }
  }
  EXPECT_EQ(tc.chain().height, height);
  const auto read = app.answer(request("POST", "/jsonrpc", rpc("get_chain_info")));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body.find(text), std::string::npos);
}

TEST(Relay, APrimaryMarksItsAnswerToAPassedOnRequestAndGrantsItNoLoopbackRight) {
  TestChain tc;
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  const std::string mine =
      R"({"jsonrpc":"2.0","method":"mine_block","params":{"validator_address":"zPubx","signature":""},"id":1})";
  auto passed_on = request("POST", "/jsonrpc", mine);
  passed_on.headers.push_back({"x-zanvo-relay-hops", "1"});
  const auto answer = app.answer(passed_on);
  ASSERT_NE(answer.header("x-zanvo-tip-hash"), nullptr);
  EXPECT_EQ(*answer.header("x-zanvo-tip-hash"), tc.chain().tip_hash);
  EXPECT_EQ(*answer.header("x-zanvo-tip-index"), std::to_string(tc.chain().height - 1));
  // mine_block is for the node's own host: passed on from a relay it is not.
  EXPECT_EQ(json::parse(answer.body)["error"]["message"], "mine_block is accepted from the node's own host only");
  EXPECT_EQ(json::parse(app.answer(request("POST", "/jsonrpc", mine)).body)["error"]["message"], "Missing signature");
  EXPECT_EQ(app.answer(request("POST", "/jsonrpc", rpc("get_chain_info"))).header("x-zanvo-tip-hash"), nullptr);
}

// A store whose every look finds a new write: each request's answer is held
// for a sync, which has always happened already.
class EverySyncDone final : public node::DurabilityHold {
 public:
  std::uint64_t last_write_mark() const override { return ++mark_; }
  void after_sync(std::uint64_t, Done done) override { done({}); }

 private:
  mutable std::atomic<std::uint64_t> mark_{0};
};

// A store that never moves: no answer is held for a sync.
class StoreStill final : public node::DurabilityHold {
 public:
  std::uint64_t last_write_mark() const override { return 1; }
  void after_sync(std::uint64_t, Done done) override { done({}); }
};

// A relay far behind lacks more blocks than an answer carries: the newest go,
// ending with the tip the relay waits for, so its write is never the one
// left out.
TEST(Relay, APrimaryCarriesTheNewestBlocksTheRelayLacksUpToItsTip) {
  TestChain tc;
  tc.state().durable = std::make_shared<EverySyncDone>();
  const testing::TestKey someone(9);
  for (int i = 0; i < 40; ++i) {
    // Blocks large enough, as transfers with a note make them, that those
    // made just before the request do not all fit in one answer.
    ztx::ZTx tx;
    tx.sender = std::string(zcore::kTreasuryAddress);
    tx.receiver = someone.address;
    tx.amount = 1;
    tx.nonce = tc.chain().height;
    tx.data_payload.assign(node::kMaxCarriedBlockBytes / node::kMostCarriedBefore + 400, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(zchain::submit_transfer(tc.chain(), tx, true).ok());
  }
  const std::uint64_t height = tc.chain().height;
  std::size_t lacking = 0;
  for (std::uint64_t i = height - node::kMostCarriedBefore; i < height; ++i)
    zblock::block_encoded_size(*zchain::held_block(tc.chain(), i), lacking);
  ASSERT_GT(lacking, node::kMaxCarriedBlockBytes) << "the fixture must lack more than fits";

  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  auto passed_on = request("POST", "/jsonrpc", rpc("submit_transaction"));
  passed_on.headers.push_back({"x-zanvo-relay-hops", "1"});
  passed_on.headers.push_back({"x-zanvo-relay-height", "1"});
  const auto answer = app.answer(passed_on);
  ASSERT_NE(answer.header("x-zanvo-blocks"), nullptr);
  const auto bytes = ztypes::hex_decode(*answer.header("x-zanvo-blocks"));
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), node::kMaxCarriedBlockBytes);
  std::vector<zblock::ZBlock> carried;
  ztx::ByteReader reader(*bytes);
  while (reader.remaining() > 0) {
    auto block = zblock::decode_block_binary(reader);
    ASSERT_TRUE(block) << block.error();
    carried.push_back(std::move(*block));
  }
  ASSERT_FALSE(carried.empty());
  EXPECT_GT(carried.front().index, height - node::kMostCarriedBefore) << "the oldest are the ones left out";
  for (std::size_t i = 1; i < carried.size(); ++i) EXPECT_EQ(carried[i].index, carried[i - 1].index + 1);
  EXPECT_EQ(carried.back().index, height - 1);
  EXPECT_EQ(zblock::hash_block(carried.back()), tc.chain().tip_hash);
  EXPECT_EQ(*answer.header("x-zanvo-tip-hash"), tc.chain().tip_hash);
}

// Answers to one relay carry each block once: a later answer carries the
// blocks made since, and always the tip it names; another relay, or one that
// gives no name, still gets what it lacks; an answer not held for a sync
// carries nothing and counts nothing as sent.
TEST(Relay, APrimarySendsEachBlockToARelayOnce) {
  TestChain tc;
  tc.state().durable = std::make_shared<EverySyncDone>();
  const testing::TestKey someone(9);
  auto add_block = [&] {
    ztx::ZTx tx;
    tx.sender = std::string(zcore::kTreasuryAddress);
    tx.receiver = someone.address;
    tx.amount = 1;
    tx.nonce = tc.chain().height;
    ASSERT_TRUE(zchain::submit_transfer(tc.chain(), tx, true).ok());
  };
  for (int i = 0; i < 3; ++i) add_block();
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  // The indexes of the blocks the answer to a passed-on call carries.
  auto carried = [&](std::string_view relay_id, std::string_view method = "submit_transaction") {
    auto passed_on = request("POST", "/jsonrpc", rpc(method));
    passed_on.headers.push_back({"x-zanvo-relay-hops", "1"});
    passed_on.headers.push_back({"x-zanvo-relay-height", "1"});
    if (!relay_id.empty()) passed_on.headers.push_back({"x-zanvo-relay-id", std::string(relay_id)});
    const auto answer = app.answer(passed_on);
    std::vector<std::uint64_t> indexes;
    const std::string* text = answer.header("x-zanvo-blocks");
    if (!text) return indexes;
    const auto bytes = ztypes::hex_decode(*text);
    EXPECT_TRUE(bytes);
    if (!bytes) return indexes;
    ztx::ByteReader reader(*bytes);
    while (reader.remaining() > 0) {
      auto block = zblock::decode_block_binary(reader);
      EXPECT_TRUE(block);
      if (!block) break;
      indexes.push_back(block->index);
    }
    return indexes;
  };
  using Indexes = std::vector<std::uint64_t>;
  const std::uint64_t h = tc.chain().height;
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(carried(a), (Indexes{h - 2, h - 1})) << "a relay first heard of gets what it lacks";
  EXPECT_EQ(carried(a), (Indexes{h - 1})) << "nothing new: the tip alone";
  add_block();
  EXPECT_EQ(carried(a), (Indexes{h})) << "only the block made since";
  EXPECT_EQ(carried(b), (Indexes{h - 1, h})) << "another relay";
  EXPECT_EQ(carried(""), (Indexes{h - 1, h})) << "a relay without a name";
  EXPECT_EQ(carried("NOT-HEX!"), (Indexes{h - 1, h})) << "a name that is not one";
  add_block();
  add_block();
  EXPECT_EQ(carried(a, "get_chain_info"), Indexes{}) << "a read carries nothing";
  tc.state().durable = std::make_shared<StoreStill>();
  EXPECT_EQ(carried(a), Indexes{}) << "a call that wrote nothing carries nothing";
  tc.state().durable = std::make_shared<EverySyncDone>();
  EXPECT_EQ(carried(a), (Indexes{h + 1, h + 2})) << "what they did not carry comes with the next write";
}

// The primary tells a relay when a request it passed on wrote nothing (a
// refusal), so that the relay waits for no block of it; an answer held for a
// sync does not say so.
TEST(Relay, APrimarySaysWhenAPassedOnRequestWroteNothing) {
  for (const bool store_moves : {false, true}) {
    SCOPED_TRACE(store_moves);
    TestChain tc;
    if (store_moves) tc.state().durable = std::make_shared<EverySyncDone>();
    else tc.state().durable = std::make_shared<StoreStill>();
    const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
    auto passed_on = request("POST", "/jsonrpc", rpc("submit_transaction"));
    passed_on.headers.push_back({"x-zanvo-relay-hops", "1"});
    const auto answer = app.answer(passed_on);
    ASSERT_NE(answer.header("x-zanvo-tip-hash"), nullptr);
    const std::string* nothing = answer.header("x-zanvo-wrote-nothing");
    EXPECT_EQ(nothing ? *nothing : "", store_moves ? "" : "1");
    EXPECT_EQ(app.answer(request("POST", "/jsonrpc", rpc("submit_transaction"))).header("x-zanvo-wrote-nothing"),
              nullptr)
        << "said to relays only";
  }
}

// ---- the relay against a scripted primary ----------------------------------

struct Primary {
  std::mutex mu;
  std::vector<sync_test::FakeRequest> seen;
  std::string tip_hash;
  std::string tip_index = "9";
  std::string pending;  // records waiting for the primary's next block
  std::string blocks;   // the blocks its answer carries, in hex
  bool wrote_nothing = false;
  sync_test::FakeReply reply_kind{sync_test::FakeReply::Kind::Bytes};
  sync_test::FakePeer peer{[this](const sync_test::FakeRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    if (reply_kind.kind != sync_test::FakeReply::Kind::Bytes) return reply_kind;
    std::string body = R"({"jsonrpc":"2.0","result":"done","id":7})";
    std::string head = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (!tip_hash.empty()) head += "X-Zanvo-Tip-Index: " + tip_index + "\r\nX-Zanvo-Tip-Hash: " + tip_hash + "\r\n";
    if (!pending.empty()) head += "X-Zanvo-Tip-Pending: " + pending + "\r\n";
    if (!blocks.empty()) head += "X-Zanvo-Blocks: " + blocks + "\r\n";
    if (wrote_nothing) head += "X-Zanvo-Wrote-Nothing: 1\r\n";
    return sync_test::FakeReply{sync_test::FakeReply::Kind::Bytes, head + "Connection: close\r\n\r\n" + body};
  }};
};

zapi::http::Response forward(node::WriteRelay& relay, zapi::http::Request r) {
  std::promise<zapi::http::Response> done;
  relay.forward(std::move(r), [&](zapi::http::Response answer) { done.set_value(std::move(answer)); });
  return done.get_future().get();
}

TEST(Relay, PassesTheRequestOnAndAnswersOnceTheBlockIsHere) {
  TestChain tc;
  Primary primary;
  std::atomic<int> nudged{0};
  znode::RelaySettings settings;
  settings.primaries = {primary.peer.url() + "/"};
  settings.chain = tc.shared_record();
  settings.sync_now = [&] { ++nudged; };
  settings.block_wait = std::chrono::milliseconds(300);
  auto relay = znode::make_write_relay(settings);

  // A block this node holds: answered at once, with the primary's answer as it came.
  primary.tip_hash = tc.chain().tip_hash;
  auto r = request("POST", "/api/faucet", R"({"address":"x"})");
  r.target = "/api/faucet?lang=fr";
  r.headers.push_back({"authorization", "Bearer t"});
  r.headers.push_back({"cookie", "kept-here"});
  auto answer = forward(*relay, r);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","result":"done","id":7})");
  EXPECT_EQ(*answer.header("content-type"), "application/json");
  EXPECT_EQ(*answer.header("x-zanvo-relay-synced"), "true");
  EXPECT_EQ(*answer.header("x-zanvo-primary-height"), "9");
  EXPECT_EQ(nudged, 0);
  {
    std::lock_guard lock(primary.mu);
    ASSERT_EQ(primary.seen.size(), 1u);
    EXPECT_EQ(primary.seen[0].method, "POST");
    EXPECT_EQ(primary.seen[0].path, "/api/faucet?lang=fr");
    EXPECT_EQ(primary.seen[0].body, R"({"address":"x"})");
  }

  // A block that never comes: the catch-up is woken, and after the wait the
  // primary's answer goes back all the same, marked.
  primary.tip_hash = "zTxneverhere";
  answer = forward(*relay, request("POST", "/jsonrpc", rpc("submit_transaction")));
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(*answer.header("x-zanvo-relay-synced"), "false");
  EXPECT_EQ(nudged, 1);
}

// A write whose records wait for the primary's next block (a stake, a
// claim) is visible here only once that block is: the answer says synced
// only then, and the catch-up is nudged to look at the primary meanwhile.
TEST(Relay, AWriteWaitingForThePrimarysNextBlockIsSyncedOnlyWithThatBlock) {
  TestChain tc;
  Primary primary;
  std::atomic<int> nudged{0}, told{0};
  auto arrivals = std::make_shared<http_sync::BlockArrivals>();
  znode::RelaySettings settings;
  settings.primaries = {primary.peer.url()};
  settings.chain = tc.shared_record();
  settings.sync_now = [&] { ++nudged; };
  settings.primary_tip = [&](const std::string& url, std::uint64_t index) {
    EXPECT_EQ(url, primary.peer.url());
    EXPECT_EQ(index, tc.chain().height - 1);
    ++told;
  };
  settings.arrivals = arrivals;
  settings.block_wait = std::chrono::milliseconds(1500);
  auto relay = znode::make_write_relay(settings);
  primary.tip_hash = tc.chain().tip_hash;
  primary.tip_index = std::to_string(tc.chain().height - 1);

  // Nothing waits: synced at once, and the catch-up is left alone.
  EXPECT_EQ(*forward(*relay, request("POST", "/api/wallet/stake", "{}")).header("x-zanvo-relay-synced"), "true");
  EXPECT_EQ(told, 0);

  // A record waits and no block comes: not synced, and the primary looked at.
  primary.pending = "1";
  EXPECT_EQ(*forward(*relay, request("POST", "/api/wallet/stake", "{}")).header("x-zanvo-relay-synced"), "false");
  EXPECT_GE(nudged, 2);
  EXPECT_EQ(told, 1);

  // The block that carries it arrives during the wait: synced.
  const testing::TestKey producer(7);
  tc.record().change([&](zchain::Blockchain& c) {
    ASSERT_TRUE(zchain::add_validator(c, producer.address, zchain::Amount{10'000} * ztypes::kUnitsPerCoin).ok());
  });
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tc.record().change([&](zchain::Blockchain& c) { ASSERT_TRUE(zchain::produce_block(c, producer.address, "").ok()); });
    arrivals->announce(tc.state().chain->with([](const zchain::Blockchain& c) { return c.height - 1; }));
  });
  const auto waited = forward(*relay, request("POST", "/api/wallet/stake", "{}"));
  maker.join();
  EXPECT_EQ(*waited.header("x-zanvo-relay-synced"), "true");
}

// A refusal that changed nothing at the primary (its writes refused, a check
// failed) goes back at once: no block of it is to come, and waiting for one
// would only hold the client for the relay's whole wait.
TEST(Relay, ARefusalThatWroteNothingGoesBackAtOnce) {
  TestChain tc;
  Primary primary;
  primary.tip_hash = "zTxneverhere";  // a tip this relay lacks
  primary.pending = "1";               // and records waiting at the primary
  primary.wrote_nothing = true;
  std::atomic<int> told{0};
  znode::RelaySettings settings;
  settings.primaries = {primary.peer.url()};
  settings.chain = tc.shared_record();
  settings.arrivals = std::make_shared<http_sync::BlockArrivals>();
  settings.primary_tip = [&](const std::string&, std::uint64_t) { ++told; };
  settings.block_wait = std::chrono::minutes(2);
  auto relay = znode::make_write_relay(settings);
  std::promise<zapi::http::Response> done;
  relay->forward(request("POST", "/jsonrpc", rpc("submit_transaction")),
                 [&](zapi::http::Response answer) { done.set_value(std::move(answer)); });
  auto answered = done.get_future();
  // A guard far below the relay's wait, far above a passing back.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "held for a block never to come";
  const auto answer = answered.get();
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","result":"done","id":7})");
  EXPECT_EQ(*answer.header("x-zanvo-relay-synced"), "false");
  EXPECT_EQ(told, 1) << "the catch-up still learns the tip named";
}

TEST(Relay, RefusalsWhenThePrimaryCannotTakeTheWrite) {
  TestChain tc;
  Primary second;
  znode::RelaySettings settings;
  const std::string closed = "http://127.0.0.1:" + std::to_string(ztest::free_port());
  settings.chain = tc.shared_record();
  settings.request_timeout = std::chrono::milliseconds(500);

  settings.primaries = {closed};
  auto alone = znode::make_write_relay(settings);
  auto refused = forward(*alone, request("POST", "/jsonrpc", rpc("submit_transaction")));
  EXPECT_EQ(refused.status, 503);
  const json error = json::parse(refused.body);
  EXPECT_EQ(error["id"], 1);
  EXPECT_EQ(error["error"]["code"], -32000);
  EXPECT_EQ(error["error"]["message"].get<std::string>().rfind("Write not applied: the primary node " + closed +
                                                                 " cannot be reached (",
                                                             0),
            0u)
      << error.dump();
  const json rest = json::parse(forward(*alone, request("POST", "/api/faucet", "{}")).body);
  EXPECT_EQ(rest["success"], false);

  // Too many relays on the way: refused without asking anyone.
  auto looping = request("POST", "/api/faucet", "{}");
  looping.headers.push_back({"x-zanvo-relay-hops", std::to_string(node::kMaxRelayHops)});
  EXPECT_EQ(forward(*alone, looping).status, 503);

  // The next primary is asked only when the first could not be reached.
  settings.primaries = {closed, second.peer.url()};
  EXPECT_EQ(forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}")).status, 201);

  // Bytes that are no HTTP (a node's P2P address given for its URL): surely
  // not applied, said so, and the next primary asked.
  sync_test::FakePeer p2p{[](const sync_test::FakeRequest&) {
    return sync_test::FakeReply{sync_test::FakeReply::Kind::Bytes, std::string("\0\0\0\x05\x02\0\0\0\x01", 9)};
  }};
  settings.primaries = {p2p.url()};
  const auto not_a_node = forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}"));
  EXPECT_EQ(not_a_node.status, 503);
  const std::string said = json::parse(not_a_node.body)["error"];
  EXPECT_EQ(said.rfind("Write not applied: " + p2p.url() + " does not answer as a node's HTTP API (", 0), 0u)
      << said;
  EXPECT_EQ(said.find("may have been applied"), std::string::npos) << said;
  settings.primaries = {p2p.url(), second.peer.url()};
  EXPECT_EQ(forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}")).status, 201);

  // Reached, but no answer in time: the write's fate is unknown.
  second.reply_kind = sync_test::FakeReply{sync_test::FakeReply::Kind::Silent};
  settings.primaries = {second.peer.url(), closed};
  const auto unknown = forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}"));
  EXPECT_EQ(unknown.status, 504);
  EXPECT_NE(json::parse(unknown.body)["error"].get<std::string>().find("may have been applied"), std::string::npos);
}

// The hop count: a write that went through as many relays as allowed is
// refused by the next, though its primary answers, and does not reach it;
// any other goes on with one hop more than it came with.
TEST(Relay, HopLimitHoldsAndTheCountGoesUpByOne) {
  TestChain tc;
  Primary primary;
  znode::RelaySettings settings;
  settings.primaries = {primary.peer.url()};
  settings.chain = tc.shared_record();
  auto relay = znode::make_write_relay(settings);
  const std::string limit = std::to_string(node::kMaxRelayHops);
  const struct {
    std::optional<std::string> came_with;
    std::optional<std::string> passed_on;  // none: refused here
  } cases[] = {
      {std::nullopt, "1"},
      {"0", "1"},
      {"2", "3"},
      {std::to_string(node::kMaxRelayHops - 1), limit},
      {limit, std::nullopt},
      {std::to_string(node::kMaxRelayHops + 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.came_with.value_or("no hop header"));
    for (const char* path : {"/jsonrpc", "/api/faucet"}) {
      auto write = request("POST", path, std::string(path) == "/jsonrpc" ? rpc("submit_transaction") : "{}");
      if (c.came_with) write.headers.push_back({std::string(node::kRelayHopsHeader), *c.came_with});
      const std::size_t before = primary.peer.requests().size();
      const auto answer = forward(*relay, write);
      const auto seen = primary.peer.requests();
      if (!c.passed_on) {
        EXPECT_EQ(seen.size(), before) << path << ": reached the primary";
        EXPECT_EQ(answer.status, 503) << path;
        const json body = json::parse(answer.body);
        const std::string text = body.contains("error") && body["error"].is_object()
                                     ? body["error"]["message"].get<std::string>()
                                     : body.value("error", std::string());
        EXPECT_EQ(text.rfind("Write not applied", 0), 0u) << path << ": " << answer.body;
        continue;
      }
      ASSERT_EQ(seen.size(), before + 1) << path;
      EXPECT_EQ(answer.status, 201) << path;
      std::string lower = seen.back().head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE((lower + "\r\n").find("\r\n" + std::string(node::kRelayHopsHeader) + ": " + *c.passed_on + "\r\n"), std::string::npos)
          << path << ": " << seen.back().head;
      EXPECT_EQ(lower.find(std::string(node::kRelayHopsHeader)), lower.rfind(std::string(node::kRelayHopsHeader))) << path;
    }
  }
}


// ---- a relay whose primary may be on another chain --------------------------

// The text of a relay's refusal, whichever route it answers.
std::string refusal_text(const zapi::http::Response& answer) {
  const json body = json::parse(answer.body);
  if (body.contains("error") && body["error"].is_object()) return body["error"]["message"];
  return body.value("error", std::string());
}

// A write goes on only to a primary on this relay's chain: one on another
// chain never sees it, and the refusal names it and what disagrees. A
// primary not looked at since it went silent is looked at first (the
// catch-up, asked, looks at once here), and a write goes on when no look
// comes in time, as it did before.
TEST(Relay, AWriteGoesOnlyToAPrimaryOnThisChain) {
  using http_sync::PrimaryPlace;
  TestChain tc;
  Primary primary;
  primary.tip_hash = tc.chain().tip_hash;
  primary.tip_index = std::to_string(tc.chain().height - 1);
  const std::string url = primary.peer.url();
  const std::string branch = "at height 3 it holds block zTxb where this relay holds block zTxa";
  const std::string network = "its chain id is 7, this relay's is 8";
  const std::string refused = "block #4 zTxd: Block timestamp in the future (more than 30 s ahead)";
  const std::string tail = "; this node is a relay and passes writes only to a primary on its chain";
  const std::string refused_tail = "; this node is a relay and passes writes on only while its chain takes its "
                                   "primary's blocks";
  auto why_of = [&](PrimaryPlace place) {
    return place == PrimaryPlace::OtherNetwork ? network : place == PrimaryPlace::BlockRefused ? refused : branch;
  };
  struct Case {
    const char* what;
    PrimaryPlace known;                      // before the write
    std::optional<http_sync::Placement> look;  // what the catch-up finds when asked
    std::string refused;                     // empty: passed on
  };
  const Case cases[] = {
      {"on this chain", PrimaryPlace::OnChain, std::nullopt, ""},
      {"on another branch", PrimaryPlace::OtherBranch, std::nullopt,
       "Write not applied: the primary node " + url + " is on another branch than this relay's chain (" + branch + ")" +
           tail},
      {"on another network", PrimaryPlace::OtherNetwork, std::nullopt,
       "Write not applied: the primary node " + url + " is on another network than this relay (" + network + ")" + tail},
      {"its next block refused here", PrimaryPlace::BlockRefused, std::nullopt,
       "Write not applied: this relay's chain refuses the next block of the primary node " + url + " (" + refused + ")" +
           refused_tail},
      {"not looked at, then found on another branch", PrimaryPlace::Unknown,
       http_sync::Placement{PrimaryPlace::OtherBranch, branch},
       "Write not applied: the primary node " + url + " is on another branch than this relay's chain (" + branch + ")" +
           tail},
      {"not looked at, then found on this chain", PrimaryPlace::Unknown,
       http_sync::Placement{PrimaryPlace::OnChain, ""}, ""},
      {"not looked at in time", PrimaryPlace::Unknown, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto standings = std::make_shared<http_sync::PrimaryStandings>();
    standings->place(url, {c.known, why_of(c.known)});
    std::atomic<int> looks_asked{0};
    znode::RelaySettings settings;
    settings.primaries = {url};
    settings.chain = tc.shared_record();
    settings.standings = standings;
    settings.look_wait = std::chrono::milliseconds(100);
    settings.sync_now = [&] {
      ++looks_asked;
      if (!c.look) return;
      standings->place(url, *c.look);
      standings->looked(url);
    };
    auto relay = znode::make_write_relay(settings);
    const std::size_t before = primary.peer.requests().size();
    for (const char* path : {"/jsonrpc", "/api/faucet"}) {
      const auto answer =
          forward(*relay, request("POST", path, std::string(path) == "/jsonrpc" ? rpc("submit_transaction") : "{}"));
      if (c.refused.empty()) {
        EXPECT_EQ(answer.status, 201) << path << ": " << answer.body;
        continue;
      }
      EXPECT_EQ(answer.status, 503) << path;
      EXPECT_EQ(refusal_text(answer), c.refused) << path;
    }
    EXPECT_EQ(primary.peer.requests().size(), before + (c.refused.empty() ? 2 : 0)) << "what reached the primary";
    EXPECT_EQ(looks_asked > 0, c.known == PrimaryPlace::Unknown);
  }

  // A primary on another chain is passed over for the next one, as one
  // that cannot be reached is.
  Primary second;
  auto standings = std::make_shared<http_sync::PrimaryStandings>();
  standings->place(url, {PrimaryPlace::OtherBranch, branch});
  standings->place(second.peer.url(), {PrimaryPlace::OnChain, ""});
  znode::RelaySettings settings;
  settings.primaries = {url, second.peer.url()};
  settings.chain = tc.shared_record();
  settings.standings = standings;
  const std::size_t before = primary.peer.requests().size();
  EXPECT_EQ(forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}")).status, 201);
  EXPECT_EQ(primary.peer.requests().size(), before);
  EXPECT_EQ(second.peer.requests().size(), 1u);

  // One whose block this chain refuses is not: the chain follows it, so no
  // other primary's write could show here either.
  standings->place(url, {PrimaryPlace::BlockRefused, refused});
  const auto answer = forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}"));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(refusal_text(answer), "Write not applied: this relay's chain refuses the next block of the primary node " +
                                      url + " (" + refused + ")" + refused_tail);
  EXPECT_EQ(primary.peer.requests().size(), before);
  EXPECT_EQ(second.peer.requests().size(), 1u);
}

// A primary that answers a write with a tip at a height this relay holds
// another block at is on another branch: its answer is not passed back as
// a write done, nor is one found on another chain, or whose next block this
// chain refuses, while its block is awaited; the next write does not reach
// it. One that cannot be reached is looked at again before a write goes
// there.
TEST(Relay, AWriteAPrimaryOnAnotherChainTookIsNotConfirmed) {
  using http_sync::PrimaryPlace;
  TestChain tc;
  Primary primary;
  const std::string url = primary.peer.url();
  auto standings = std::make_shared<http_sync::PrimaryStandings>();
  znode::RelaySettings settings;
  settings.primaries = {url};
  settings.chain = tc.shared_record();
  settings.standings = standings;
  settings.arrivals = std::make_shared<http_sync::BlockArrivals>();
  // Past the guard below: only the primary being found elsewhere ends a wait for its block.
  settings.block_wait = std::chrono::seconds(90);
  auto relay = znode::make_write_relay(settings);
  const std::uint64_t tip_index = tc.chain().height - 1;
  const std::string not_confirmed = "Write not confirmed: the primary node " + url +
                                    " is on another branch than this relay's chain (at height " +
                                    std::to_string(tip_index) + " it holds block zTxforeign where this relay holds block " +
                                    tc.chain().tip_hash + "); the write was passed to it before this relay knew and "
                                    "may have been applied there, but not on this relay's chain";

  standings->place(url, {PrimaryPlace::OnChain, ""});
  primary.tip_index = std::to_string(tip_index);
  primary.tip_hash = "zTxforeign";
  auto answer = forward(*relay, request("POST", "/jsonrpc", rpc("submit_transaction")));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(refusal_text(answer), not_confirmed);
  EXPECT_EQ(standings->of(url).place, PrimaryPlace::OtherBranch);
  const std::size_t reached = primary.peer.requests().size();
  EXPECT_EQ(forward(*relay, request("POST", "/api/faucet", "{}")).status, 503);
  EXPECT_EQ(primary.peer.requests().size(), reached) << "refused before it reached the primary";

  // Ahead of this relay: found elsewhere, or its next block refused by this
  // chain, while the write waits for its block. Its block will not come here.
  primary.tip_index = std::to_string(tip_index + 5);
  primary.tip_hash = "zTxahead";
  const struct {
    http_sync::Placement found;
    std::string place_text;
  } found_while_waiting[] = {
      {{PrimaryPlace::OtherNetwork, "its chain id is 7, this relay's is 8"},
       "the primary node " + url + " is on another network than this relay (its chain id is 7, this relay's is 8)"},
      {{PrimaryPlace::OtherBranch, "at height 2 it holds block zTxb where this relay holds block zTxa"},
       "the primary node " + url +
           " is on another branch than this relay's chain (at height 2 it holds block zTxb where this relay holds "
           "block zTxa)"},
      {{PrimaryPlace::BlockRefused, "block #1 zTxnext: Block timestamp in the future (more than 30 s ahead)"},
       "this relay's chain refuses the next block of the primary node " + url +
           " (block #1 zTxnext: Block timestamp in the future (more than 30 s ahead))"},
  };
  for (const auto& c : found_while_waiting) {
    SCOPED_TRACE(c.place_text);
    standings->took_block(url);  // ends a refusal of its block, if any
    standings->place(url, {PrimaryPlace::OnChain, ""});
    const std::size_t sent_before = primary.peer.requests().size();
    std::thread catch_up([&] {
      // Once the write has reached the primary, the relay waits for its block.
      while (primary.peer.requests().size() == sent_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      standings->place(url, c.found);
    });
    auto waiting = std::async(std::launch::async, [&] { return forward(*relay, request("POST", "/api/faucet", "{}")); });
    // Only a failure guard: the primary's place ends the wait at once.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "answered after the whole wait";
    answer = waiting.get();
    catch_up.join();
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_EQ(refusal_text(answer).rfind("Write not confirmed: " + c.place_text + "; the write was passed to it", 0), 0u)
        << answer.body;
  }

  // Not reached: looked at again before the next write goes there.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ztest::free_port());
  standings->place(closed, {PrimaryPlace::OnChain, ""});
  settings.primaries = {closed};
  EXPECT_EQ(forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}")).status, 503);
  EXPECT_EQ(standings->of(closed).place, PrimaryPlace::Unknown);
}

// A write whose primary's answer carries a block this relay's chain refuses
// (dated ahead of its clock, or with a false stake proof) or a block of
// another branch is not answered as done: 502 at once, though the relay
// would wait long for its block. Each write after it is refused with 503
// before it reaches the primary, naming the primary, the block and why.
TEST(Relay, AWriteWhoseBlockThisChainRefusesIsNotConfirmed) {
  using http_sync::PrimaryPlace;
  const testing::TestKey producer(7);
  const zchain::Amount stake = zchain::Amount{10'000} * ztypes::kUnitsPerCoin;
  constexpr std::int64_t kNow = 1772712000;
  // A chain holding the producer, and its blocks made at `now`.
  struct Producing {
    TestChain tc;
    Producing(std::int64_t now, const testing::TestKey& producer, zchain::Amount stake, int blocks) : tc(now) {
      EXPECT_TRUE(zchain::add_validator(tc.chain(), producer.address, stake).ok());
      for (int i = 0; i < blocks; ++i) EXPECT_TRUE(zchain::produce_block(tc.chain(), producer.address, "").ok());
    }
    zblock::ZBlock block(std::uint64_t index) { return *zchain::held_block(tc.chain(), index); }
  };
  struct Case {
    const char* what;
    std::int64_t primary_now;
    int relay_blocks;  // made by the relay's chain itself before: another branch when not the primary's
    std::function<void(zblock::ZBlock&)> change;
    PrimaryPlace place;
    std::string reason;  // of a refused block
  };
  const Case cases[] = {
      {"from the future", kNow + 3600, 0, [](zblock::ZBlock&) {}, PrimaryPlace::BlockRefused,
       std::string(zchain::kFutureBlockText)},
      {"a false stake proof", kNow, 0, [](zblock::ZBlock& b) { b.stake_proof = "zTx" + std::string(64, 'f'); },
       PrimaryPlace::BlockRefused, "Invalid stake proof"},
      {"another branch", kNow + 10, 1, [](zblock::ZBlock&) {}, PrimaryPlace::OtherBranch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Producing relay_chain(kNow, producer, stake, c.relay_blocks);
    Producing primary_chain(c.primary_now, producer, stake, c.relay_blocks + 1);
    TestChain& tc = relay_chain.tc;
    const std::uint64_t height = tc.chain().height;
    zblock::ZBlock carried = primary_chain.block(height);
    c.change(carried);
    ASSERT_EQ(carried.index, height);
    ASSERT_EQ(carried.previous_hash == tc.chain().tip_hash, c.place == PrimaryPlace::BlockRefused);
    const std::string hash = zblock::hash_block(carried);

    Primary primary;
    const std::string url = primary.peer.url();
    primary.tip_index = std::to_string(carried.index);
    primary.tip_hash = hash;
    primary.blocks = ztypes::hex_encode(zblock::encode_block_to_vec(carried));
    auto standings = std::make_shared<http_sync::PrimaryStandings>();
    standings->place(url, {PrimaryPlace::OnChain, ""});
    znode::RelaySettings settings;
    settings.primaries = {url};
    settings.chain = tc.shared_record();
    settings.standings = standings;
    settings.carried = std::make_shared<http_sync::CarriedBlocks>(standings);
    settings.arrivals = std::make_shared<http_sync::BlockArrivals>();
    settings.block_wait = std::chrono::seconds(20);
    auto relay = znode::make_write_relay(settings);

    const std::string place_text =
        c.place == PrimaryPlace::BlockRefused
            ? "this relay's chain refuses the next block of the primary node " + url + " (block #" +
                  std::to_string(carried.index) + " " + hash + ": " + c.reason + ")"
            : "the primary node " + url + " is on another branch than this relay's chain (at height " +
                  std::to_string(height - 1) + " it holds block " + carried.previous_hash +
                  " where this relay holds block " + tc.chain().tip_hash + ")";
    const auto answer = forward(*relay, request("POST", "/jsonrpc", rpc("submit_transaction")));
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_EQ(refusal_text(answer), "Write not confirmed: " + place_text +
                                        "; the write was passed to it before this relay knew and may have been "
                                        "applied there, but not on this relay's chain");
    EXPECT_EQ(standings->of(url).place, c.place);
    EXPECT_EQ(tc.chain().height, height) << "nothing taken";

    const std::size_t reached = primary.peer.requests().size();
    const auto next = forward(*relay, request("POST", "/api/faucet", "{}"));
    EXPECT_EQ(next.status, 503);
    EXPECT_EQ(refusal_text(next), "Write not applied: " + place_text +
                                      (c.place == PrimaryPlace::BlockRefused
                                           ? "; this node is a relay and passes writes on only while its chain takes "
                                             "its primary's blocks"
                                           : "; this node is a relay and passes writes only to a primary on its chain"));
    EXPECT_EQ(primary.peer.requests().size(), reached) << "refused before it reached the primary";
  }
}

}  // namespace
}  // namespace zapi
