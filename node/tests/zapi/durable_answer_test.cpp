// An answer to a request that wrote to the store waits for a log sync that
// covers the write; other answers do not; a failed sync turns the answer into
// a 500.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "storage/group_commit.hpp"
#include "storage/memory_store.hpp"
#include "zapi/router.hpp"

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
    auto state = std::make_shared<zapi::AppState>();
    state->durable = std::make_shared<storage::GroupCommit>(store);
    auto writes = [this](const zapi::ApiRequest&) {
      EXPECT_TRUE(store->put("k", "v").ok());
      return zapi::text_response(200, "written");
    };
    auto reads = [this](const zapi::ApiRequest&) {
      return zapi::text_response(200, store->get("k")->value_or("none"));
    };
    // The quick path answers on the calling thread when it can; should it
    // write, its answer must wait for the sync all the same.
    auto quick = [writes](const zapi::ApiRequest& request) -> std::optional<zapi::http::Response> {
      return writes(request);
    };
    auto quick_read = [reads](const zapi::ApiRequest& request) -> std::optional<zapi::http::Response> {
      return reads(request);
    };
    std::vector<zapi::RouteSpec> routes{
        {"/write", {{"POST", writes, zapi::BodyKind::None, true, {}}}},
        {"/read", {{"GET", reads, zapi::BodyKind::None, true, {}}}},
        {"/quick/write", {{"POST", writes, zapi::BodyKind::None, true, quick}}},
        {"/quick/read", {{"GET", reads, zapi::BodyKind::None, true, quick_read}}},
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

TEST_F(DurableAnswers, WritingRequestWaitsForASyncReadingOneDoesNot) {
  for (const char* path : {"/write", "/quick/write"}) {
    SCOPED_TRACE(path);
    const auto syncs = store->sync_count();
    const auto written = send("POST", path);
    EXPECT_TRUE(written.held);
    EXPECT_EQ(written.syncs_at_send, syncs + 1);
    EXPECT_EQ(written.response.status, 200);
    EXPECT_EQ(written.response.body, "written");
    ASSERT_NE(written.response.header("access-control-allow-origin"), nullptr);
  }

  for (const char* path : {"/read", "/quick/read"}) {
    SCOPED_TRACE(path);
    const auto read = send("GET", path);
    EXPECT_FALSE(read.held);
    EXPECT_EQ(read.response.body, "v");
    EXPECT_EQ(store->sync_count(), 2u);
  }

  // The in-process form gives the same, once synced.
  const auto again = app->answer(request("POST", "/write"));
  EXPECT_EQ(again.body, "written");
  EXPECT_EQ(store->sync_count(), 3u);
}

TEST_F(DurableAnswers, FailedSyncAnswers500NotTheWrittenAnswer) {
  store->fail_syncs = true;
  const auto refused = send("POST", "/write");
  EXPECT_TRUE(refused.held);
  EXPECT_EQ(refused.response.status, 500);
  EXPECT_EQ(refused.response.body.find("written"), std::string::npos);
  ASSERT_NE(refused.response.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(app->answer(request("POST", "/write")).status, 500);

  store->fail_syncs = false;  // a later sync covers the earlier writes too
  EXPECT_EQ(send("POST", "/write").response.status, 200);
}

}  // namespace
