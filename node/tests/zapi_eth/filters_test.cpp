// Filters as event listeners use them: a log filter answers each new log
// once, with exactly eth_getLogs' address and topic rules; a block filter
// answers new block hashes; ids, bounds and idle filters; a poll answers at
// most the query cap and the next one the rest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "ztypes/hex.hpp"
#include "zapi/rpc/eth_filters.hpp"
#include "zapi/rpc/eth_log_query.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zvm/zvm_executor.hpp"

namespace zapi::eth_testing {
namespace {

constexpr std::uint64_t kChainId = 1383295057;

std::uint64_t quantity(const json& v) { return std::stoull(v.get<std::string>().substr(2), nullptr, 16); }

// Logs its 32 bytes of call data as its one topic.
const Bytes kEmitter = *ztypes::hex_decode("5f355f5fa100");
Bytes deployer(const Bytes& runtime) {
  Bytes init = {0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x0c, 0x60, 0x00, 0x39,
                0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x00, 0xf3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}
std::string topic(char digit) { return "0x" + std::string(64, digit); }

class Filters : public ::testing::Test {
 protected:
  void SetUp() override {
    node.fund(wallet.native, 10 * kCoin);
    a = deploy();
    b = deploy();
  }
  std::string deploy() {
    const std::string hash =
        node.result("eth_sendRawTransaction",
                    "[" + q(hex0x(wallet.sign({.nonce = nonce++, .gas_limit = 200'000, .data = deployer(kEmitter)}, kChainId))) +
                        "]");
    return node.result("eth_getTransactionReceipt", "[" + q(hash) + "]")["contractAddress"];
  }
  void emit(const std::string& contract, const std::string& t) {
    const Bytes data = *ztypes::hex_decode(t.substr(2));
    const json answer = node.call(
        "eth_sendRawTransaction",
        "[" + q(hex0x(wallet.sign({.nonce = nonce++, .gas_limit = 100'000, .to = address_bytes(contract), .data = data}, kChainId))) +
            "]");
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
  }
  void pay() {
    ASSERT_TRUE(node.call("eth_sendRawTransaction",
                          "[" + q(hex0x(wallet.sign({.nonce = nonce++, .to = Bytes(20, 0x44), .value = 1}, kChainId))) + "]")
                    .contains("result"));
  }
  std::string install(const std::string& criteria) { return node.result("eth_newFilter", "[" + criteria + "]"); }
  json changes(const std::string& id) { return node.call("eth_getFilterChanges", "[" + q(id) + "]"); }
  std::uint64_t tip() { return node.chain().blocks.back().index; }

  EthNode node;
  Wallet wallet{0x81};
  std::uint64_t nonce = 0;
  std::string a, b;
};

TEST_F(Filters, LogFiltersAnswerEachNewLogOnceByTheRulesOfGetLogs) {
  const std::string t1 = topic('1'), t2 = topic('2');
  std::string upper_a = a;
  for (auto& c : upper_a) c = static_cast<char>(std::toupper(c));
  upper_a[1] = 'x';
  const std::vector<std::pair<std::string, std::size_t>> criteria = {
      {"{}", 3},
      {"{\"address\":" + q(upper_a) + "}", 2},
      {"{\"address\":[" + q(a) + "," + q(b) + "],\"topics\":[" + q(t2) + "]}", 2},
      {"{\"topics\":[[" + q(t1) + "," + q(topic('9')) + "]]}", 1},
      {"{\"topics\":[null," + q(t1) + "]}", 0},
      {"{\"fromBlock\":\"earliest\",\"toBlock\":\"latest\"}", 3},
      {"{\"toBlock\":" + q(eth_quantity(tip())) + "}", 0},  // a range that has ended
  };
  const std::uint64_t start = tip() + 1;
  std::vector<std::string> ids;
  for (const auto& [c, expected] : criteria) {
    ids.push_back(install(c));
    EXPECT_EQ(changes(ids.back())["result"], json::array()) << c;  // logs from before are not new
  }
  emit(a, t1);
  emit(b, t2);
  pay();
  emit(a, t2);
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    SCOPED_TRACE(criteria[i].first);
    const json got = changes(ids[i])["result"];
    EXPECT_EQ(got.size(), criteria[i].second);
    // The same logs eth_getLogs answers over the new blocks with the same filter.
    json query = json::parse(criteria[i].first);
    if (!query.contains("toBlock")) {
      query["fromBlock"] = eth_quantity(start);
      query["toBlock"] = "latest";
      EXPECT_EQ(got, node.result("eth_getLogs", "[" + query.dump() + "]"));
    }
    EXPECT_EQ(changes(ids[i])["result"], json::array());  // answered once
  }
  // The filter's own query runs as eth_getLogs does: here, the latest block.
  EXPECT_EQ(node.result("eth_getFilterLogs", "[" + q(ids[0]) + "]"), node.result("eth_getLogs", "[{}]"));
  EXPECT_EQ(node.result("eth_getFilterLogs", "[" + q(ids[5]) + "]").size(), 3u);
}

TEST_F(Filters, BlockFiltersAnswerNewBlockHashes) {
  const std::string id = node.result("eth_newBlockFilter", "[]");
  EXPECT_EQ(changes(id)["result"], json::array());
  const std::uint64_t first = tip() + 1;
  pay();
  pay();
  emit(a, topic('3'));
  const json hashes = changes(id)["result"];
  ASSERT_EQ(hashes.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(hashes[i], node.result("eth_getBlockByNumber", "[" + q(eth_quantity(first + i)) + ",false]")["hash"]);
  EXPECT_EQ(changes(id)["result"], json::array());
  // A block filter has no query of its own.
  EXPECT_EQ(node.call("eth_getFilterLogs", "[" + q(id) + "]")["error"]["message"], "filter not found");
}

TEST_F(Filters, IdsBoundsAndIdleFilters) {
  auto now = std::chrono::steady_clock::now();
  FilterTable& table = node.state().rpc->filters;
  table.now = [&now] { return now; };
  const std::string id = install("{}");
  ASSERT_EQ(id.rfind("0x", 0), 0u);
  struct Case {
    std::string method, params;
    json answer;  // the result, or the error object
    bool error;
  };
  const std::string padded = "0x00" + id.substr(2);
  const Case cases[] = {
      {"eth_getFilterChanges", "[" + q(padded) + "]", json::array(), false},  // leading zeros name the same id
      {"eth_getFilterChanges", "[\"0x1234\"]", {{"code", -32000}, {"message", "filter not found"}}, true},
      {"eth_getFilterChanges", "[\"nonsense\"]", {{"code", -32000}, {"message", "filter not found"}}, true},
      {"eth_getFilterChanges", "[7]", {{"code", -32602}, {"message", "Invalid params: expected [filter id]"}}, true},
      {"eth_getFilterLogs", "[]", {{"code", -32602}, {"message", "Invalid params: expected [filter id]"}}, true},
      {"eth_newFilter", "[{\"topics\":[5]}]",
       {{"code", -32602}, {"message", "Invalid params: a topic position must be a topic, a list of topics or null"}}, true},
      {"eth_newFilter", "[{\"fromBlock\":\"Latest\"}]",
       {{"code", -32602}, {"message", "Invalid params: invalid block number or tag: Latest"}}, true},
      {"eth_newFilter", "[]", {{"code", -32602}, {"message", "Invalid params: expected [filter object]"}}, true},
      {"eth_uninstallFilter", "[\"0x1234\"]", false, false},
      {"eth_uninstallFilter", "[" + q(id) + "]", true, false},
      {"eth_uninstallFilter", "[" + q(id) + "]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const json answer = node.call(c.method, c.params);
    EXPECT_EQ(c.error ? answer["error"] : answer["result"], c.answer) << answer.dump();
  }

  // Bounds per client and in all; the line says when the node is full.
  table.limits.per_client = 2;
  table.limits.total = 3;
  RpcContext first, second;
  first.client = "198.51.100.1";
  second.client = "198.51.100.2";
  auto install_as = [&](const RpcContext& ctx) {
    JsonRpcRequest request;
    request.method = "eth_newBlockFilter";
    return json::parse(write_jsonrpc_response(dispatch_rpc(node.state(), request, ctx).second));
  };
  EXPECT_TRUE(install_as(first).contains("result"));
  const std::string kept = install_as(first)["result"];
  EXPECT_EQ(install_as(first)["error"], json({{"code", -32005}, {"message", "too many filters: at most 2 per client"}}));
  EXPECT_TRUE(install_as(second).contains("result"));
  EXPECT_EQ(install_as(second)["error"], json({{"code", -32005}, {"message", "too many filters: at most 3 in all"}}));

  // Filters not polled for five minutes go; a poll keeps a filter.
  now += std::chrono::seconds(200);
  EXPECT_EQ(changes(kept)["result"], json::array());
  now += std::chrono::seconds(200);
  EXPECT_EQ(changes(kept)["result"], json::array());  // polled 200 s before: kept, while the two idle ones went
  EXPECT_TRUE(install_as(second).contains("result"));
  now += std::chrono::seconds(301);
  EXPECT_EQ(changes(kept)["error"]["message"], "filter not found");
}

// More logs than one answer holds: a poll answers whole blocks up to the
// cap and the next poll the rest, while eth_getLogs refuses the range.
TEST_F(Filters, APollAnswersAtMostTheCapAndTheNextOneTheRest) {
  const std::string id = install("{}");
  const std::uint64_t first = tip() + 1;
  pay();
  pay();
  zvm::EvmState& evm = *zvm::evm_state_of(*node.chain().evm);
  for (std::uint64_t i = 0; i < 2; ++i) {
    zcore::TxReceipt r;
    r.tx_hash = "zTx" + std::string(63, '7') + std::to_string(i);
    r.block_number = first + i;
    r.block_hash = "zTx" + std::string(64, 'b');
    r.logs.assign(kMaxLogQueryResults / 2 + i, zcore::StoredLog{a, {topic('5')}, "0x"});
    r.status = 1;
    zvm::record_receipt(evm, std::move(r));
  }
  const json answer = node.call("eth_getLogs", "[{\"fromBlock\":" + q(eth_quantity(first)) + "}]");
  EXPECT_EQ(answer["error"], json({{"code", -32005}, {"message", "query returned more than 10000 results"}}));
  const json once = changes(id)["result"];
  ASSERT_EQ(once.size(), kMaxLogQueryResults / 2);
  EXPECT_EQ(quantity(once.back()["blockNumber"]), first);
  const json then = changes(id)["result"];
  ASSERT_EQ(then.size(), kMaxLogQueryResults / 2 + 1);
  EXPECT_EQ(quantity(then.front()["blockNumber"]), first + 1);
  EXPECT_EQ(changes(id)["result"], json::array());
}

}  // namespace
}  // namespace zapi::eth_testing
