// Wallet transactions: Ethereum's rules for gas, fees and nonces, the plain
// payment, the EVM run of calls and creations, and the nonce each wallet
// sender may use next.
#include "zcore/zchain/raw_transfer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zcore/chain_rules.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace zchain {
namespace {


// A time before the epoch becomes 0, because casting a negative count to unsigned would hand the
// EVM a moment in the far future.
zcore::EvmBlock evm_block(const Blockchain& chain, const zblock::ZBlock& block) {
  const auto seconds = block.timestamp.seconds;
  return {chain.books.env.chain_id, block.index, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)};
}

}  // namespace

namespace detail {

// Needs no chain state and returns the first rule broken, so the order of the checks decides which
// text a transaction with several faults gets.
ztypes::Status check_gas_rules(const ztx::RawEthTx& f) {
  // A nonce that cannot advance would let one signature pay again and again.
  if (f.nonce == UINT64_MAX) return ztypes::err("nonce has max value");
  if (f.gas_limit > zcore::kBlockGasLimit)
    return ztypes::err(fmt::format("exceeds block gas limit: gas {}, block gas limit {}", f.gas_limit, zcore::kBlockGasLimit));
  if (const std::uint64_t needed = ztx::intrinsic_gas(f); f.gas_limit < needed)
    return ztypes::err(fmt::format("intrinsic gas too low: gas {}, minimum needed {}", f.gas_limit, needed));
  // An empty receiver means a creation, where the data is the code to run; the data of a call is
  // not held to this limit.
  if (f.to.empty() && f.data.size() > zcore::kMaxInitCodeSize)
    return ztypes::err(fmt::format("max initcode size exceeded: code size {}, limit {}", f.data.size(), zcore::kMaxInitCodeSize));
  if (f.type == 2 && f.max_priority_fee_per_gas > f.max_fee_per_gas)
    return ztypes::err("max priority fee per gas higher than max fee per gas");
  if (ztx::fee_cap(f) < zcore::kBaseFeePerGas)
    return ztypes::err(fmt::format("max fee per gas less than block base fee: maxFeePerGas {}, baseFee {}",
                                   ztypes::amount_to_text(ztx::fee_cap(f)), zcore::kBaseFeePerGas));
  return {};
}

}  // namespace detail

namespace detail {

// Tests each step before doing it, since unsigned arithmetic would wrap to a small cost that a
// poor account could meet. A gas limit of 21000, a cap of 10 and a value of 5 give 210005.
std::optional<Amount> upfront_cost(const ztx::RawEthTx& f) {
  const Amount cap = ztx::fee_cap(f);
  // Dividing the maximum finds the overflow without causing it; a zero gas limit is let past first
  // because it cannot be a divisor.
  if (f.gas_limit != 0 && cap > ztypes::kAmountMax / f.gas_limit) return std::nullopt;
  const Amount fees = cap * f.gas_limit;
  if (ztypes::kAmountMax - fees < f.value) return std::nullopt;
  return fees + f.value;
}

}  // namespace detail

namespace {

// Expects no more bytes than the address array holds. Callers test for an empty receiver first, as
// it would come out as the zero address.
zcore::EvmAddress address_of(const ztx::Bytes& bytes) {
  zcore::EvmAddress a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

zcore::EvmCall wallet_call(const Blockchain& chain, const ztx::SignedRawTx& signed_tx, const zblock::ZBlock& block) {
  const ztx::RawEthTx& f = signed_tx.fields();
  zcore::EvmCall call;
  call.caller = signed_tx.signer();
  if (!f.to.empty()) call.to = address_of(f.to);
  call.value = f.value;
  call.input = f.data;
  call.gas_limit = f.gas_limit;
  call.max_fee_per_gas = ztx::fee_cap(f);
  // For the other types the whole gas price serves as the priority limit, so adding the base fee
  // leaves the cap to decide the price.
  call.max_priority_fee_per_gas = f.type == 2 ? f.max_priority_fee_per_gas : f.gas_price;
  for (const auto& item : f.access_list) {
    zcore::EvmAccessListEntry entry;
    entry.address = address_of(item.address);
    for (const auto& key : item.storage_keys) {
      std::array<std::uint8_t, 32> k{};
      std::copy(key.begin(), key.end(), k.begin());
      entry.storage_keys.push_back(k);
    }
    call.access_list.push_back(std::move(entry));
  }
  call.caller_nonce = f.nonce;
  call.block = evm_block(chain, block);
  return call;
}

}  // namespace

namespace detail {

ztypes::Result<ztx::SignedRawTx> prove_wallet_tx(const Blockchain& chain, const ztx::ZTx& tx) {
  auto proven = ztx::prove_raw_eth_transfer(tx, chain.books.env.recover_signer);
  if (!proven || !proven->signed_for(chain.books.env.chain_id)) return ztypes::err("Invalid transaction");
  return proven;
}

// Settles which proven form to use, then applies it with the hash computed from the block itself.
// The block must hold a transaction, as the first is taken without a test.
ztypes::Status apply_sealed_wallet_tx(Blockchain& chain, const zblock::ZBlock& block, bool from_peer,
                                      const ztx::SignedRawTx* proven) {
  const ztx::ZTx& tx = block.transactions.front();
  std::optional<ztx::SignedRawTx> proven_here;
  if (proven == nullptr) {
    if (from_peer) return ztypes::err("Invalid transaction");
    auto read = prove_wallet_tx(chain, tx);
    if (!read) return std::move(read).take_error();
    // `proven_here` is declared outside this branch so that the proof behind the pointer lasts
    // through the apply below.
    proven = &proven_here.emplace(std::move(*read));
  } else if (!(proven->tx() == tx)) {
    return ztypes::err("Invalid transaction");
  }
  // The full balance counts here, while `submit_raw_eth_tx` leaves out locked coins before it
  // seals.
  return apply_raw_eth_tx(chain, *proven, block, zblock::hash_block(block), /*spendable_only=*/false);
}

// `submit_raw_eth_tx` makes these two checks itself, with its id and nonce tests between them, and
// so goes straight to `run_raw_eth_tx`.
ztypes::Status apply_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx, const zblock::ZBlock& block,
                                const std::string& block_hash, bool spendable_only) {
  if (!signed_tx.signed_for(chain.books.env.chain_id)) return ztypes::err("Invalid transaction");
  if (auto s = check_gas_rules(signed_tx.fields()); !s.ok()) return s;
  return run_raw_eth_tx(chain, signed_tx, block, block_hash, spendable_only);
}

ztypes::Status run_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx, const zblock::ZBlock& block,
                              const std::string& block_hash, bool spendable_only) {
  const ztx::ZTx& tx = signed_tx.tx();
  const ztx::RawEthTx& f = signed_tx.fields();
  const auto cost = upfront_cost(f);
  const Amount available = spendable_only ? spendable(chain, tx.sender) : balance_of(chain, tx.sender);
  // The test uses the gas limit and the highest fee, not what is finally paid. With limit 100, max
  // fee 20 and value 5 the balance must reach 2005, even if the run then uses 60 gas at a price of
  // 9 and burns 540.
  if (!cost || available < *cost)
    return ztypes::err(fmt::format("insufficient funds for gas * price + value: balance {}, cost {}",
                                   ztypes::amount_to_text(available),
                                   cost ? ztypes::amount_to_text(*cost) : std::string("above 2^128 - 1")));
  const Amount price = ztx::effective_gas_price(f, zcore::kBaseFeePerGas);

  // This path returns without recording a receipt; that happens for EVM runs alone.
  if (f.data.empty() && !f.to.empty() && !chain.evm->has_code(address_of(f.to))) {
    // A plain payment uses its intrinsic gas and nothing more.
    apply_sealed_transfer(chain, tx, block.index, price * ztx::intrinsic_gas(f));
    return {};
  }

  ChainBalances balances(chain);
  auto outcome = chain.evm->execute(wallet_call(chain, signed_tx, block), balances);
  // An error here means the engine refused the transaction, and the caller gets a failure. A run
  // that started and failed comes back as an outcome instead: it gets a receipt with status 0 and
  // this method still reports success, so the block is sealed.
  if (!outcome) return ztypes::err(outcome.error());

  zcore::TxReceipt receipt;
  // Wallets know the transaction by its Ethereum hash; its receipt is kept under it.
  receipt.tx_hash = "zTx" + ztypes::hex_encode(signed_tx.eth_hash());
  receipt.block_number = block.index;
  receipt.block_hash = block_hash;
  // The block holds this one transaction, so its index is 0 and the cumulative gas equals its own.
  receipt.tx_index = 0;
  receipt.from = "0x" + tx.sender.substr(4);
  receipt.to = f.to.empty() ? std::string() : "0x" + ztypes::hex_encode(f.to);
  receipt.gas_used = outcome->gas_used;
  receipt.cumulative_gas_used = outcome->gas_used;
  if (outcome->success && outcome->created) receipt.contract_address = evm_address_text(*outcome->created);
  receipt.logs = stored_logs(outcome->logs);
  receipt.status = outcome->success ? 1 : 0;
  receipt.logs_bloom = empty_bloom();
  chain.evm->record_receipt(std::move(receipt));
  return {};
}

}  // namespace detail

ztypes::Result<std::string> submit_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx) {
  using namespace detail;
  const ztx::ZTx& tx = signed_tx.tx();
  if (!signed_tx.signed_for(chain.books.env.chain_id)) return ztypes::err("Invalid transaction");
  const std::string id = ztx::hash_tx(tx);
  auto seen = tx_seen(chain, id);
  if (!seen.ok()) return ztypes::err(seen.error());
  if (*seen) return ztypes::err("already known");
  // A nonce the account already used would let one payment be signed twice.
  const std::uint64_t next = next_raw_nonce(chain, tx.sender);
  if (tx.nonce < next) return ztypes::err(fmt::format("nonce too low: expected at least {}", next));
  // Placed between the two nonce tests: with 5 expected, nonce 4 is refused before the gas rules
  // and nonce 6 after them, so the maximum nonce normally gets its own text rather than "nonce too
  // high".
  if (auto s = check_gas_rules(signed_tx.fields()); !s.ok()) return ztypes::err(s.error());
  // A gap would be sealed at once, and every nonce skipped would be lost.
  if (tx.nonce > next) return ztypes::err(fmt::format("nonce too high: expected {}", next));

  zblock::ZBlock block = single_tx_block(chain, tx);
  // Hashed before the run because the receipt stores the block hash; the block must not change
  // between here and sealing.
  std::string hash = zblock::hash_block(block);
  // Opened before the run touches balances or contract state, so that a refusal can be rolled
  // back.
  auto sp = open_savepoint(chain);
  if (auto s = run_raw_eth_tx(chain, signed_tx, block, hash, /*spendable_only=*/true); !s.ok()) {
    rollback(chain, sp);
    return ztypes::err(s.error());
  }
  // Marked after the run succeeds, so a refused transaction can be sent again, and before sealing,
  // which takes over the savepoint.
  mark_tx_seen(chain, id);
  note_sent(chain, tx);
  return seal_single_tx_block(chain, sp, std::move(block), std::move(hash));
}

}  // namespace zchain
