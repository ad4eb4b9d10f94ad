/*
 * Builds a whole node around in-memory stores and lets a test talk to it by JSON-RPC or through
 * the route table. The constructor opens a chain with a fixed clock and a captured log, puts a
 * governance store into the state and then builds the routes over that state. call() hands its
 * request straight to the dispatcher, while get() and the two posts go through the application, so
 * both entrances work on the same state. Balances are written directly into the ledger instead of
 * being earned by transfers.
 */
#include "gov_fixture.hpp"

#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/chain_on_files.hpp"
#include "config/network.hpp"

namespace zapi::testing {

GovNode::GovNode(std::int64_t now_seconds) : clock_(ztypes::UtcTime{now_seconds, 0}) {
  // The process id and a random number keep the directories of two nodes apart, in one test
  // program or in several running side by side.
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / fmt::format("zapi-gov-{}-{}", ::getpid(), rd());
  std::filesystem::create_directories(dir_);
  auto validators = std::make_shared<zchain::ValidatorSet>();
  validators->min_stake = ztypes::Amount{1000} * ztypes::kUnitsPerCoin;
  zchain::ChainEnv chain_env;
  // The environment takes pointers to the fixture's own clock and log. Both are declared before
  // state_ and record_, so they are destroyed after them.
  chain_env.clock = &clock_;
  chain_env.log = &log_;
  chain_env.chain_id = 1383295058;
  auto opened = ztest::open_chain_on_files(validators, std::make_shared<storage::MemoryStore>(), dir_.string(), chain_env);
  // A constructor cannot use gtest's ASSERT macros, because they return a value-less statement
  // from the function; throwing stops the test before it uses a node without a chain.
  if (!opened.ok()) throw std::runtime_error("open_chain: " + opened.error());
  auto context = node::new_node_context(std::move(opened.value()));
  state_ = std::move(context.state);
  record_ = std::move(context.chain);
  // The node runs mainnet (no faucet) unless a test says otherwise.
  state_->chain_id = zcore::kMainnetChainId;
  zchain::GovernanceStore gov;
  // The fixture keeps its own share of this store, so the data outlives the governance object and
  // reopen_governance() can read it again.
  gov.store = gov_store_;
  state_->governance = std::make_shared<util::Shared<zchain::GovernanceStore>>(std::move(gov));
  app_.emplace(build_router(state_));
}

GovNode::~GovNode() {
  app_.reset();
  state_.reset();
  // The overload taking an error code reports a failed removal there instead of throwing out of
  // the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string GovNode::call(const std::string& method, const std::string& params_json) {
  JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.method = method;
  JsonReadError error;
  // Text that does not parse marks the test as failed, but the call still goes on with null
  // parameters.
  auto params = parse_json_text(params_json, &error);
  EXPECT_TRUE(params) << params_json;
  request.params = params.value_or(json());
  request.id_text = "1";
  return write_jsonrpc_response(dispatch_rpc(*state_, request).second);
}

nlohmann::json GovNode::call_json(const std::string& method, const std::string& params_json) {
  return nlohmann::json::parse(call(method, params_json));
}

zapi::http::Response GovNode::get(const std::string& target) {
  zapi::http::Request request;
  request.method = "GET";
  request.target = target;
  // "/api/governance/proposals?page=2" gives the path "/api/governance/proposals" and the query
  // "page=2". Without a question mark npos makes substr take the whole target.
  const auto q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  request.remote_address = "127.0.0.1";
  request.remote_is_loopback = true;
  return app_->answer(std::move(request));
}

void GovNode::use_testnet() { state_->chain_id = config::kTestnetChainId; }

void GovNode::reopen_governance() {
  zchain::GovernanceStore reopened;
  reopened.store = gov_store_;
  ASSERT_TRUE(zchain::load_governance(reopened).ok());
  state_->governance = std::make_shared<util::Shared<zchain::GovernanceStore>>(std::move(reopened));
}

zapi::http::Response GovNode::post_from(const std::string& remote_address, const std::string& target,
                                       const std::string& body) {
  // Unlike post(), this leaves the loopback mark as the request has it by default.
  zapi::http::Request request;
  request.method = "POST";
  request.target = target;
  request.path = target;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  request.remote_address = remote_address;
  return app_->answer(std::move(request));
}

zapi::http::Response GovNode::post(const std::string& target, const std::string& body, const std::string& content_type) {
  zapi::http::Request request;
  request.method = "POST";
  request.target = target;
  request.path = target;
  // An empty content type sends no such header at all, which differs from sending an empty one.
  if (!content_type.empty()) request.headers.push_back({"Content-Type", content_type});
  request.body = body;
  request.remote_address = "127.0.0.1";
  request.remote_is_loopback = true;
  return app_->answer(std::move(request));
}

void GovNode::fund(const std::string& address, ztypes::Amount amount) {
  set_balance(address, zchain::balance_of(chain(), address) + amount);
}

void GovNode::set_balance(const std::string& address, ztypes::Amount amount) {
  chain().ledger.balances[address] = amount;
  // The map was written behind the chain's back, so the running figures must be counted again to
  // agree with it.
  zchain::recount_figures(chain());
}

std::string rpc_refused(int code, const std::string& message) {
  // Doubled braces print as single ones. The message goes in unescaped, so one holding a quote or
  // backslash would not give the expected JSON.
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":1}})", code, message);
}

}  // namespace zapi::testing
