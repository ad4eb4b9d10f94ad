// The state calls at the tip share: one while the chain stays as it is, a new
// one after any change a call could read, so a call never answers from a
// state the chain has left; a state already taken still answers as it was
// after the tip moves; and calls made while blocks are applied see each
// block whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/call_view.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

zvm::Address address_of(std::uint8_t last) {
  zvm::Address a{};
  a[18] = 0x77;
  a[19] = last;
  return a;
}

std::string text_of(const zvm::Address& a) { return "0x" + ztypes::hex_encode(a); }

std::string word_hex(std::uint64_t v) {
  std::string digits = fmt::format("{:x}", v);
  return "0x" + std::string(64 - digits.size(), '0') + digits;
}

void place(zchain::Blockchain& chain, const zvm::Address& at, const std::string& code) {
  zvm::put_account(*zvm::evm_state_of(*chain.evm), at, zvm::EvmAccount{1, {}, zvm::make_code(*ztypes::hex_decode(code))});
}

// Returns the word at slot 0.
const std::string kReadsSlot = "60005460005260206000f3";
// Returns the given word.
std::string returns(std::uint8_t v) { return fmt::format("60{:02x}60005260206000f3", v); }
// Returns the balances of `a` and `b`, one word each.
std::string returns_balances(const zvm::Address& a, const zvm::Address& b) {
  return "73" + ztypes::hex_encode(a) + "3160005273" + ztypes::hex_encode(b) + "31602052604060" + "00f3";
}

// What a call to `to` with `data` returns on a view of `state`.
std::string run_on(const std::shared_ptr<const CallState>& state, const zvm::Address& to,
                   const std::string& data = "") {
  CallView view = CallView::of(state);
  CallObject call;
  call.to = to;
  call.data = *ztypes::hex_decode(data);
  auto run = view.run(call, 1'000'000);
  if (!run.ok()) return run.error();
  return "0x" + ztypes::hex_encode(run->output);
}

std::string balance_of_data(const zvm::Address& holder) { return "70a08231" + std::string(24, '0') + ztypes::hex_encode(holder); }

// Each change a call can read makes the tip's state a new one; until then it
// is shared. The state taken before the change answers as it was.
TEST(EthCallStates, AChangeACallCanReadEndsTheSharing) {
  const zvm::Address reader = address_of(1), other = address_of(2), holder = address_of(3);
  struct Case {
    const char* what;
    zvm::Address to;
    std::string data;
    std::function<void(EthNode&)> change;
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"a storage slot", reader, "",
       [&](EthNode& n) { zvm::put_slot(*zvm::evm_state_of(*n.chain().evm), reader, zvm::Word(0), {zvm::Word{}, zvm::Word(7)}); },
       word_hex(5), word_hex(7)},
      {"an account's code", other, "", [&](EthNode& n) { place(n.chain(), other, returns(9)); }, word_hex(5), word_hex(9)},
      {"a built-in token's ledger", zvm::WZANVO_CONTRACT, balance_of_data(holder),
       [&](EthNode& n) {
         zvm::set_token_balance(*zvm::evm_state_of(*n.chain().evm), zvm::Token::wzanvo, holder, zvm::Word(11));
       },
       word_hex(0), word_hex(11)},
      {"a balance", address_of(4), "",
       [&](EthNode& n) { n.fund("zPub" + ztypes::hex_encode(holder), 3); }, word_hex(0) + std::string(64, '0'),
       word_hex(3) + std::string(64, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EthNode node;
    place(node.chain(), reader, kReadsSlot);
    // Slot 0 is set already, so only the slot itself changes, not the count of set slots.
    zvm::put_slot(*zvm::evm_state_of(*node.chain().evm), reader, zvm::Word(0), {zvm::Word{}, zvm::Word(5)});
    place(node.chain(), other, returns(5));
    place(node.chain(), address_of(4), returns_balances(holder, address_of(5)));
    TipCallStates& tip = node.state().rpc->call_states;
    auto held = tip.at_tip(node.chain());
    EXPECT_EQ(tip.at_tip(node.chain()), held) << "an unchanged chain shares its state";
    EXPECT_EQ(run_on(held, c.to, c.data), c.before);
    c.change(node);
    auto now = tip.at_tip(node.chain());
    EXPECT_NE(now, held);
    EXPECT_EQ(run_on(now, c.to, c.data), c.after);
    const std::string data = c.data.empty() ? "0x" : "0x" + c.data;
    EXPECT_EQ(node.result("eth_call", "[{\"to\":" + q(text_of(c.to)) + ",\"data\":" + q(data) + "},\"latest\"]"), c.after);
    EXPECT_EQ(run_on(held, c.to, c.data), c.before) << "a state taken earlier stays as it was";
  }
}

// Calls on one state run on the copy an earlier call left, set back to what
// it was when taken: neither what a run wrote nor what a call's state
// overrides put there (neither is kept) is seen by the next call.
TEST(EthCallStates, ACopyPassesOnAsItWasTaken) {
  EthNode node;
  const zvm::Address reader = address_of(1), holder = address_of(3), balances = address_of(4), counter = address_of(6);
  place(node.chain(), reader, kReadsSlot);
  place(node.chain(), balances, returns_balances(holder, address_of(5)));
  // Adds one to its slot 0 and returns it.
  place(node.chain(), counter, "6000546001018060005560005260206000f3");
  auto held = node.state().rpc->call_states.at_tip(node.chain());  // one state for every call below
  auto spare = [&]() -> const void* {
    util::MutexLock lock(held->spare_mu);
    return held->spare.size() == 1 ? held->spare.back().get() : nullptr;
  };
  auto call = [&](const zvm::Address& to, const std::string& overrides) {
    return node.result("eth_call", "[{\"to\":" + q(text_of(to)) + "},\"latest\"" +
                                       (overrides.empty() ? "" : "," + overrides) + "]");
  };
  const std::string zero = word_hex(0);
  EXPECT_EQ(call(reader, ""), zero);
  const void* first = spare();
  EXPECT_NE(first, nullptr) << "a call leaves its copy";
  struct Case {
    const char* what;
    zvm::Address to;
    std::string overrides, with, after;
  };
  const std::vector<Case> cases = {
      {"a run's write", counter, "", word_hex(1), word_hex(1)},
      {"a slot", reader, "{" + q(text_of(reader)) + ":{\"stateDiff\":{" + q(zero) + ":" + q(word_hex(7)) + "}}}",
       word_hex(7), zero},
      {"a whole storage", reader, "{" + q(text_of(reader)) + ":{\"state\":{" + q(zero) + ":" + q(word_hex(8)) + "}}}",
       word_hex(8), zero},
      {"code", reader, "{" + q(text_of(reader)) + ":{\"code\":" + q("0x" + returns(6)) + "}}", word_hex(6), zero},
      {"a balance", balances, "{" + q(text_of(holder)) + ":{\"balance\":\"0x9\"}}", word_hex(9) + zero.substr(2),
       zero + zero.substr(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.to, c.overrides), c.with);
    EXPECT_EQ(call(c.to, ""), c.after);
    EXPECT_EQ(call(c.to, ""), c.after);
  }
  EXPECT_EQ(spare(), first) << "every call ran on the one copy";
}

// A state after an older block, taken before the tip moves on, answers the
// state after that block once it has.
TEST(EthCallStates, AnOlderBlocksStateAnswersAfterTheTipMoves) {
  EthNode node;
  const zvm::Address reader = address_of(4), a = address_of(5), b = address_of(6);
  place(node.chain(), reader, returns_balances(a, b));
  const std::string a_key = "zPub" + ztypes::hex_encode(a), b_key = "zPub" + ztypes::hex_encode(b);
  ASSERT_TRUE(zchain::faucet_credit(node.chain(), a_key, 10).ok());
  StateBlock at;
  at.after = zchain::tip_block_index(node.chain());
  at.timestamp = 1;
  auto older = node.state().chain->with(
      [&](const zchain::Blockchain& c) { return take_call_state(c, at, node.state().rpc->call_states); });
  ASSERT_TRUE(zchain::faucet_credit(node.chain(), a_key, 5).ok());
  ASSERT_TRUE(zchain::faucet_credit(node.chain(), b_key, 4).ok());
  EXPECT_GT(zchain::tip_block_index(node.chain()), *at.after);
  EXPECT_EQ(run_on(older, reader), word_hex(10) + word_hex(0).substr(2));
  EXPECT_EQ(node.result("eth_call", "[{\"to\":" + q(text_of(reader)) + "},\"latest\"]"),
            word_hex(15) + word_hex(4).substr(2));
}

// On the I/O thread that read it, a call takes its state only when the chain
// lock is free at once, and is queued for a runner without waiting for it;
// while the lock is held, the request is left to a thread that may wait.
TEST(EthCallStates, OnAnIoThreadACallNeverWaitsForTheChain) {
  EthNode node;
  const zvm::Address reader = address_of(1);
  place(node.chain(), reader, returns(4));
  JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.method = "eth_call";
  request.params = json::parse("[{\"to\":" + q(text_of(reader)) + "},\"latest\"]");
  request.id_text = "1";
  RpcContext ctx;
  ctx.client = "198.51.100.9";
  ctx.answer_later = true;

  std::promise<void> locked, asked;
  std::thread holder([&] {
    node.record()->change([&](zchain::Blockchain&) {
      locked.set_value();
      asked.get_future().wait();
      return 0;
    });
  });
  locked.get_future().wait();
  const auto busy = dispatch_rpc_now(node.state(), request, ctx);
  asked.set_value();
  holder.join();
  EXPECT_FALSE(busy.has_value());

  auto now = dispatch_rpc_now(node.state(), request, ctx);
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(static_cast<bool>(now->later));
  std::promise<JsonRpcResponse> given;
  now->later([&](JsonRpcResponse answer) { given.set_value(std::move(answer)); });
  EXPECT_EQ(write_jsonrpc_response(given.get_future().get()),
            "{\"jsonrpc\":\"2.0\",\"result\":\"" + word_hex(4) + "\",\"id\":1}");
}

// Blocks that credit two accounts alike, applied while calls read both: every
// answer sees the two equal (a block whole or not at all), and at least as
// many blocks as had been applied when the call was sent.
TEST(EthCallStates, CallsSeeABlockWholeOrNotAtAll) {
  EthNode node;
  const zvm::Address reader = address_of(4), a = address_of(5), b = address_of(6);
  place(node.chain(), reader, returns_balances(a, b));
  const std::string a_key = "zPub" + ztypes::hex_encode(a), b_key = "zPub" + ztypes::hex_encode(b);
  constexpr int kBlocks = 150;
  std::atomic<int> applied{0};
  // A call in flight the whole time: the state it holds is kept for sharing.
  auto in_flight = node.state().chain->with(
      [&](const zchain::Blockchain& c) { return take_call_state(c, StateBlock{}, node.state().rpc->call_states); });
  std::thread writer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      node.record()->change([&](zchain::Blockchain& chain) {
        auto s = zchain::credit_from_treasury(chain, {{a_key, 1}, {b_key, 1}});
        EXPECT_TRUE(s.ok()) << s.error();
        return 0;
      });
      applied.fetch_add(1);
    }
  });
  auto reads = [&] {
    int mixed = 0, stale = 0;
    RpcContext ctx;
    ctx.client = "198.51.100.9";
    ctx.chain_patience = node::kChainMoment;  // as on an I/O thread
    while (applied.load() < kBlocks) {
      const int sent_after = applied.load();
      JsonRpcRequest request;
      request.jsonrpc = "2.0";
      request.method = "eth_call";
      request.params = json::parse("[{\"to\":" + q(text_of(reader)) + "},\"latest\"]");
      auto answer = dispatch_rpc(node.state(), request, ctx).second;
      if (answer.error || !answer.result) continue;  // the chain was busy for an I/O thread
      const std::string out = answer.result->get<std::string>();
      const std::uint64_t first = std::stoull(out.substr(2, 64), nullptr, 16);
      const std::uint64_t second = std::stoull(out.substr(66, 64), nullptr, 16);
      if (first != second) ++mixed;
      if (first < static_cast<std::uint64_t>(sent_after)) ++stale;
    }
    return std::pair{mixed, stale};
  };
  std::vector<std::future<std::pair<int, int>>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::async(std::launch::async, reads));
  writer.join();
  for (auto& r : readers) EXPECT_EQ(r.get(), (std::pair{0, 0}));
}

}  // namespace
}  // namespace zapi::eth_testing
