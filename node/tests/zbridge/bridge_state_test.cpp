// The bridge record: lock ids, marker proofs, withdrawal requests and their
// signatures, attestations; and that a reopened store gives the same record.
#include <gtest/gtest.h>

#include "storage/memory_store.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zbridge/bridge_state.hpp"

namespace {

using zbridge::BridgeSettings;
using zbridge::BridgeState;

// Drives the bridge record through locks, withdrawals and attestations and compares it with a
// second record opened over the same store. Each test opens its own fixture, changes the record
// through the bridge functions and reads its fields directly. The second opening stands for a
// restart: what it does not show was never written. These settings supply the marker that lock
// proofs must begin with and the three oracles allowed to attest.
BridgeSettings settings_with_marker() {
  BridgeSettings s;
  s.proof_marker = "ZANVO_PROOF";  // 11 bytes
  s.oracles = {"oracle-a", "oracle-b", "oracle-c"};
  return s;
}

// Every open() call reads the same in-memory store, which is how the tests imitate a restart. The
// states are given the address of the log, so the fixture has to outlive them.
struct Fixture {
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  ztest::CaptureSink log;
  BridgeState open(const BridgeSettings& s = settings_with_marker()) {
    auto st = zbridge::open_bridge_state(s, store, &log);
    EXPECT_TRUE(st.ok()) << st.error();
    return std::move(*st);
  }
};

// Passes all checks for a listed oracle: the root equals the transaction id, 3 confirmations are
// enough and 10'000 satoshis is the smallest amount accepted. Tests then spoil one field at a
// time.
zbridge::BtcAttestation attestation(std::string oracle, std::uint64_t amount = 10'000) {
  zbridge::BtcAttestation a;
  a.tx_id = std::string(64, '0');
  a.merkle_root = std::string(64, '0');
  a.confirmations = 3;
  a.oracle = std::move(oracle);
  a.amount_satoshis = amount;
  return a;
}

// A proof passes when it starts with the marker, case included; text after the marker is ignored.
// Ids come from a stored counter, so releasing a lock does not free its number.
TEST(BridgeLocks, MarkerProofsAndIdsNeverReused) {
  Fixture f;
  auto st = f.open();
  struct Case {
    std::string proof;
    bool passes;
  } proofs[] = {{"ZANVO_PROOF", true}, {"ZANVO_PROOF and more", true}, {"ZANVO_PROO", false}, {"zanvo_proof", false}, {"", false}};
  for (const auto& c : proofs) EXPECT_EQ(zbridge::proof_passes(st.settings, c.proof), c.passes) << c.proof;

  EXPECT_EQ(*zbridge::lock_funds_for_mint(st, 5, "zanvo", "r", "ZANVO_PROOF"), "bridge_tx_0");
  // The newline in the receiver must reach the log escaped, or the caller could start a line of
  // its own.
  EXPECT_EQ(*zbridge::lock_funds_for_mint(st, 7, "zanvo", "r\nforged", "ZANVO_PROOFx"), "bridge_tx_1");
  EXPECT_EQ(f.log.out_lines().back(), "[ZBridge] Minted 7 to r\\nforged on zanvo");
  EXPECT_EQ(zbridge::lock_funds_for_mint(st, 7, "zanvo", "r", "ZANVO_PROO").error(), "Invalid proof");

  // A refused proof leaves the lock in place, so the right proof can still release it. A
  // successful unlock returns the amount and removes the entry, which makes the second attempt
  // fail.
  EXPECT_EQ(zbridge::unlock_funds(st, "bridge_tx_0", "bad").error(), "Invalid proof");
  EXPECT_EQ(st.locked_funds.count("bridge_tx_0"), 1u);
  EXPECT_EQ(*zbridge::unlock_funds(st, "bridge_tx_0", "ZANVO_PROOF"), zbridge::Amount{5});
  EXPECT_EQ(zbridge::unlock_funds(st, "bridge_tx_0", "ZANVO_PROOF").error(), "Transaction not found");
  // The lookup comes before the proof check: an unknown id reports "Transaction not found" even
  // with a bad proof.
  EXPECT_EQ(zbridge::unlock_funds(st, "nope", "bad").error(), "Transaction not found");
  // Counting entries would give bridge_tx_1 again, which is still held.
  EXPECT_EQ(*zbridge::lock_funds_for_mint(st, 9, "zanvo", "r", "ZANVO_PROOF"), "bridge_tx_2");

  // Reopened: same records and the counter goes on.
  auto again = f.open();
  EXPECT_EQ(again.locked_funds, st.locked_funds);
  EXPECT_EQ(*zbridge::lock_funds_for_mint(again, 1, "zanvo", "r", "ZANVO_PROOF"), "bridge_tx_3");
}

// With default settings neither an empty proof nor any other text may pass, so nothing can be
// locked until a marker is set.
TEST(BridgeLocks, NoMarkerConfiguredRefusesEveryProof) {
  Fixture f;
  auto st = f.open(BridgeSettings{});
  EXPECT_EQ(zbridge::lock_funds_for_mint(st, 5, "zanvo", "r", "").error(), "Invalid proof");
  EXPECT_EQ(zbridge::lock_funds_for_mint(st, 5, "zanvo", "r", "anything at all").error(), "Invalid proof");
}

// Twice 2^128 - 1 needs 129 bits. A sum held in an Amount would wrap to 2^128 - 2, so the total is
// returned as text.
TEST(BridgeLocks, TotalIsExactPast128Bits) {
  Fixture f;
  auto st = f.open();
  const zbridge::Amount max = ~zbridge::Amount{0};
  EXPECT_EQ(zbridge::total_locked_text(st), "0");
  ASSERT_TRUE(zbridge::lock_funds_for_mint(st, max, "zanvo", "r", "ZANVO_PROOF").ok());
  ASSERT_TRUE(zbridge::lock_funds_for_mint(st, max, "zanvo", "r", "ZANVO_PROOF").ok());
  EXPECT_EQ(zbridge::total_locked_text(st), "680564733841876926926749214863536422910");
}

// The nonce identifies a request: a second one with nonce 1 is refused even with another
// destination, and the first stays as it was. Signing returns whether the threshold of 2 is
// reached, so the first call gives false, the second true, and a third is still stored and gives
// true.
TEST(BridgeWithdrawals, RegisterSignThresholdAndRestart) {
  Fixture f;
  auto st = f.open();
  zbridge::WithdrawalRequest r{"zPubA", "bc1qd", {}, 1, 10'000, 9'990, false, "zTxid"};
  ASSERT_TRUE(zbridge::register_withdrawal_request(st, r).ok());
  auto dup = r;
  dup.btc_destination = "other";
  EXPECT_EQ(zbridge::register_withdrawal_request(st, dup).error(), "[ZBridge] Retrait nonce 1 déjà enregistré");
  EXPECT_EQ(zbridge::add_withdrawal_signature(st, 0, "s").error(), "[ZBridge] Retrait nonce 0 introuvable");
  EXPECT_FALSE(*zbridge::add_withdrawal_signature(st, 1, "s1"));
  EXPECT_EQ(f.log.out_lines().back(), "[ZBridge] Signature retrait nonce 1 : 1/2 oracles");
  EXPECT_TRUE(*zbridge::add_withdrawal_signature(st, 1, "s2"));
  EXPECT_TRUE(*zbridge::add_withdrawal_signature(st, 1, "s3"));
  EXPECT_EQ(st.withdrawals.at(1).btc_destination, "bc1qd");

  auto again = f.open();
  EXPECT_EQ(again.withdrawals, st.withdrawals);
  // The signatures come back from the store in the order they were added.
  EXPECT_EQ(again.withdrawals.at(1).signatures, (std::vector<std::string>{"s1", "s2", "s3"}));
}

// Each refused attestation breaks a single rule, so its message shows which check stopped it. Too
// few confirmations and a wrong root share one message. Both limits are inclusive: 10'000 and
// 5'000'000'000 satoshis pass, 9'999 and 5'000'000'001 do not.
TEST(BridgeAttestations, ChecksInOrder) {
  Fixture f;
  auto st = f.open();
  auto shallow = attestation("oracle-a");
  shallow.confirmations = 2;
  const std::string spv = "[ZBridge] SPV proof invalide pour tx " + std::string(64, '0');
  EXPECT_EQ(zbridge::add_btc_attestation(st, shallow).error(), spv);
  auto wrong_root = attestation("oracle-a");
  wrong_root.merkle_root = std::string(63, '0') + "1";
  EXPECT_EQ(zbridge::add_btc_attestation(st, wrong_root).error(), spv);
  EXPECT_EQ(zbridge::add_btc_attestation(st, attestation("stranger")).error(), "[ZBridge] Oracle non autorisé : stranger");
  EXPECT_EQ(zbridge::add_btc_attestation(st, attestation("oracle-a", 9'999)).error(),
            "[ZBridge] Montant trop faible : 9999 satoshis (min 10000)");
  EXPECT_EQ(zbridge::add_btc_attestation(st, attestation("oracle-a", 5'000'000'001)).error(),
            "[ZBridge] Montant trop élevé : 5000000001 satoshis (max 5000000000)");
  ASSERT_TRUE(zbridge::add_btc_attestation(st, attestation("oracle-a", 5'000'000'000)).ok());
  // The amount differs from the accepted one, yet it is still a duplicate: an oracle attests a
  // transaction once, whatever it claims. A different oracle may attest the same transaction.
  EXPECT_EQ(zbridge::add_btc_attestation(st, attestation("oracle-a")).error(),
            "[ZBridge] Oracle oracle-a a déjà attesté tx " + std::string(64, '0'));
  ASSERT_TRUE(zbridge::add_btc_attestation(st, attestation("oracle-b")).ok());
  EXPECT_EQ(st.attestation_count, 2u);
  EXPECT_EQ(f.open().attestation_count, 2u);
}

// The store has to accept a write before memory changes. Otherwise the running node would hold a
// lock or withdrawal that a restart loses.
TEST(BridgeState, FailedWriteChangesNothing) {
  Fixture f;
  auto st = f.open();
  // Set after opening, so that only the writes under test fail.
  f.store->fail_writes = true;
  f.store->fail_code = ztypes::ErrorCode::WritesRefused;  // kept: callers branch on it
  auto locked = zbridge::lock_funds_for_mint(st, 5, "zanvo", "r", "ZANVO_PROOF");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.code(), ztypes::ErrorCode::WritesRefused);
  EXPECT_TRUE(st.locked_funds.empty());
  // The counter must stay at 0 too, so a failed lock does not use up an id.
  EXPECT_EQ(st.next_lock, 0u);
  zbridge::WithdrawalRequest r{"zPubA", "bc1qd", {}, 1, 10'000, 9'990, false, "zTxid"};
  auto registered = zbridge::register_withdrawal_request(st, r);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.code(), ztypes::ErrorCode::WritesRefused);
  EXPECT_TRUE(st.withdrawals.empty());
}

}  // namespace
