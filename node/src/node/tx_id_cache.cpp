#include "node/tx_id_cache.hpp"

#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace node {

const std::vector<std::string>& TxIdCache::ids(const zchain::Blockchain& chain, std::size_t position) {
  const auto& transactions = chain.blocks[position].transactions;
  const std::string& block_hash = zchain::held_block_hash(chain, position);
  Entry& entry = by_sequence_[chain.figures.dropped + position];
  if (entry.block_hash != block_hash || entry.ids.size() != transactions.size() || block_hash.empty()) {
    entry.block_hash = block_hash;
    entry.ids.clear();
    entry.ids.reserve(transactions.size());
    for (const auto& tx : transactions) entry.ids.push_back(ztx::hash_tx(tx));
  }
  return entry.ids;
}

void TxIdCache::forget_before(std::uint64_t sequence) {
  by_sequence_.erase(by_sequence_.begin(), by_sequence_.lower_bound(sequence));
}

}  // namespace node
