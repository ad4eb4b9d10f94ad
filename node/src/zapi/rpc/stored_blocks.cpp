/*
 * Answers queries for a block named by its hash that memory no longer holds, in two phases. With
 * the chain lock held, a lookup is built that owns its store readers; with the lock let go, the
 * block, its receipts and its logs are read through that lookup alone, so nothing here goes back
 * to the chain. Failures travel up as errors, an absent block as an empty optional, and only the
 * log answer turns both into refusals.
 */
#include "zapi/rpc/stored_blocks.hpp"

#include <cstdint>

#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_log_query.hpp"
#include "zapi/rpc/eth_params.hpp"
#include "zcore/zchain/chain_query.hpp"

namespace zapi {

std::shared_ptr<zcore::KvReader> stored_view(const zchain::Blockchain& chain, std::string_view prefix) {
  const auto& store = chain.books.store;
  if (!store) return nullptr;
  // Without a snapshot the result shares ownership of the store itself, so the store outlives the
  // lock for as long as a lookup holds it.
  if (auto snapshot = store->snapshot(prefix)) return snapshot;
  // Read as it is then: blocks below the window are not written again, and
  // what is read is checked against the hash asked for.
  return std::shared_ptr<zcore::KvReader>(store, store.get());
}

std::optional<UnheldBlock> take_unheld_block(const zchain::Blockchain& chain, std::string id, bool with_receipts) {
  // This check is what lets the later reads dereference `ids` and `blocks`: with a store present,
  // stored_view never returns null.
  if (!chain.books.store || zchain::held_block_position(chain, id)) return std::nullopt;
  UnheldBlock lookup;
  lookup.id = std::move(id);
  lookup.ids = stored_view(chain, zchain::kBlockIdPrefix);
  lookup.blocks = stored_view(chain, zchain::kBlockKeyPrefix);
  lookup.ids_whole = chain.books.block_ids_whole;
  if (with_receipts) {
    lookup.lists = stored_view(chain, zvm::kEvmBlockListPrefix);
    lookup.receipts = stored_view(chain, zvm::kEvmReceiptPrefix);
  }
  return lookup;
}

std::optional<UnheldBlock> unheld_block_of(const zchain::Blockchain& chain, const LogFilter& filter) {
  if (!filter.block_hash) return std::nullopt;
  bool readable = false;
  // The call must come first, since it sets `readable`; a hash left unreadable ends here, before
  // its digits are dereferenced below.
  if (held_block_by_hash(chain, *filter.block_hash, &readable) || !readable) return std::nullopt;
  return take_unheld_block(chain, "zTx" + *eth_hash_digits(*filter.block_hash));
}

ztypes::Result<std::optional<zchain::StoredBlock>> find_unheld_block(const UnheldBlock& lookup,
                                                                     const zchain::StoredDamage& damaged) {
  return zchain::find_stored_block(*lookup.ids, *lookup.blocks, lookup.id, damaged, lookup.ids_whole);
}

ztypes::Result<std::optional<UnheldBlockParts>> read_unheld_block(const UnheldBlock& lookup,
                                                                  const zchain::StoredDamage& damaged) {
  auto found = find_unheld_block(lookup, damaged);
  if (!found) return std::move(found).take_error();
  if (!found->has_value()) return std::optional<UnheldBlockParts>{};
  std::vector<zvm::LaterReceipt> receipts;
  // A null `lists` marks a lookup taken without receipts; the block is then returned with an empty
  // list.
  if (lookup.lists) {
    auto taken = zvm::take_stored_block_receipts(*lookup.lists, lookup.receipts, (*found)->block.index, damaged);
    if (!taken) return std::move(taken).take_error();
    receipts = std::move(*taken);
  }
  return std::optional<UnheldBlockParts>{UnheldBlockParts{std::move(**found), std::move(receipts)}};
}

JsonRpcResponse unheld_block_logs(const UnheldBlock& lookup, const LogFilter& filter,
                                  const zchain::StoredDamage& damaged) {
  auto read = read_unheld_block(lookup, damaged);
  if (!read) return rpc_refusal(read.error());
  if (!read->has_value()) return rpc_refusal("unknown block");
  const std::uint64_t index = (*read)->found.block.index;
  LogSource source;
  // A block without receipts adds no entry to the source, so the walk over its index has nothing
  // to match.
  if (!(*read)->receipts.empty()) source.blocks.push_back({index, std::move((*read)->receipts)});
  // One block's logs are answered whole, as eth_getLogs answers them by number.
  LogWalk walk = walk_logs(source, filter, {index, 0}, index, SIZE_MAX, damaged);
  // Damage met during the walk refuses the whole answer, so a caller never takes partial logs for
  // complete ones.
  if (!walk.damage.empty()) return rpc_refusal(walk.damage);
  return rpc_result(std::move(walk.logs));
}

}  // namespace zapi
