#pragma once
// What the read routes look up beside the chain (where each address appears,
// the ids of the newest blocks' transactions), kept in step with the chain
// by the chain record's watcher: every change of the chain, whichever path
// made it, is taken in before the chain lock is let go.
#include <cstddef>
#include <functional>
#include <memory>

#include "node/address_index.hpp"
#include "node/tx_id_cache.hpp"
#include "util/mutex.hpp"
#include "util/record.hpp"

namespace zchain {
struct Blockchain;
}

namespace node {

/// The chain's record: read only to whoever holds it const (the node
/// context's handlers); changed through `change` by the write path, the
/// peer layer and catch-up.
using ChainRecord = util::Record<zchain::Blockchain>;

/// Blocks whose transaction ids are kept: the transaction listing's reach.
inline constexpr std::size_t kTxIdBlocks = 50;

struct ReadIndexes {
  // Taken inside the chain lock only, never the other way round.
  util::Mutex mu;
  AddressIndex addresses GUARDED_BY(mu);
  TxIdCache tx_ids GUARDED_BY(mu){kTxIdBlocks};

  /// Takes in what changed in `chain` (chain lock held).
  void take_in(const zchain::Blockchain& chain) EXCLUDES(mu);
};

/// A chain record whose changes `indexes` follow; `indexes` take in `chain`
/// as it stands now. `also` (when given) sees each change after them, with
/// the chain lock still held.
std::shared_ptr<ChainRecord> new_chain_record(zchain::Blockchain chain, std::shared_ptr<ReadIndexes> indexes,
                                              std::function<void(const zchain::Blockchain&)> also = {});

}  // namespace node
