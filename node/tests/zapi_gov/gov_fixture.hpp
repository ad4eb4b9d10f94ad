#pragma once
// A fresh node state for the oracle, governance, faucet and promotion
// handlers: a chain on an in-memory store, a governance store on its own
// in-memory store, the route table, a fixed clock and a test environment.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/memory_store.hpp"
#include "test_chain.hpp"
#include "zapi/router.hpp"
#include "zcore/zchain/governance.hpp"

namespace zapi::testing {

class GovNode {
 public:
  explicit GovNode(std::int64_t now_seconds = 1772712000);
  ~GovNode();

  node::AppState& state() { return *state_; }
  zchain::Blockchain& chain() {
    return record_->change([](zchain::Blockchain& chain) -> zchain::Blockchain& { return chain; });
  }
  ztypes::FixedClock& clock() { return clock_; }
  ztest::CaptureSink& log() { return log_; }
  std::shared_ptr<zcore::KvStore> governance_store() { return gov_store_; }

  /// The settings the handlers read (none set at first).
  node::NodeSettings& settings() { return state_->node; }

  std::string call(const std::string& method, const std::string& params_json);
  nlohmann::json call_json(const std::string& method, const std::string& params_json);
  zapi::http::Response get(const std::string& target);
  zapi::http::Response post(const std::string& target, const std::string& body,
                            const std::string& content_type = "application/json");
  /// The same POST from another client address.
  zapi::http::Response post_from(const std::string& remote_address, const std::string& target, const std::string& body);
  /// Runs the node on the test network (the choice made at start-up).
  void use_testnet();
  /// Replaces the governance store by one read afresh from its store, as a restart does.
  void reopen_governance();
  /// Adds to a balance directly (no transfer, no royalty).
  void fund(const std::string& address, ztypes::Amount amount);
  /// Sets a balance directly, keeping the running figures.
  void set_balance(const std::string& address, ztypes::Amount amount);

 private:
  std::filesystem::path dir_;
  ztypes::FixedClock clock_;
  ztest::CaptureSink log_;
  std::shared_ptr<zcore::KvStore> gov_store_ = std::make_shared<storage::MemoryStore>();
  std::shared_ptr<node::AppState> state_;
  std::shared_ptr<node::ChainRecord> record_;
  std::optional<Application> app_;
};

/// A compact JSON text of a refusal with the given code and message, id 1.
std::string rpc_refused(int code, const std::string& message);

}  // namespace zapi::testing
