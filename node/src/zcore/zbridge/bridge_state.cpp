/*
 * Keeps the bridge's locks, withdrawal requests and oracle attestations in maps and mirrors them
 * to a key-value store. Each change runs its checks, builds a batch, writes it, and only then
 * touches the maps and logs, so a refused or failed operation leaves memory as it was. Opening the
 * state reads the same keys back through the matching JSON readers. Nothing here takes a lock,
 * though the functions read, write and update in separate steps.
 */
#include "zcore/zbridge/bridge_state.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zcore/stored_records.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/uint256.hpp"

namespace zbridge {
namespace {

using json = nlohmann::json;

// These keys are the stored format: a changed prefix would leave existing records unread. They
// share "state:bridge:", which the opening scan uses, and none is the start of another, so the
// order of the tests there does not matter.
constexpr std::string_view kLockPrefix = "state:bridge:lock:";
constexpr std::string_view kRequestPrefix = "state:bridge:wreq:";
constexpr std::string_view kAttestationPrefix = "state:bridge:att:";
constexpr std::string_view kMetaKey = "state:bridge:meta";

// Twenty digits hold the largest 64-bit value, so keys sort as text in nonce order: 7 becomes
// 00000000000000000007.
std::string pad20(std::uint64_t v) { return fmt::format("{:020}", v); }

void out(BridgeState& state, const std::string& line) {
  if (state.log) state.log->out(line);
}

// Writes the batch before the caller changes memory: a failed write changes nothing.
ztypes::Status write(BridgeState& state, const zcore::WriteBatch& batch) {
  // Without a store this counts as success, and the caller goes on to change memory only.
  if (!state.store) return {};
  // The store's error code is passed on; only the text gains a prefix.
  if (auto s = state.store->write(batch); !s.ok()) return ztypes::err(s.code(), fmt::format("Failed to store bridge state: {}", s.error()));
  return {};
}

// Field names must match those in request_from; a name changed on one side makes stored requests
// unreadable at the next opening.
json request_json(const WithdrawalRequest& r) {
  return json{{"zanvo_address", r.zanvo_address}, {"btc_destination", r.btc_destination},
              {"signatures", r.signatures},       {"nonce", r.nonce},
              {"satoshis", r.satoshis},           {"btc_to_receive", r.btc_to_receive},
              {"executed", r.executed},           {"withdrawal_id", r.withdrawal_id}};
}

// A missing or mistyped field throws, and open_bridge_state turns that into its error result.
WithdrawalRequest request_from(const json& j) {
  WithdrawalRequest r;
  r.zanvo_address = j.at("zanvo_address").get<std::string>();
  r.btc_destination = j.at("btc_destination").get<std::string>();
  r.signatures = j.at("signatures").get<std::vector<std::string>>();
  r.nonce = j.at("nonce").get<std::uint64_t>();
  r.satoshis = j.at("satoshis").get<std::uint64_t>();
  r.btc_to_receive = j.at("btc_to_receive").get<std::uint64_t>();
  r.executed = j.at("executed").get<bool>();
  // The one field that may be absent: such a record loads with an empty id instead of failing the
  // whole opening.
  r.withdrawal_id = j.value("withdrawal_id", std::string());
  return r;
}

json attestation_json(const BtcAttestation& a) {
  return json{{"tx_id", a.tx_id},
              {"block_hash", a.block_hash},
              {"merkle_siblings", a.merkle_siblings},
              {"merkle_root", a.merkle_root},
              {"block_height", a.block_height},
              {"confirmations", a.confirmations},
              {"tx_index", a.tx_index},
              {"recipient", a.recipient},
              {"source", a.source},
              {"oracle", a.oracle},
              {"amount_satoshis", a.amount_satoshis},
              {"timestamp", a.timestamp}};
}

// Unlike a request, an attestation has no optional field; a record lacking any of these twelve
// stops the opening.
BtcAttestation attestation_from(const json& j) {
  BtcAttestation a;
  a.tx_id = j.at("tx_id").get<std::string>();
  a.block_hash = j.at("block_hash").get<std::string>();
  a.merkle_siblings = j.at("merkle_siblings").get<std::vector<std::string>>();
  a.merkle_root = j.at("merkle_root").get<std::string>();
  a.block_height = j.at("block_height").get<std::uint64_t>();
  a.confirmations = j.at("confirmations").get<std::uint32_t>();
  a.tx_index = j.at("tx_index").get<std::uint32_t>();
  a.recipient = j.at("recipient").get<std::string>();
  a.source = j.at("source").get<std::string>();
  a.oracle = j.at("oracle").get<std::string>();
  a.amount_satoshis = j.at("amount_satoshis").get<std::uint64_t>();
  a.timestamp = j.at("timestamp").get<std::int64_t>();
  return a;
}

std::string attestations_value(const std::vector<BtcAttestation>& list) {
  json arr = json::array();
  for (const auto& a : list) arr.push_back(attestation_json(a));
  // With the replace handler, bytes that are not valid UTF-8 are stored as the replacement
  // character; the default handler would throw out of the calling function.
  return arr.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Oracles and threshold are copied out of the settings, and the functions below read these copies.
// The amount limits, confirmations and proof marker are still read from state.settings, so a
// change to one place does not reach the other.
BridgeState new_bridge_state(const BridgeSettings& settings) {
  BridgeState state;
  state.settings = settings;
  state.oracles = settings.oracles;
  state.threshold = settings.oracle_threshold;
  return state;
}

ztypes::Result<BridgeState> open_bridge_state(const BridgeSettings& settings, std::shared_ptr<zcore::KvStore> store,
                                              ztypes::LogSink* log) {
  BridgeState state = new_bridge_state(settings);
  state.log = log;
  state.store = std::move(store);
  if (!state.store) return state;
  auto in_prefix = [](std::string_view key, std::string_view prefix) { return key.substr(0, prefix.size()) == prefix; };
  // An error from the callback ends in an error result and the half-filled state is dropped, so
  // one unreadable record prevents opening rather than being skipped.
  auto status = zcore::read_records(*state.store, "state:bridge:", [&](std::string_view key, std::string_view value) -> ztypes::Status {
    // The JSON library reports bad text and missing fields by exception; catching them here keeps
    // them from passing through the store's reader.
    try {
      if (in_prefix(key, kLockPrefix)) {
        auto amount = read_u128_text(value);
        if (!amount) return ztypes::err("not an amount");
        state.locked_funds[std::string(key.substr(kLockPrefix.size()))] = *amount;
      } else if (in_prefix(key, kRequestPrefix)) {
        auto r = request_from(json::parse(value));
        // The map key comes from the record's own nonce field, not from the padded digits in the
        // store key.
        state.withdrawals[r.nonce] = std::move(r);
      } else if (in_prefix(key, kAttestationPrefix)) {
        auto& list = state.attestations[std::string(key.substr(kAttestationPrefix.size()))];
        for (const auto& item : json::parse(value)) list.push_back(attestation_from(item));
        // The count is not stored; it is rebuilt from the lists so the limit in
        // add_btc_attestation holds across restarts.
        state.attestation_count += list.size();
      } else if (key == kMetaKey) {
        // If this record is absent the counter stays at 0, and lock_funds_for_mint steps over ids
        // still in use.
        state.next_lock = json::parse(value).at("next_lock").get<std::uint64_t>();
      }
    } catch (const std::exception& e) {
      return ztypes::err(e.what());
    }
    // A key that matches none of the four forms is passed over without an error.
    return {};
  });
  if (!status.ok()) return std::move(status).take_error();
  return state;
}

bool proof_passes(const BridgeSettings& settings, std::string_view proof) {
  const std::string& marker = settings.proof_marker;
  // An empty marker would match any proof, so it refuses instead. The length test keeps the loop
  // inside the proof; bytes after the marker are not looked at.
  if (marker.empty() || proof.size() < marker.size()) return false;
  // Gathers the differing bits of each byte pair without leaving the loop early; it stays zero
  // only if every pair is equal.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < marker.size(); ++i)
    diff |= static_cast<unsigned char>(marker[i]) ^ static_cast<unsigned char>(proof[i]);
  return diff == 0;
}

ztypes::Result<std::string> lock_funds_for_mint(BridgeState& state, Amount amount, const std::string& to_chain,
                                                const std::string& recipient, std::string_view proof) {
  if (!proof_passes(state.settings, proof)) return ztypes::err("Invalid proof");
  // The caller gets the same text as for a bad proof; only the log line tells that the table is
  // full.
  if (state.locked_funds.size() >= kMaxLocks) {
    out(state, "[ZBridge] Lock records full, lock refused");
    return ztypes::err("Invalid proof");
  }
  // Steps past ids that are still held. With next_lock at 4 and bridge_tx_4 present, the id is
  // bridge_tx_5 and the counter becomes 6.
  std::uint64_t n = state.next_lock;
  while (state.locked_funds.count(fmt::format("bridge_tx_{}", n))) ++n;
  const std::string id = fmt::format("bridge_tx_{}", n);
  zcore::WriteBatch batch;
  batch.put(std::string(kLockPrefix) + id, ztypes::amount_to_text(amount));
  // The counter goes in the same batch as the lock. Unlocking deletes the lock record, so without
  // a stored counter a restart could hand out that id again.
  batch.put(std::string(kMetaKey), json{{"next_lock", n + 1}}.dump());
  if (auto s = write(state, batch); !s.ok()) return std::move(s).take_error();
  state.locked_funds[id] = amount;
  state.next_lock = n + 1;
  // Recipient and chain are caller text, so they are escaped to keep a line break from starting a
  // false log line.
  out(state, fmt::format("[ZBridge] Minted {} to {} on {}", ztypes::amount_to_text(amount), escape_log_field(recipient),
                         escape_log_field(to_chain)));
  return id;
}

ztypes::Result<Amount> unlock_funds(BridgeState& state, const std::string& tx_id, std::string_view proof) {
  auto it = state.locked_funds.find(tx_id);
  if (it == state.locked_funds.end()) return ztypes::err("Transaction not found");
  if (!proof_passes(state.settings, proof)) return ztypes::err("Invalid proof");
  zcore::WriteBatch batch;
  // Only the lock record goes; next_lock is not turned back, so the freed id stays retired.
  batch.remove(std::string(kLockPrefix) + tx_id);
  if (auto s = write(state, batch); !s.ok()) return std::move(s).take_error();
  // Copied before the erase, which ends the life of the entry the iterator points to.
  const Amount amount = it->second;
  state.locked_funds.erase(it);
  out(state, fmt::format("[ZBridge] Unlocked {} from bridge", ztypes::amount_to_text(amount)));
  return amount;
}

ztypes::Status register_withdrawal_request(BridgeState& state, WithdrawalRequest request) {
  // Refusing a known nonce here matters twice: the store write below would replace the earlier
  // request, while the emplace at the end would keep it, leaving the two out of step.
  if (state.withdrawals.count(request.nonce))
    return ztypes::err(fmt::format("[ZBridge] Retrait nonce {} déjà enregistré", request.nonce));
  if (state.withdrawals.size() >= kMaxWithdrawals) {
    out(state, fmt::format("[ZBridge] Retrait nonce {} non suivi : table pleine", request.nonce));
    return ztypes::err("Withdrawal table full");
  }
  zcore::WriteBatch batch;
  batch.put(std::string(kRequestPrefix) + pad20(request.nonce),
            request_json(request).dump(-1, ' ', false, json::error_handler_t::replace));
  if (auto s = write(state, batch); !s.ok()) return s;
  out(state, fmt::format("[ZBridge] Retrait BTC enregistré : nonce={} btc={} satoshis={}", request.nonce,
                         escape_log_field(request.btc_destination), request.btc_to_receive));
  // Taken out first so the map key does not depend on a request that is being moved from. The log
  // line above also needs the request intact.
  const auto nonce = request.nonce;
  state.withdrawals.emplace(nonce, std::move(request));
  return {};
}

ztypes::Result<bool> add_withdrawal_signature(BridgeState& state, std::uint64_t nonce, const std::string& signature) {
  auto it = state.withdrawals.find(nonce);
  if (it == state.withdrawals.end()) return ztypes::err(fmt::format("[ZBridge] Retrait nonce {} introuvable", nonce));
  if (it->second.executed) return ztypes::err(fmt::format("[ZBridge] Retrait nonce {} déjà exécuté", nonce));
  // The signature is added to a copy, so a failed write leaves the request in memory with its
  // earlier signatures.
  WithdrawalRequest updated = it->second;
  updated.signatures.push_back(signature);
  zcore::WriteBatch batch;
  batch.put(std::string(kRequestPrefix) + pad20(nonce),
            request_json(updated).dump(-1, ' ', false, json::error_handler_t::replace));
  if (auto s = write(state, batch); !s.ok()) return std::move(s).take_error();
  it->second = std::move(updated);
  const std::size_t count = it->second.signatures.size();
  out(state, fmt::format("[ZBridge] Signature retrait nonce {} : {}/{} oracles", nonce, count, state.threshold));
  // Stays true for signatures past the threshold: with a threshold of 2 the answers run false,
  // true, true. This function does not set executed, so the caller must expect more than one true.
  return count >= state.threshold;
}

ztypes::Status add_btc_attestation(BridgeState& state, BtcAttestation a) {
  const auto& s = state.settings;
  // The cheap confirmation count is tested first, so the branch is hashed only when that passes;
  // both failures give the same text.
  if (a.confirmations < s.min_confirmations ||
      !merkle_branch_valid(a.tx_id, a.merkle_siblings, a.tx_index, a.merkle_root))
    return ztypes::err(fmt::format("[ZBridge] SPV proof invalide pour tx {}", escape_log_field(a.tx_id)));
  bool known = false;
  for (const auto& o : state.oracles) known = known || o == a.oracle;
  if (!known) return ztypes::err(fmt::format("[ZBridge] Oracle non autorisé : {}", escape_log_field(a.oracle)));
  // Both limits are inclusive: with the default settings 10000 and 5000000000 satoshis are
  // accepted.
  if (a.amount_satoshis < s.min_satoshis)
    return ztypes::err(
        fmt::format("[ZBridge] Montant trop faible : {} satoshis (min {})", a.amount_satoshis, s.min_satoshis));
  if (a.amount_satoshis > s.max_satoshis)
    return ztypes::err(
        fmt::format("[ZBridge] Montant trop élevé : {} satoshis (max {})", a.amount_satoshis, s.max_satoshis));
  // Attestations are grouped by transaction id, and each oracle may appear once in a group.
  // Another oracle's attestation joins the same list.
  auto it = state.attestations.find(a.tx_id);
  if (it != state.attestations.end())
    for (const auto& existing : it->second)
      if (existing.oracle == a.oracle)
        return ztypes::err(fmt::format("[ZBridge] Oracle {} a déjà attesté tx {}", a.oracle, a.tx_id));
  // Compares the total over all transactions, not the number of map entries, as one entry can hold
  // several attestations.
  if (state.attestation_count >= kMaxAttestations) {
    out(state, "[ZBridge] Attestation refusée : table pleine");
    return ztypes::err("Attestation table full");
  }
  std::vector<BtcAttestation> list = it == state.attestations.end() ? std::vector<BtcAttestation>{} : it->second;
  // Kept apart because the attestation is moved into the list on the next line, and the id is
  // still needed for the store key, the map and the log.
  const std::string tx_id = a.tx_id;
  list.push_back(std::move(a));
  zcore::WriteBatch batch;
  // One key holds the whole list for a transaction, so the earlier attestations are written again
  // with the new one; storing the new one alone would lose them.
  batch.put(std::string(kAttestationPrefix) + tx_id, attestations_value(list));
  if (auto w = write(state, batch); !w.ok()) return w;
  // Read before the list is moved into the map.
  const std::size_t count = list.size();
  state.attestations[tx_id] = std::move(list);
  ++state.attestation_count;
  // The threshold is only reported here; reaching it triggers nothing and is not returned.
  out(state, fmt::format("[ZBridge] Attestation BTC reçue pour tx {} : {}/{} oracles", tx_id, count, state.threshold));
  return {};
}

std::string total_locked_text(const BridgeState& state) {
  using ztypes::uint256;
  uint256 sum{};
  // Summed in 256 bits because two large amounts can already pass 128. A full table of 100000
  // locks stays below 2^145.
  for (const auto& [_, amount] : state.locked_funds) sum = sum + uint256::from_u128(amount);
  // The digit loop below produces nothing for zero, so that case is answered on its own.
  if (!sum) return "0";
  std::string digits;
  const uint256 ten = uint256::from_u128(10);
  // Takes the lowest digit and puts it in front: 305 builds "5", "05", "305".
  while (sum) {
    digits.insert(digits.begin(), static_cast<char>('0' + (sum % ten).low_u128()));
    sum = sum / ten;
  }
  return digits;
}

}  // namespace zbridge
