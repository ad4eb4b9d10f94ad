#pragma once
// Transactions signed by Ethereum wallets: a plain payment is sealed as a
// native transfer; one with data or without a receiver runs on the EVM at
// once, as a call or a creation, and is sealed whether it succeeds or reverts.
#include <cstdint>
#include <string>

#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/raw_tx.hpp"

namespace zchain {

/// The lowest nonce the wallet sender may use next (0 when it has sent none).
std::uint64_t next_raw_nonce(const Blockchain& chain, const std::string& sender);

/// Applies a wallet transaction whose signer is proven: checks its id and
/// nonce, then seals it in a one-transaction block written with its state in
/// one batch; returns the block hash. Refusals, changing nothing:
/// "Transaction already processed", "nonce too low: expected at least {n}",
/// "Insufficient balance", the EVM engine's refusal before execution, and the
/// transfer's own refusals.
ztypes::Result<std::string> submit_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx);

/// True when the wallet transaction runs on the EVM (data, or no receiver).
bool raw_tx_runs_on_evm(const ztx::ZTx& tx);

/// Raises the senders' next nonces past the wallet transactions of a block.
void note_raw_nonces(Blockchain& chain, const zblock::ZBlock& block);

namespace detail {
/// The EVM effect of a sealed wallet transaction: the fee always, value and
/// the call's changes only on success, the receipt with its status. Fails,
/// changing nothing, when the sender cannot pay or the engine refuses to start.
ztypes::Status apply_raw_evm_tx(Blockchain& chain, const ztx::ZTx& tx, std::uint64_t block_index,
                                const std::string& block_hash);
}  // namespace detail

}  // namespace zchain
