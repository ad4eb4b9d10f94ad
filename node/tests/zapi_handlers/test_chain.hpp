#pragma once
// A fresh chain on an in-memory store behind an AppState, a fixed clock, and
// a small secp256k1 signer for the signed methods.
#include <filesystem>
#include <memory>
#include <string>

#include "support/capture_sink.hpp"
#include "node/app_state.hpp"
#include "node/node_context.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"

namespace zapi::testing {

/// A signing key for tests: its native address and "zSig" signatures over
/// SHA-256 of a message, low-s, as the wallets make them.
struct TestKey {
  explicit TestKey(unsigned char seed);
  std::string address;  // "zPub" + 40 lower-case hex
  std::string sign(std::string_view message) const;
  std::string sign(const std::vector<std::uint8_t>& message) const;
  unsigned char secret[32];
};

class TestChain {
 public:
  /// `now` defaults to 2026-03-05T12:00:00Z.
  explicit TestChain(std::int64_t now_seconds = 1772712000, bool with_evm_engine = false);
  ~TestChain();

  node::AppState& state() { return *state_; }
  // Tests drive the chain from one thread, so the reference may outlive the lock.
  zchain::Blockchain& chain() {
    return record_->change([](zchain::Blockchain& chain) -> zchain::Blockchain& { return chain; });
  }
  /// The chain's changing side, as the peer layer holds it.
  node::ChainRecord& record() { return *record_; }
  std::shared_ptr<node::ChainRecord> shared_record() { return record_; }
  ztypes::FixedClock& clock() { return clock_; }
  ztest::CaptureSink& log() { return log_; }
  const std::filesystem::path& data_dir() const { return dir_; }

  /// Runs one request through the dispatcher; the compact answer text.
  std::string call(const std::string& method, const std::string& params_json, bool loopback = true);
  /// The same, parsed.
  nlohmann::json call_json(const std::string& method, const std::string& params_json, bool loopback = true);

  /// Moves coins from the treasury (no signature: a test shortcut).
  void fund(const std::string& address, ztypes::Amount amount);

 private:
  std::filesystem::path dir_;
  ztypes::FixedClock clock_;
  ztest::CaptureSink log_;
  std::shared_ptr<node::AppState> state_;
  std::shared_ptr<node::ChainRecord> record_;
};

}  // namespace zapi::testing
