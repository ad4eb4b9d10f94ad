#pragma once
// A peer block with the work that needs no chain state done ahead: its hash,
// its transaction ids, the verdicts of its signatures and its wallet
// transactions decoded with their signers recovered. Preparing touches
// nothing shared, so callers do it on any thread before they take the chain
// lock; add_peer_block then only checks and applies.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zcore/zblock/zblock.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "ztypes/result.hpp"
#include "ztypes/zsign.hpp"

namespace zchain {

struct Blockchain;

/// Signatures found valid before (a transfer gossiped before its block, a
/// block that arrives twice). Implementations are thread-safe and bounded;
/// forgetting is always safe, a false "known" never is.
class SignatureMemo {
 public:
  virtual ~SignatureMemo() = default;
  /// True only when this transaction id, with this signature, was remembered.
  virtual bool known_valid(std::string_view tx_id, std::string_view signature) = 0;
  virtual void remember_valid(std::string_view tx_id, std::string_view signature) = 0;
  /// The senders' public keys, for signatures this memo does not know yet.
  virtual ztypes::PublicKeyMemo* public_keys() { return nullptr; }
};

class PreparedBlock;

/// Hashes the block and its transactions and checks every user signature
/// (those the memo knows are taken as checked; new valid ones are added); a
/// wallet transaction is decoded and its signer recovered, once, and its
/// proven form kept for add_peer_block.
/// Without `check_signatures` only the block's hash is made (for a block that
/// does not link, nothing more is needed): add_peer_block then does the rest
/// itself should the block link after all.
PreparedBlock prepare_peer_block(zblock::ZBlock block, SignatureMemo* memo = nullptr, bool check_signatures = true);

/// Checks the signatures of a block prepared without them, as
/// prepare_peer_block would have (its hash is not made again); nothing when
/// they were checked already.
void check_peer_block_signatures(PreparedBlock& block, SignatureMemo* memo = nullptr);

/// Checks and applies a prepared block from a peer, all or nothing.
ztypes::Status add_peer_block(Blockchain& chain, PreparedBlock block);

/// A peer block dated further ahead of the receiving node's clock is refused,
/// whatever path brought it.
inline constexpr std::int64_t kMaxFutureSeconds = 30;
inline constexpr std::string_view kFutureBlockText = "Block timestamp in the future (more than 30 s ahead)";
/// True when the block is dated more than kMaxFutureSeconds after `now`.
bool from_the_future(const zblock::ZBlock& block, const ztypes::UtcTime& now);

/// Where a peer block stands against the chain, known from its index and
/// hashes alone, before any signature is checked.
enum class PeerBlockPlace {
  Held,   // this very block is held: it came again, over another path
  Links,  // it names the tip as its parent
  Ahead,  // beyond the next index: blocks are missing in between
  Fork,   // at the tip's index or the next one, on another branch
  Stale,  // below the tip, not held: it would rewrite history
};
PeerBlockPlace place_peer_block(const Blockchain& chain, std::uint64_t index, std::string_view previous_hash,
                                std::string_view hash);

/// A peer seen on another branch (its block at `index`, hash and parent):
/// one line and one fork event, once until the peer is seen on this chain.
void note_peer_fork(Blockchain& chain, std::string_view peer, std::uint64_t index, std::string their_hash,
                    std::string their_previous);
/// The peer was seen on this chain (a block of it linked or was held).
void note_peer_on_chain(Blockchain& chain, std::string_view peer);

/// Made only by prepare_peer_block, so its verdicts always belong to its block.
class PreparedBlock {
 public:
  const zblock::ZBlock& block() const { return block_; }
  const std::string& hash() const { return hash_; }
  /// Who sent the block ("" unknown): its refusals are reported per sender.
  const std::string& source() const { return source_; }
  void set_source(std::string peer) { source_ = std::move(peer); }
  /// The proven form of the wallet transaction at `position`; none for any
  /// other transaction, one whose proof failed, or before signatures are checked.
  const ztx::SignedRawTx* wallet_tx(std::size_t position) const;

 private:
  friend PreparedBlock prepare_peer_block(zblock::ZBlock block, SignatureMemo* memo, bool check_signatures);
  friend ztypes::Status add_peer_block(Blockchain& chain, PreparedBlock block);
  friend void check_peer_block_signatures(PreparedBlock& block, SignatureMemo* memo);
  PreparedBlock() = default;
  // Ids, signature verdicts and proven wallet transactions of the block held,
  // wallet signers recovered with `recover`.
  void check_signatures(SignatureMemo* memo, const ztx::SignerRecovery& recover);

  zblock::ZBlock block_;
  std::string hash_;
  std::string source_;
  std::vector<std::string> tx_ids_;  // hash_tx of each transaction
  std::vector<char> signature_ok_;   // the user signature of each transaction verifies
  // Proven wallet transactions with their positions, in block order.
  std::vector<std::pair<std::size_t, ztx::SignedRawTx>> wallet_txs_;
  bool signatures_checked_ = false;
};

}  // namespace zchain
