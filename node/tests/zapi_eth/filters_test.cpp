// Filters as event listeners use them: a log filter answers each new log
// once, with exactly eth_getLogs' address and topic rules; a block filter
// answers new block hashes; ids, bounds and idle filters; a full table makes
// room by taking from the clients holding the most; a poll answers at most the
// query cap, even within one block, and the next one the rest, while one
// block's logs are read whole.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "ztypes/hex.hpp"
#include "zapi/rpc/eth_filters.hpp"
#include "zapi/rpc/eth_log_query.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "storage/memory_store.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zvm/zvm_executor.hpp"

namespace zapi::eth_testing {
namespace {

std::string topic(char digit) { return "0x" + std::string(64, digit); }

// One request from the client `ctx` names: the whole answer object.
json call_as(EthNode& node, const RpcContext& ctx, const std::string& method, json params) {
  JsonRpcRequest request;
  request.method = method;
  request.params = std::move(params);
  return json::parse(write_jsonrpc_response(dispatch_rpc(node.state(), request, ctx).second));
}
json install_as(EthNode& node, const RpcContext& ctx) { return call_as(node, ctx, "eth_newBlockFilter", json::array()); }
RpcContext client(const std::string& address) {
  RpcContext ctx;
  ctx.client = address;
  return ctx;
}

// A node and a funded wallet, with what filter tests send and ask.
class FilterNode : public ::testing::Test {
 protected:
  FilterNode(NodeOptions options, unsigned char key) : node(options), wallet(key) {}
  void SetUp() override { node.fund(wallet.native, 10 * kCoin); }

  std::string send(const Wallet::Tx& t) { return node.send(wallet, t); }
  // Deploys `runtime`: the contract's address.
  std::string deploy(const Bytes& runtime = log_emitter()) { return node.deploy(wallet, nonce, runtime); }
  void emit(const std::string& contract, const std::string& t) {
    const Bytes data = *ztypes::hex_decode(t.substr(2));
    ASSERT_FALSE(send({.nonce = nonce++, .gas_limit = 100'000, .to = address_bytes(contract), .data = data}).empty());
  }
  void pay() { ASSERT_FALSE(send({.nonce = nonce++, .to = Bytes(20, 0x44), .value = 1}).empty()); }
  json changes(const std::string& id) { return node.call("eth_getFilterChanges", "[" + q(id) + "]"); }
  std::uint64_t tip() { return node.chain().blocks.back().index; }

  // Two polls of `id`: the outer one, and an inner one answered while the
  // outer is about to be made (`overtaken` once it was), after
  // `before_inner`. With `on_runners`, both are made on answer runners, the
  // inner while the outer waits for it.
  struct Overtaken {
    bool overtaken = false;
    json inner, outer;
  };
  Overtaken poll_overtaken(const std::string& id, bool on_runners, const std::function<void()>& before_inner = {}) {
    if (on_runners) {
      CallLimits two = node.state().rpc->answers.limits();
      two.total = two.per_client = 2;
      node.state().rpc->answers.set_limits(two);
    }
    Overtaken polls;
    std::atomic<bool> overtaken = false;
    node.state().rpc->before_shaping = [&] {
      if (overtaken.exchange(true)) return;
      if (before_inner) before_inner();
      polls.inner = changes(id)["result"];
    };
    polls.outer = changes(id)["result"];
    node.state().rpc->before_shaping = nullptr;
    polls.overtaken = overtaken;
    return polls;
  }

  // A poll of `id` whose client is gone before its answer is made.
  void expect_poll_for_client_gone(const std::string& id) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    RpcContext ctx;
    ctx.client_gone = gone;
    node.state().rpc->before_shaping = [&] { gone->store(true); };
    const json lost = call_as(node, ctx, "eth_getFilterChanges", json::array({id}));
    node.state().rpc->before_shaping = nullptr;
    EXPECT_EQ(lost.value("error", json()), json({{"code", -32000}, {"message", "client gone"}})) << lost.dump();
  }

  EthNode node;
  Wallet wallet;
  std::uint64_t nonce = 0;
};

class Filters : public FilterNode {
 protected:
  Filters() : FilterNode({}, 0x81) {}
  void SetUp() override {
    FilterNode::SetUp();
    a = deploy();
    b = deploy();
  }
  std::string install(const std::string& criteria) { return node.result("eth_newFilter", "[" + criteria + "]"); }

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

// A poll makes its answer with the locks let go; another poll of the same
// filter answered meanwhile takes those logs, and the first answers only what
// comes after them: each log once, however the two interleave.
TEST_F(Filters, APollOvertakenByAnotherAnswersEachLogOnce) {
  const std::string id = install("{}");
  emit(a, topic('1'));
  emit(b, topic('2'));
  const json both = node.result("eth_getLogs", "[{\"fromBlock\":" + q(eth_quantity(tip() - 1)) + "}]");
  ASSERT_EQ(both.size(), 2u);
  const auto [overtaken, inner, outer] = poll_overtaken(id, false);
  ASSERT_TRUE(overtaken);
  EXPECT_EQ(inner, both);
  EXPECT_EQ(outer, json::array()) << "the overtaken poll answered logs the other one had";
  emit(a, topic('3'));
  EXPECT_EQ(changes(id)["result"].size(), 1u);
}

// A block filter's poll overtaken by one that took blocks sealed since
// leaves the filter where that one moved it: the next poll answers only
// blocks sealed after, none twice.
TEST_F(Filters, ABlockPollOvertakenByALaterOneLeavesTheFilterPastItsBlocks) {
  const std::string id = node.result("eth_newBlockFilter", "[]");
  const std::uint64_t first = tip() + 1;
  pay();
  pay();
  const auto [overtaken, inner, outer] = poll_overtaken(id, false, [&] { pay(); });
  ASSERT_TRUE(overtaken);
  ASSERT_EQ(inner.size(), 3u) << inner.dump();
  EXPECT_EQ(inner[0], node.result("eth_getBlockByNumber", "[" + q(eth_quantity(first)) + ",false]")["hash"]);
  EXPECT_EQ(outer, json::array()) << "the overtaken poll answered blocks the other one had";
  EXPECT_EQ(changes(id)["result"], json::array()) << "blocks answered twice";
  pay();
  EXPECT_EQ(changes(id)["result"].size(), 1u);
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
      // A range upside down is refused as eth_getLogs refuses it; tags bound nothing.
      {"eth_newFilter", "[{\"fromBlock\":\"0x8\",\"toBlock\":\"0x7\"}]",
       {{"code", -32602}, {"message", "Invalid params: fromBlock 0x8 is above toBlock 0x7"}}, true},
      {"eth_newFilter", "[{\"fromBlock\":\"0x1\",\"toBlock\":\"earliest\"}]",
       {{"code", -32602}, {"message", "Invalid params: fromBlock 0x1 is above toBlock 0x0"}}, true},
      {"eth_uninstallFilter", "[\"0x1234\"]", false, false},
      {"eth_uninstallFilter", "[" + q(id) + "]", true, false},
      {"eth_uninstallFilter", "[" + q(id) + "]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const json answer = node.call(c.method, c.params);
    EXPECT_EQ(c.error ? answer["error"] : answer["result"], c.answer) << answer.dump();
  }

  // The bound per client; filters not polled for five minutes go, a poll keeps one.
  table.limits.per_client = 2;
  const RpcContext first = client("198.51.100.1"), second = client("198.51.100.2");
  const std::string idle = install_as(node, first)["result"];
  const std::string kept = install_as(node, first)["result"];
  EXPECT_EQ(install_as(node, first)["error"],
            json({{"code", -32005}, {"message", "too many filters: at most 2 per client"}}));
  const std::string other = install_as(node, second)["result"];
  now += std::chrono::seconds(200);
  EXPECT_EQ(changes(kept)["result"], json::array());
  now += std::chrono::seconds(200);
  EXPECT_EQ(changes(kept)["result"], json::array());  // polled 200 s before: kept
  for (const auto& gone : {idle, other}) EXPECT_EQ(changes(gone)["error"]["message"], "filter not found");
  EXPECT_TRUE(install_as(node, first).contains("result"));
  now += std::chrono::seconds(301);
  EXPECT_EQ(changes(kept)["error"]["message"], "filter not found");
}

// Sixteen addresses fill their shares of the table and poll every filter
// within five minutes: a seventeenth still installs a filter and hears its
// events, and the filters that made room are the hoarders' polled longest ago.
TEST_F(Filters, ANewcomerGetsAFilterFromSixteenHoarders) {
  const auto log = std::make_shared<ztest::CaptureSink>();
  node.state().node.log = log;
  auto now = std::chrono::steady_clock::now();
  FilterTable& table = node.state().rpc->filters;
  table.now = [&now] { return now; };
  ASSERT_EQ(table.limits.total, 16 * table.limits.per_client);
  std::vector<std::vector<std::string>> held(16);
  for (std::size_t c = 0; c < held.size(); ++c)
    for (std::size_t i = 0; i < table.limits.per_client; ++i) {
      now += std::chrono::milliseconds(1);
      const json answer = install_as(node, client(fmt::format("198.51.100.{}", c)));
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      held[c].push_back(answer["result"]);
    }
  // Four minutes on, the hoarders poll every filter, one after the other, but
  // for two of the fourth's and one of the ninth's.
  now += std::chrono::minutes(4);
  const std::vector<std::pair<std::size_t, std::size_t>> unpolled = {{3, 7}, {3, 0}, {8, 100}};
  for (std::size_t c = 0; c < held.size(); ++c)
    for (std::size_t i = 0; i < held[c].size(); ++i) {
      if (std::find(unpolled.begin(), unpolled.end(), std::pair{c, i}) != unpolled.end()) continue;
      now += std::chrono::milliseconds(1);
      ASSERT_EQ(changes(held[c][i])["result"], json::array());
    }

  // Three newcomers take the filters polled longest ago of those holding the
  // most: the fourth's first, then (the fourth now holding fewer than the
  // others) the ninth's, then the first polled of the first hoarder's.
  const RpcContext newcomer = client("203.0.113.9");
  const json installed = call_as(node, newcomer, "eth_newFilter", json::array({{{"address", a}}}));
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  const std::string id = installed["result"];
  for (const auto* address : {"203.0.113.10", "203.0.113.11"})
    ASSERT_TRUE(install_as(node, client(address)).contains("result"));
  const std::vector<std::pair<std::size_t, std::size_t>> gone = {{3, 0}, {8, 100}, {0, 0}};
  // One line says the table is full, not one per filter that went.
  EXPECT_EQ(log->err_lines(), std::vector<std::string>{"⚠️ Filter limit reached (4096 installed): the clients holding "
                                                       "the most filters lose those polled longest ago to new ones"});
  emit(a, topic('6'));
  const json heard = changes(id)["result"];
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["topics"], json::array({topic('6')}));
  for (std::size_t c = 0; c < held.size(); ++c)
    for (std::size_t i = 0; i < held[c].size(); ++i) {
      const bool went = std::find(gone.begin(), gone.end(), std::pair{c, i}) != gone.end();
      ASSERT_EQ(changes(held[c][i]).contains("error"), went) << c << " " << i;
    }
}

// Whom a full table takes from, with small bounds: each step installs a
// block filter for a client (or polls the filter of an earlier step), one
// second after the step before; the filters that went are listed by step.
TEST(FilterSharing, AFullTableTakesFromThoseHoldingTheMost) {
  struct Case {
    std::string name;
    std::size_t total, per_client;
    std::string steps;  // a letter: that client installs; a digit: step n's filter is polled; '+': 296 s pass
    std::vector<std::size_t> gone;
    std::vector<std::size_t> refused;
  };
  const Case cases[] = {
      {"a newcomer takes the oldest of the one holding the most", 3, 3, "AABC", {0}, {}},
      {"the oldest polled, not the oldest installed", 3, 3, "AAB0C", {1}, {}},
      {"among equal hoarders, the one polled longest ago", 4, 4, "ABAB0C", {1}, {}},
      {"one holding the most gives up its own, not an equal's", 3, 3, "BAC1A", {1}, {}},
      {"one holding some, but fewer, takes from the most", 4, 4, "AAABB", {0}, {}},
      {"the per-client bound refuses, and nothing goes", 3, 2, "ABAA", {}, {3}},
      // The sweep of idle filters last ran at step 2, ten seconds not yet passed.
      {"an idle filter goes before anyone loses one", 3, 3, "A+BBC", {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EthNode node;
    node.state().node.log = std::make_shared<ztest::CaptureSink>();
    auto now = std::chrono::steady_clock::now();
    FilterTable& table = node.state().rpc->filters;
    table.now = [&now] { return now; };
    table.limits.total = c.total;
    table.limits.per_client = c.per_client;
    std::vector<std::string> ids(c.steps.size());
    std::vector<std::size_t> refused;
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      const char what = c.steps[step];
      now += std::chrono::seconds(1);
      if (what == '+') {
        now += std::chrono::seconds(296);
      } else if (std::isdigit(static_cast<unsigned char>(what))) {
        ASSERT_TRUE(node.call("eth_getFilterChanges", "[" + q(ids[what - '0']) + "]").contains("result"));
      } else {
        const json answer = install_as(node, client(std::string(1, what)));
        if (answer.contains("result")) ids[step] = answer["result"];
        else refused.push_back(step);
      }
    }
    EXPECT_EQ(refused, c.refused);
    std::vector<std::size_t> gone;
    for (std::size_t step = 0; step < ids.size(); ++step)
      if (!ids[step].empty() && node.call("eth_getFilterChanges", "[" + q(ids[step]) + "]").contains("error"))
        gone.push_back(step);
    EXPECT_EQ(gone, c.gone);
  }
}

// Logs recorded straight into the receipts of new blocks: per block, the
// addresses of its logs, in order ('a' or 'b'). Polls of a filter answer at
// most the cap each, stopping within a block if need be, and together
// exactly what eth_getLogs answers block by block: in order, none lost,
// none twice.
TEST_F(Filters, PollsSplitLogsAtTheCapWithNoneLostOrTwice) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<char, std::size_t>>> blocks;  // per block: runs of logs of one address
    bool only_a;  // the filter names address a
    std::vector<std::size_t> polls;  // the sizes of the polls' answers until one is empty
  };
  constexpr std::size_t kCap = kMaxLogQueryResults;
  const Case cases[] = {
      {"a block over the cap", {{{'a', 12'000}}}, false, {kCap, 2'000}},
      {"the cap reached at a block's end", {{{'a', kCap}}, {{'a', 5}}}, false, {kCap, 5}},
      {"two blocks over the cap", {{{'a', 6'000}}, {{'a', 5'001}}}, false, {kCap, 1'001}},
      {"a cut within a block, then on through the next",
       {{{'a', 12'000}}, {{'a', 9'000}}},
       false,
       {kCap, kCap, 1'000}},
      {"a filter matching some of the logs",
       {{{'a', 3}, {'b', 9'000}, {'a', 9'999}, {'b', 2}, {'a', 4}}},
       true,
       {kCap, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string criteria = c.only_a ? "{\"address\":" + q(a) + "}" : "{}";
    const std::string id = install(criteria);
    const std::uint64_t first = tip() + 1;
    zvm::EvmState& evm = *zvm::evm_state_of(*node.chain().evm);
    json expected = json::array();
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      pay();
      // Two receipts, the block's even and odd logs, so that a place within
      // a block counts on across them.
      for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t n = 0;
        zcore::TxReceipt r;
        r.tx_hash = fmt::format("zTx{:064x}", (first + i) * 2 + half);
        r.block_number = first + i;
        r.block_hash = "zTx" + std::string(64, 'b');
        for (const auto& [who, count] : c.blocks[i])
          for (std::size_t k = 0; k < count; ++k, ++n)
            if ((n % 2) == half) r.logs.push_back(zcore::StoredLog{who == 'a' ? a : b, {topic('5'), fmt::format("0x{:064x}", n)}, "0x"});
        r.status = 1;
        zvm::record_receipt(evm, std::move(r));
      }
      json query = json::parse(criteria);
      query["fromBlock"] = query["toBlock"] = eth_quantity(first + i);
      for (auto& log : node.result("eth_getLogs", "[" + query.dump() + "]")) expected.push_back(std::move(log));
    }
    json polled = json::array();
    std::vector<std::size_t> sizes;
    for (json answer = changes(id)["result"]; !answer.empty() && sizes.size() < 10; answer = changes(id)["result"]) {
      sizes.push_back(answer.size());
      for (auto& log : answer) polled.push_back(std::move(log));
    }
    EXPECT_EQ(sizes, c.polls);
    EXPECT_TRUE(polled == expected) << polled.size() << " logs polled, " << expected.size() << " expected";
  }
  // eth_getLogs refuses a range of blocks that holds more than the cap: the
  // last case's block and the one before.
  const json answer = node.call("eth_getLogs", "[{\"fromBlock\":" + q(eth_quantity(tip() - 1)) + "}]");
  EXPECT_EQ(answer["error"], json({{"code", -32005}, {"message", "query returned more than 10000 results"}}));
}

// A block with 12,000 logs, emitted by one contract call: eth_getLogs reads
// it whole by its number or its hash (before and after a restart), and a
// range of two blocks over it is refused; eth_getFilterLogs follows the same
// rules, and a poll answers the cap, then the rest.
TEST_F(Filters, OneBlockOfTwelveThousandLogsIsReadWhole) {
  const std::string contract = deploy(log_looper());
  const std::string polled = install("{}");
  const std::string sent =
      send({.nonce = nonce++, .gas_limit = 6'000'000, .to = address_bytes(contract), .data = count_word(12'000)});
  ASSERT_FALSE(sent.empty());
  const json receipt = node.result("eth_getTransactionReceipt", "[" + q(sent) + "]");
  ASSERT_EQ(receipt["status"], "0x1");
  const std::string block = receipt["blockNumber"], block_hash = receipt["blockHash"];
  const std::string before = eth_quantity(quantity(receipt["blockNumber"]) - 1);

  const json whole = node.result("eth_getLogs", "[{\"fromBlock\":" + q(block) + ",\"toBlock\":" + q(block) + "}]");
  ASSERT_EQ(whole.size(), 12'000u);
  for (std::size_t k = 0; k < whole.size(); k += 1'999) EXPECT_EQ(quantity(whole[k]["logIndex"]), k);
  EXPECT_EQ(node.result("eth_getLogs", "[{\"blockHash\":" + q(block_hash) + "}]"), whole);
  const json over_two = node.call("eth_getLogs", "[{\"fromBlock\":" + q(before) + ",\"toBlock\":" + q(block) + "}]");
  EXPECT_EQ(over_two["error"], json({{"code", -32005}, {"message", "query returned more than 10000 results"}}));
  const std::string one = install("{\"fromBlock\":" + q(block) + ",\"toBlock\":" + q(block) + "}");
  const std::string two = install("{\"fromBlock\":" + q(before) + ",\"toBlock\":" + q(block) + "}");
  EXPECT_EQ(node.result("eth_getFilterLogs", "[" + q(one) + "]"), whole);
  EXPECT_EQ(node.call("eth_getFilterLogs", "[" + q(two) + "]")["error"]["code"], -32005);

  const json once = changes(polled)["result"], then = changes(polled)["result"];
  ASSERT_EQ(once.size(), kMaxLogQueryResults);
  ASSERT_EQ(then.size(), 2'000u);
  EXPECT_EQ(once.front(), whole.front());
  EXPECT_EQ(then.front(), whole[kMaxLogQueryResults]);
  EXPECT_EQ(then.back(), whole.back());
  EXPECT_EQ(changes(polled)["result"], json::array());

  node.reopen();
  EXPECT_EQ(node.result("eth_getLogs", "[{\"blockHash\":" + q(block_hash) + "}]"), whole);
}

// The ranges eth_getLogs refuses, eth_newFilter refuses alike, a tag of the
// head read as the latest block: such a filter could never match, or never
// be read. A filter whose end is a tag, or whose start is the head, is for
// blocks to come, however far its other end.
TEST_F(Filters, NewFilterRefusesTheRangesGetLogsRefuses) {
  const std::uint64_t now = tip();
  ASSERT_GT(now, 0u);
  const std::string ended = eth_quantity(now - 1);
  const json refused = {{"code", -32602},
                        {"message", fmt::format("Invalid params: fromBlock {} is above toBlock {}", eth_quantity(now), ended)}};
  for (const char* from : {"\"latest\"", "\"pending\"", "\"safe\"", "\"finalized\"", ""}) {
    SCOPED_TRACE(from);
    const std::string criteria =
        std::string("{") + (*from ? std::string("\"fromBlock\":") + from + "," : "") + "\"toBlock\":" + q(ended) + "}";
    EXPECT_EQ(node.call("eth_getLogs", "[" + criteria + "]")["error"], refused);
    EXPECT_EQ(node.call("eth_newFilter", "[" + criteria + "]")["error"], refused);
  }
  // A span over 10,000 blocks could never be read, whether its blocks are sealed yet or not.
  const json too_wide = {{"code", -32005}, {"message", "query exceeds max block range 10000"}};
  for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 10'000}, {now + 1, now + 20'000}}) {
    const std::string criteria = "{\"fromBlock\":" + q(eth_quantity(from)) + ",\"toBlock\":" + q(eth_quantity(to)) + "}";
    SCOPED_TRACE(criteria);
    EXPECT_EQ(node.call("eth_getLogs", "[" + criteria + "]")["error"], too_wide);
    EXPECT_EQ(node.call("eth_newFilter", "[" + criteria + "]")["error"], too_wide);
  }
  for (const std::string criteria : {"{\"fromBlock\":" + q(eth_quantity(now + 50)) + ",\"toBlock\":\"latest\"}",
                                     "{\"fromBlock\":\"latest\",\"toBlock\":" + q(eth_quantity(now)) + "}",
                                     std::string("{\"fromBlock\":\"0x0\",\"toBlock\":\"0x270f\"}"),
                                     std::string("{\"fromBlock\":\"0x0\"}"),
                                     "{\"fromBlock\":\"latest\",\"toBlock\":" + q(eth_quantity(now + 20'000)) + "}"}) {
    SCOPED_TRACE(criteria);
    const json made = node.call("eth_newFilter", "[" + criteria + "]");
    ASSERT_TRUE(made.contains("result")) << made.dump();
    EXPECT_TRUE(changes(made["result"])["result"].is_array());
  }
  const std::string widest = node.result("eth_newFilter", "[{\"fromBlock\":\"0x0\",\"toBlock\":\"0x270f\"}]");
  EXPECT_EQ(node.result("eth_getFilterLogs", "[" + q(widest) + "]"),
            node.result("eth_getLogs", "[{\"fromBlock\":\"0x0\",\"toBlock\":\"0x270f\"}]"));
}

// A poll whose client closed its connection before its answer was made
// answers no one: the filter stays where it was, and the next poll answers
// those logs.
TEST_F(Filters, APollForAClientGoneMovesNothing) {
  const std::string id = install("{}");
  emit(a, topic('1'));
  emit(b, topic('2'));
  expect_poll_for_client_gone(id);
  EXPECT_EQ(changes(id)["result"].size(), 2u);
  EXPECT_EQ(changes(id)["result"], json::array());
}

// eth_getFilterLogs polls its filter as eth_getFilterChanges does: a filter
// read that way every 200 s stays, round after round.
TEST_F(Filters, GetFilterLogsKeepsItsFilterAlive) {
  auto now = std::chrono::steady_clock::now();
  FilterTable& table = node.state().rpc->filters;
  table.now = [&now] { return now; };
  const std::string id = install("{}");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    now += std::chrono::seconds(200);
    ASSERT_TRUE(node.call("eth_getFilterLogs", "[" + q(id) + "]").contains("result"));
  }
  now += std::chrono::seconds(200);
  EXPECT_EQ(changes(id)["result"], json::array());
}

// A filter not polled for five minutes is gone whichever method names it
// next, whether a sweep of the table came by since or one ran a moment
// before its time was up: it is neither read, polled back to life, nor
// uninstalled as if it were there.
TEST_F(Filters, AFilterIdleFiveMinutesIsGoneWhateverMethodNamesIt) {
  auto now = std::chrono::steady_clock::now();
  FilterTable& table = node.state().rpc->filters;
  table.now = [&now] { return now; };
  const json not_found = {{"code", -32000}, {"message", "filter not found"}};
  struct Case {
    const char* method;
    json gone;  // the result, or the error object
    bool error;
  };
  const Case cases[] = {
      {"eth_getFilterLogs", not_found, true},
      {"eth_getFilterChanges", not_found, true},
      {"eth_uninstallFilter", false, false},
  };
  for (const bool swept_before : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + (swept_before ? ", a sweep 6 s before" : ", no sweep since"));
      const std::string id = install("{}");
      if (swept_before) {
        now += std::chrono::seconds(295);
        install("{}");  // sweeps the table, the filter not yet idle for its time
        now += std::chrono::seconds(6);
      } else {
        now += std::chrono::seconds(301);
      }
      const json answer = node.call(c.method, "[" + q(id) + "]");
      EXPECT_EQ(c.error ? answer["error"] : answer["result"], c.gone) << answer.dump();
      EXPECT_EQ(changes(id)["error"], not_found);
    }
  }
}

// A poll overtaken by another that stopped inside a block, at the cap, walks
// on from the very log the other stopped at: the 12,000 logs of one block are
// answered once each, over the two polls.
TEST_F(Filters, APollOvertakenInsideABlockAnswersTheRestOnce) {
  const std::string contract = deploy(log_looper());
  const std::string id = install("{}");
  ASSERT_FALSE(
      send({.nonce = nonce++, .gas_limit = 6'000'000, .to = address_bytes(contract), .data = count_word(12'000)}).empty());
  const json whole = node.result("eth_getLogs", "[{\"fromBlock\":" + q(eth_quantity(tip())) + "}]");
  ASSERT_EQ(whole.size(), 12'000u);
  // Both polls are made on answer runners: the second while the first waits for it.
  const auto [overtaken, inner, outer] = poll_overtaken(id, true);
  ASSERT_TRUE(overtaken);
  ASSERT_EQ(inner.size(), kMaxLogQueryResults);
  EXPECT_EQ(inner.front(), whole.front());
  ASSERT_EQ(outer.size(), whole.size() - kMaxLogQueryResults) << "the overtaken poll answered logs the other one had";
  EXPECT_EQ(outer.front(), whole[kMaxLogQueryResults]);
  EXPECT_EQ(outer.back(), whole.back());
  EXPECT_EQ(changes(id)["result"], json::array());
}

// Filters over blocks older than the window (their receipts and blocks then
// in the store alone).
class OldBlockFilters : public FilterNode {
 protected:
  static constexpr std::size_t kWindow = 3;
  OldBlockFilters() : FilterNode({.window = kWindow}, 0x82) {}
  std::string hash_of(std::uint64_t number) {
    return node.result("eth_getBlockByNumber", "[" + q(eth_quantity(number)) + ",false]")["hash"];
  }
  // Every stored record under `prefix`, to put back after damaging them.
  std::map<std::string, std::string> records(const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : dynamic_cast<storage::MemoryStore&>(node.store()).entries())
      if (key.starts_with(prefix)) out.emplace(key, value);
    return out;
  }
  void put(const std::map<std::string, std::string>& entries, std::optional<std::string> value = std::nullopt) {
    for (const auto& [key, stored] : entries) ASSERT_TRUE(node.store().put(key, value.value_or(stored)).ok());
  }

};

// A block filter answers every block once, in order, those that left the
// window before it was polled too (read from the store); a poll overtaken by
// another answers only what the other did not; one that meets a block it
// cannot read answers the damage and keeps its place; one for a client gone
// moves nothing.
TEST_F(OldBlockFilters, BlockFiltersAnswerEveryBlockOnceInOrder) {
  const std::string id = node.result("eth_newBlockFilter", "[]");
  std::uint64_t next = tip() + 1;
  auto expect_blocks = [&](const json& hashes, std::uint64_t count) {
    ASSERT_EQ(hashes.size(), count) << hashes.dump();
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(hashes[i], hash_of(next + i)) << next + i;
    next += count;
  };

  for (int i = 0; i < 8; ++i) pay();
  ASSERT_GT(node.chain().blocks.front().index, next);
  expect_blocks(changes(id)["result"], 8);
  EXPECT_EQ(changes(id)["result"], json::array());

  // Overtaken: the other poll answered every block this one took.
  for (int i = 0; i < 6; ++i) pay();
  const auto [overtaken, inner, outer] = poll_overtaken(id, true);
  ASSERT_TRUE(overtaken);
  expect_blocks(inner, 6);
  EXPECT_EQ(outer, json::array()) << "the overtaken poll answered blocks the other one had";

  // A stored block that cannot be read: the damage, and the place kept.
  for (int i = 0; i < 5; ++i) pay();
  const auto block = records(zchain::block_key(next + 1));
  ASSERT_EQ(block.size(), 1u);
  put(block, "{\"index\":");
  const json damaged = changes(id);
  ASSERT_TRUE(damaged.contains("error")) << "a poll over damage answered " << damaged.dump();
  EXPECT_EQ(damaged["error"]["code"], -32000) << damaged.dump();
  EXPECT_NE(damaged.dump().find("The store is damaged: " + zchain::block_key(next + 1)), std::string::npos) << damaged.dump();
  put(block);

  // A client gone before its answer is made moves nothing either.
  expect_poll_for_client_gone(id);
  expect_blocks(changes(id)["result"], 5);
  pay();
  expect_blocks(changes(id)["result"], 1);
}

// A log filter's poll that meets a receipt the store cannot give answers the
// damage, never a success over the logs it could not read, and keeps its
// place: once the receipt reads again, the next poll answers those logs.
TEST_F(OldBlockFilters, ALogPollOverDamageKeepsItsPlace) {
  const std::string emitter = deploy();
  const std::string id = node.result("eth_newFilter", "[{}]");
  for (char t : {'1', '2'}) ASSERT_NO_FATAL_FAILURE(emit(emitter, topic(t)));
  for (std::size_t i = 0; i < kWindow + 1; ++i) pay();
  const auto receipts = records("state:evm:r:");
  ASSERT_FALSE(receipts.empty());
  put(receipts, "{");
  const json damaged = changes(id);
  ASSERT_TRUE(damaged.contains("error")) << "a poll over damage answered " << damaged.dump();
  EXPECT_EQ(damaged["error"]["code"], -32000) << damaged.dump();
  EXPECT_NE(damaged.dump().find("The store is damaged: state:evm:r:"), std::string::npos) << damaged.dump();
  put(receipts);
  const json logs = changes(id)["result"];
  ASSERT_EQ(logs.size(), 2u) << logs.dump();
  EXPECT_EQ(logs[0]["topics"], json::array({topic('1')}));
  EXPECT_EQ(logs[1]["topics"], json::array({topic('2')}));
}

}  // namespace
}  // namespace zapi::eth_testing
