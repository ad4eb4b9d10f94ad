// EvmState: the fresh state, checkpoints over every field, clones, its records
// in the store (round trip, what is written, damaged records), and the
// "evm_state" document of older stores (form, reading rules, merge).
#include "support/capture_sink.hpp"
#include "support/evm_fingerprint.hpp"
#include "zcore/zvm/evm_state.hpp"

#include "support/evm_balances.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/memory_store.hpp"
#include "zcore/zvm/evm_exec.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "ztypes/hex.hpp"

namespace zvm {
namespace {

// Byte 19 is the low end, so addr(2) prints as 38 zeros and 02, while addr(1, 9) prints as 09, 36
// zeros and 01. A nonzero first byte keeps an address apart from the built-ins, which end in 1001
// to 1003 and start with zeros.
Address addr(std::uint8_t last, std::uint8_t first = 0) {
  Address a{};
  a[0] = first;
  a[19] = last;
  return a;
}

using ztest::canonical_json;

// The quotes inside r.to force the encoder to escape a string. contract_address and tx_index keep
// their defaults, which the document shows as null and 0.
zcore::TxReceipt receipt(const std::string& id, std::uint64_t block) {
  zcore::TxReceipt r;
  r.tx_hash = id;
  r.block_number = block;
  r.block_hash = "zTxblock";
  r.from = "0xfrom";
  r.to = "0xto\"quoted\"";
  r.gas_used = r.cumulative_gas_used = 21000;
  r.logs.push_back(zcore::StoredLog{"0x" + std::string(40, 'a'), {"0x" + std::string(64, 'b')}, "0x01"});
  r.status = 1;
  r.logs_bloom = "0x" + std::string(512, '0');
  return r;
}

// A state with something in every persisted field.
void fill(EvmState& s) {
  // The zero hash is passed in explicitly instead of being derived from the code, so a round trip
  // has to carry hash and code separately.
  put_account(s, addr(1, 9), EvmAccount{3, Bytes32{}, make_code_with_hash(Bytes{0x60, 0x00}, Bytes32{})});
  // The pair is previous, then present: 1 and 2 differ on purpose, so that a reload, which sets
  // both to the present value, can be told from a plain copy.
  put_slot(s, addr(1, 9), Word(5), StorageValue{Word(1), Word(2)});
  record_receipt(s, receipt("zTx01", 4));
  set_token_balance(s, Token::wzanvo, addr(2), Word(10));
  // The largest 256-bit value fills all 32 bytes of the record and all 64 hex digits of the
  // document, so a cut-off width would show.
  set_token_allowance(s, Token::zwbtc, addr(2), addr(3), uint256::max());
  set_token_total_supply(s, Token::wzanvo, Word(10));
  set_amm_pool(s, PairKey{addr(4), addr(5)}, AmmPool{Word(7), Word(8)});
  set_lp_balance(s, LpKey{addr(4), addr(5), addr(6)}, Word(9));
  set_lp_supply(s, PairKey{addr(4), addr(5)}, Word(9));
}

// The three accounts are the built-ins: nonce 1, code fe and a zero code hash. Every other
// collection starts empty and both token supplies start at zero.
TEST(EvmState, NewStateDocument) {
  const std::string expected =
      R"({"accounts":[["0000000000000000000000000000000000001001",{"balance":"0","nonce":1,"code":"fe","code_hash":"0000000000000000000000000000000000000000000000000000000000000000"}],)"
      R"(["0000000000000000000000000000000000001002",{"balance":"0","nonce":1,"code":"fe","code_hash":"0000000000000000000000000000000000000000000000000000000000000000"}],)"
      R"(["0000000000000000000000000000000000001003",{"balance":"0","nonce":1,"code":"fe","code_hash":"0000000000000000000000000000000000000000000000000000000000000000"}]],)"
      R"("storage":[],"receipts":[],"wzanvo":{"balances":[],"allowances":[],"total_supply":"0"},"zwbtc":{"balances":[],"allowances":[],"total_supply":"0"},"amm_pools":[],"lp_data":{"balances":[],"supplies":[]}})";
  const std::string doc = encode_evm_state(new_evm_state());
  // Comparing parsed JSON cannot see added whitespace, so the length of the raw text is pinned as
  // well.
  EXPECT_EQ(doc.size(), 701u);
  EXPECT_EQ(canonical_json(doc), canonical_json(expected));
}

// Receipts are written to the letter: member order, escaping, numbers and
// the absent contract address as null.
TEST(EvmState, ReceiptBytesInTheDocument) {
  EvmState s = new_evm_state();
  // The second receipt takes the other branch of each variable member: a contract address that
  // needs escaping instead of null, a nonzero index, status 0 and an empty log list.
  zcore::TxReceipt created = receipt("zTx02", 5);
  created.contract_address = "0x\"c\"";
  created.tx_index = 3;
  created.status = 0;
  created.logs.clear();
  record_receipt(s, receipt("zTx01", 4));
  record_receipt(s, created);
  const std::string bloom = "\"0x" + std::string(512, '0') + "\"";
  // The raw text is searched, not its parsed form, because parsing would hide the member order and
  // the escaping under test.
  const std::string doc = encode_evm_state(s);
  for (const std::string& expected : {
           R"(["zTx01",{"tx_hash":"zTx01","block_number":4,"block_hash":"zTxblock","tx_index":0,"from":"0xfrom",)"
           R"("to":"0xto\"quoted\"","gas_used":21000,"cumulative_gas_used":21000,"contract_address":null,)"
           R"("logs":[{"address":"0x)" + std::string(40, 'a') + R"(","topics":["0x)" + std::string(64, 'b') +
               R"("],"data":"0x01"}],"status":1,"logs_bloom":)" + bloom + "}]",
           R"(["zTx02",{"tx_hash":"zTx02","block_number":5,"block_hash":"zTxblock","tx_index":3,"from":"0xfrom",)"
           R"("to":"0xto\"quoted\"","gas_used":21000,"cumulative_gas_used":21000,"contract_address":"0x\"c\"",)"
           R"("logs":[],"status":0,"logs_bloom":)" + bloom + "}]",
       })
    EXPECT_NE(doc.find(expected), std::string::npos) << expected << "\n" << doc;
}

TEST(EvmState, RollbackRestoresEveryField) {
  EvmState s = new_evm_state();
  // The state is not left bare before the checkpoint. fill later overwrites this same account and
  // adds a receipt to the same block 4, so the rollback must put an old value back and shorten a
  // list, not just erase new entries.
  put_account(s, addr(1, 9), EvmAccount{1, Bytes32{}, nullptr});
  record_receipt(s, receipt("zTx00", 4));
  const std::string before = encode_evm_state(s);
  // The per-block receipt lists have no member of their own in the document, so comparing
  // documents would miss a list left too long; they are copied and compared directly.
  const auto lists_before = s.block_tx_hashes;

  const EvmCheckpoint cp = evm_checkpoint(s);
  fill(s);
  // Without this check the comparison after the rollback would also pass if fill had changed
  // nothing.
  EXPECT_NE(encode_evm_state(s), before);
  evm_rollback(s, cp);
  EXPECT_EQ(canonical_json(encode_evm_state(s)), canonical_json(before));
  EXPECT_EQ(s.block_tx_hashes, lists_before);
  // fill stores a present value of 2 in a slot, which belongs in this index. The document has no
  // member for it, and no slot existed at the checkpoint, so it must be empty again.
  EXPECT_TRUE(s.nonzero_slots.empty());
  EXPECT_TRUE(s.journal.undo.empty());
}

TEST(EvmState, NestedCheckpoints) {
  EvmState s = new_evm_state();
  const std::string fresh = encode_evm_state(s);
  const EvmCheckpoint outer = evm_checkpoint(s);
  // Both checkpoints are taken before any write, so they mark the same point; committing the inner
  // one must still leave its changes with the outer one.
  const EvmCheckpoint inner = evm_checkpoint(s);
  set_token_balance(s, Token::wzanvo, addr(2), Word(1));
  evm_commit(s, inner);  // kept, but still undoable by the outer checkpoint
  const EvmCheckpoint second = evm_checkpoint(s);
  set_token_balance(s, Token::wzanvo, addr(2), Word(2));
  // Undoes the step from 1 to 2 and stops there: the committed value 1 was written before this
  // checkpoint.
  evm_rollback(s, second);
  EXPECT_EQ(s.wzanvo_balances.at(addr(2)), Word(1));
  // Reaches through the committed inner checkpoint. The balance entry must vanish altogether,
  // since an entry left at zero could make the document differ from the fresh one.
  evm_rollback(s, outer);
  EXPECT_EQ(encode_evm_state(s), fresh);
  // With no checkpoint open nothing is journaled.
  set_token_balance(s, Token::wzanvo, addr(2), Word(3));
  EXPECT_TRUE(s.journal.undo.empty());
}

// A failed engine run can be undone whole by the caller's checkpoint: the
// charging written back after a revert disappears too.
TEST(EvmState, RollbackUndoesEngineWriteBack) {
  EvmState s = new_evm_state();
  // The first half stores 1 in slot 0, the second half reverts with no return data, so the run has
  // a storage write to discard before it fails.
  const Bytes code = *ztypes::hex_decode("6001600055" "60006000fd");
  put_account(s, addr(0xc0), EvmAccount{1, Bytes32{}, make_code(code)});
  const std::string before = encode_evm_state(s);
  const EvmCheckpoint cp = evm_checkpoint(s);
  EvmTxInput in;
  in.caller = addr(0xca);
  in.target = addr(0xc0);
  in.gas_limit = 100'000;
  ztest::MapBalances balances;
  auto run = execute_evm_tx(s, in, balances);
  // A revert is a completed run with success false, not an error result, so both parts are
  // checked: an error here would mean that the engine refused the input.
  ASSERT_TRUE(run.ok() && !run->success);
  EXPECT_NE(encode_evm_state(s), before);
  evm_rollback(s, cp);
  EXPECT_EQ(canonical_json(encode_evm_state(s)), canonical_json(before));
}

// The view a read-only call runs on shares the source's entries until one
// changes: a run and the setters on the view leave the source unchanged,
// compared through the snapshot document.
TEST(EvmState, CallViewIsIndependent) {
  EvmState s = new_evm_state();
  fill(s);
  // This code stores 1 in slot 0 and stops, so the run on the view succeeds and leaves a new slot
  // behind.
  put_account(s, addr(0xc0), EvmAccount{1, Bytes32{}, make_code(*ztypes::hex_decode("600160005500"))});
  const std::string before = encode_evm_state(s);
  EvmState copy = evm_call_view(s);
  EvmTxInput in;
  in.caller = addr(0xca);
  in.target = addr(0xc0);
  in.gas_limit = 100'000;
  ztest::MapBalances balances;
  ASSERT_TRUE(execute_evm_tx(copy, in, balances).ok());
  // Shows that the run did write to the view; otherwise the unchanged source at the end would
  // prove nothing.
  EXPECT_EQ(copy.storage.at(SlotKey{addr(0xc0), Word(0)}).present, Word(1));
  set_token_balance(copy, Token::wzanvo, addr(2), Word(99));
  // Overwrites a slot that the source holds as 1 and 2. An entry changed in place while still
  // shared would show up in the source's document.
  put_slot(copy, addr(1, 9), Word(5), StorageValue{Word(0), Word(0)});
  EXPECT_EQ(encode_evm_state(s), before);
}

// Writes what changed into the store, as the chain's batch does.
void store_changes(EvmState& s, storage::MemoryStore& store) {
  // The order matters: the changes are marked as stored after the write has succeeded. A failed
  // write leaves the helper at the assertion, so the changes stay pending.
  zcore::WriteBatch batch;
  put_evm_changes(s, batch);
  ASSERT_TRUE(store.write(batch).ok());
  evm_changes_stored(s);
}

// Loading starts from a new state, and the inner true means that records were found. The returned
// state still fetches receipts on request, so the store has to outlive it.
EvmState loaded_from(storage::MemoryStore& store) {
  EvmState loaded = new_evm_state();
  auto read = load_evm_records(loaded, store);
  EXPECT_TRUE(read.ok() && *read);
  return loaded;
}

TEST(EvmRecords, WholeStateRoundTrip) {
  EvmState s = new_evm_state();
  fill(s);
  record_receipt(s, receipt("zTx02", 4));
  record_receipt(s, receipt("zTx03", 9));
  put_account(s, addr(7), EvmAccount{0, Bytes32{}, make_code(Bytes{})});  // empty code, not none
  // The largest 64-bit nonce tests the full width of the record, and a nonzero hash without code
  // tests that a missing code stays missing.
  put_account(s, addr(8), EvmAccount{~0ULL, Bytes32{1}, nullptr});
  storage::MemoryStore store;
  // Marks the whole state for writing, so the batch does not depend on which setters were called
  // and includes the built-in accounts.
  mark_all_evm_changed(s);
  store_changes(s, store);

  const EvmState loaded = loaded_from(store);
  // Receipts stay in the store until asked for; the rest is held.
  EXPECT_TRUE(loaded.receipts.empty() && loaded.block_tx_hashes.empty());
  auto held = [](const EvmState& state) {
    auto doc = canonical_json(encode_evm_state(state));
    doc["receipts"] = nlohmann::json::array();
    return doc;
  };
  // This holds although the slot's previous value is 1 in s and 2 in the loaded state, because the
  // document carries a single value per slot. The previous value therefore needs its own check.
  EXPECT_EQ(held(loaded), held(s));
  EXPECT_EQ(loaded.wzanvo_total_supply, Word(10));
  // Restored slots have previous = present; the per-block lists come back in order.
  EXPECT_EQ(loaded.storage.at(SlotKey{addr(1, 9), Word(5)}).previous, Word(2));
  auto ids = [&](std::uint64_t block) {
    std::vector<std::string> out;
    const auto listed = block_receipts(loaded, block);
    for (const auto& r : *listed) out.push_back(r->tx_hash);
    return out;
  };
  EXPECT_EQ(ids(4), (std::vector<std::string>{"zTx01", "zTx02"}));
  EXPECT_EQ(ids(9), (std::vector<std::string>{"zTx03"}));
  EXPECT_EQ((*find_receipt(loaded, "zTx01"))->to, "0xto\"quoted\"");
  ASSERT_TRUE(loaded.accounts.at(addr(7)).code);
  EXPECT_FALSE(loaded.accounts.at(addr(8)).code);
  // The built-ins keep their zero code hash beside their code 0xfe.
  const EvmAccount& wzanvo = loaded.accounts.at(WZANVO_CONTRACT);
  EXPECT_EQ(wzanvo.code_hash, Bytes32{});
  EXPECT_EQ(ztypes::hex_encode(wzanvo.code->bytes()), "fe");
  // If loading counted as changing, the next batch would write the whole state again.
  EXPECT_TRUE(loaded.changes.accounts.empty() && !loaded.changes.everything);
}

TEST(EvmRecords, OnlyWhatChangedIsWritten) {
  EvmState s = new_evm_state();
  fill(s);
  storage::MemoryStore store;
  mark_all_evm_changed(s);
  store_changes(s, store);
  const auto stored = store.entries();

  // Builds a batch without writing it or marking anything as stored, so it can be called
  // repeatedly and the changes stay pending. A plus stands for a put, a minus for a delete.
  auto batch_keys = [&] {
    zcore::WriteBatch batch;
    put_evm_changes(s, batch);
    std::vector<std::string> keys;
    for (const auto& op : batch.ops) keys.push_back((op.is_delete ? "-" : "+") + op.key);
    return keys;
  };
  // The key ends in the holder's 40 hex digits: 38 zeros and 02 give addr(2).
  const std::string holder = "state:evm:wb:" + std::string(38, '0') + "02";
  set_token_balance(s, Token::wzanvo, addr(2), Word(11));
  EXPECT_EQ(batch_keys(), std::vector<std::string>{"+" + holder});
  store_changes(s, store);
  EXPECT_EQ(batch_keys(), std::vector<std::string>{});

  // An engine write-back that changes nothing writes nothing.
  const EvmAccount same = s.accounts.at(addr(1, 9));
  put_account(s, addr(1, 9), same);
  put_slot(s, addr(1, 9), Word(5), s.storage.at(SlotKey{addr(1, 9), Word(5)}));
  EXPECT_EQ(batch_keys(), std::vector<std::string>{});

  // What a rolled-back creation touched goes (or stays) as it was.
  const EvmCheckpoint cp = evm_checkpoint(s);
  put_account(s, addr(0x77), EvmAccount{1, Bytes32{}, make_code(Bytes{0x00})});
  put_slot(s, addr(0x77), Word(1), StorageValue{Word{}, Word(3)});
  record_receipt(s, receipt("zTx77", 12));
  set_token_balance(s, Token::wzanvo, addr(2), Word(12));
  evm_rollback(s, cp);
  store_changes(s, store);
  auto expected = stored;
  // Balances are stored as 32 big-endian bytes, so 11 is 31 zero bytes and 0x0b. This is the one
  // record that may differ from the first write: the 12 and the whole creation were rolled back.
  expected[holder] = std::string(31, '\0') + "\x0b";
  EXPECT_EQ(store.entries(), expected);
}

// A record that does not read stops the whole load, naming its key: an EVM
// state with an account, a slot or a receipt left out would answer and seal
// differently from the one stored.
TEST(EvmRecords, ADamagedRecordStopsTheLoadNamingIt) {
  EvmState s = new_evm_state();
  fill(s);
  storage::MemoryStore store;
  mark_all_evm_changed(s);
  store_changes(s, store);
  // The cases cover a value of the wrong length, a key that is not hex beside a value of the right
  // length, broken JSON, an unknown kind of record and a bad meta record. The receipt case shows
  // that receipts are checked while loading even though they are not held.
  const std::pair<std::string, std::string> damaged[] = {
      {"state:evm:a:" + std::string(38, '0') + "99", "short"},
      {"state:evm:s:nothex", std::string(32, '\1')},
      {"state:evm:r:zTx01", "{not json"},
      {"state:evm:unknown", "x"},
      {"state:evm:meta", "x"},
  };
  for (const auto& [key, value] : damaged) {
    SCOPED_TRACE(key);
    // Each case damages its own copy, so the key named in the error can come from that damage
    // alone.
    storage::MemoryStore copy;
    for (const auto& [k, v] : store.entries()) ASSERT_TRUE(copy.put(k, v).ok());
    ASSERT_TRUE(copy.put(key, value).ok());
    EvmState loaded = new_evm_state();
    auto read = load_evm_records(loaded, copy);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.code(), ztypes::ErrorCode::StoreDamaged);
    EXPECT_NE(read.error().find("The store is damaged: " + key + " cannot be read"), std::string::npos) << read.error();
  }

  // No records at all: nothing is read; a store that cannot be read says so.
  storage::MemoryStore empty;
  EvmState fresh = new_evm_state();
  // An empty store is a success holding false, which lets a caller tell "no records yet" from a
  // failed read.
  auto none = load_evm_records(fresh, empty);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // The store still holds good records here; a read failure must come back as an error and not
  // pass for an empty store.
  store.fail_reads = true;
  EXPECT_FALSE(load_evm_records(fresh, store).ok());
}

TEST(EvmSnapshot, ReadingRules) {
  // The account has no code member, and the first case accepts it, so that member is optional.
  const std::string acc = R"([["00000000000000000000000000000000000000aa",{"balance":"ff","nonce":2,"code_hash":"00"}]])";
  const std::string receipt_ok =
      R"(["zTx9",{"tx_hash":"zTx9","block_number":3,"block_hash":"","tx_index":0,"from":"a","to":"b","gas_used":1,"cumulative_gas_used":1,"logs":[],"status":1,"logs_bloom":"0x"}])";
  // The status case swaps the 10 characters of "status":1 for 256, the first value that does not
  // fit in eight bits. The array cases show that the wzanvo position must be present, though it
  // may be null.
  struct Case {
    const char* name;
    std::string doc;
    bool readable;
  } cases[] = {
      {"object with the three required members", R"({"accounts":)" + acc + R"(,"storage":[],"receipts":[]})", true},
      {"array form with wzanvo", "[" + acc + R"(,[],[)" + receipt_ok + "],null]", true},
      {"array form stopping after receipts", "[" + acc + ",[],[]]", false},
      {"missing storage", R"({"accounts":[],"receipts":[]})", false},
      {"status 256", R"({"accounts":[],"storage":[],"receipts":[)" +
                         std::string(receipt_ok).replace(receipt_ok.find("\"status\":1"), 10, "\"status\":256") + "]}",
       false},
      {"duplicate member", R"({"accounts":[],"accounts":[],"storage":[],"receipts":[]})", false},
      {"accounts as an object", R"({"accounts":{},"storage":[],"receipts":[]})", false},
      {"trailing text", R"({"accounts":[],"storage":[],"receipts":[]} x)", false},
      {"empty", "", false},
      {"blank", "  \n", false},
      {"unknown member skipped", R"({"x":[1,{"a":2}],"accounts":[],"storage":[],"receipts":[],"amm_pools":null})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvmState s = new_evm_state();
    const std::string before = encode_evm_state(s);
    ztest::CaptureSink log;
    EXPECT_EQ(merge_evm_state_document(s, c.doc, log), c.readable);
    if (!c.readable) {
      // A refused document must leave no partial merge behind, even when the fault comes last, as
      // with the trailing text after a complete object.
      EXPECT_EQ(encode_evm_state(s), before);
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(EvmSnapshot, TextDecoding) {
  const std::string doc =
      R"({"accounts":[["0x00000000000000000000000000000000000000aa",{"balance":"1","nonce":1,"code":null,"code_hash":""}],)"
      R"(["00000000000000000000000000000000000000BB",{"balance":"0x10","nonce":1,"code":"zz","code_hash":"12"}],)"
      R"(["00000000000000000000000000000000000000cc",{"balance":"1_0","nonce":1,"code":"","code_hash":"00"}]],)"
      R"("storage":[["00000000000000000000000000000000000000cc","A","f"]],"receipts":[],)"
      R"("wzanvo":{"balances":[["short","5"],["00000000000000000000000000000000000000dd","5"]],"allowances":[],"total_supply":"5"}})";
  EvmState s = new_evm_state();
  ztest::CaptureSink log;
  std::vector<std::pair<Address, Word>> held;
  ASSERT_TRUE(merge_evm_state_document(s, doc, log, &held));
  EXPECT_FALSE(s.accounts.count(addr(0xaa)));  // "0x" address skipped
  // The document spells this address with capital BB, so upper-case digits are accepted.
  const EvmAccount& bb = s.accounts.at(addr(0xbb));
  EXPECT_FALSE(bb.code);  // bad hex: no code
  // The document gives "12", far short of 32 bytes, and the hash reads as zero instead of being
  // padded.
  EXPECT_EQ(bb.code_hash, Bytes32{});
  const EvmAccount& cc = s.accounts.at(addr(0xcc));
  // Balances the document holds are handed over: "0x10" is not a word, "_" is ignored.
  EXPECT_EQ(held, (std::vector<std::pair<Address, Word>>{{addr(0xcc), Word(16)}}));
  ASSERT_TRUE(cc.code);
  // An empty code string gives a code object of size 0, whereas the unreadable "zz" above gives no
  // code at all.
  EXPECT_EQ(cc.code->size, 0u);
  // Index and value are hex: "A" is slot 10 and "f" is 15. The document has one value per slot, so
  // it fills both previous and present.
  const auto& slot = s.storage.at(SlotKey{addr(0xcc), Word(10)});
  EXPECT_EQ(slot.previous, Word(15));
  EXPECT_EQ(slot.present, Word(15));
  // The holder "short" is not an address and is dropped; the entry for dd remains.
  EXPECT_EQ(s.wzanvo_balances.size(), 1u);
  EXPECT_EQ(s.wzanvo_total_supply, Word(5));
  // Five accounts are the three built-ins plus bb and cc; the skipped aa is not counted.
  EXPECT_EQ(log.out_lines().at(0), "✅ EVM state loaded: 5 accounts, 1 storage slots, 0 receipts");
}

}  // namespace
}  // namespace zvm
