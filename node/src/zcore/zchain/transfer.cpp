// Native transfers and the application of transactions that stand in blocks.
#include <fmt/format.h>

#include <algorithm>

#include "zcore/chain_rules.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/governance.hpp"
#include "zcore/zchain/effects.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace zchain {
namespace {


// Compares the fee with the room left above the amount, so the test itself cannot overflow: with
// an amount of kAmountMax - 5, a fee of 5 passes and a fee of 6 is refused. On false, `total` is
// left as it was.
bool checked_total(const ztx::ZTx& tx, Amount& total) {
  if (ztypes::kAmountMax - tx.amount < tx.fee) return false;
  total = tx.amount + tx.fee;
  return true;
}

// A length equal to kMaxAddressLength still passes, and so does an empty address: an empty
// receiver is how apply_transaction_at recognises a contract creation.
ztypes::Status check_address_lengths(const ztx::ZTx& tx) {
  if (tx.sender.size() > kMaxAddressLength || tx.receiver.size() > kMaxAddressLength)
    return ztypes::err("Address too long");
  return {};
}

}  // namespace

// Accepts just the lower-case "0x" prefix followed by exactly 40 digits, 42 characters in all. The
// ledger's "zPub" spelling is refused at the first test.
ztypes::Result<zcore::EvmAddress> parse_evm_address(std::string_view text) {
  if (text.size() < 2 || text.substr(0, 2) != "0x") return ztypes::err("Address must start with 0x");
  if (text.size() != 42) return ztypes::err("Ethereum address must be 40 hex characters after 0x");
  zcore::EvmAddress out{};
  if (!ztypes::hex_decode_into(text.substr(2), out).ok()) return ztypes::err("Invalid hex");
  return out;
}

std::string evm_address_text(const zcore::EvmAddress& address) { return "0x" + ztypes::hex_encode(address); }

namespace detail {

// The EVM names an account by its 20 bytes, the ledger by text. Both accessors of ChainBalances
// build their key here, so contract code and native transfers work on the same balance entry.
std::string evm_balance_key(const zcore::EvmAddress& address) { return "zPub" + ztypes::hex_encode(address); }

Amount ChainBalances::balance(const zcore::EvmAddress& address) const {
  return balance_of(chain_, evm_balance_key(address));
}

void ChainBalances::set_balance(const zcore::EvmAddress& address, Amount value) {
  // The `detail::` is needed: inside this member the plain name would find the member itself, not
  // the ledger function.
  detail::set_balance(chain_, evm_balance_key(address), value);
}

zcore::EvmBlock evm_block_at(const Blockchain& chain, std::uint64_t index, const ztypes::UtcTime& time) {
  // A time before 1970 becomes 0, since casting -1 to unsigned would give 2^64 - 1. The fraction
  // of a second is dropped.
  return {chain.books.env.chain_id, index, time.seconds < 0 ? 0 : static_cast<std::uint64_t>(time.seconds)};
}

const std::string& empty_bloom() {
  // 512 hex digits are 256 bytes, the length of an Ethereum logs bloom.
  static const std::string bloom = "0x" + std::string(512, '0');
  return bloom;
}

// Log order and topic order are kept. Bytes become "0x" text, so a log without data stores just
// "0x".
std::vector<zcore::StoredLog> stored_logs(const std::vector<zcore::EvmLogEntry>& logs) {
  std::vector<zcore::StoredLog> out;
  out.reserve(logs.size());
  for (const auto& entry : logs) {
    zcore::StoredLog stored;
    stored.address = evm_address_text(entry.address);
    for (const auto& topic : entry.topics) stored.topics.push_back("0x" + ztypes::hex_encode(topic));
    stored.data = "0x" + ztypes::hex_encode(entry.data);
    out.push_back(std::move(stored));
  }
  return out;
}

// The cap comes first and the tip second, so a block is never stamped earlier than the one before
// it: with the tip at second 100 and a clock set back to 97, the result is 100. Two blocks may
// therefore share a timestamp.
ztypes::UtcTime next_block_timestamp(const Blockchain& chain) {
  static constexpr ztypes::UtcTime kLatest{253'402'300'799, 999'999'999};  // 9999-12-31T23:59:59.999999999Z
  ztypes::UtcTime stamp = std::min(clock(chain).now(), kLatest);
  if (!chain.blocks.empty()) stamp = std::max(stamp, chain.blocks.back().timestamp);
  return stamp;
}

// Builds on the present height and tip hash, so it has to run before seal_single_tx_block raises
// the height. It changes nothing in the chain itself.
zblock::ZBlock single_tx_block(Blockchain& chain, ztx::ZTx tx) {
  zblock::ZBlock block;
  block.index = chain.height;
  block.version = 1;
  block.previous_hash = chain.tip_hash;
  block.timestamp = next_block_timestamp(chain);
  block.transactions.push_back(std::move(tx));
  return block;
}

// Ends the savepoint the caller opened, by rollback or by release. The store is written first and
// the block is appended in memory only after that succeeded, so a refused write leaves no block
// behind. `hash` must be the hash of this very block; it is not computed again here.
ztypes::Result<std::string> seal_single_tx_block(Blockchain& chain, Savepoint& sp, zblock::ZBlock block,
                                                 std::string hash) {
  chain.height = block.index + 1;
  zcore::WriteBatch batch;
  if (storage_enabled(chain)) put_block(batch, block);
  if (auto status = commit_batch(chain, std::move(batch)); !status.ok()) {
    note_store_refusal(chain, "Failed to store block", status);
    rollback(chain, sp);
    return ztypes::err(status.code(), fmt::format("Failed to store block: {}", status.error()));
  }
  release(chain, sp);
  // Copied because the block is moved away before the log line needs its number.
  const std::uint64_t index = block.index;
  append_block(chain, std::move(block), hash);
  log(chain).out(fmt::format("📦 Nouveau bloc #{} créé avec 1 transaction (hash: {})", index, hash.substr(0, 20)));
  return hash;
}

void queue_system_record(Blockchain& chain, const std::string& sender, const std::string& receiver, Amount amount,
                         std::string_view label) {
  // Passing the pending list lets system_record pick a nonce that no equal waiting record uses.
  // The height is the nonce it tries first.
  chain.pending.push_back(system_record(chain.pending, sender, receiver, amount, chain.height, label));
}

// For changes that make no block. Either way the caller's savepoint is finished on return: rolled
// back when the store refuses, released otherwise. The error keeps the store's code and adds
// `what`.
ztypes::Status commit_native_change(Blockchain& chain, Savepoint& sp, std::string_view what, zcore::WriteBatch extra) {
  chain.books.journal.pending_dirty = true;
  auto status = commit_batch(chain, std::move(extra));
  if (!status.ok()) {
    rollback(chain, sp);
    return ztypes::err(status.code(), fmt::format("Failed to store {}: {}", what, status.error()));
  }
  release(chain, sp);
  return {};
}

// Tests lengths and balance only; signature, repeated id and held coins are dealt with by
// verify_transfer and submit_transfer. The transaction then takes one of three ways: a paid
// contract, a plain move of coins, or an EVM run inside its own savepoint.
ztypes::Status apply_transaction_at(Blockchain& chain, const ztx::ZTx& tx, const ApplyContext& context) {
  if (auto s = check_address_lengths(tx); !s.ok()) return s;
  Amount total = 0;
  // `total` has a value only once checked_total returned true, so the order of the two tests
  // matters. An overflowing sum is reported like a short balance.
  if (!checked_total(tx, total) || balance_of(chain, tx.sender) < total)
    return ztypes::err("Insufficient balance for transaction");

  // A marker goes the native way whatever its payload holds, since system_record keeps a label
  // there, which is not EVM input.
  if (is_marker(tx) || tx.data_payload.empty()) {
    if (auto contract = paid_contract(chain, tx)) return pay_contract(chain, tx, *contract, context);
    // The sender pays amount and fee, the receiver gets the amount alone: for 10 with a fee of 1,
    // one side loses 11 and the other gains 10.
    debit(chain, tx.sender, total);
    credit(chain, tx.receiver, tx.amount);
    record_trade_volume(chain, tx.amount, 0);
    return {};
  }

  // Addresses first, so a refused transaction has changed nothing.
  auto from = parse_evm_address(tx.sender);
  if (!from.ok()) return ztypes::err(from.error());
  std::optional<zcore::EvmAddress> to;
  // No receiver leaves `to` unset, which asks the EVM to create a contract; its address then comes
  // back in `outcome->created`.
  if (!tx.receiver.empty()) {
    auto parsed = parse_evm_address(tx.receiver);
    if (!parsed.ok()) return ztypes::err(parsed.error());
    to = *parsed;
  }

  // The fee is charged on the native side; the run itself is unpriced.
  auto sp = open_savepoint(chain);
  // Charged after the savepoint opens, so a failed run returns the whole total, fee included.
  debit(chain, tx.sender, total);
  zcore::EvmCall call;
  call.caller = *from;
  call.to = to;
  call.value = tx.amount;
  call.input = tx.data_payload;
  // A ZTx has no gas limit of its own, so one run may use as much as a whole block.
  call.gas_limit = zcore::kBlockGasLimit;
  call.block = evm_block_at(chain, context.block_number, context.block_time);
  // Gives the EVM the chain's own balances, not a copy, so what the run writes falls under the
  // savepoint above.
  ChainBalances balances(chain);
  auto outcome = chain.evm->execute(call, balances);
  // Two failures meet here: the executor could not run the call, or the call ran and did not
  // succeed. Each has its own source for the message.
  if (!outcome.ok() || !outcome->success) {
    rollback(chain, sp);
    return ztypes::err(fmt::format("EVM execution failed: {}", outcome.ok() ? outcome->failure : outcome.error()));
  }
  zcore::TxReceipt receipt;
  receipt.tx_hash = ztx::hash_tx(tx);
  receipt.block_number = context.block_number;
  receipt.block_hash = context.block_hash;
  receipt.tx_index = 0;
  receipt.from = tx.sender;
  receipt.to = tx.receiver;
  receipt.gas_used = outcome->gas_used;
  receipt.cumulative_gas_used = outcome->gas_used;
  if (outcome->created) receipt.contract_address = evm_address_text(*outcome->created);
  receipt.logs = stored_logs(outcome->logs);
  // Failed runs have returned above, so a receipt stored here says 1.
  receipt.status = outcome->success ? 1 : 0;
  receipt.logs_bloom = empty_bloom();
  chain.evm->record_receipt(std::move(receipt));
  record_trade_volume(chain, tx.amount, 0);
  release(chain, sp);
  return {};
}

}  // namespace detail

// An error in the verifier and a plain "no" give the same refusal. The id is computed while the
// transaction is whole, before it is moved, and travels with it so that submit_transfer need not
// hash again.
ztypes::Result<VerifiedTransfer> verify_transfer(ztx::ZTx tx) {
  if (tx.signature.empty()) return ztypes::err("Missing signature");
  auto verdict = ztypes::verify_signature(ztx::signing_bytes(tx), tx.signature, tx.sender);
  if (!verdict.ok() || !*verdict) return ztypes::err("Signature verification failed");
  std::string id = ztx::hash_tx(tx);
  return VerifiedTransfer(std::move(tx), std::move(id));
}

// Checks no signature: the caller answers for the sender. The other checks of submit_transfer
// still apply.
VerifiedTransfer preauthenticated_transfer(ztx::ZTx tx) {
  std::string id = ztx::hash_tx(tx);
  return VerifiedTransfer(std::move(tx), std::move(id));
}

// Does the slow lookups ahead of submit_transfer. If no prefix holds the id, the transfer carries
// the store and its mark, and only what was written since needs checking. A hit or a failed read
// refuses nothing here; it leaves `unseen_` unset, so submit_transfer makes the full check and
// reports the result.
void read_guard_ahead(VerifiedTransfer& transfer, zcore::KvStore& store) {
  // The mark first: a write it covers is seen by the read after it.
  const std::uint64_t mark = store.last_write_mark();
  for (const std::string_view prefix : detail::kProcessedIdPrefixes) {
    auto found = store.get(std::string(prefix) + transfer.id_);
    if (!found.ok() || found->has_value()) return;
  }
  transfer.unseen_ = VerifiedTransfer::Unseen{&store, mark};
}

ztypes::Result<bool> transaction_processed(Blockchain& chain, const std::string& id) {
  return detail::tx_seen(chain, id);
}

ztypes::Result<std::string> submit_transfer(Blockchain& chain, ztx::ZTx tx, bool sender_preauthenticated) {
  if (sender_preauthenticated) return submit_transfer(chain, preauthenticated_transfer(std::move(tx)));
  auto verified = verify_transfer(std::move(tx));
  // The precise reason from verify_transfer is replaced by one general message.
  if (!verified) return ztypes::err("Invalid transaction");
  return submit_transfer(chain, std::move(*verified));
}

// All refusals up to the savepoint leave the chain untouched. After it, the transfer is applied,
// its id marked, and the block sealed, with seal_single_tx_block closing the savepoint.
ztypes::Result<std::string> submit_transfer(Blockchain& chain, VerifiedTransfer transfer) {
  using namespace detail;
  ztx::ZTx& tx = transfer.tx_;
  // Refers to the transfer's own id member, so it stays valid after `tx` is moved into the block.
  const std::string& id = transfer.id_;
  if (auto s = check_address_lengths(tx); !s.ok()) return ztypes::err(s.error());
  // Coins sent where no key can ever spend them would be gone for good.
  if (tx.data_payload.empty() && !is_account_address(tx.receiver)) return ztypes::err("Invalid receiver address");
  // Free blocks would let anyone grow the chain without bound.
  if (tx.amount == 0 && tx.fee == 0) return ztypes::err("Transfer moves nothing: amount and fee are both 0");
  auto unseen = transfer.unseen_ ? check_tx_unseen_since(chain, id, transfer.unseen_->store, transfer.unseen_->mark)
                                 : check_tx_unseen(chain, id);
  if (!unseen.ok()) return ztypes::err(unseen.error());

  Amount total = 0;
  const Amount balance = balance_of(chain, tx.sender);
  if (!checked_total(tx, total) || balance < total) return ztypes::err("Insufficient balance");
  if (spendable(chain, tx.sender) < total) {
    // The balance covers the total, so a promotion lock or a proposal deposit holds the difference.
    auto promo = chain.promo.promo_locked.find(balance_key(tx.sender));
    // When both a lock and a deposit hold coins, the lock is the one reported. Amounts in these
    // messages are cut to whole coins.
    if (promo == chain.promo.promo_locked.end())
      return ztypes::err(fmt::format("Insufficient balance: {} ZANVO held as deposit of open governance proposals",
                                     ztypes::amount_to_text(held_for_proposals(chain, tx.sender) / ztypes::kUnitsPerCoin)));
    return ztypes::err(fmt::format(
        "Solde insuffisant — {} zVn verrouillés (bonus promo). Complétez votre identité et achetez des zVn pour "
        "débloquer.",
        ztypes::amount_to_text(promo->second.bonus_locked / ztypes::kUnitsPerCoin)));
  }

  auto sp = open_savepoint(chain);
  if (auto contract = paid_contract(chain, tx)) {
    // The code runs in the block that seals it, which its receipt names.
    zblock::ZBlock block = single_tx_block(chain, std::move(tx));
    // Hashed before the contract runs because the run is given the hash. Changing the block after
    // this point would make the two disagree.
    std::string hash = zblock::hash_block(block);
    const ApplyContext sealed{block.index, hash, block.timestamp};
    if (auto paid = pay_contract(chain, block.transactions[0], *contract, sealed); !paid.ok()) {
      rollback(chain, sp);
      return ztypes::err(paid.error());
    }
    mark_tx_seen(chain, id);
    note_sent(chain, block.transactions[0]);
    return seal_single_tx_block(chain, sp, std::move(block), std::move(hash));
  }
  // The height is still the index this block will take; sealing raises it later.
  apply_sealed_transfer(chain, tx, chain.height);
  mark_tx_seen(chain, id);
  note_sent(chain, tx);

  zblock::ZBlock block = single_tx_block(chain, std::move(tx));
  std::string hash = zblock::hash_block(block);
  return seal_single_tx_block(chain, sp, std::move(block), std::move(hash));
}

// The sum is checked for overflow and against the reserve before anything changes, so the credits
// are made together or not at all. An address listed twice is credited twice. No block is made.
ztypes::Status credit_from_treasury(Blockchain& chain, const std::vector<std::pair<std::string, Amount>>& credits) {
  using namespace detail;
  Amount total = 0;
  for (const auto& [address, amount] : credits) {
    if (ztypes::kAmountMax - total < amount) return ztypes::err("Insufficient balance");
    total += amount;
  }
  const std::string treasury(zcore::kTreasuryAddress);
  const Amount reserve = balance_of(chain, treasury);
  if (reserve < total) return ztypes::err("Insufficient balance");
  auto sp = open_savepoint(chain);
  // Must come before the credits: were the treasury itself on the list, setting its balance
  // afterwards would wipe out that credit. With a reserve of 100 and credits of 30 and 20, it is
  // set to 50 first.
  set_balance(chain, treasury, reserve - total);
  for (const auto& [address, amount] : credits) credit(chain, address, amount);
  auto status = commit_batch(chain, {});
  if (!status.ok()) {
    rollback(chain, sp);
    return status;
  }
  release(chain, sp);
  return {};
}

}  // namespace zchain
