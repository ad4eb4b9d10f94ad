// What a relay and a peer's catch-up read of this node over HTTP: the tip a
// passed-on write's answer names, the newest block and the full blocks. None
// of them is a block the store could still lose (its write not yet synced).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/memory_store.hpp"
#include "test_chain.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/router.hpp"
#include "zcore/zchain/chain_query.hpp"

namespace zapi {
namespace {

using nlohmann::json;
using testing::TestChain;

constexpr ztypes::Amount kCoin = ztypes::kUnitsPerCoin;

zapi::http::Request passed_on(std::string body) {
  zapi::http::Request r;
  r.method = "POST";
  r.target = r.path = "/jsonrpc";
  r.headers = {{"content-type", "application/json"}, {"x-zanvo-relay-hops", "1"}};
  r.body = std::move(body);
  return r;
}

struct LaggingStore {
  TestChain tc;
  std::shared_ptr<storage::MemoryStore> store;
  std::uint64_t stored = 0;
  std::string stored_hash;

  // Two blocks made after the store's last sync.
  LaggingStore() {
    store = std::dynamic_pointer_cast<storage::MemoryStore>(tc.chain().books.store);
    store->track_syncs = true;
    EXPECT_TRUE(zchain::add_validator(tc.chain(), "zPubv", 1000 * kCoin).ok());
    EXPECT_TRUE(zchain::produce_block(tc.chain(), "zPubv", "").ok());
    EXPECT_TRUE(store->sync_log().ok());
    stored = tc.chain().height - 1;
    stored_hash = tc.chain().tip_hash;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(zchain::produce_block(tc.chain(), "zPubv", "").ok());
  }
  std::uint64_t tip() { return tc.chain().height - 1; }
  json full_block(std::uint64_t height, bool quick) {
    RpcContext ctx;
    if (quick) ctx.chain_patience = node::kChainMoment;
    return json::parse(write_jsonrpc_response(rpc_get_full_block(json{{"height", height}}, tc.state(), ctx)));
  }
};

TEST(StoredTip, RelaysAndCatchUpsReadOnlyWhatTheStoreHolds) {
  LaggingStore n;
  ASSERT_NE(n.store, nullptr);
  ASSERT_EQ(n.tip(), n.stored + 2);
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &n.tc.state()));
  // A passed-on write refused before it wrote anything: its answer is not held
  // for a sync, so it names the stored block, not the tip.
  const std::string refused =
      R"({"jsonrpc":"2.0","method":"mine_block","params":{"validator_address":"zPubv","signature":""},"id":1})";
  auto answer = app.answer(passed_on(refused));
  ASSERT_NE(answer.header("x-zanvo-tip-index"), nullptr);
  EXPECT_EQ(*answer.header("x-zanvo-tip-index"), std::to_string(n.stored));
  EXPECT_EQ(*answer.header("x-zanvo-tip-hash"), n.stored_hash);

  EXPECT_EQ(n.tc.call_json("get_latest_block", "[]")["result"]["height"], n.stored);
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick path" : "worker path");
    EXPECT_EQ(n.full_block(n.stored, quick)["result"]["height"], n.stored);
    for (std::uint64_t height : {n.stored + 1, n.tip()})
      EXPECT_EQ(n.full_block(height, quick)["error"]["message"], "Block not found") << height;
  }

  // Once a sync covers them, every path names and serves the tip.
  ASSERT_TRUE(n.store->sync_log().ok());
  answer = app.answer(passed_on(refused));
  EXPECT_EQ(*answer.header("x-zanvo-tip-index"), std::to_string(n.tip()));
  EXPECT_EQ(*answer.header("x-zanvo-tip-hash"), n.tc.chain().tip_hash);
  EXPECT_EQ(n.tc.call_json("get_latest_block", "[]")["result"]["height"], n.tip());
  for (bool quick : {false, true}) EXPECT_EQ(n.full_block(n.tip(), quick)["result"]["height"], n.tip());
}

}  // namespace
}  // namespace zapi
