/*
 * Keeps both read indexes in step with the chain through one shared update.
 */
#include "node/read_indexes.hpp"

#include "zcore/zchain/blockchain.hpp"

namespace node {

void ReadIndexes::take_in(const zchain::Blockchain& chain) {
  // One hold spans both updates, so no reader holding mu finds them at different blocks.
  util::MutexLock lock(mu);
  addresses.catch_up(chain);
  tx_ids.take_in(chain);
}

std::shared_ptr<ChainRecord> new_chain_record(zchain::Blockchain chain, std::shared_ptr<ReadIndexes> indexes,
                                              std::function<void(const zchain::Blockchain&)> also) {
  // Must run before chain is moved from below.
  indexes->take_in(chain);
  return std::make_shared<ChainRecord>(
      [indexes, also = std::move(also)](const zchain::Blockchain& changed) {
        indexes->take_in(changed);
        if (also) also(changed);
      },
      std::move(chain));
}

}  // namespace node
