// Reads answered on the thread that received them: the same bytes as through
// the worker pool, and never a wait on a busy chain.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "support/lock_holder.hpp"
#include "test_chain.hpp"
#include "support/jsonrpc_post.hpp"
#include "zapi/router.hpp"
#include "zcore/zbridge/bridge_state.hpp"
#include "zcore/zchain/governance.hpp"
#include "znet/network.hpp"

namespace zapi {
namespace {

using testing::TestChain;

const std::string kFunded = "zPub00000000000000000000000000000000000000aa";

using ChainHolder = ztest::LockHolder<const util::Record<zchain::Blockchain>>;

// Headers are compared by position, so a different order counts as a difference. The size check
// must stop the helper before the loop indexes b; it returns only from here, and the caller goes
// on with its next case.
void expect_same(const zapi::http::Response& a, const zapi::http::Response& b, const std::string& what) {
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_EQ(a.body, b.body) << what;
  ASSERT_EQ(a.headers.size(), b.headers.size()) << what;
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    EXPECT_EQ(a.headers[i].name, b.headers[i].name) << what;
    EXPECT_EQ(a.headers[i].value, b.headers[i].value) << what;
  }
}

// A true flag expects a finished Response from the router, a false one a Deferred that has to be
// called for its answer. In the table, whatever is answered at once while busy is also answered at
// once when free.
struct Case {
  const char* name;
  std::string body;
  bool now_when_free;  // answered at once while nobody holds the chain
  bool now_when_busy;  // answered at once while a writer holds it
};

// The ids differ in kind on purpose of the byte comparison: whole numbers, a string, 1.50 and
// none, so both paths must write each of them back alike.
std::vector<Case> cases() {
  const std::string balance = R"({"jsonrpc":"2.0","method":"get_account_balance","params":{"address":")" + kFunded +
                              R"("},"id":7})";
  // Builds 101 calls, with a comma before each but the first. A single eth_chainId is put off
  // while the chain is held, so an immediate answer to this batch then shows that it was refused
  // before its calls ran.
  std::string over_cap = "[";
  for (int i = 0; i < 101; ++i) over_cap += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"eth_chainId"})";
  over_cap += "]";
  // A batch is quick only if its calls are: one scanning read beside a balance sends the whole
  // batch to the pool, whereas the stray 7, which is no request, does not.
  return {
      {"latest block", R"({"jsonrpc":"2.0","method":"get_latest_block","params":[],"id":1})", true, false},
      {"balance", balance, true, false},
      {"chain info", R"({"jsonrpc":"2.0","method":"get_chain_info","id":"a"})", true, false},
      {"genesis info", R"({"jsonrpc":"2.0","method":"get_genesis_info","params":null,"id":2})", true, false},
      {"eth balance", R"({"jsonrpc":"2.0","method":"eth_getBalance","params":[")" + kFunded + R"(","latest"],"id":3})",
       true, false},
      {"eth chain id", R"({"jsonrpc":"2.0","method":"eth_chainId","params":[],"id":1.50})", true, false},
      {"eth nonce",
       R"({"jsonrpc":"2.0","method":"eth_getTransactionCount","params":["0x0000000000000000000000000000000000000001","latest"],"id":6})",
       true, false},
      {"positional form", R"(["2.0","eth_blockNumber",[],9])", true, false},
      // Params refused before the chain is looked at.
      {"missing address", R"({"jsonrpc":"2.0","method":"get_account_balance","params":{},"id":4})", true, true},
      {"repeated key", R"({"jsonrpc":"2.0","method":"get_account_balance","params":{"address":"a","address":"b"},"id":5})",
       true, true},
      {"batch of reads", "[" + balance + R"(,{"jsonrpc":"2.0","method":"get_latest_block","id":2},7])", true, false},
      // Refusals of the body need no lock at all.
      {"not json", R"({"jsonrpc":"2.0",)", true, true},
      {"not a request", R"({"jsonrpc":"2.0","params":[]})", true, true},
      {"batch over the cap", over_cap, true, true},
      // Anything that is not a quick read keeps its trip to the pool.
      {"unknown method", R"({"jsonrpc":"2.0","method":"no_such_method","id":1})", false, false},
      {"scanning read", R"({"jsonrpc":"2.0","method":"get_total_supply","id":1})", false, false},
      {"batch with a scan", "[" + balance + R"(,{"jsonrpc":"2.0","method":"get_total_supply","id":2}])", false, false},
      {"transfer", R"({"jsonrpc":"2.0","method":"submit_transaction","params":{},"id":1})", false, false},
      {"raw transaction", R"({"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":["0x00"],"id":1})", false,
       false},
  };
}

// Each body is sent twice, first with the chain held and then with it free, and the two answers
// must match byte for byte.
TEST(QuickReads, AnswerAtOnceWithTheBytesOfThePoolPath) {
  TestChain t;
  t.fund(kFunded, 123'000'000);
  // The empty deleter makes this a borrowed pointer, as the state belongs to t. That is why t is
  // declared first: it is then destroyed after state and app.
  auto state = std::shared_ptr<node::AppState>(&t.state(), [](node::AppState*) {});
  const Application app = build_router(state);
  for (const auto& c : cases()) {
    // While the chain is held, nothing waits for it: the request is handed
    // on, and the pool gives the answer once the chain is free.
    zapi::http::Reply busy;
    {
      // The lock lasts only for this inner block. The deferred answer is called after it, because
      // running it in here would have it wait for a chain this very test holds.
      ChainHolder holder(*t.state().chain);
      busy = app(ztest::jsonrpc_post(c.body));
    }
    // Guards the std::get calls below, which throw when the reply holds the other alternative.
    ASSERT_EQ(std::holds_alternative<zapi::http::Response>(busy), c.now_when_busy) << c.name;
    // For a request answered even while busy there is no pool run to compare with, so its busy
    // answer becomes the reference for the free one.
    const zapi::http::Response pooled = c.now_when_busy ? std::get<zapi::http::Response>(busy)
                                                        : std::get<zapi::http::Deferred>(busy)();

    zapi::http::Reply free = app(ztest::jsonrpc_post(c.body));
    ASSERT_EQ(std::holds_alternative<zapi::http::Response>(free), c.now_when_free) << c.name;
    // Rows that are never quick get their answer from the pool here too, so for them the
    // comparison is between two pool runs.
    const zapi::http::Response now = c.now_when_free ? std::get<zapi::http::Response>(free)
                                                     : std::get<zapi::http::Deferred>(free)();
    expect_same(now, pooled, c.name);
  }
}

TEST(QuickReads, AHandlerInstalledLaterRunsOnThePool) {
  TestChain t;
  auto state = std::shared_ptr<node::AppState>(&t.state(), [](node::AppState*) {});
  const Application app = build_router(state);
  const std::string body = R"({"jsonrpc":"2.0","method":"get_chain_info","id":1})";
  // Shows that the built-in method is quick to begin with; otherwise the Deferred expected below
  // would prove nothing about the replacement.
  ASSERT_TRUE(std::holds_alternative<zapi::http::Response>(app(ztest::jsonrpc_post(body))));
  // The handler is replaced after build_router, and the same app must notice it: whether a method
  // is quick cannot be settled by its name when the router is built.
  ASSERT_TRUE(register_rpc_method(t.state(), "get_chain_info", [](const json&, node::AppState&, const RpcContext&) {
    return rpc_result("replaced");
  }));
  auto reply = app(ztest::jsonrpc_post(body));
  ASSERT_TRUE(std::holds_alternative<zapi::http::Deferred>(reply));
  EXPECT_EQ(std::get<zapi::http::Deferred>(reply)().body, R"({"jsonrpc":"2.0","result":"replaced","id":1})");
}

// The node's health is answered on the thread that received it whichever
// part of the node's state another thread holds.
TEST(QuickReads, HealthAnswersWhileEachPartOfTheStateIsHeld) {
  TestChain t;
  // The network, bridge and governance parts are filled in before the router is built, and each
  // must exist because the calls at the end dereference it to lock it.
  t.state().network = std::make_shared<util::Shared<znet::Network>>(znet::new_network(t.shared_record()));
  t.state().bridge = std::make_shared<util::Shared<zbridge::BridgeState>>();
  t.state().governance = std::make_shared<util::Shared<zchain::GovernanceStore>>();
  auto state = std::shared_ptr<node::AppState>(&t.state(), [](node::AppState*) {});
  const Application app = build_router(state);
  // Generic because each part has its own type. The holder lives until the lambda returns, so one
  // part at a time is held, across both paths.
  auto health_while_held = [&](auto& part, const std::string& name) {
    ztest::LockHolder<std::remove_reference_t<decltype(part)>> holder(part);
    for (const std::string path : {"/health", "/api/health"}) {
      zapi::http::Request request;
      request.method = "GET";
      request.target = request.path = path;
      request.remote_is_loopback = true;
      // Sent from another thread so that a health check that did wait for the lock would block
      // there, leaving this thread free to report it.
      auto reply = std::async(std::launch::async, [&] { return app(zapi::http::Request(request)); });
      // Only a failure guard: the answer comes at once.
      if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << path << " waited for the " << name;
        // Without this release, a request stuck on the lock would never finish and reply.get()
        // would hang the test instead of letting it fail.
        holder.release();
      }
      const zapi::http::Reply answer = reply.get();
      // A failed ASSERT leaves only the lambda, so the remaining parts are still tried.
      ASSERT_TRUE(std::holds_alternative<zapi::http::Response>(answer)) << path << " went to the pool";
      EXPECT_EQ(std::get<zapi::http::Response>(answer).body, "OK") << path;
    }
  };
  health_while_held(*t.state().chain, "chain");
  health_while_held(*t.state().network, "peer record");
  health_while_held(*t.state().bridge, "bridge");
  health_while_held(*t.state().governance, "governance");
}

}  // namespace
}  // namespace zapi
