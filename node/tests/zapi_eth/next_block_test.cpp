// Estimates, and calls at "pending", run in the block the transaction lands
// in: the one after the block named, numbered one more and stamped with the
// earliest second it can be sealed in (its parent's own while the clock is
// still in it: this chain seals several blocks in one second). An estimate
// holds whether the transaction is sealed in its parent's second or a later
// one. The chain's clock is the test's, so "sealed in the same second as its
// parent" is exact.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"

namespace zapi::eth_testing {
namespace {

// Keeps slot 0 at the block's TIMESTAMP (0x42) or NUMBER (0x43), writing it
// only when it moved on, as price accumulators and interest indexes do: dearer
// in a later second (or block) than the last call's.
std::string books_once_per(const char* opcode) { return fmt::format("{0}60005414600c57{0}6000555b00", opcode); }
// Keeps slot 0 at the TIMESTAMP of its last call and counts the calls made
// within that second in slot 1, each also setting a fresh slot (256 + count),
// as a per-second bucket does: dearer in the last call's second than later.
const std::string kCountsPerSecond = "4260005414600d574260005500" "5b6001546001018060015561010001600190" "5500";
// Loops once for each second left until `unlock`, as code that waits for an
// unlock time may: dearer the earlier it runs.
std::string loops_until(std::int64_t unlock) {
  return fmt::format("64{:010x}42818110600f5700005b90035b600190038060125700", unlock);
}
// Takes at most one call a second: reverts unless TIMESTAMP is past slot 0,
// then keeps it there.
const std::string kOncePerSecond = "6000544211600d5760006000fd5b4260005500";
// Once TIMESTAMP is past `deadline` reverts with the word 42, or `halts` on
// INVALID; before, keeps TIMESTAMP in slot 0.
std::string until(std::int64_t deadline, bool halts = false) {
  return fmt::format("64{:010x}42116010574260005500" "5b{}", deadline, halts ? "fe" : "602a60005260206000fd");
}
// Returns the block's NUMBER and TIMESTAMP.
const std::string kReportsBlock = "436000524260205260406000f3";

std::uint64_t number(const json& quantity) { return std::stoull(quantity.get<std::string>().substr(2), nullptr, 16); }

// Sends a call of `to` and answers its receipt.
json send_call(EthNode& node, const Wallet& wallet, std::uint64_t nonce, const std::string& to, std::uint64_t gas) {
  const auto raw = wallet.sign({.nonce = nonce, .gas_limit = gas, .to = address_bytes(to)}, kChainId);
  const json hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]");
  return node.result("eth_getTransactionReceipt", "[" + hash.dump() + "]");
}

TEST(NextBlockEstimates, ASendWithTheEstimateSucceedsWhereverItIsSealed) {
  struct Timing {
    const char* name;
    std::int64_t seconds_later;
    bool another_block_first;
  };
  const Timing timings[] = {
      {"sealed in its parent's second", 0, false},
      {"sealed a second later", 1, false},
      {"sealed after another block", 0, true},
  };
  const std::pair<const char*, std::function<std::string(std::int64_t now)>> contracts[] = {
      {"books once per second", [](std::int64_t) { return books_once_per("42"); }},
      {"books once per block", [](std::int64_t) { return books_once_per("43"); }},
      {"counts calls per second", [](std::int64_t) { return kCountsPerSecond; }},
      {"loops until an unlock time", [](std::int64_t now) { return loops_until(now + 3); }},
  };
  for (const auto& [contract, code] : contracts) {
    for (const auto& timing : timings) {
      SCOPED_TRACE(fmt::format("{}, {}", contract, timing.name));
      EthNode node;
      const Wallet wallet{0x51}, other{0x52};
      node.fund(wallet.native, 10 * kCoin);
      node.fund(other.native, 10 * kCoin);
      const std::string books = place_code(node, 0xb0, code(node.chain().books.env.clock->now().seconds));
      // The newest block is the one whose transaction did the books.
      ASSERT_EQ(send_call(node, wallet, 0, books, 100'000)["status"], "0x1");
      const json estimate = node.result("eth_estimateGas", "[{\"from\":" + q(wallet.evm) + ",\"to\":" + q(books) + "}]");
      node.advance_clock(timing.seconds_later);
      if (timing.another_block_first) {
        const auto raw = other.sign({.to = Bytes(20, 0x35), .value = 1}, kChainId);
        node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]");
      }
      const json receipt = send_call(node, wallet, 1, books, number(estimate));
      EXPECT_EQ(receipt["status"], "0x1") << "estimate " << estimate << ", used " << receipt["gasUsed"];
    }
  }
}

TEST(NextBlockEstimates, CallsAtPendingRunInTheBlockAfterTheNewest) {
  EthNode node;
  const Wallet wallet{0x53};
  node.fund(wallet.native, 10 * kCoin);
  const std::string reports = place_code(node, 0xb1, kReportsBlock);
  ASSERT_EQ(send_call(node, wallet, 0, reports, 100'000)["status"], "0x1");
  const json newest = node.result("eth_getBlockByNumber", "[\"latest\",false]");
  const std::uint64_t at = number(newest["number"]);
  const std::uint64_t stamped = number(newest["timestamp"]);
  auto seen = [&](const std::string& block) {
    const json answer = node.result("eth_call", "[{\"to\":" + q(reports) + "}," + block + "]");
    const std::string words = answer.get<std::string>().substr(2);
    return std::pair<std::uint64_t, std::uint64_t>{std::stoull(words.substr(0, 64), nullptr, 16),
                                                   std::stoull(words.substr(64), nullptr, 16)};
  };
  EXPECT_EQ(seen("\"latest\""), std::pair(at, stamped));
  EXPECT_EQ(seen(q(eth_quantity(at))), std::pair(at, stamped));
  // The clock still in the newest block's second: a transaction sent now is
  // sealed in that second.
  EXPECT_EQ(seen("\"pending\""), std::pair(at + 1, stamped));
  EXPECT_EQ(seen("{\"blockNumber\":\"pending\"}"), std::pair(at + 1, stamped));
  node.advance_clock(30);
  EXPECT_EQ(seen("\"pending\""), std::pair(at + 1, stamped + 30));
  EXPECT_EQ(seen("\"latest\""), std::pair(at, stamped));
}

// A call that fails whatever its gas in one of the seconds the transaction
// can be sealed in fails its estimate, as eth_call answers it in that second:
// a transaction sent with any gas may land there and revert. Once the clock
// has left the parent's second, only the later seconds count.
TEST(NextBlockEstimates, ACallThatFailsInOneOfTheSecondsFailsItsEstimate) {
  struct Row {
    const char* name;
    std::function<std::string(std::int64_t now)> code;
    std::int64_t fails_after;  // seconds from now to one where eth_call at "pending" fails
    int error_code;
    bool estimated_a_second_later;  // and a send with that estimate succeeds
  };
  const Row rows[] = {
      {"one call a second, made in this one", [](std::int64_t) { return kOncePerSecond; }, 0, 3, true},
      {"deadline this second", [](std::int64_t now) { return until(now); }, 1, 3, false},
      {"deadline this second, then a halt", [](std::int64_t now) { return until(now, true); }, 1, -32000, false},
      {"deadline passed", [](std::int64_t now) { return until(now - 1); }, 0, 3, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EthNode node;
    const Wallet wallet{0x54};
    node.fund(wallet.native, 10 * kCoin);
    const std::string to = place_code(node, 0xb2, row.code(node.chain().books.env.clock->now().seconds));
    // The newest block, in this second, holds a call of it.
    send_call(node, wallet, 0, to, 100'000);
    const std::string call = "{\"from\":" + q(wallet.evm) + ",\"to\":" + q(to) + "}";
    const json estimate = node.call("eth_estimateGas", "[" + call + "]");
    node.advance_clock(row.fails_after);
    const json called = node.call("eth_call", "[" + call + ",\"pending\"]");
    ASSERT_TRUE(called.contains("error")) << called;
    EXPECT_EQ(called["error"]["code"], row.error_code) << called;
    EXPECT_EQ(estimate["error"], called["error"]) << estimate;
    if (!row.estimated_a_second_later) continue;
    node.advance_clock(1 - row.fails_after);
    const json later = node.call("eth_estimateGas", "[" + call + "]");
    ASSERT_TRUE(later.contains("result")) << later;
    const json receipt = send_call(node, wallet, 1, to, number(later["result"]));
    EXPECT_EQ(receipt["status"], "0x1") << "estimate " << later["result"] << ", used " << receipt["gasUsed"];
  }
}

}  // namespace
}  // namespace zapi::eth_testing
