// Transaction-level rules: validation, up-front charge, intrinsic gas, refunds, fees.
#include <algorithm>

#include "zcore/eth_gas.hpp"
#include "zcore/zvm/engine/executor.hpp"
#include "zcore/zvm/engine/precompiles.hpp"

namespace zvm {
namespace {

// The count is checked against kMaxBlobs before the multiplication, so a transaction's blob gas is
// at most 6 * 131072 = 786432 and the 64-bit product cannot overflow.
constexpr std::uint64_t kBlobGasPerBlob = 131072;
constexpr std::size_t kMaxBlobs = 6;

// Storage keys are summed over all entries, so an address or key listed twice is counted twice.
std::uint64_t intrinsic_gas(const TxEnv& tx) {
  std::uint64_t keys = 0;
  for (const AccessListEntry& e : tx.access_list) keys += e.storage_keys.size();
  return zcore::intrinsic_gas(!tx.to, tx.data, tx.access_list.size(), keys);
}

/// a * b, false on overflow past 256 bits.
bool checked_mul(const uint256& a, const uint256& b, uint256& out) {
  // Zero is settled first because the test below divides by b.
  if (!a || !b) {
    out = {};
    return true;
  }
  // A product that lost high bits does not divide back to a: with a = 2^255 and b = 2 it wraps to
  // 0, and 0 / 2 differs from a.
  out = a * b;
  return out / b == a;
}

bool checked_add(const uint256& a, const uint256& b, uint256& out) {
  bool carry = false;
  out = add_with_carry(a, b, carry);
  return !carry;
}

}  // namespace

// Changes no state: it only compares the transaction with the block and a snapshot of the sender,
// then returns the prices that execute_transaction charges with. An empty `sender` counts as an
// account with nonce 0 and balance 0.
ztypes::Result<TxPricing> check_transaction(const BlockEnv& block, const TxEnv& tx,
                                           const std::optional<AccountInfo>& sender) {
  const bool is_create = !tx.to;
  if (is_create && tx.data.size() > detail::kMaxInitCodeSize) return ztypes::err("init code size limit exceeded");
  TxPricing pricing;
  pricing.intrinsic_gas = intrinsic_gas(tx);
  if (tx.gas_limit < pricing.intrinsic_gas) return ztypes::err("intrinsic gas too low");
  if (uint256(tx.gas_limit) > block.gas_limit) return ztypes::err("gas limit above the block gas limit");
  // Execution carries gas as a signed 64-bit number, so a larger limit could turn negative in the
  // cast.
  if (tx.gas_limit > static_cast<std::uint64_t>(INT64_MAX)) return ztypes::err("gas limit too high");
  if (tx.max_priority_fee_per_gas > tx.max_fee_per_gas) return ztypes::err("max priority fee above max fee");
  // A call that offers nothing per gas may run unpriced where the block allows it.
  const bool unpriced = block.no_base_fee && !tx.max_fee_per_gas;
  if (!unpriced && tx.max_fee_per_gas < block.base_fee) return ztypes::err("max fee per gas below the base fee");

  pricing.blob_base_fee = blob_base_fee(block.excess_blob_gas);
  // The presence of a blob fee cap, not of hashes, selects the blob rules; without it blob_gas is
  // left at its default.
  if (tx.max_fee_per_blob_gas) {
    if (is_create) return ztypes::err("blob transaction without a recipient");
    if (tx.blob_hashes.empty()) return ztypes::err("blob transaction without blobs");
    if (tx.blob_hashes.size() > kMaxBlobs) return ztypes::err("too many blobs");
    for (const Bytes32& h : tx.blob_hashes)
      if (h[0] != 0x01) return ztypes::err("blob hash of unknown version");
    if (*tx.max_fee_per_blob_gas < pricing.blob_base_fee)
      return ztypes::err("max fee per blob gas below the blob base fee");
    pricing.blob_gas = uint256(kBlobGasPerBlob * tx.blob_hashes.size());
  }

  const std::uint64_t nonce = sender ? sender->nonce : 0;
  if (sender && sender->code && sender->code->size != 0) return ztypes::err("sender has code");
  // At the top value the increment in execute_transaction would wrap the nonce to 0.
  if (nonce == ~0ULL) return ztypes::err("nonce overflow");
  // A transaction without a nonce skips this comparison.
  if (tx.nonce && *tx.nonce != nonce) return ztypes::err(*tx.nonce < nonce ? "nonce too low" : "nonce too high");

  // The balance must cover the worst case: all gas at the max fee, the value and the blob fee cap.
  uint256 max_cost, blob_max_cost, needed;
  // Every step is overflow-checked, since a wrapped sum could pass the balance test. With gas
  // limit 21000, max fee 30, value 5 and no blobs, the sender needs 630005.
  if (!checked_mul(uint256(tx.gas_limit), tx.max_fee_per_gas, max_cost) ||
      !checked_mul(pricing.blob_gas, tx.max_fee_per_blob_gas.value_or(uint256{}), blob_max_cost) ||
      !checked_add(max_cost, tx.value, needed) || !checked_add(needed, blob_max_cost, needed))
    return ztypes::err("transaction cost overflows");
  if ((sender ? sender->balance : uint256{}) < needed) return ztypes::err("insufficient funds for gas * price + value");

  if (!unpriced) {
    // The fee checks above keep the subtraction from wrapping. With base fee 10, max fee 12 and
    // priority fee 5, the tip is 2 and the price 12; with max fee 20 they are 5 and 15.
    pricing.tip = std::min(tx.max_priority_fee_per_gas, tx.max_fee_per_gas - block.base_fee);
    pricing.gas_price = block.base_fee + pricing.tip;
  }
  return pricing;
}

// A failed check returns an error before any balance or nonce changes. Once the gas is charged, a
// failed execution is still a TxResult, with its status, gas used and fees settled.
ztypes::Result<TxResult> execute_transaction(const BlockEnv& block, const TxEnv& tx, const StateView& state,
                                             const ztypes::StopSignal* stop) {
  using detail::AccountEntry;
  const bool is_create = !tx.to;
  detail::World world(state);
  AccountEntry& sender = world.account(tx.caller);
  std::optional<AccountInfo> sender_info;
  if (sender.existed) sender_info = AccountInfo{sender.balance, sender.nonce, sender.code, sender.had_storage};
  auto checked = check_transaction(block, tx, sender_info);
  if (!checked) return std::move(checked).take_error();
  const TxPricing& pricing = *checked;
  const std::uint64_t intrinsic = pricing.intrinsic_gas;
  const uint256& tip = pricing.tip;
  const uint256& blob_price = pricing.blob_base_fee;
  const uint256& blob_gas = pricing.blob_gas;

  detail::TxContext ctx;
  ctx.block = &block;
  ctx.tx = &tx;
  ctx.gas_price = pricing.gas_price;
  ctx.blob_base_fee = blob_price;
  ctx.stop = stop;

  // The whole gas limit is paid in advance and the unused part credited back after execution; the
  // blob fee is not returned. The price never exceeds the max fee, so the balance check already
  // covers this charge.
  world.sub_balance(sender, uint256(tx.gas_limit) * ctx.gas_price + blob_gas * blob_price);

  // Warm from the start: sender, recipient, precompiles, coinbase (EIP-3651), the access list.
  world.warm_account(sender);
  if (tx.to) world.warm_account(world.account(*tx.to));
  for (std::uint8_t id = 1; id <= 10; ++id) {
    Address a{};
    a[19] = id;
    world.warm_account(world.account(a));
  }
  world.warm_account(world.account(block.coinbase));
  for (const AccessListEntry& e : tx.access_list) {
    AccountEntry& a = world.account(e.address);
    world.warm_account(a);
    for (const uint256& key : e.storage_keys) world.warm_slot(a, world.slot(a, key), key);
  }

  detail::Message msg;
  msg.depth = 0;
  // The intrinsic gas check rules out wrapping below zero here.
  msg.gas = static_cast<std::int64_t>(tx.gas_limit - intrinsic);
  msg.sender = tx.caller;
  msg.value = tx.value;
  msg.input = tx.data;
  if (is_create) {
    msg.kind = detail::CallKind::create;
  } else {
    msg.kind = detail::CallKind::call;
    msg.recipient = msg.code_address = *tx.to;
    // Only a call raises the nonce here; a create reaches the executor with the sender's nonce not
    // yet raised.
    world.set_nonce(sender, sender.nonce + 1);
  }

  detail::Executor executor(ctx, world);
  detail::CallResult r = executor.execute(std::move(msg));

  TxResult result;
  result.status = r.status;
  result.halt_reason = std::move(r.halt_reason);
  std::uint64_t gas_left = static_cast<std::uint64_t>(r.gas_left);
  const std::uint64_t used_before_refund = tx.gas_limit - gas_left;
  // A negative counter is clamped to 0 before the unsigned cast, which would make it huge. The
  // refund is at most a fifth of the gas used: limit 100000 with 40000 left gives 60000 used and a
  // cap of 12000, so a counter of 15000 refunds 12000 and gas_used becomes 48000.
  const std::uint64_t refund =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(world.refund, 0)), used_before_refund / 5);
  gas_left += refund;
  result.gas_used = tx.gas_limit - gas_left;
  result.gas_refunded = refund;
  world.add_balance(world.account(tx.caller), uint256(gas_left) * ctx.gas_price);
  // The coinbase earns only the tip; the base fee share of the price is credited to no account.
  world.add_balance(world.account(block.coinbase), uint256(result.gas_used) * tip);

  result.output = std::move(r.output);
  // Output is passed on for any status, but logs and the created address only on success.
  if (r.status == Status::success) {
    result.logs = std::move(world.logs);
    if (is_create) result.created_address = r.created;
  }

  // No entry is filtered out here, so whoever applies the result must go by the flags.
  for (auto& [address, e] : world.accounts()) {
    AccountState a;
    a.address = address;
    a.balance = e.balance;
    a.nonce = e.nonce;
    a.code = e.code;
    a.existed = e.existed;
    a.exists = e.alive;
    a.created = e.created;
    a.destructed = e.destructed;
    a.touched = e.touched;
    a.slots.reserve(e.slots.size());
    for (const auto& [key, slot] : e.slots) a.slots.push_back(SlotState{key, slot.original, slot.present});
    result.accounts.push_back(std::move(a));
  }
  return result;
}

}  // namespace zvm
