#pragma once
// Transactions signed by Ethereum wallets, under Ethereum's rules for gas and
// fees: a plain payment to an address without code is sealed as a native
// transfer; one with data, without a receiver or to an address that holds
// code runs on the EVM at once, and is sealed whether it succeeds or fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/raw_tx.hpp"

namespace zchain {

/// The next nonce of an account: the transaction count an Ethereum client is
/// given for an address ("0x" or "zPub" in any case, or any other text), with
/// which its wallet signs its next transaction. It is the account's own count
/// (account_nonces.cpp: every transaction it signed, native or wallet, not the
/// node's records), kept in the chain state whatever blocks memory still
/// holds; for an address that holds code, its contract nonce (1 at creation,
/// one more per contract it creates).
std::uint64_t eth_transaction_count(const Blockchain& chain, std::string_view address);
/// The same for a wallet sender's text: its account's count.
std::uint64_t next_raw_nonce(const Blockchain& chain, const std::string& sender);

/// Applies a wallet transaction whose signer is proven: checks its id and
/// nonce (the account's count: below it "nonce too low: expected at least
/// {n}", above it "nonce too high: expected {n}"), then seals it in a
/// one-transaction block written with its state in one batch; returns the
/// block hash. Refusals, changing nothing: "already known", the nonce texts,
/// the rules of `apply_raw_eth_tx` (the balance counted without the coins a
/// promotion lock holds), and the store's failure. The signer is
/// the one recovered at the door: nothing here recovers it again.
ztypes::Result<std::string> submit_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx);

namespace detail {
/// Ethereum's limits on what one transaction may ask for, whatever the
/// balance: the refusals of `apply_raw_eth_tx` before "insufficient funds".
ztypes::Status check_gas_rules(const ztx::RawEthTx& fields);

/// What the balance must cover before the transaction runs: value + gas
/// limit × max fee; none past 2^128 - 1, which no balance covers.
std::optional<Amount> upfront_cost(const ztx::RawEthTx& fields);

/// The effect of a wallet transaction sealed as the one transaction of
/// `block`, the same on the producer, at replay and on peers. Refusals,
/// changing nothing: "Invalid transaction" (its signature does not hold on
/// this chain), the rules of `check_gas_rules` ("nonce has max value",
/// "exceeds block gas limit: …", "intrinsic gas too low: …", "max initcode
/// size exceeded: …", "max priority fee per gas higher than max fee per gas",
/// "max fee per gas less than block base fee: …"), then those of
/// `run_raw_eth_tx`.
ztypes::Status apply_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx, const zblock::ZBlock& block,
                                const std::string& block_hash, bool spendable_only);

/// The same once the gas rules are known to hold: "insufficient funds for gas
/// * price + value: …" (the balance must cover value + gas limit × max fee;
/// with `spendable_only` the coins a promotion lock holds do not count), or
/// the engine's refusal. Then it pays gas used × its price (min(max fee, base
/// fee + priority fee)), burned: a plain payment its intrinsic gas with the
/// transfer's royalty on the value, an EVM run what its receipt says, the
/// value and the run's changes only on success.
ztypes::Status run_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx, const zblock::ZBlock& block,
                              const std::string& block_hash, bool spendable_only);

/// The wallet transaction of a sealed `block`, as its producer applied it,
/// with its proven form `proven` when the caller has it. A peer's block must
/// bring it (proven where the block was prepared, off the chain lock): without
/// it, or with the form of another transfer, it is refused with "Invalid
/// transaction". At replay (`from_peer` false) the chain proves it here.
ztypes::Status apply_sealed_wallet_tx(Blockchain& chain, const zblock::ZBlock& block, bool from_peer,
                                      const ztx::SignedRawTx* proven);

/// The proven form of a block's wallet transaction when the chain must prove
/// it itself (replay, a peer block prepared without its checks), with the
/// chain's own signer recovery; "Invalid transaction" when it does not hold
/// on this chain.
ztypes::Result<ztx::SignedRawTx> prove_wallet_tx(const Blockchain& chain, const ztx::ZTx& tx);
}  // namespace detail

}  // namespace zchain
