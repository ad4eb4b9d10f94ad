// A native transfer to an address that holds code runs that code, as a plain
// Ethereum payment does, instead of crediting coins no code could move again.
// The sealed block carries the transfer alone: whether the receiver holds code
// follows from the state before the block, so the producer, replay and peers
// run the same code with the same gas and reach the same state.
#include <fmt/format.h>

#include "zcore/chain_settings.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "ztypes/hex.hpp"

namespace zchain::detail {

namespace {

constexpr std::string_view kRefused = "Transfer refused by the receiving contract: ";

std::optional<zcore::EvmAddress> account_bytes(std::string_view address) {
  if (!is_account_address(address)) return std::nullopt;
  zcore::EvmAddress out{};
  if (!ztypes::hex_decode_into(address.substr(address.size() - 40), out).ok()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<zcore::EvmAddress> paid_contract(const Blockchain& chain, const ztx::ZTx& tx) {
  if (!chain.evm || is_marker(tx) || ztx::is_raw_eth_transfer(tx)) return std::nullopt;
  auto receiver = account_bytes(tx.receiver);
  if (!receiver || !chain.evm->has_code(*receiver)) return std::nullopt;
  return receiver;
}

ztypes::Status pay_contract(Blockchain& chain, const ztx::ZTx& tx, const zcore::EvmAddress& contract,
                            const ApplyContext& at) {
  const auto sender = account_bytes(tx.sender);
  if (!sender) return ztypes::err(fmt::format("{}the sender is no account", kRefused));
  auto sp = open_savepoint(chain);
  // The transfer's own fee, as for any native transfer; the run is unpriced.
  debit(chain, tx.sender, tx.fee);
  zcore::EvmCall call;
  call.caller = *sender;
  call.to = contract;
  call.value = tx.amount;
  call.gas_limit = zcore::kNativePaymentGasLimit;
  call.keep_caller_nonce = true;
  call.block = evm_block_at(chain, at.block_number, at.block_time);
  ChainBalances balances(chain);
  auto outcome = chain.evm->execute(call, balances);
  if (!outcome.ok() || !outcome->success) {
    rollback(chain, sp);
    return ztypes::err(fmt::format("{}{}", kRefused, outcome.ok() ? outcome->failure : outcome.error()));
  }
  zcore::TxReceipt receipt;
  receipt.tx_hash = ztx::hash_tx(tx);
  receipt.block_number = at.block_number;
  receipt.block_hash = at.block_hash;
  receipt.tx_index = 0;
  receipt.from = evm_address_text(*sender);
  receipt.to = evm_address_text(contract);
  receipt.gas_used = outcome->gas_used;
  receipt.cumulative_gas_used = outcome->gas_used;
  receipt.logs = stored_logs(outcome->logs);
  receipt.status = 1;
  receipt.logs_bloom = empty_bloom();
  chain.evm->record_receipt(std::move(receipt));
  record_trade_volume(chain, tx.amount, at.block_number);
  release(chain, sp);
  return {};
}

}  // namespace zchain::detail
