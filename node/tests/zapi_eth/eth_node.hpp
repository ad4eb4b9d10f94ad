#pragma once
// A node's chain and JSON-RPC state for the Ethereum methods, on a store that
// outlives reopening, with a wallet that signs raw legacy transactions.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/capture_sink.hpp"
#include "support/raw_wallet.hpp"
#include "node/app_state.hpp"
#include "node/node_context.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "ztypes/clock.hpp"

namespace zapi::eth_testing {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

inline constexpr ztypes::Amount kCoin = ztypes::kUnitsPerCoin;
inline constexpr std::uint64_t kChainId = 1383295057;
inline const std::string kGenesisHash = "0x652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";

/// The text as a JSON string.
inline std::string q(const std::string& text) { return json(text).dump(); }

struct NodeOptions {
  std::uint64_t chain_id = kChainId;
  std::size_t window = 10'000;
  bool engine = true;
};

/// A wallet key: signs raw transactions as Ethereum wallets do.
using Wallet = ztest::RawWallet;

class EthNode {
 public:
  explicit EthNode(NodeOptions options = {});
  ~EthNode();
  /// Closes and opens the chain again on the same store (a restart).
  void reopen();

  node::AppState& state() { return *state_; }
  /// The same, for what serves it (zapi::build_router).
  std::shared_ptr<node::AppState> shared_state() { return state_; }
  /// The chain's changing side, as the peer layer holds it.
  std::shared_ptr<node::ChainRecord> record() { return record_; }
  zcore::KvStore& store() { return *store_; }
  zchain::Blockchain& chain();
  /// One request through the dispatcher: the whole answer object.
  json call(const std::string& method, const std::string& params_json);
  /// Its "result" (the test fails on an error answer).
  json result(const std::string& method, const std::string& params_json);
  void fund(const std::string& address, ztypes::Amount amount);
  /// eth_sendRawTransaction of `tx` signed by `wallet` for kChainId: its hash
  /// ("" and the test fails on an error answer).
  std::string send(const Wallet& wallet, const Wallet::Tx& tx);
  /// Deploys `runtime` from `wallet` at `nonce` (moved on): the contract's address.
  std::string deploy(const Wallet& wallet, std::uint64_t& nonce, const Bytes& runtime);
  /// Moves the chain's clock on.
  void advance_clock(std::int64_t seconds) { clock_.advance(seconds); }
  /// Every line the chain logged, one after the other.
  std::string log_text() const {
    std::string text;
    for (const auto& line : log_.lines()) text += line.text + "\n";
    return text;
  }

 private:
  NodeOptions options_;
  std::filesystem::path dir_;
  ztypes::FixedClock clock_;
  ztest::CaptureSink log_;
  std::shared_ptr<zcore::KvStore> store_;
  std::shared_ptr<node::AppState> state_;
  std::shared_ptr<node::ChainRecord> record_;
};

/// Everything a refusal must leave alone.
struct Snapshot {
  std::map<std::string, ztypes::Amount> balances;
  std::uint64_t height = 0;
  std::string root;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(zchain::Blockchain& chain);

std::string hex0x(const Bytes& bytes);
/// Puts `code` (hex) straight into the EVM state at the address whose last
/// byte is `n` (the others zero); answers that address as "0x" text.
std::string place_code(EthNode& node, std::uint8_t n, const std::string& code);
Bytes address_bytes(const std::string& evm);
/// A "0x" quantity as a number.
std::uint64_t quantity(const json& v);
/// Init code that deploys `runtime` (up to 255 bytes).
Bytes deployer(const Bytes& runtime);
/// A call data word holding `n` (below 65,536).
Bytes count_word(std::size_t n);
/// Runtime that logs its 32 bytes of call data as its one topic.
Bytes log_emitter();
/// Runtime that emits as many LOG0 as its call data's first word says.
Bytes log_looper();

}  // namespace zapi::eth_testing
