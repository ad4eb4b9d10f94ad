// The dispatcher: exact names, aliases, the bridge rows, placeholder
// rows, and a failing handler that does not take the endpoint down.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "support/capture_sink.hpp"
#include "test_chain.hpp"
#include "node/write_path.hpp"
#include "zapi/rpc/jsonrpc.hpp"

namespace zapi {
namespace {

JsonRpcRequest request(std::string method, json params = json::array(), std::string id_text = "1") {
  JsonRpcRequest r;
  r.jsonrpc = "2.0";
  r.method = std::move(method);
  r.params = std::move(params);
  r.id_text = std::move(id_text);
  return r;
}

std::string run(node::AppState& state, const JsonRpcRequest& r) {
  auto [status, answer] = dispatch_rpc(state, r);
  EXPECT_EQ(status, 200);
  return write_jsonrpc_response(answer);
}

TEST(Dispatcher, UnknownNamesAreNotFoundWithTheirId) {
  node::AppState state;  // no part is touched for unknown names
  for (const char* name : {"nope", "Get_block", "get_block ", "", "GET_CHAIN_INFO"}) {
    EXPECT_EQ(run(state, request(name, json(), "\"q\"")),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"q"})")
        << name;
  }
  EXPECT_EQ(run(state, request("nope", json(), "null")),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})");
}

TEST(Dispatcher, TableHoldsEveryNameOnce) {
  node::AppState state;
  const auto names = rpc_method_names(state);
  EXPECT_EQ(names.size(), 85u);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const char* name : {"submit_transaction", "get_full_block", "zvn_getAccountCount", "eth_sendRawTransaction",
                           "eth_getStorageAt", "gov_list", "faucet_claim"})
    EXPECT_TRUE(unique.contains(name)) << name;
  EXPECT_TRUE(unique.contains("wrap_btc"));
}

// Every row but the bridge's has its handler from the start; the bridge's
// come with its record.
TEST(Dispatcher, EveryRowHasItsHandlerAndOnlyRowsRegister) {
  node::AppState state;
  const auto names = rpc_method_names(state);
  const auto first_bridge_row = std::find(names.begin(), names.end(), "bridge_lock_and_mint");
  ASSERT_NE(first_bridge_row, names.end());
  for (auto it = names.begin(); it != names.end(); ++it)
    EXPECT_EQ(rpc_method_is_placeholder(state, *it), it >= first_bridge_row) << *it;
  EXPECT_FALSE(register_rpc_method(state, "no_such_row", [](const json&, node::AppState&, const RpcContext&) {
    return rpc_result(1);
  }));
}

TEST(Dispatcher, RegisteredAliasesShareOneHandler) {
  node::AppState state;
  ASSERT_TRUE(register_rpc_method(state, "gov_list", [](const json& params, node::AppState&, const RpcContext&) {
    return rpc_result(json{{"echo", params}});
  }));
  EXPECT_EQ(run(state, request("gov_proposals", json{1})), run(state, request("gov_list", json{1})));
  EXPECT_EQ(run(state, request("gov_proposals", json{1})), R"({"jsonrpc":"2.0","result":{"echo":[1]},"id":1})");
}

TEST(Dispatcher, BridgeRowsAnswerOnceRegistered) {
  node::AppState state;
  const std::string not_found = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":9})";
  EXPECT_EQ(run(state, request("wrap_btc", json{{"a", 1}}, "9")), not_found);
  ASSERT_TRUE(register_rpc_method(state, "wrap_btc", [](const json& params, node::AppState&, const RpcContext&) {
    return rpc_result(json{{"wrapped", params}});
  }));
  EXPECT_EQ(run(state, request("wrap_btc", json{{"a", 1}}, "9")),
            R"({"jsonrpc":"2.0","result":{"wrapped":{"a":1}},"id":9})");
  EXPECT_EQ(run(state, request("unwrap_btc", json{{"a", 1}}, "9")), not_found);
}

// A relay passes on the bridge's writes whether or not its handlers are on
// their rows, and answers its reads itself.
TEST(Dispatcher, BridgeRowsMarkTheirWrites) {
  node::AppState state;
  const struct {
    const char* name;
    bool writes;
  } cases[] = {
      {"bridge_lock_and_mint", true}, {"bridge_lock", true},           {"bridge_burn_and_unlock", true},
      {"bridge_unlock", true},        {"request_btc_withdrawal", true}, {"mark_btc_withdrawal_sent", true},
      {"sign_btc_withdrawal", true},  {"wrap_btc", true},              {"unwrap_btc", true},
      {"swap_zanvo_for_zwbtc", true}, {"swap_zwbtc_for_zanvo", true},  {"submit_btc_deposit", true},
      {"bridge_status", false},       {"get_btc_bridge_info", false},  {"get_btc_withdrawals", false},
      {"get_zwbtc_balance", false},   {"get_zwbtc_pool", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_method_writes(state, c.name), c.writes) << c.name;
}

// Params that repeat a key reach no handler; names that would not be found
// anyway keep their answer until the bridge's handlers are on their rows,
// from then on every name refuses them (as when the bridge was asked first).
TEST(Dispatcher, RepeatedParamsKeyRunsNoHandler) {
  node::AppState state;
  int calls = 0;
  ASSERT_TRUE(register_rpc_method(state, "oracle_get_twap", [&](const json&, node::AppState&, const RpcContext&) {
    ++calls;
    return rpc_result("ran");
  }));
  auto repeated = [](std::string method) {
    JsonRpcRequest r = request(std::move(method), json{{"a", 1}});
    r.params_repeat_key = true;
    return r;
  };
  const std::string invalid = R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":1})";
  const std::string not_found = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})";
  EXPECT_EQ(run(state, repeated("oracle_get_twap")), invalid);
  EXPECT_EQ(run(state, repeated("get_chain_info")), invalid);
  EXPECT_EQ(run(state, repeated("nope")), not_found);
  EXPECT_EQ(run(state, repeated("eth_chainId")), invalid);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run(state, request("oracle_get_twap")), R"({"jsonrpc":"2.0","result":"ran","id":1})");

  EXPECT_EQ(run(state, repeated("wrap_btc")), not_found);
  int bridge_asked = 0;
  ASSERT_TRUE(register_rpc_method(state, "wrap_btc", [&](const json&, node::AppState&, const RpcContext&) {
    ++bridge_asked;
    return rpc_result("bridged");
  }));
  EXPECT_EQ(run(state, repeated("wrap_btc")), invalid);
  EXPECT_EQ(run(state, repeated("unwrap_btc")), invalid);
  EXPECT_EQ(run(state, repeated("nope")), invalid);
  EXPECT_EQ(bridge_asked, 0);
}

// The client learns nothing of the failure; the node's log gets one line
// naming the method and the reason.
TEST(Dispatcher, ThrowingHandlerIsAnsweredLoggedOnceAndTheNextRequestToo) {
  node::AppState state;
  auto log = std::make_shared<ztest::CaptureSink>();
  state.node.log = log;
  int calls = 0;
  ASSERT_TRUE(register_rpc_method(state, "faucet_claim", [&](const json&, node::AppState&, const RpcContext&) -> JsonRpcResponse {
    if (++calls == 1) throw std::runtime_error("boom");
    return rpc_result("fine");
  }));
  EXPECT_EQ(run(state, request("faucet_claim")),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Internal error"},"id":1})");
  EXPECT_EQ(log->err_lines(), std::vector<std::string>{"⚠️ JSON-RPC faucet_claim failed: boom"});
  EXPECT_EQ(run(state, request("faucet_claim")), R"({"jsonrpc":"2.0","result":"fine","id":1})");
  EXPECT_EQ(log->err_lines().size(), 1u);
}

// Each node owns its method table, broadcast queue and answer caches: what
// one node in a process registers, queues or keeps never reaches another.
TEST(AppStateTables, TwoNodesShareNoRowsBroadcastsOrCaches) {
  node::AppState a, b;
  ASSERT_TRUE(register_rpc_method(a, "faucet_claim", [](const json&, node::AppState&, const RpcContext&) {
    return rpc_result("claimed");
  }));
  EXPECT_EQ(run(a, request("faucet_claim")), R"({"jsonrpc":"2.0","result":"claimed","id":1})");
  EXPECT_NE(run(b, request("faucet_claim")), R"({"jsonrpc":"2.0","result":"claimed","id":1})");

  struct Heights final : node::BlockAnnouncer {
    std::vector<std::uint64_t> seen;
    void announce(node::BroadcastItem item) override { seen.push_back(item.height); }
  };
  auto heights = std::make_shared<Heights>();
  const std::vector<std::uint64_t>& delivered_by_a = heights->seen;
  set_block_announcer(a, heights);
  queue_broadcast(b, node::BroadcastItem{{}, std::nullopt, 7});
  flush_broadcasts(a);
  EXPECT_TRUE(delivered_by_a.empty());
  queue_broadcast(a, node::BroadcastItem{{}, std::nullopt, 8});
  flush_broadcasts(b);  // b has no announcer: its own item is dropped, a's stays queued
  flush_broadcasts(a);
  EXPECT_EQ(delivered_by_a, std::vector<std::uint64_t>{8});

  // Kept answers follow their own node's chain, asked in turns.
  testing::TestChain one, two;
  two.fund("zPub" + std::string(40, '7'), 5);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(one.call_json("get_chain_info", "[]")["result"]["accounts"],
              one.chain().ledger.balances.size());
    EXPECT_EQ(two.call_json("get_chain_info", "[]")["result"]["accounts"],
              two.chain().ledger.balances.size());
  }
  EXPECT_NE(one.chain().ledger.balances.size(), two.chain().ledger.balances.size());
}

}  // namespace
}  // namespace zapi
