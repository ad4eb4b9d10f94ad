// Estimates, and calls at "pending", run in the block the transaction lands
// in: the one after the block named, numbered one more and stamped a second
// after it, or now when later. The chain's clock is the test's, so "sealed in
// the same second as its parent" is exact.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"

namespace zapi::eth_testing {
namespace {

constexpr std::uint64_t kChainId = 1383295057;

// Keeps slot 0 at the block's TIMESTAMP (0x42) or NUMBER (0x43), writing it
// only when it moved on, as price accumulators and interest indexes do.
std::string books_once_per(const char* opcode) { return fmt::format("{0}60005414600c57{0}6000555b00", opcode); }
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
  const std::pair<const char*, std::string> contracts[] = {
      {"books once per second", books_once_per("42")},
      {"books once per block", books_once_per("43")},
  };
  for (const auto& [contract, code] : contracts) {
    for (const auto& timing : timings) {
      SCOPED_TRACE(fmt::format("{}, {}", contract, timing.name));
      EthNode node;
      const Wallet wallet{0x51}, other{0x52};
      node.fund(wallet.native, 10 * kCoin);
      node.fund(other.native, 10 * kCoin);
      const std::string books = place_code(node, 0xb0, code);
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
  // The clock still in the newest block's second: the next block is a second later.
  EXPECT_EQ(seen("\"pending\""), std::pair(at + 1, stamped + 1));
  EXPECT_EQ(seen("{\"blockNumber\":\"pending\"}"), std::pair(at + 1, stamped + 1));
  node.advance_clock(30);
  EXPECT_EQ(seen("\"pending\""), std::pair(at + 1, stamped + 30));
  EXPECT_EQ(seen("\"latest\""), std::pair(at, stamped));
}

}  // namespace
}  // namespace zapi::eth_testing
