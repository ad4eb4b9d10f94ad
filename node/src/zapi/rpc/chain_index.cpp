/*
 * Finds held blocks and transactions by id. A block lookup asks the chain directly, while a
 * transaction lookup goes through a table that is first brought level with the chain, all under
 * the table's own mutex. Blocks enter the table in chain order and leave from the oldest end, each
 * with the list of ids it added.
 */
#include "zapi/rpc/chain_index.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/mutex.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace zapi {

namespace {

void add_block(TxIdIndex& index, const zblock::ZBlock& block, const std::string& hash) REQUIRES(index.mu) {
  std::vector<std::string> ids;
  ids.reserve(block.transactions.size());
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    std::string id = ztx::hash_tx(block.transactions[i]);
    // An id already present keeps its first position. Only ids this block inserted go on its list,
    // so dropping the block erases no entry another block made.
    if (index.txs.emplace(id, std::pair{block.index, i}).second) ids.push_back(std::move(id));
    // A wallet's transaction is also found by its Ethereum hash.
    if (auto eth_hash = ztx::raw_eth_hash(block.transactions[i])) {
      // The hash's first two characters give way to the prefix: 0xab12 would be filed as zTxab12.
      std::string eth_id = "zTx" + eth_hash->substr(2);
      if (index.txs.emplace(eth_id, std::pair{block.index, i}).second) ids.push_back(std::move(eth_id));
    }
  }
  index.ids_by_block.emplace_back(block.index, std::move(ids));
  index.next_index = block.index + 1;
  index.last_hash = hash;
}

// Brings the index level with the window: new blocks in, dropped ones out.
void forget(TxIdIndex& index, const zchain::Blockchain* chain) REQUIRES(index.mu) {
  index.chain = chain;
  index.next_index = 0;
  index.last_hash.clear();
  index.txs.clear();
  index.ids_by_block.clear();
}

TxIdIndex& refreshed(TxIdIndex& index, const zchain::Blockchain& chain) REQUIRES(index.mu) {
  const auto blocks = zchain::held_blocks(chain);
  if (index.chain != &chain || blocks.empty()) forget(index, &chain);
  if (blocks.empty()) return index;
  const std::uint64_t front = zchain::oldest_held_index(chain);
  const std::uint64_t tip = zchain::tip_block_index(chain);
  // next_index is one past the last block indexed, so with the tip at 41 a level index holds 42.
  // The hash tells apart two blocks of the same number; when the chain has no tip hash, the number
  // alone decides.
  if (index.next_index == tip + 1 && (chain.tip_hash.empty() || chain.tip_hash == index.last_hash)) return index;
  // A chain that no longer holds the block last indexed (or another chain at
  // the same address) is indexed afresh.
  if (index.next_index != 0) {
    // With next_index 50 and the tip at 45, 50 > 46 and the index is rebuilt. If block 49 has
    // merely left the window, there is no hash to compare and the index is kept.
    const auto last = zchain::held_position(chain, index.next_index - 1);
    if (index.next_index > tip + 1 || (last && zchain::held_block_hash(chain, *last) != index.last_hash))
      forget(index, &chain);
  }
  // After a forget next_index is 0, so no held block is skipped.
  for (std::size_t pos = 0; pos < blocks.size(); ++pos) {
    if (blocks[pos].index < index.next_index) continue;
    add_block(index, blocks[pos], zchain::held_block_hash(chain, pos));
  }
  // The list is in block order, so the loop can end at the first block still held.
  while (!index.ids_by_block.empty() && index.ids_by_block.front().first < front) {
    for (const auto& id : index.ids_by_block.front().second) index.txs.erase(id);
    index.ids_by_block.pop_front();
  }
  return index;
}

}  // namespace

std::optional<std::uint64_t> find_block_index(const zchain::Blockchain& chain, const std::string& block_id) {
  const auto pos = zchain::held_block_position(chain, block_id);
  if (!pos) return std::nullopt;
  return zchain::held_blocks(chain)[*pos].index;
}

std::optional<std::pair<std::uint64_t, std::size_t>> find_transaction(node::AppState& state, const zchain::Blockchain& chain,
                                                                      const std::string& tx_id) {
  TxIdIndex& ids = state.rpc->tx_ids;
  util::MutexLock lock(ids.mu);
  refreshed(ids, chain);
  auto it = ids.txs.find(tx_id);
  if (it == ids.txs.end()) return std::nullopt;
  return it->second;
}

}  // namespace zapi
