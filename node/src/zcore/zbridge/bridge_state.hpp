#pragma once
// The Bitcoin bridge's own record: the oracle set, lock-and-mint records,
// deposit attestations and the withdrawal requests oracles co-sign. Every
// change is written to the store (when there is one) before it is applied,
// so nothing answered as done is lost at a restart. Callers hold the bridge
// lock for each whole operation.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zcore/kv_store.hpp"
#include "zcore/zbridge/bridge_rules.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zbridge {

struct WithdrawalRequest {
  std::string zanvo_address;
  std::string btc_destination;
  std::vector<std::string> signatures;
  std::uint64_t nonce = 0;
  std::uint64_t satoshis = 0;
  std::uint64_t btc_to_receive = 0;
  bool executed = false;
  std::string withdrawal_id;  // named by the approval text; never shown
  bool operator==(const WithdrawalRequest&) const = default;
};

struct BtcAttestation {
  std::string tx_id;
  std::string block_hash;
  std::vector<std::string> merkle_siblings;
  std::string merkle_root;
  std::uint64_t block_height = 0;
  std::uint32_t confirmations = 0;
  std::uint32_t tx_index = 0;
  std::string recipient;
  std::string source;
  std::string oracle;
  std::uint64_t amount_satoshis = 0;
  std::int64_t timestamp = 0;
  bool operator==(const BtcAttestation&) const = default;
};

/// Most records of each kind; past them new ones are refused, never dropped.
inline constexpr std::size_t kMaxLocks = 100'000;
inline constexpr std::size_t kMaxAttestations = 1'000'000;
inline constexpr std::size_t kMaxWithdrawals = 1'000'000;

struct BridgeState {
  BridgeSettings settings;
  std::vector<std::string> oracles;
  std::map<std::string, Amount> locked_funds;
  std::map<std::string, std::vector<BtcAttestation>> attestations;
  std::map<std::uint64_t, WithdrawalRequest> withdrawals;
  std::uint64_t threshold = 2;
  std::uint64_t next_lock = 0;        // lock ids are never reused
  std::size_t attestation_count = 0;  // over all transactions
  std::shared_ptr<zcore::KvStore> store;  // none: memory only
  ztypes::LogSink* log = nullptr;         // none: lines are dropped
};

/// A record with the settings' oracles and threshold and nothing else.
BridgeState new_bridge_state(const BridgeSettings& settings = {});
/// The same, with what the store holds under "state:bridge:" restored.
ztypes::Result<BridgeState> open_bridge_state(const BridgeSettings& settings, std::shared_ptr<zcore::KvStore> store,
                                              ztypes::LogSink* log);

/// True when the proof begins with the configured marker (none configured:
/// never), compared in constant time.
bool proof_passes(const BridgeSettings& settings, std::string_view proof);

/// Refusal: "Invalid proof". Returns "bridge_tx_<n>".
ztypes::Result<std::string> lock_funds_for_mint(BridgeState& state, Amount amount, const std::string& to_chain,
                                                const std::string& recipient, std::string_view proof);
/// Refusals: "Transaction not found" (looked up first), "Invalid proof".
ztypes::Result<Amount> unlock_funds(BridgeState& state, const std::string& tx_id, std::string_view proof);
/// Refusal: "[ZBridge] Retrait nonce {} déjà enregistré".
ztypes::Status register_withdrawal_request(BridgeState& state, WithdrawalRequest request);
/// Records the signature; true once the count reaches the threshold.
/// Refusals: "[ZBridge] Retrait nonce {} introuvable", "… déjà exécuté".
ztypes::Result<bool> add_withdrawal_signature(BridgeState& state, std::uint64_t nonce, const std::string& signature);
/// The inclusion, oracle, limit and repeat checks, then the record.
ztypes::Status add_btc_attestation(BridgeState& state, BtcAttestation attestation);

/// Exact decimal of the sum of every lock amount (past 2^128 too).
std::string total_locked_text(const BridgeState& state);

}  // namespace zbridge
