// eth_call and eth_estimateGas: answers of reverts, halts and refusals as
// execution clients give them, estimates that are the lowest limit that
// succeeds, the gas cap, the bound on calls running at once, and calls that
// run on a copy of the state while the chain goes on.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/call_runner.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/methods_eth.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zvm/evm_exec.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

std::string q(const std::string& text) { return json(text).dump(); }

const std::string kErrorNo =
    "08c379a000000000000000000000000000000000000000000000000000000000000000200000000000000000000000000000"
    "0000000000000000000000000000000000026e6f000000000000000000000000000000000000000000000000000000000000";

// Contracts placed straight into the EVM state, each at 0x..c0 + its number.
struct Contracts {
  explicit Contracts(EthNode& node) {
    auto& evm = *zvm::evm_state_of(*node.chain().evm);
    auto place = [&](std::uint8_t n, const std::string& code) {
      zvm::Address a{};
      a[19] = static_cast<std::uint8_t>(0xc0 + n);
      zvm::put_account(evm, a, zvm::EvmAccount{1, {}, zvm::make_code(*ztypes::hex_decode(code))});
      return "0x" + ztypes::hex_encode(a);
    };
    // Copies its 100-byte Error("no") payload from the code, then reverts with it.
    reverts_with_text = place(1, "6064600c60003960646000fd" + kErrorNo);
    reverts_with_bytes = place(2, "63deadbeef60e01b60005260046000fd");
    loops_for_ever = place(3, "5b600056");
    // Clears slots 0-4: the refunds make a run need more gas than it finally uses.
    clears_storage = place(4, "6000600055600060015560006002556000600355600060045500");
    for (int i = 0; i < 5; ++i) zvm::put_slot(evm, addr(clears_storage), zvm::Word(i), {zvm::Word(1), zvm::Word(1)});
    returns_word = place(5, "602a60005260206000f3");
  }
  static zvm::Address addr(const std::string& text) {
    zvm::Address a{};
    (void)ztypes::hex_decode_into(std::string_view(text).substr(2), a);
    return a;
  }
  std::string reverts_with_text, reverts_with_bytes, loops_for_ever, clears_storage, returns_word;
};

std::string call_object(const std::string& to, const std::string& extra = "") {
  return "[{\"to\":" + q(to) + extra + "},\"latest\"]";
}

TEST(EthCall, FailuresAnswerAsExecutionClientsDo) {
  EthNode node;
  const Contracts c(node);
  const std::string withdraw_one = "0x2e1a7d4d" + std::string(63, '0') + "1";
  const std::string builtin_reason = "WZANVO: insufficient balance";
  const std::string builtin_data = [&] {
    zvm::Bytes data = *ztypes::hex_decode("08c379a0");
    const zvm::Bytes text = zvm::abi_encode_string(builtin_reason);
    data.insert(data.end(), text.begin(), text.end());
    return "0x" + ztypes::hex_encode(data);
  }();
  struct Case {
    std::string name, method, params;
    json error;  // the whole error object
  };
  const Case cases[] = {
      {"Error(string)", "eth_call", call_object(c.reverts_with_text),
       {{"code", 3}, {"message", "execution reverted: no"}, {"data", "0x" + kErrorNo}}},
      {"other revert data", "eth_call", call_object(c.reverts_with_bytes),
       {{"code", 3}, {"message", "execution reverted"}, {"data", "0xdeadbeef"}}},
      {"a built-in contract's refusal", "eth_call",
       call_object("0x0000000000000000000000000000000000001001", ",\"data\":" + q(withdraw_one)),
       {{"code", 3}, {"message", "execution reverted: " + builtin_reason}, {"data", builtin_data}}},
      {"estimate of a revert", "eth_estimateGas", call_object(c.reverts_with_text, ",\"data\":\"0x01\""),
       {{"code", 3}, {"message", "execution reverted: no"}, {"data", "0x" + kErrorNo}}},
      {"out of gas", "eth_call", call_object(c.loops_for_ever), {{"code", -32000}, {"message", "out of gas"}}},
      {"estimate that no limit satisfies", "eth_estimateGas", call_object(c.loops_for_ever, ",\"data\":\"0x01\""),
       {{"code", -32000}, {"message", "gas required exceeds allowance (30000000)"}}},
  };
  for (const auto& k : cases) {
    const json answer = node.call(k.method, k.params);
    EXPECT_EQ(answer.value("error", json()), k.error) << k.name << ": " << answer.dump();
  }
  // Every call runs with the block gas limit: a call's own "gas" (web3.js
  // checks a payment with 21,000) is not read.
  for (const std::string gas : {"", ",\"gas\":\"0x5207\""})
    EXPECT_EQ(node.result("eth_call", call_object(c.returns_word, gas)), "0x" + std::string(62, '0') + "2a") << gas;
}

// The estimate is the lowest limit with which the call succeeds: one gas
// less fails. Clearing storage earns refunds, so that limit is above the gas used.
TEST(EthCall, EstimatesAreTheLowestLimitThatSucceeds) {
  EthNode node;
  const Contracts c(node);
  auto succeeds_with = [&](const std::string& to, const zvm::Bytes& data, std::uint64_t gas) {
    auto view = node.chain().evm->call_view();
    zchain::CallBalances balances(node.chain());
    zcore::EvmCall call;
    call.to = Contracts::addr(to);
    call.input = data;
    call.gas_limit = gas;
    auto run = view->execute(call, balances);
    return run.ok() && run->success;
  };
  const std::string wzanvo = "0x0000000000000000000000000000000000001001";
  for (const std::string& to : {c.clears_storage, c.returns_word, wzanvo}) {
    SCOPED_TRACE(to);
    const zvm::Bytes data = to == wzanvo ? zvm::Bytes{0x18, 0x16, 0x0d, 0xdd} : zvm::Bytes{0x01};  // totalSupply()
    const std::string estimate = node.result("eth_estimateGas", call_object(to, ",\"data\":" + q(hex0x(data))));
    const std::uint64_t gas = std::stoull(estimate.substr(2), nullptr, 16);
    EXPECT_GT(gas, 21'000u);
    EXPECT_TRUE(succeeds_with(to, data, gas));
    EXPECT_FALSE(succeeds_with(to, data, gas - 1));
  }
  // Plain payments to an account without code cost their intrinsic gas, without a run.
  EXPECT_EQ(node.result("eth_estimateGas", call_object("0x" + std::string(40, '5'), ",\"value\":\"0x1\"")), "0x5208");
  // Data that is no whole bytes of hex is refused, not estimated as no data.
  EXPECT_EQ(node.call("eth_estimateGas", "[{\"data\":\"0x0\"}]")["error"]["code"], -32602);
}

// Runs `job`'s work through the runner and waits for what became of it.
struct Outcome {
  bool ran = false;
  std::optional<CallRefusal> refused;
};

CallJob job_of(std::string client, std::function<void()> work, std::promise<Outcome>& done,
               std::shared_ptr<const http::ClientWatch> gone = nullptr) {
  CallJob job;
  job.client = std::move(client);
  job.client_gone = std::move(gone);
  job.run = [work = std::move(work), &done](const CallStop&) {
    work();
    done.set_value({true, std::nullopt});
  };
  job.refused = [&done](CallRefusal why) { done.set_value({false, why}); };
  return job;
}

// Past the runners, calls wait their turn, clients taking turns; past the
// queue's bound, or its wait limit, or once their client has gone, they are
// refused and never run.
TEST(CallRunner, CallsWaitTheirTurnAndClientsTakeTurns) {
  CallRunner runner(CallLimits{.total = 1, .per_client = 1, .waiting = 4, .waiting_per_client = 3,
                               .max_wait = std::chrono::milliseconds(60'000), .time_limit = std::chrono::milliseconds(60'000),
                               .at_stop_check = {}});
  std::mutex gate;
  std::unique_lock hold(gate);
  std::promise<Outcome> blocker, a1, a2, a3, a4, b1, c1;
  std::vector<std::string> order;
  std::mutex order_mu;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(order_mu);
      order.push_back(name);
    };
  };
  runner.submit(job_of("a", [&] { std::lock_guard wait(gate); }, blocker));
  while (runner.running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runner.submit(job_of("a", record("a1"), a1));
  runner.submit(job_of("a", record("a2"), a2));
  runner.submit(job_of("a", record("a3"), a3));
  runner.submit(job_of("a", record("a4"), a4));  // past the client's bound
  runner.submit(job_of("b", record("b1"), b1));
  runner.submit(job_of("c", record("c1"), c1));  // past the bound in all
  EXPECT_EQ(a4.get_future().get().refused, CallRefusal::QueueFull);
  EXPECT_EQ(c1.get_future().get().refused, CallRefusal::QueueFull);
  EXPECT_EQ(runner.waiting(), 4u);
  hold.unlock();
  for (auto* p : {&blocker, &a1, &a2, &a3, &b1}) EXPECT_TRUE(p->get_future().get().ran);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
}

TEST(CallRunner, WaitingPastTheLimitOrForAGoneClientIsRefused) {
  // Two runners: one held by a's first call, the other free to look at the
  // queue, where a's next calls wait for their client's turn.
  CallLimits limits{.total = 2, .per_client = 1, .waiting = 8, .waiting_per_client = 8,
                    .max_wait = std::chrono::milliseconds(100), .time_limit = std::chrono::milliseconds(60'000),
                    .at_stop_check = {}};
  CallRunner runner(limits);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::promise<Outcome> blocker, late, left, kept;
  auto gone = std::make_shared<http::ClientWatch>();
  // What became of a call; a failure guard lets the first call go if one never settles.
  auto outcome = [&](std::promise<Outcome>& done, const char* name) {
    auto settled = done.get_future();
    if (settled.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " never settled";
      if (hold.owns_lock()) hold.unlock();
    }
    return settled.get();
  };
  runner.submit(job_of("a", [&] { std::lock_guard wait(gate); }, blocker));
  while (runner.running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runner.submit(job_of("a", [] {}, late));
  runner.submit(job_of("a", [] {}, left, gone));
  gone->mark_gone();
  EXPECT_EQ(outcome(late, "late").refused, CallRefusal::WaitedTooLong);
  EXPECT_EQ(outcome(left, "left").refused, CallRefusal::ClientGone);
  // A call that waits less than the limit runs, however slowly its runner wakes.
  limits.max_wait = std::chrono::milliseconds(60'000);
  runner.set_limits(limits);
  runner.submit(job_of("d", [] {}, kept));
  EXPECT_TRUE(outcome(kept, "kept").ran);
  if (hold.owns_lock()) hold.unlock();
  EXPECT_TRUE(outcome(blocker, "blocker").ran);
}

// The wait limit holds while every runner is held by a long call: a call
// waiting past it is refused then, not once a runner comes back.
TEST(CallRunner, AWaitPastTheLimitIsRefusedWhileEveryRunnerIsHeld) {
  CallRunner runner(CallLimits{.total = 1, .per_client = 1, .waiting = 8, .waiting_per_client = 8,
                               .max_wait = std::chrono::milliseconds(50), .time_limit = std::chrono::milliseconds(60'000),
                               .at_stop_check = {}});
  std::mutex gate;
  std::unique_lock hold(gate);
  std::promise<Outcome> held, late;
  runner.submit(job_of("a", [&] { std::lock_guard wait(gate); }, held));
  while (runner.running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runner.submit(job_of("b", [] {}, late));
  auto refused = late.get_future();
  // A failure guard only: without the waiter, the refusal comes once the runner is let go.
  EXPECT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "not refused while the runners were held";
  EXPECT_EQ(runner.running(), 1u);
  hold.unlock();
  EXPECT_EQ(refused.get().refused, CallRefusal::WaitedTooLong);
  EXPECT_TRUE(held.get_future().get().ran);
}

// Repeats BLAKE2F rounds (10,000 per call) until its gas runs out: about three
// thousand calls, far slower than a loop burning the same gas.
const std::string kSlowLoop = "5b6200271060e01b600052604061010060d5600060095afa50600056";

// Calls run at the lowest priority, off the caller's thread; 64 at once from
// one client are all answered; a loop ends at the gas cap, a slow one at the
// time limit, and one whose client has gone stops at once.
TEST(EthCall, CallsQueueAndStop) {
  EthNode node;
  const Contracts c(node);
  CallRunner& runner = node.state().rpc->calls;
  {
    std::promise<Outcome> done;
    std::thread::id ran_on;
    int priority = 0;
    runner.submit(job_of("a", [&] {
      ran_on = std::this_thread::get_id();
      priority = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }, done));
    EXPECT_TRUE(done.get_future().get().ran);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(priority, 19);
  }
  RpcContext ctx;
  ctx.client = "198.51.100.7";
  auto answer = [&](const std::string& to, const RpcContext& context) {
    JsonRpcRequest request;
    request.jsonrpc = "2.0";
    request.method = "eth_call";
    request.params = json::parse(call_object(to));
    return json::parse(write_jsonrpc_response(dispatch_rpc(node.state(), request, context).second));
  };
  std::vector<std::future<json>> calls;
  for (int i = 0; i < 64; ++i) calls.push_back(std::async(std::launch::async, [&] { return answer(c.returns_word, ctx); }));
  for (auto& f : calls) EXPECT_EQ(f.get(), json({{"jsonrpc", "2.0"}, {"result", "0x" + std::string(62, '0') + "2a"}, {"id", nullptr}}));

  EXPECT_EQ(answer(c.loops_for_ever, ctx)["error"], json({{"code", -32000}, {"message", "out of gas"}}));
  auto& evm = *zvm::evm_state_of(*node.chain().evm);
  zvm::Address slow{};
  slow[19] = 0xcf;
  zvm::put_account(evm, slow, zvm::EvmAccount{1, {}, zvm::make_code(*ztypes::hex_decode(kSlowLoop))});
  const std::string slow_text = "0x" + ztypes::hex_encode(slow);
  // A slow call held at its looks whether to stop (as one that runs long)
  // until it is to stop: at its time limit, or once its client has gone,
  // whatever gas it has left. Failure guards only, for a call that does not end.
  std::atomic<int> holds{0};
  std::atomic<bool> let_go{false};
  CallLimits limits = runner.limits();
  limits.at_stop_check = [&](bool again) {
    if (!again) ++holds;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !let_go;
  };
  auto answered = [&](std::future<json>& f, const char* what) {
    if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    ADD_FAILURE() << what << " was not answered";
    let_go = true;
    return false;
  };
  limits.time_limit = std::chrono::milliseconds(50);
  runner.set_limits(limits);
  auto timed_out = std::async(std::launch::async, [&] { return answer(slow_text, ctx); });
  if (answered(timed_out, "the slow call")) {
    EXPECT_EQ(timed_out.get()["error"], json({{"code", -32000}, {"message", "execution aborted (timeout = 50ms)"}}));
  }
  EXPECT_GT(holds, 0) << "never looked whether to stop while it ran";

  limits.time_limit = std::chrono::hours(1);
  runner.set_limits(limits);
  holds = 0;
  auto gone = std::make_shared<http::ClientWatch>();
  RpcContext leaving = ctx;
  leaving.client_gone = gone;
  auto abandoned = std::async(std::launch::async, [&] { return answer(slow_text, leaving); });
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       holds == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(holds, 0) << "never looked whether to stop while it ran";
  gone->mark_gone();
  if (answered(abandoned, "the abandoned call")) {
    EXPECT_EQ(abandoned.get()["error"]["message"], "client gone");
  }
}

// A call runs on a copy taken when it starts: the chain may change
// meanwhile, and neither sees the other's changes.
TEST(EthCall, CallsRunOnACopy) {
  EthNode node;
  const Contracts c(node);
  const Wallet wallet(0x71);
  node.fund(wallet.native, 3 * kCoin);
  auto& live = *zvm::evm_state_of(*node.chain().evm);
  const zvm::Address contract = Contracts::addr(c.clears_storage);
  const zvm::Address payer = Contracts::addr(wallet.evm);
  auto view = node.chain().evm->call_view();
  zchain::CallBalances balances(node.chain());
  zvm::put_slot(live, contract, zvm::Word(9), {zvm::Word{}, zvm::Word(9)});
  node.fund(wallet.native, kCoin);
  zcore::EvmCall call;
  call.caller = payer;
  call.to = contract;
  call.value = kCoin;
  call.gas_limit = 100'000;
  auto run = view->execute(call, balances);
  ASSERT_TRUE(run.ok() && run->success) << (run.ok() ? run->failure : run.error());
  const auto& copy = *zvm::evm_state_of(*view);
  EXPECT_FALSE(copy.storage.count(zvm::SlotKey{contract, zvm::Word(9)}));
  EXPECT_EQ(copy.storage.at(zvm::SlotKey{contract, zvm::Word(0)}).present, zvm::Word{});
  EXPECT_EQ(balances.balance(payer), 2 * kCoin);  // as taken, less what the call sent
  EXPECT_EQ(balances.balance(contract), kCoin);
  EXPECT_EQ(live.storage.at(zvm::SlotKey{contract, zvm::Word(0)}).present, zvm::Word(1));
  EXPECT_EQ(live.storage.at(zvm::SlotKey{contract, zvm::Word(9)}).present, zvm::Word(9));
  EXPECT_EQ(zchain::balance_of(node.chain(), wallet.native), 4 * kCoin);
  EXPECT_EQ(zchain::balance_of(node.chain(), "zPub" + c.clears_storage.substr(2)), 0u);
}

}  // namespace
}  // namespace zapi::eth_testing
