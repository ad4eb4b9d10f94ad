// What the EVM state holds in memory and what it reads back from its store:
// after a trim lets go of clean slots and of the receipts of blocks that left
// the window, every read answers as before; a copy taken for a call keeps
// reading the slots as they were when it was taken; a rollback after a trim
// puts back what it must; an opening holds no more than its bound.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/memory_store.hpp"
#include "support/capture_sink.hpp"
#include "support/evm_balances.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "zcore/zvm/records/evm_records.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace zvm {
namespace {

Address contract_address() {
  Address a{};
  a[19] = 0xc0;
  return a;
}

zcore::TxReceipt receipt(std::string id, std::uint64_t block, std::string data = "0x01") {
  zcore::TxReceipt r;
  r.tx_hash = std::move(id);
  r.block_number = block;
  r.status = 1;
  r.logs.push_back({"0x" + ztypes::hex_encode(contract_address()), {}, std::move(data)});
  return r;
}

std::string text(const zcore::TxReceipt& r) {
  std::string out;
  append_receipt_json(out, r);
  return out;
}

std::string text_of(const ztypes::Result<ReceiptRef>& found) {
  if (!found.ok()) return "error: " + found.error();
  return *found ? text(**found) : "none";
}

std::vector<std::string> texts(const ztypes::Result<std::vector<ReceiptRef>>& found) {
  if (!found.ok()) return {"error: " + found.error()};
  std::vector<std::string> out;
  for (const auto& r : *found) out.push_back(text(*r));
  return out;
}

// Every block holding receipts in the range, with its receipts, in order.
std::vector<std::string> walk(const EvmState& s, std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> out;
  auto taken = take_range_receipts(s, from, to, {});
  if (!taken) return {"error: " + taken.error()};
  auto visited = visit_later_receipts(
      *taken,
      [&](std::uint64_t block, std::vector<ReceiptRef> receipts) {
        out.push_back(std::to_string(block) + ":");
        for (const auto& r : receipts) out.back() += r->tx_hash + " ";
        return true;
      },
      {});
  if (!visited.ok()) out.push_back("error: " + visited.error());
  return out;
}

SlotKey slot(std::uint64_t n) { return SlotKey{contract_address(), Word(n)}; }

class HeldState : public ::testing::Test {
 protected:
  HeldState() {
    ztest::CaptureSink log;
    ztest::MapBalances balances;
    EXPECT_TRUE(exec->load_state(kv, log, balances).ok());  // the state reads its store from now on
    seal(0);
  }

  // What the end of a block does: its changes written, then the trim.
  void seal(std::uint64_t oldest_held) {
    zcore::WriteBatch batch;
    exec->put_changes(batch);
    ASSERT_TRUE(kv.write(batch).ok());
    exec->changes_stored();
    exec->trim(kv, oldest_held);
  }

  void write(std::uint64_t n, std::uint64_t value) { put_slot(s, contract_address(), Word(n), {Word(value), Word(value)}); }

  storage::MemoryStore kv;
  std::unique_ptr<zcore::EvmExecutor> exec = make_zvm_executor();
  EvmState& s = *evm_state_of(*exec);
};

TEST_F(HeldState, AfterATrimEveryReadAnswersAsBefore) {
  for (std::uint64_t n : {1, 2, 3, 4}) write(n, 10 * n);
  record_receipt(s, receipt("zTx01", 1));
  record_receipt(s, receipt("zTx02", 1, "0x02"));
  seal(0);
  const std::string first = text_of(find_receipt(s, "zTx01"));
  const auto block_one = texts(block_receipts(s, 1));
  ASSERT_EQ(block_one.size(), 2u);

  // Block 1 leaves the window and every clean slot leaves memory.
  s.max_held_slots = 0;
  exec->trim(kv, 3);
  ASSERT_TRUE(s.storage.empty());
  ASSERT_TRUE(s.receipts.empty() && s.block_tx_hashes.empty());
  EXPECT_EQ(s.nonzero_slots.at(contract_address()), 4u);

  // Block 3: one slot rewritten, one zeroed, one removed, a receipt of its own.
  write(2, 200);
  write(3, 0);
  erase_slot(s, slot(4));
  record_receipt(s, receipt("zTx03", 3));
  seal(3);

  struct Case {
    const char* name;
    SlotKey key;
    Word value;
  };
  for (const Case& c : {Case{"written long ago", slot(1), Word(10)}, Case{"rewritten after the trim", slot(2), Word(200)},
                        Case{"zeroed after the trim", slot(3), Word{}}, Case{"removed after the trim", slot(4), Word{}},
                        Case{"never written", slot(5), Word{}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slot_value(s, c.key), c.value);
    // The opening of a later copy reads the same.
    EXPECT_EQ(slot_value(*evm_state_of(*exec->call_view()), c.key), c.value);
  }
  // The count the create-collision check reads: slots 1 and 2 are non-zero.
  EXPECT_EQ(s.nonzero_slots.at(contract_address()), 2u);
  EXPECT_EQ(text_of(find_receipt(s, "zTx01")), first);
  EXPECT_EQ(texts(block_receipts(s, 1)), block_one);
  EXPECT_EQ(walk(s, 0, 10), (std::vector<std::string>{"1:zTx01 zTx02 ", "3:zTx03 "}));
  EXPECT_EQ(walk(s, 2, 10), (std::vector<std::string>{"3:zTx03 "}));
  EXPECT_EQ(walk(s, 0, 1), (std::vector<std::string>{"1:zTx01 zTx02 "}));
  EXPECT_EQ(text_of(find_receipt(s, "zTx09")), "none");
}

// Receipts taken, as a read takes them under the chain lock, read later as
// they were when taken, whatever the state did meanwhile: one held in memory
// that a trim let go, and one only the store held, recorded again since.
TEST_F(HeldState, TakenReceiptsReadAsTheyWereWhenTaken) {
  record_receipt(s, receipt("zTx01", 1, "0x01"));
  record_receipt(s, receipt("zTx02", 2, "0x02"));
  seal(0);
  exec->trim(kv, 2);
  ASSERT_FALSE(s.receipts.count("zTx01"));
  ASSERT_TRUE(s.receipts.count("zTx02"));
  auto range = take_range_receipts(s, 0, 5, {});
  auto one = take_receipt(s, "zTx01", {});
  ASSERT_TRUE(range.ok() && one.ok());
  EXPECT_TRUE(one->in_store());

  record_receipt(s, receipt("zTx01", 3, "0x03"));
  seal(3);
  ASSERT_FALSE(s.receipts.count("zTx02"));

  const std::string first = text(receipt("zTx01", 1, "0x01")), second = text(receipt("zTx02", 2, "0x02"));
  EXPECT_EQ(text_of(one->read({})), first);
  std::vector<std::string> read;
  auto visited = visit_later_receipts(
      *range,
      [&](std::uint64_t block, std::vector<ReceiptRef> receipts) {
        for (const auto& r : receipts) read.push_back(std::to_string(block) + " " + text(*r));
        return true;
      },
      {});
  ASSERT_TRUE(visited.ok()) << visited.error();
  EXPECT_EQ(read, (std::vector<std::string>{"1 " + first, "2 " + second}));
  // Taken now, they read as the state is.
  EXPECT_EQ(text_of(find_receipt(s, "zTx01")), text(receipt("zTx01", 3, "0x03")));
}

// A range over more held blocks than a read takes from memory is read from
// the store's view, as memory holds it: a block changed and not yet written
// comes from memory; a narrow range takes its held blocks from memory.
TEST_F(HeldState, AWideRangeOfHeldBlocksReadsTheStoreAsMemoryHoldsIt) {
  const std::uint64_t last = kHeldListsTakenAtMost + 10;
  for (std::uint64_t block = 1; block <= last; ++block)
    record_receipt(s, receipt(fmt::format("zTx{:04}", block), block, fmt::format("0x{:04x}", block)));
  seal(0);
  record_receipt(s, receipt("zTxlate", last + 1));  // not yet written
  std::vector<std::string> expected;
  for (std::uint64_t block = 1; block <= last + 1; ++block)
    for (const auto& r : texts(block_receipts(s, block))) expected.push_back(std::to_string(block) + ":" + r);
  ASSERT_EQ(expected.size(), last + 1);

  int store_reads = 0;
  kv.on_snapshot_read = [&](std::string_view) { ++store_reads; };
  for (const auto& [from, wide] : {std::pair{std::uint64_t{0}, true}, {last - 5, false}}) {
    SCOPED_TRACE(from);
    auto taken = take_range_receipts(s, from, last + 1, {});
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(taken->stored.has_value(), wide);
    store_reads = 0;
    std::vector<std::string> read;
    auto visited = visit_later_receipts(
        *taken,
        [&](std::uint64_t block, std::vector<ReceiptRef> receipts) {
          for (const auto& r : receipts) read.push_back(std::to_string(block) + ":" + text(*r));
          return true;
        },
        {});
    ASSERT_TRUE(visited.ok()) << visited.error();
    EXPECT_EQ(read, std::vector<std::string>(expected.end() - static_cast<std::ptrdiff_t>(last + 2 - std::max<std::uint64_t>(from, 1)), expected.end()));
    EXPECT_EQ(store_reads > 0, wide);
  }
  kv.on_snapshot_read = nullptr;
}

TEST_F(HeldState, ACopyReadsTheSlotsAsTheyWereWhenTaken) {
  s.max_held_slots = 0;
  write(1, 7);
  seal(0);
  ASSERT_FALSE(s.storage.count(slot(1)));
  auto view = exec->call_view();

  // A later block rewrites the slot the copy does not hold, and adds one.
  write(1, 70);
  write(6, 6);
  seal(0);
  const EvmState& copy = *evm_state_of(*view);
  EXPECT_EQ(slot_value(copy, slot(1)), Word(7));
  EXPECT_EQ(slot_value(copy, slot(6)), Word{});
  EXPECT_EQ(slot_value(s, slot(1)), Word(70));

  // The engine reads the same through the copy: SLOAD(1) returned.
  put_account(s, contract_address(), EvmAccount{1, Bytes32{}, make_code(*ztypes::hex_decode("60015460005260206000f3"))});
  seal(0);
  auto later = exec->call_view();
  write(1, 700);
  seal(0);
  zcore::EvmCall call;
  call.to = contract_address();
  call.gas_limit = 100'000;
  ztest::MapBalances balances;
  auto ran = later->execute(call, balances);
  ASSERT_TRUE(ran.ok() && ran->success) << (ran.ok() ? ran->failure : ran.error());
  EXPECT_EQ(from_be32(ran->output.data()), Word(70));
}

TEST_F(HeldState, ARollbackAfterATrimPutsBackWhatItMust) {
  write(1, 7);
  write(2, 8);
  record_receipt(s, receipt("zTx01", 1));
  seal(0);
  s.max_held_slots = 0;
  exec->trim(kv, 2);
  ASSERT_TRUE(s.storage.empty() && s.receipts.empty());
  const auto stored = kv.entries();

  const std::uint64_t mark = exec->checkpoint();
  write(1, 9);
  erase_slot(s, slot(2));
  write(3, 3);
  record_receipt(s, receipt("zTx02", 1));  // joins a list only the store held
  EXPECT_EQ(walk(s, 0, 5), (std::vector<std::string>{"1:zTx01 zTx02 "}));
  exec->revert_to(mark);

  EXPECT_EQ(slot_value(s, slot(1)), Word(7));
  EXPECT_EQ(slot_value(s, slot(2)), Word(8));
  EXPECT_EQ(slot_value(s, slot(3)), Word{});
  EXPECT_EQ(s.nonzero_slots.at(contract_address()), 2u);
  EXPECT_EQ(walk(s, 0, 5), (std::vector<std::string>{"1:zTx01 "}));
  EXPECT_EQ(text_of(find_receipt(s, "zTx02")), "none");
  seal(2);
  EXPECT_EQ(kv.entries(), stored);
}

// An opening holds slots up to its bound, counts every stored one, and
// leaves receipts in the store.
TEST_F(HeldState, AnOpeningHoldsNoMoreThanItsBound) {
  for (std::uint64_t n : {1, 2, 3, 4, 5}) write(n, n % 2);
  record_receipt(s, receipt("zTx01", 1));
  seal(0);

  auto reopened = make_zvm_executor();
  EvmState& r = *evm_state_of(*reopened);
  r.max_held_slots = 2;
  ztest::CaptureSink log;
  ztest::MapBalances balances;
  ASSERT_TRUE(reopened->load_state(kv, log, balances).ok());
  EXPECT_EQ(log.out_lines(), std::vector<std::string>{"✅ EVM state loaded: 3 accounts, 5 storage slots, 1 receipts"});
  EXPECT_LE(r.storage.size(), 2u);
  EXPECT_TRUE(r.receipts.empty());
  EXPECT_EQ(r.nonzero_slots.at(contract_address()), 3u);
  for (std::uint64_t n : {1, 2, 3, 4, 5}) EXPECT_EQ(slot_value(r, slot(n)), Word(n % 2)) << n;
  EXPECT_EQ(text_of(find_receipt(r, "zTx01")), text_of(find_receipt(s, "zTx01")));
  // A receipt recorded after the opening joins what the store holds.
  record_receipt(r, receipt("zTx02", 2));
  EXPECT_EQ(walk(r, 0, 5), (std::vector<std::string>{"1:zTx01 ", "2:zTx02 "}));
}

// A call that reads slots only the store holds asks the store once per slot,
// however many calls came before: slot0 += 1; slot[slot0] = caller.
TEST_F(HeldState, ACallReadsEachSlotOnceFromTheStoreWhateverCameBefore) {
  s.max_held_slots = 0;
  put_account(s, contract_address(), EvmAccount{1, Bytes32{}, make_code(*ztypes::hex_decode("6000546001018060005533905500"))});
  write(0, 0);
  seal(0);
  ASSERT_TRUE(s.storage.empty());
  zcore::EvmCall call;
  call.caller[19] = 0xca;
  call.to = contract_address();
  call.gas_limit = 100'000;
  ztest::MapBalances balances;
  std::vector<std::size_t> reads_per_call;
  for (int made = 1; made <= 40; ++made) {
    const std::size_t before = kv.read_count();
    auto ran = exec->execute(call, balances);
    ASSERT_TRUE(ran.ok() && ran->success) << (ran.ok() ? ran->failure : ran.error());
    reads_per_call.push_back(kv.read_count() - before);
    seal(0);  // every clean slot leaves memory again
    ASSERT_TRUE(s.storage.empty());
  }
  // Slot 0 and the new slot, once each, on the first call as on the last.
  EXPECT_EQ(reads_per_call, std::vector<std::size_t>(40, 2));
  EXPECT_EQ(slot_value(s, slot(0)), Word(40));
  EXPECT_EQ(slot_value(s, slot(40)), Word(0xca));
  EXPECT_EQ(s.nonzero_slots.at(contract_address()), 41u);
}

// A slot the store cannot give refuses the run that read it; nothing stays.
TEST_F(HeldState, AStoreThatCannotReadRefusesTheRun) {
  s.max_held_slots = 0;
  write(1, 7);
  put_account(s, contract_address(), EvmAccount{1, Bytes32{}, make_code(*ztypes::hex_decode("600154600155"))});
  seal(0);
  const auto stored = kv.entries();
  kv.fail_reads = true;
  zcore::EvmCall call;
  call.to = contract_address();
  call.gas_limit = 100'000;
  ztest::MapBalances balances;
  auto ran = exec->execute(call, balances);
  ASSERT_FALSE(ran.ok());
  EXPECT_NE(ran.error().find("EVM execution error"), std::string::npos) << ran.error();
  EXPECT_FALSE(find_receipt(s, "zTx01").ok());
  kv.fail_reads = false;
  EXPECT_EQ(slot_value(s, slot(1)), Word(7));
  seal(0);
  EXPECT_EQ(kv.entries(), stored);
}

}  // namespace
}  // namespace zvm
