// Wallet transactions: checks under the chain lock, the EVM run of calls and
// creations, and the nonce each wallet sender may use next.
#include "zcore/zchain/raw_transfer.hpp"

#include <fmt/format.h>

#include "zcore/zchain/chain_internal.hpp"

namespace zchain {
namespace {

constexpr std::string_view kEngineRefusal = "EVM execution error: ";

}  // namespace

std::uint64_t next_raw_nonce(const Blockchain& chain, const std::string& sender) {
  auto it = chain.raw_nonces.find(sender);
  return it == chain.raw_nonces.end() ? 0 : it->second;
}

bool raw_tx_runs_on_evm(const ztx::ZTx& tx) { return !tx.data_payload.empty() || tx.receiver.empty(); }

void note_raw_nonces(Blockchain& chain, const zblock::ZBlock& block) {
  for (const auto& tx : block.transactions) {
    if (!ztx::is_raw_eth_transfer(tx) || tx.nonce == UINT64_MAX) continue;
    auto& next = chain.raw_nonces[tx.sender];
    next = std::max(next, tx.nonce + 1);
  }
}

namespace detail {

ztypes::Status apply_raw_evm_tx(Blockchain& chain, const ztx::ZTx& tx, std::uint64_t block_index,
                                const std::string& block_hash) {
  const Amount balance = balance_of(chain, tx.sender);
  if (ztypes::kAmountMax - tx.amount < tx.fee || balance < tx.amount + tx.fee)
    return ztypes::err("Insufficient balance");
  zcore::EvmCall call;
  if (auto from = parse_evm_address("0x" + tx.sender.substr(4)); from.ok()) {
    call.caller = *from;
  } else {
    return ztypes::err("Invalid transaction");
  }
  if (!tx.receiver.empty()) {
    auto to = parse_evm_address("0x" + tx.receiver.substr(tx.receiver.starts_with("zPub") ? 4 : 0));
    if (!to.ok()) return ztypes::err("Invalid transaction");
    call.to = *to;
  }
  auto decoded = ztx::verify_raw_eth_transfer(tx, chain.env.chain_id);
  call.value = tx.amount;
  call.input = tx.data_payload;
  call.gas_limit = decoded.ok() ? decoded->fields.gas_limit : 0;
  call.gas_price = 0;  // the fee is charged whole on the native side
  call.caller_nonce = tx.nonce;
  call.value_from_native = true;

  const std::uint64_t mark = chain.evm->checkpoint();
  auto outcome = chain.evm->execute(call);
  if (!outcome.ok() && outcome.error().starts_with(kEngineRefusal)) {
    chain.evm->revert_to(mark);
    return ztypes::err(outcome.error());
  }
  const bool success = outcome.ok() && outcome->success;
  if (success) {
    chain.evm->commit(mark);
  } else {
    // A failed call keeps nothing but its fee.
    chain.evm->revert_to(mark);
  }
  debit(chain, tx.sender, success ? tx.amount + tx.fee : tx.fee);

  zcore::TxReceipt receipt;
  // Wallets know the transaction by its Ethereum hash; its receipt is kept under it.
  const auto eth_hash = ztx::raw_eth_hash(tx);
  receipt.tx_hash = eth_hash ? "zTx" + eth_hash->substr(2) : ztx::hash_tx(tx);
  receipt.block_number = block_index;
  receipt.block_hash = block_hash;
  receipt.tx_index = 0;
  receipt.from = "0x" + tx.sender.substr(4);
  receipt.to = call.to ? evm_address_text(*call.to) : std::string();
  receipt.gas_used = success ? outcome->gas_used : call.gas_limit;
  receipt.cumulative_gas_used = receipt.gas_used;
  if (success && outcome->created) receipt.contract_address = evm_address_text(*outcome->created);
  if (success) {
    receipt.logs = stored_logs(outcome->logs);
    for (const auto& native : outcome->native_credits) credit(chain, native.address, native.amount);
  }
  receipt.status = success ? 1 : 0;
  receipt.logs_bloom = empty_bloom();
  chain.evm->record_receipt(std::move(receipt));
  return {};
}

}  // namespace detail

ztypes::Result<std::string> submit_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx) {
  using namespace detail;
  const ztx::ZTx& tx = signed_tx.tx;
  const std::string id = ztx::hash_tx(tx);
  if (auto unseen = check_tx_unseen(chain, id); !unseen.ok()) return ztypes::err(unseen.error());
  // The same payment signed once must not be paid twice under another spelling.
  if (const std::uint64_t next = next_raw_nonce(chain, tx.sender); tx.nonce < next)
    return ztypes::err(fmt::format("nonce too low: expected at least {}", next));

  if (!raw_tx_runs_on_evm(tx)) {
    return submit_transfer(chain, preauthenticated_transfer(tx));
  }

  zblock::ZBlock block = single_tx_block(chain, tx);
  std::string hash = zblock::hash_block(block);

  auto sp = open_savepoint(chain);
  if (auto s = apply_raw_evm_tx(chain, tx, block.index, hash); !s.ok()) {
    rollback(chain, sp);
    return ztypes::err(s.error());
  }
  mark_tx_seen(chain, id);
  return seal_single_tx_block(chain, sp, std::move(block), std::move(hash));
}

}  // namespace zchain
