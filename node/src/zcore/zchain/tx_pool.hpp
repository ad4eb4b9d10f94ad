#pragma once
// Wallet transactions whose nonce is ahead of their sender's next one wait
// here for the gap to fill, as Ethereum nodes' pools hold them, then are
// sealed each in a block of its own like any wallet transaction. The queue is
// bounded per sender, in number and in bytes, its entries live three hours,
// and it is stored entry by entry under "state:ethpool:" so that what the
// node answered as accepted survives a restart.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zcore/ztx/raw_tx.hpp"
#include "ztypes/result.hpp"

namespace zblock {
struct ZBlock;
}

namespace zchain {

struct Blockchain;

inline constexpr std::string_view kTxPoolPrefix = "state:ethpool:";

struct TxPoolLimits {
  std::size_t per_sender = 64;
  std::size_t total = 1024;
  std::size_t bytes = std::size_t{16} << 20;  // raw transaction bytes, all entries together
  std::int64_t lifetime_secs = 3 * 3600;
};

struct PooledTx {
  ztx::SignedRawTx signed_tx;
  std::int64_t received_at = 0;  // seconds since 1970, by the chain's clock
  std::size_t raw_size = 0;
};

struct TxPool {
  TxPoolLimits limits;
  /// Sender's balance key ("zPub" + 40 lower-case digits) -> nonce -> entry.
  std::map<std::string, std::map<std::uint64_t, PooledTx>> by_sender;
  /// "0x" + the 64 lower-case digits of the Ethereum hash -> (sender, nonce).
  std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> by_hash;
  std::size_t count = 0;
  std::size_t bytes = 0;
  bool full_reported = false;
};

/// What became of a wallet transaction handed to the chain.
struct RawTxAccepted {
  /// The block it was sealed in; none when it waits in the queue.
  std::optional<std::string> block_hash;
};

/// A wallet transaction whose signer is proven: sealed at once (as
/// `submit_raw_eth_tx`) when its nonce is not ahead of the sender's count
/// (`eth_transaction_count`), else queued and stored. A transaction with the
/// nonce of a queued one replaces it when it offers at least 10 % more in
/// both its fee cap and its tip. Refusals, changing nothing: those of
/// `submit_raw_eth_tx`, and for a queued one "already known", the gas rules,
/// "insufficient funds for gas * price + value: …", "replacement transaction
/// underpriced", "account limit exceeded: …", "txpool is full: …", or the
/// store's failure.
ztypes::Result<RawTxAccepted> submit_or_queue_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx);

/// True when a queued transaction of one of the block's senders (or, with no
/// block, of any sender) has its turn now or can never have it.
bool queued_tx_due(const Blockchain& chain, const zblock::ZBlock* block);

/// Seals the first queued transaction whose turn has come, taking it off the
/// queue in its block's batch; answers its block hash. One that can no longer
/// be sealed (its nonce was used, its sender cannot pay any more, its time
/// ran out) leaves the queue with a line saying why, and the next one is
/// tried. None when no queued transaction is due.
ztypes::Result<std::optional<std::string>> seal_due_queued_tx(Blockchain& chain);

/// The queued transaction with this Ethereum hash ("0x" + 64 hex digits, any
/// case) that has not outlived the queue's lifetime; none otherwise.
const PooledTx* find_queued_tx(const Blockchain& chain, std::string_view eth_hash);

/// The sender's count (`eth_transaction_count`) with the queued transactions
/// that continue it without a gap: the "pending" count. A queued
/// transaction after a gap is not counted, so a wallet's next transaction
/// fills the gap instead of waiting behind it.
std::uint64_t pending_transaction_count(const Blockchain& chain, std::string_view address);

/// Reads the stored queue (opening). Entries sealed or expired meanwhile are
/// removed from the store; an entry that cannot be read is an error naming it.
ztypes::Status load_tx_pool(Blockchain& chain);

/// The store key of a queued transaction.
std::string tx_pool_key(const std::string& sender, std::uint64_t nonce);

}  // namespace zchain
