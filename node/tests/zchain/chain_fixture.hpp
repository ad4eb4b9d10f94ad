#pragma once
// Helpers for the chain tests: a fake EVM, a signer, temporary data folders.
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/memory_store.hpp"
#include "storage/rocks_store.hpp"
#include "support/capture_sink.hpp"
#include "support/chain_on_files.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace zchain_test {

using zchain::Amount;

inline Amount coins(std::uint64_t n) { return Amount{n} * ztypes::kUnitsPerCoin; }

inline std::string amount_str(Amount a) {
  if (a == 0) return "0";
  std::string s;
  while (a) {
    s.insert(s.begin(), char('0' + int(a % 10)));
    a /= 10;
  }
  return s;
}

/// An EVM stand-in. Input byte 0 chooses: 1 writes slot input[1] (success),
/// 2 pays `value` back to the caller's balance, 3 fails (out of gas) after
/// writing, 0xff is refused after writing. A payment (no input) to an address
/// of `code` moves `value` to it and logs, as a contract's receive does, or
/// reverts after writing when the address is also in `refusing`.
class FakeEvm final : public zcore::EvmExecutor {
 public:
  std::map<std::string, std::string> slots;
  std::map<std::string, zcore::TxReceipt> receipts;
  std::set<zcore::EvmAddress> code;
  std::set<zcore::EvmAddress> refusing;

  ztypes::Result<zcore::EvmResult> execute(const zcore::EvmCall& call, zcore::EvmBalances& balances) override {
    zcore::EvmResult out;
    out.gas_used = 21'000;
    out.success = true;
    const std::uint8_t op = call.input.empty() ? 0 : call.input[0];
    const std::string slot = call.input.size() > 1 ? std::to_string(call.input[1]) : "0";
    set(slot, ztypes::hex_encode(call.caller));
    if (op == 0xff) return ztypes::err("EVM execution error: boom");
    if (op == 3) {
      out.success = false;
      out.failure = "EVM halt: out of gas";
      return out;
    }
    if (call.input.empty() && call.to && refusing.count(*call.to)) {
      out.success = false;
      out.failure_kind = zcore::EvmFailure::Revert;
      out.failure = "EVM revert: 0x";
      return out;
    }
    if (call.input.empty() && call.to && code.count(*call.to)) {
      if (balances.balance(call.caller) < call.value) return ztypes::err("EVM execution error: insufficient funds");
      balances.set_balance(call.caller, balances.balance(call.caller) - call.value);
      balances.set_balance(*call.to, balances.balance(*call.to) + call.value);
      set("paid:" + ztypes::hex_encode(*call.to), ztypes::hex_encode(call.caller));
    }
    if (op == 2) balances.set_balance(call.caller, balances.balance(call.caller) + call.value);
    if (!call.to) out.created = zcore::EvmAddress{0xcc};
    zcore::EvmLogEntry log;
    log.address = call.to.value_or(zcore::EvmAddress{});
    log.topics.push_back({});
    log.topics.back()[31] = 7;
    log.data = {0xab};
    out.logs.push_back(log);
    return out;
  }
  bool has_code(const zcore::EvmAddress& address) const override { return code.count(address) != 0; }
  std::unique_ptr<zcore::EvmExecutor> call_view() const override {
    auto view = std::make_unique<FakeEvm>();
    view->slots = slots;
    view->code = code;
    view->refusing = refusing;
    return view;
  }
  void record_receipt(zcore::TxReceipt receipt) override {
    journal_.push_back({"receipt:" + receipt.tx_hash, receipts.count(receipt.tx_hash) ? "1" : ""});
    changed_.insert("receipt:" + receipt.tx_hash);
    receipts[receipt.tx_hash] = std::move(receipt);
  }
  std::uint64_t checkpoint() override { return journal_.size(); }
  void revert_to(std::uint64_t mark) override {
    while (journal_.size() > mark) {
      auto [key, old] = journal_.back();
      journal_.pop_back();
      changed_.insert(key);
      if (key.rfind("receipt:", 0) == 0) {
        if (old.empty()) receipts.erase(key.substr(8));
      } else if (old.empty()) {
        slots.erase(key);
      } else {
        slots[key] = old;
      }
    }
  }
  void commit(std::uint64_t) override {}
  /// Slots under "fake_evm:" keys, receipts under "fake_evm:receipt:" keys.
  void put_changes(zcore::WriteBatch& batch) const override {
    for (const auto& key : changed_) {
      const bool present = key.rfind("receipt:", 0) == 0 ? receipts.count(key.substr(8)) != 0 : slots.count(key) != 0;
      if (!present)
        batch.remove("fake_evm:" + key);
      else
        batch.put("fake_evm:" + key, key.rfind("receipt:", 0) == 0 ? "" : slots.at(key));
    }
  }
  void changes_stored() override { changed_.clear(); }
  void mark_all_changed() override {
    for (const auto& [key, _] : slots) changed_.insert(key);
    for (const auto& [id, _] : receipts) changed_.insert("receipt:" + id);
  }
  ztypes::Status load_state(zcore::KvStore&, ztypes::LogSink&, zcore::EvmBalances&) override {
    ++loads;
    return {};
  }
  int loads = 0;

  /// Writes a slot outside a run (journaled and stored like one).
  void set(const std::string& key, const std::string& value) {
    auto it = slots.find(key);
    journal_.push_back({key, it == slots.end() ? "" : it->second});
    changed_.insert(key);
    slots[key] = value;
  }

 private:
  std::vector<std::pair<std::string, std::string>> journal_;
  std::set<std::string> changed_;
};

inline secp256k1_context* secp() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

/// A secret key whose last byte is `n` (key 1 has the address below).
inline std::array<std::uint8_t, 32> secret_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> k{};
  k[31] = n;
  return k;
}

inline constexpr const char* kKey1Address = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";
/// Key 1's signature of "register_validator_paid:" + kKey1Address.
inline const std::string kKey1EnrolSig =
    "zSige039189d27cb2e0580feb13bf377d65b77478ba905cdf4e56c7bc9497b10e2265190a172a98d0c4d893b5119f0e900b5407298496ad14"
    "30e56c0b8e7c252b56a";

/// An account address named by a short text: "zPub" + the text's bytes in
/// hex, padded with zeros to 40 digits (texts of up to 20 bytes).
inline std::string account(std::string_view name) {
  std::string digits = ztypes::hex_encode(name);
  digits.resize(40, '0');
  return "zPub" + digits;
}

/// "zSig" + r + s over SHA-256 of the message, low S; another `fresh` value
/// gives another valid signature of the same message.
inline std::string sign_bytes(const std::vector<std::uint8_t>& message, const std::array<std::uint8_t, 32>& key,
                              std::uint8_t fresh = 0) {
  const auto digest = ztypes::sha256(std::span<const std::uint8_t>(message));
  secp256k1_ecdsa_signature sig;
  std::array<std::uint8_t, 32> extra{};
  extra[0] = fresh;
  secp256k1_ecdsa_sign(secp(), &sig, digest.data(), key.data(), nullptr, fresh ? extra.data() : nullptr);
  std::uint8_t compact[64];
  secp256k1_ecdsa_signature_serialize_compact(secp(), compact, &sig);
  return "zSig" + ztypes::hex_encode(std::span<const std::uint8_t>(compact, 64));
}

/// Signs a transaction the way submit_transfer checks it.
inline void sign_tx(ztx::ZTx& tx, const std::array<std::uint8_t, 32>& key) {
  ztx::ZTx copy = tx;
  copy.signature.clear();
  tx.signature = sign_bytes(ztx::encode_tx_to_vec(copy), key);
}

/// A fresh folder under the system temp folder, removed at destruction.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("zchain-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

inline zchain::ChainEnv test_env(const ztypes::Clock& clock, ztypes::LogSink& log) {
  zchain::ChainEnv env;
  env.clock = &clock;
  env.log = &log;
  env.chain_id = 1383295057;
  env.evm_factory = [] { return std::make_unique<FakeEvm>(); };
  return env;
}

inline std::shared_ptr<zchain::ValidatorSet> validator_set(Amount min_stake = coins(1000)) {
  auto set = std::make_shared<zchain::ValidatorSet>();
  set->min_stake = min_stake;
  return set;
}

inline FakeEvm& fake_evm(zchain::Blockchain& chain) { return static_cast<FakeEvm&>(*chain.evm); }

/// A treasury-funded transfer that needs no signature (pre-authenticated path).
inline ztypes::Result<std::string> fund(zchain::Blockchain& chain, const std::string& to, Amount amount,
                                        std::uint64_t nonce) {
  ztx::ZTx tx{std::string(zcore::kTreasuryAddress), to, amount, 0, nonce, "", {}};
  return zchain::submit_transfer(chain, tx, true);
}

/// A chain opened on a memory store at a fixed time; `open()` opens it again
/// over the same store and folder, as a restart does.
struct OpenedChain : ::testing::Test {
  explicit OpenedChain(std::int64_t now) : clock{{now, 0}} {}
  ztypes::FixedClock clock;
  ztest::CaptureSink log;
  TempDir dir;
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  std::shared_ptr<zchain::ValidatorSet> set = validator_set();
  zchain::Blockchain chain;

  void SetUp() override { open(); }
  void open() {
    set = validator_set();
    auto opened = ztest::open_chain_on_files(set, store, dir.str(), test_env(clock, log));
    ASSERT_TRUE(opened.ok()) << opened.error();
    chain = std::move(*opened);
    log.clear();
  }
};

/// One node of a two-node test: its own data directory and store, opened on
/// the test network so faucet records travel. Its fake EVM holds code at
/// `contracts` (of which `refusing` refuse payments) from the start.
struct PeerNode {
  ztest::CaptureSink log;
  TempDir dir;
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  std::shared_ptr<zchain::ValidatorSet> set = validator_set();
  zchain::Blockchain chain;
  std::set<zcore::EvmAddress> contracts, refusing;

  void open(const ztypes::Clock& clock) {
    set = validator_set();
    auto env = test_env(clock, log);
    env.chain_id = 1383295058;
    env.evm_factory = [contracts = contracts, refusing = refusing] {
      auto evm = std::make_unique<FakeEvm>();
      evm->code = contracts;
      evm->refusing = refusing;
      return evm;
    };
    auto opened = ztest::open_chain_on_files(set, store, dir.str(), env);
    ASSERT_TRUE(opened.ok()) << opened.error();
    chain = std::move(*opened);
  }
};

}  // namespace zchain_test

namespace zchain_test {

/// The running figures, then "ok" or the first figure that differs from a count from scratch.
inline std::string figures_text(const zchain::Blockchain& c) {
  auto check = zchain::check_figures(c);
  return amount_str(zchain::balance_total(c)) + "/" + std::to_string(zchain::held_tx_total(c)) + "/" +
         amount_str(zchain::staked_total(c)) + "/" + (check.ok() ? std::string("ok") : check.error());
}

#define EXPECT_FIGURES(chain)                                                \
  do {                                                                       \
    auto figures_status = zchain::check_figures(chain);                       \
    EXPECT_TRUE(figures_status.ok()) << "figures: " << figures_status.error(); \
  } while (0)

/// Sets a balance the way a test needs it, keeping the running figures.
inline void put_balance(zchain::Blockchain& c, const std::string& address, Amount value) {
  c.ledger.balances[address] = value;
  zchain::recount_figures(c);
}

/// What the history of recent blocks holds: each epoch's block and its
/// entries in key order (nodes note them in the order their effects run).
inline std::string history_text(const zchain::Blockchain& c) {
  std::string out = "from=" + std::to_string(c.history->complete_from().value_or(0));
  for (const auto& epoch : c.history->rewind_after(0)) {
    std::map<std::string, std::string> entries;
    for (const auto& e : epoch->entries)
      entries[std::to_string(static_cast<int>(e.domain)) + ":" + ztypes::hex_encode(e.key)] =
          e.before ? ztypes::hex_encode(*e.before) : "-";
    out += " [" + std::to_string(epoch->block);
    for (const auto& [k, v] : entries) out += " " + k + "=" + v;
    out += "]";
  }
  return out;
}

/// Every part of the chain state a restart must keep, as one comparable text.
inline std::string state_dump(const zchain::Blockchain& c) {
  std::string out;
  auto add = [&](const std::string& k, const std::string& v) { out += k + "=" + v + "\n"; };
  for (const auto& [a, v] : c.ledger.balances) add("bal:" + a, amount_str(v));
  for (const auto& [a, v] : c.zwbtc.zwbtc_balances) add("zbal:" + a, amount_str(v));
  add("royalty_pool", amount_str(c.payouts.royalty_pool));
  add("monthly_pool", amount_str(c.payouts.validator_monthly_pool));
  add("volume", amount_str(c.exchange.total_volume));
  add("amm", amount_str(c.exchange.amm_zanvo_reserve) + "/" + amount_str(c.exchange.amm_eur_reserve));
  add("last_price_block", std::to_string(c.exchange.last_price_block));
  for (const auto& p : c.exchange.price_history)
    add("price", amount_str(p.price) + "," + amount_str(p.cumulative_volume) + "," + std::to_string(p.block) + "," +
                     std::to_string(p.timestamp));
  add("height", std::to_string(c.height));
  add("tip", c.tip_hash);
  add("vesting_claimed", amount_str(c.vesting.claimed_amount));
  add("last_month", std::to_string(c.payouts.last_distribution_month));
  add("pending", std::to_string(c.pending.size()));
  add("zwbtc", amount_str(c.zwbtc.zwbtc_pool_zanvo_reserve) + "/" + amount_str(c.zwbtc.zwbtc_pool_btc_reserve) + "/" +
                   amount_str(c.zwbtc.zwbtc_total_supply));
  for (const auto& [a, v] : c.validators->validators) add("validator:" + a, amount_str(v.stake));
  add("root", zchain::compute_state_root(c));
  add("figures", figures_text(c));
  add("stakes", std::to_string(c.staking.stakes.size()));
  const std::map<std::string, std::uint64_t> nonces(c.ledger.account_nonces.begin(), c.ledger.account_nonces.end());
  for (const auto& [a, n] : nonces) add("nonce:" + a, std::to_string(n));
  add("history", history_text(c));
  return out;
}

}  // namespace zchain_test
