#include "node/tx_id_cache.hpp"

#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace node {

void TxIdCache::take_in(const zchain::Blockchain& chain) {
  const std::size_t held = chain.blocks.size();
  const std::size_t first = held > kept_blocks_ ? held - kept_blocks_ : 0;
  const std::uint64_t dropped = chain.figures.dropped;
  by_sequence_.erase(by_sequence_.begin(), by_sequence_.lower_bound(dropped + first));
  by_sequence_.erase(by_sequence_.lower_bound(dropped + held), by_sequence_.end());
  // Newest first: a block kept with the same hash vouches for every older
  // one (each hash covers its parent's), so a change that appended nothing
  // costs one comparison.
  for (std::size_t p = held; p-- > first;) {
    const std::string& hash = zchain::held_block_hash(chain, p);
    Entry& entry = by_sequence_[dropped + p];
    const auto& transactions = chain.blocks[p].transactions;
    if (!hash.empty() && entry.block_hash == hash && entry.ids.size() == transactions.size()) break;
    entry.block_hash = hash;
    entry.ids.clear();
    entry.ids.reserve(transactions.size());
    for (const auto& tx : transactions) entry.ids.push_back(ztx::hash_tx(tx));
  }
}

const std::vector<std::string>* TxIdCache::ids(std::uint64_t sequence) const {
  auto it = by_sequence_.find(sequence);
  return it == by_sequence_.end() ? nullptr : &it->second.ids;
}

}  // namespace node
