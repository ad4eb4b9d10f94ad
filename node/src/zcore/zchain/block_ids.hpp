#pragma once
// Blocks by id at any depth: the store keeps, beside every block it holds,
// an entry from the block's id to its index ("state:blockid:"), written in the
// block's own batch. Reads go through a KvReader, so that the edge can read
// a snapshot taken under the chain lock once the lock is let go.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zcore/kv_store.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/zblock/zblock.hpp"
#include "ztypes/result.hpp"

namespace zchain {

/// Where a block's index is found by its id ("zTx" and 64 hex digits, as
/// hash_block gives it); and the prefix of those entries.
std::string block_id_key(std::string_view id);
inline constexpr std::string_view kBlockIdPrefix = "state:blockid:";

/// A stored block found by its id.
struct StoredBlock {
  zblock::ZBlock block;
  std::string id;
};

/// The stored block with this id: its index read from `ids` (the store, or a
/// snapshot of the entries under kBlockIdPrefix), the block from `blocks`
/// (the store, or a snapshot of "block:"), and kept only when its id is the
/// one asked for (an entry whose block was pruned or written over finds
/// nothing). None when no stored block has the id; a record that cannot be
/// read, or a block its entry names that the store lacks though it keeps
/// blocks below it (unpruned), is the error, as `damaged` answers it, never
/// "not found". Unless the entries are whole (`ids_whole`,
/// Bookkeeping::block_ids_whole), an id without one is looked for among the
/// stored blocks themselves.
ztypes::Result<std::optional<StoredBlock>> find_stored_block(zcore::KvReader& ids, zcore::KvReader& blocks,
                                                             std::string_view id, const zcore::StoredDamage& damaged,
                                                             bool ids_whole = true);

/// The ids of the stored blocks with an index from `from` to `to` (included,
/// below the newest stored block), in index order, read from `blocks` (the
/// store, or a snapshot of "block:"); an index whose block was pruned is
/// passed over. A block that cannot be read, or one the store lacks though
/// it keeps blocks below it, is the error, as `damaged` answers it.
ztypes::Result<std::vector<std::pair<std::uint64_t, std::string>>> stored_block_ids(zcore::KvReader& blocks,
                                                                                   std::uint64_t from,
                                                                                   std::uint64_t to,
                                                                                   const zcore::StoredDamage& damaged);

}  // namespace zchain
