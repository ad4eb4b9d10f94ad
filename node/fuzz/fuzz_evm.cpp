// Bytecode run by the interpreter with a gas cap, as a call to a contract and
// as init code: the outcome must respect the gas rules (used within the
// limit, refund at most a fifth of the gas spent, nothing logged or kept by a
// failed call), be the same when run twice, and a call must not change an
// account it never reached.
#include <cstdio>
#include <cstdlib>

#include "zvm_engine/engine_fixture.hpp"

using namespace zvm;
using namespace zvm::testing;

namespace {

const Address kCaller = address(0xaa, 0xaa);
const Address kContract = address(0xcc, 0xcc);
const Address kBystander = address(0xdd, 0xdd);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_evm: %s\n", what);
  std::abort();
}

bool same(const TxResult& a, const TxResult& b) {
  if (a.status != b.status || a.gas_used != b.gas_used || a.gas_refunded != b.gas_refunded || a.output != b.output ||
      a.logs.size() != b.logs.size() || a.accounts.size() != b.accounts.size())
    return false;
  for (std::size_t i = 0; i < a.accounts.size(); ++i) {
    const AccountState &x = a.accounts[i], &y = b.accounts[i];
    if (x.address != y.address || x.balance != y.balance || x.nonce != y.nonce || x.slots.size() != y.slots.size())
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  MemoryState world;
  world.accounts[kCaller].balance = uint256(1'000'000'000'000'000'000ULL);
  world.accounts[kBystander].balance = uint256(7);
  world.accounts[kBystander].storage[uint256(1)] = uint256(2);
  const bool create = data[0] & 1;
  const std::uint64_t gas_limit = 21'000 + (static_cast<std::uint64_t>(data[1]) << 12);
  Bytes code(data + 2, data + size);
  TxEnv tx;
  tx.caller = kCaller;
  tx.gas_limit = gas_limit + (create ? 32'000 + 16 * code.size() + 2 * ((code.size() + 31) / 32) : 0);
  tx.max_fee_per_gas = uint256(20);
  tx.max_priority_fee_per_gas = uint256(2);
  tx.value = uint256(data[0] >> 1);
  if (create) {
    tx.data = code;
  } else {
    tx.to = kContract;
    world.accounts[kContract].code = code;
  }
  auto first = execute_transaction(test_block(), tx, world);
  if (!first.ok()) return 0;  // refused before running: nothing to check
  const TxResult& r = *first;
  if (r.gas_used > tx.gas_limit) fail("used more gas than the limit");
  if (r.gas_refunded * 5 > r.gas_used + r.gas_refunded) fail("refund above a fifth of the gas spent");
  if (r.status != Status::success && !r.logs.empty()) fail("a failed call kept its logs");
  if (r.status == Status::halt && r.gas_used != tx.gas_limit) fail("a halt did not use all the gas");
  if (r.status != Status::success && r.created_address) fail("a failed create reports an address");
  for (const AccountState& a : r.accounts) {
    if (a.address != kBystander) continue;
    bool slot_changed = false;
    for (const SlotState& slot : a.slots) slot_changed |= slot.slot == uint256(1) && slot.present != uint256(2);
    if (r.status != Status::success && (a.balance != uint256(7) || slot_changed)) fail("a failed call changed an account");
  }
  auto second = execute_transaction(test_block(), tx, world);
  if (!second.ok() || !same(r, *second)) fail("two runs of one transaction differ");
  return 0;
}
