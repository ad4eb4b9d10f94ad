/*
 * Answers REST requests in process, for tests that need a working chain and signing keys. RestNode
 * moves the fixture's chain into a node context and keeps both ends of it: the state the router
 * answers from, and the record through which tests read or change the chain directly. The get and
 * post helpers all pass through request, which builds the HTTP request by hand and gives it to the
 * application. Wallet derives its keys from one seed byte and signs the texts and transfers that
 * go into request bodies.
 */
#pragma once
// A node's HTTP application over an in-memory chain, and a key that signs as
// a wallet would.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "node/node_context.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "zapi/router.hpp"
#include "zapi_answers/answers_fixture.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace rest_test {

using nlohmann::json;
using ztypes::Amount;

constexpr Amount kCoin = ztypes::kUnitsPerCoin;

struct Wallet {
  ztypes::KeyPair pair;
  std::string address;

  explicit Wallet(std::uint8_t seed) {
    ztypes::SecretKey32 secret{};
    // One byte repeated 32 times is the secret, so a seed names the same account on each run. The
    // result is dereferenced unchecked, so the seed must yield a valid key.
    secret.fill(seed);
    pair = *ztypes::key_pair_from_secret(secret);
    address = ztypes::key_text_forms(pair).native_address;
  }
  std::string secret_text() const { return ztypes::key_text_forms(pair).secret_key; }
  /// Another `fresh` value gives another valid signature of the same text.
  std::string sign(std::string_view text, std::uint8_t fresh = 0) const {
    std::array<std::uint8_t, 32> entropy{};
    entropy[0] = fresh;
    return *ztypes::sign_message(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), pair.secret,
        entropy);
  }
  std::string sign_transfer(const ztx::ZTx& tx) const {
    const auto bytes = ztx::signing_bytes(tx);
    return sign(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

struct RestNode {
  answers_test::ChainFixture fixture;
  std::shared_ptr<node::AppState> state;
  std::shared_ptr<node::ChainRecord> record;  // the changing side, as the peer layer holds it
  std::optional<zapi::Application> app;

  explicit RestNode(std::size_t block_window = zchain::kBlockWindow) {
    // Must come before the move below, after which fixture.chain is a moved-from object. Tests
    // still use the fixture's clock.
    fixture.chain.books.env.block_window = block_window;
    auto context = node::new_node_context(std::move(fixture.chain));
    state = std::move(context.state);
    record = std::move(context.chain);
    app.emplace(zapi::build_router(state));
  }

  template <class F>
  auto chain(F&& work) {
    return record->change(std::forward<F>(work));
  }

  void fund(const std::string& address, Amount units) {
    // ASSERT_TRUE leaves only the lambda: a failed credit is recorded, but the calling test runs
    // on with the account unfunded.
    chain([&](zchain::Blockchain& c) { ASSERT_TRUE(zchain::credit_from_treasury(c, {{address, units}}).ok()); });
  }
  Amount balance(const std::string& address) {
    return chain([&](zchain::Blockchain& c) { return zchain::balance_of(c, address); });
  }

  zapi::http::Response request(std::string method, std::string target, std::string body = {},
                               std::string content_type = "application/json") {
    zapi::http::Request r;
    r.method = std::move(method);
    r.target = target;
    const auto q = target.find('?');
    // Without a '?', q is npos and the whole target becomes the path; "/a?x=1" splits into "/a"
    // and "x=1".
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    if (!content_type.empty()) r.headers.push_back({"Content-Type", content_type});
    r.body = std::move(body);
    r.remote_address = "127.0.0.1";
    r.remote_is_loopback = true;
    return app->answer(std::move(r));
  }
  zapi::http::Response get(std::string target) { return request("GET", std::move(target), {}, {}); }
  json get_json(std::string target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body);
  }
  json post_json(std::string target, const json& body) {
    auto r = request("POST", target, body.dump());
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body);
  }
};

}  // namespace rest_test
