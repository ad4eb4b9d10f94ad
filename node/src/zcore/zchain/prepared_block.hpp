#pragma once
// A peer block with the work that needs no chain state done ahead: its hash,
// its transaction ids and the verdicts of its signatures. Preparing touches
// nothing shared, so callers do it on any thread before they take the chain
// lock; add_peer_block then only checks and applies.
#include <string>
#include <string_view>
#include <vector>

#include "zcore/zblock/zblock.hpp"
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
/// (those the memo knows are taken as checked; new valid ones are added).
PreparedBlock prepare_peer_block(zblock::ZBlock block, SignatureMemo* memo = nullptr);

/// Checks and applies a prepared block from a peer, all or nothing.
ztypes::Status add_peer_block(Blockchain& chain, PreparedBlock block);

/// Made only by prepare_peer_block, so its verdicts always belong to its block.
class PreparedBlock {
 public:
  const zblock::ZBlock& block() const { return block_; }
  const std::string& hash() const { return hash_; }

 private:
  friend PreparedBlock prepare_peer_block(zblock::ZBlock block, SignatureMemo* memo);
  friend ztypes::Status add_peer_block(Blockchain& chain, PreparedBlock block);
  PreparedBlock() = default;

  zblock::ZBlock block_;
  std::string hash_;
  std::vector<std::string> tx_ids_;  // hash_tx of each transaction
  std::vector<char> signature_ok_;   // the user signature of each transaction verifies
};

}  // namespace zchain
