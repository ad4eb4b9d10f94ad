// An answer to a request that wrote to the store waits for a log sync that
// covers the write, whichever thread made it; answers to reads do not, even
// when a write beside them moved the store; a failed sync turns the answer
// into a 500 that says the outcome is unknown and names the transaction.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "main/durability.hpp"
#include "storage/memory_store.hpp"
#include "zapi/router.hpp"
#include "zapi/common/unknown_outcome.hpp"

namespace {

zapi::http::Request request(std::string method, std::string path) {
  zapi::http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  return r;
}

class DurableAnswers : public ::testing::Test {
 protected:
  DurableAnswers() {
    auto state = std::make_shared<node::AppState>();
    state->durable = std::make_shared<znode::GroupCommitHold>(std::make_shared<storage::GroupCommit>(store));
    auto writes = [this](const zapi::ApiRequest&) {
      EXPECT_TRUE(store->put("k", "v").ok());
      return zapi::text_response(200, "written");
    };
    // The write is made on a thread of its own, as work handed to a pool is.
    auto writes_elsewhere = [this](const zapi::ApiRequest&) {
      std::thread([this] { EXPECT_TRUE(store->put("k", "v").ok()); }).join();
      return zapi::text_response(200, "written");
    };
    auto reads = [this](const zapi::ApiRequest&) {
      return zapi::text_response(200, store->get("k")->value_or("none"));
    };
    // Another request's write lands while this read runs.
    auto reads_beside_a_write = [this, reads](const zapi::ApiRequest& request) {
      std::thread([this] { EXPECT_TRUE(store->put("other", "v").ok()); }).join();
      return reads(request);
    };
    // The quick path answers on the calling thread when it can; should it
    // write, its answer must wait for the sync all the same.
    auto quick = [writes](const zapi::ApiRequest& request) -> std::optional<zapi::http::Response> {
      return writes(request);
    };
    auto quick_read = [reads](const zapi::ApiRequest& request) -> std::optional<zapi::http::Response> {
      return reads(request);
    };
    auto quick_elsewhere = [writes_elsewhere](const zapi::ApiRequest& request) -> std::optional<zapi::http::Response> {
      return writes_elsewhere(request);
    };
    auto quick_beside = [reads_beside_a_write](const zapi::ApiRequest& request) -> std::optional<zapi::http::Response> {
      return reads_beside_a_write(request);
    };
    const auto write = [](std::string method, zapi::RouteHandler handler,
                          std::function<std::optional<zapi::http::Response>(const zapi::ApiRequest&)> now) {
      return zapi::RouteMethod{std::move(method), std::move(handler), zapi::BodyKind::None, true, std::move(now),
                               zapi::every_request_writes};
    };
    std::vector<zapi::RouteSpec> routes{
        {"/write", {write("POST", writes, {})}},
        {"/read", {{"GET", reads, zapi::BodyKind::None, true, {}}}},
        {"/quick/write", {write("POST", writes, quick)}},
        {"/quick/read", {{"GET", reads, zapi::BodyKind::None, true, quick_read}}},
        {"/elsewhere/write", {write("POST", writes_elsewhere, {})}},
        {"/quick/elsewhere/write", {write("POST", writes_elsewhere, quick_elsewhere)}},
        {"/beside/read", {{"GET", reads_beside_a_write, zapi::BodyKind::None, true, {}}}},
        {"/quick/beside/read", {{"GET", reads_beside_a_write, zapi::BodyKind::None, true, quick_beside}}},
    };
    app.emplace(zapi::make_application(state, std::move(routes), reads));
  }

  // Runs the deferred work as the transport does; the answer as it is sent,
  // with the syncs done by then.
  struct Sent {
    zapi::http::Response response;
    std::size_t syncs_at_send = 0;
    bool held = false;
  };
  Sent send(std::string method, std::string path) {
    auto reply = (*app)(request(std::move(method), std::move(path)));
    Sent sent;
    if (auto* now = std::get_if<zapi::http::Response>(&reply)) {
      sent.syncs_at_send = store->sync_count();
      sent.response = std::move(*now);
      return sent;
    }
    auto r = std::get<zapi::http::Deferred>(reply)();
    if (!r.hold) {
      sent.syncs_at_send = store->sync_count();
      sent.response = std::move(r);
      return sent;
    }
    sent.held = true;
    auto hold = std::move(r.hold);
    r.hold = nullptr;
    std::promise<void> done;
    hold(std::move(r), [&](zapi::http::Response answer) {
      sent.syncs_at_send = store->sync_count();
      sent.response = std::move(answer);
      done.set_value();
    });
    done.get_future().wait();
    return sent;
  }

  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  std::optional<zapi::Application> app;
};

// Which thread made the write does not matter ("elsewhere": a thread of its
// own, as work handed to a pool is): the answer waits for the sync.
TEST_F(DurableAnswers, WritingRequestWaitsForASyncReadingOneDoesNot) {
  for (const char* path : {"/write", "/quick/write", "/elsewhere/write", "/quick/elsewhere/write"}) {
    SCOPED_TRACE(path);
    const auto syncs = store->sync_count();
    const auto written = send("POST", path);
    EXPECT_TRUE(written.held);
    EXPECT_EQ(written.syncs_at_send, syncs + 1);
    EXPECT_EQ(written.response.status, 200);
    EXPECT_EQ(written.response.body, "written");
    ASSERT_NE(written.response.header("access-control-allow-origin"), nullptr);
  }

  // "beside": another request's write, not yet synced, lands while the read runs.
  for (const char* path : {"/read", "/quick/read", "/beside/read", "/quick/beside/read"}) {
    SCOPED_TRACE(path);
    const auto read = send("GET", path);
    EXPECT_FALSE(read.held);
    EXPECT_EQ(read.response.body, "v");
    EXPECT_EQ(store->sync_count(), 4u);
  }

  // The in-process form gives the same, once synced.
  const auto again = app->answer(request("POST", "/write"));
  EXPECT_EQ(again.body, "written");
  EXPECT_EQ(store->sync_count(), 5u);
}

TEST_F(DurableAnswers, FailedSyncAnswers500NotTheWrittenAnswer) {
  store->fail_syncs = true;
  const auto refused = send("POST", "/write");
  EXPECT_TRUE(refused.held);
  EXPECT_EQ(refused.response.status, 500);
  EXPECT_EQ(refused.response.body,
            "Internal Server Error: Outcome unknown: the change could not be stored durably and may still be "
            "applied; check its result before sending it again");
  ASSERT_NE(refused.response.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(app->answer(request("POST", "/write")).status, 500);
  EXPECT_EQ(send("POST", "/elsewhere/write").response.status, 500);

  store->fail_syncs = false;  // a later sync covers the earlier writes too
  EXPECT_EQ(send("POST", "/write").response.status, 200);
}

// The answer keeps the form the caller reads and names the transaction the
// written answer named.
TEST(UnknownOutcome, KeepsTheCallersFormAndNamesTheTransaction) {
  const std::string id = "zTx" + std::string(64, 'a');
  const std::string eth_hash = "0x" + std::string(64, 'b');
  const std::string lookup = "Outcome unknown: the change could not be stored durably and may still be applied; "
                             "look it up by its transaction id ";
  const std::string no_id = "Outcome unknown: the change could not be stored durably and may still be applied; "
                            "check its result before sending it again";
  const struct {
    const char* name;
    std::string written;  // the answer the sync failed under
    std::string expected;
  } cases[] = {
      {"JSON-RPC transfer",
       R"({"id":7,"jsonrpc":"2.0","result":{"block_hash":"zTxb","status":"confirmed","transaction_id":")" + id + R"("}})",
       R"({"error":{"code":-32000,"data":{"status":"unknown","transaction_id":")" + id + R"("},"message":")" +
           lookup + id + R"( before sending it again"},"id":7,"jsonrpc":"2.0"})"},
      {"eth_sendRawTransaction", R"({"id":"x","jsonrpc":"2.0","result":")" + eth_hash + R"("})",
       R"({"error":{"code":-32000,"data":{"status":"unknown","transaction_id":")" + eth_hash + R"("},"message":")" +
           lookup + eth_hash + R"( before sending it again"},"id":"x","jsonrpc":"2.0"})"},
      {"JSON-RPC without a transaction", R"({"id":1,"jsonrpc":"2.0","result":{"status":"mined"}})",
       R"({"error":{"code":-32000,"data":{"status":"unknown"},"message":")" + no_id + R"("},"id":1,"jsonrpc":"2.0"})"},
      {"REST send", R"({"block_hash":"zTxb","block_height":3,"success":true,"transaction_id":")" + id + R"("})",
       R"({"error":")" + lookup + id + R"( before sending it again","status":"unknown","success":false,"transaction_id":")" +
           id + R"("})"},
      {"REST payment", R"({"success":true,"tx_hash":")" + id + R"(","type":"native_transfer"})",
       R"({"error":")" + lookup + id + R"( before sending it again","status":"unknown","success":false,"transaction_id":")" +
           id + R"("})"},
      {"REST without a transaction", R"({"address":"zPub1","success":true})",
       R"({"error":")" + no_id + R"(","status":"unknown","success":false})"},
      {"JSON-RPC batch", R"([{"id":1,"jsonrpc":"2.0","result":")" + eth_hash + R"("},{"id":2,"jsonrpc":"2.0","result":"0x1"}])",
       R"([{"error":{"code":-32000,"data":{"status":"unknown","transaction_id":")" + eth_hash + R"("},"message":")" +
           lookup + eth_hash + R"( before sending it again"},"id":1,"jsonrpc":"2.0"},{"error":{"code":-32000,"data":{"status":"unknown"},"message":")" +
           no_id + R"("},"id":2,"jsonrpc":"2.0"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = zapi::unknown_outcome_answer(zapi::json_text_response(200, c.written));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, c.expected);
    ASSERT_NE(answer.header("content-type"), nullptr);
    EXPECT_EQ(*answer.header("content-type"), "application/json");
  }
}

}  // namespace
