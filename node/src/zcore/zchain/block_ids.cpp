// Blocks by id: the store's entries from a block's id to its index, and the
// reads of stored blocks that the edge makes off the chain lock.
#include "zcore/zchain/block_ids.hpp"

#include "zcore/stored_records.hpp"
#include "zcore/zchain/chain_internal.hpp"

namespace zchain {

namespace {

// The block under its key; none when absent.
ztypes::Result<std::optional<zblock::ZBlock>> stored_block(zcore::KvReader& blocks, std::uint64_t index,
                                                           const zcore::StoredDamage& damaged) {
  return detail::read_in<zblock::ZBlock>(blocks, block_key(index), zblock::read_stored_block_json, damaged);
}

}  // namespace

std::string block_id_key(std::string_view id) { return std::string(kBlockIdPrefix).append(id); }

namespace detail {

void put_block_id(zcore::WriteBatch& batch, const zblock::ZBlock& block) {
  batch.put(block_id_key(zblock::hash_block(block)), std::to_string(block.index));
}

ztypes::Result<bool> build_block_id_index(Blockchain& chain, const zblock::ZBlock& newest,
                                          std::size_t entries_per_batch) {
  auto& store = *chain.books.store;
  chain.books.block_ids_whole = false;
  auto whole = index_whole(store, put_block_id, kStateBlockIdsReadyKey, kBlockIdsVersion, newest);
  if (!whole.ok()) return std::move(whole).take_error();
  if (!*whole) {
    if (auto s = write_index(store, put_block_id, kStateBlockIdsReadyKey, kBlockIdsVersion, entries_per_batch,
                             chain.books.env.on_blocks_held);
        !s.ok())
      return std::move(s).take_error();
  }
  chain.books.block_ids_whole = true;
  return !*whole;
}

}  // namespace detail

namespace {

// The lowest index above the genesis the store holds a block for: the
// blocks between are pruned (production.cpp keeps the genesis and the
// newest ones). None when it holds none above the genesis.
ztypes::Result<std::optional<std::uint64_t>> lowest_kept(zcore::KvReader& blocks, const zcore::StoredDamage& damaged) {
  std::optional<std::uint64_t> lowest;
  const std::string from = block_key(1);
  auto scanned = blocks.scan_prefix_from(kBlockKeyPrefix, from, [&](std::string_view key, std::string_view) {
    if (auto index = detail::read_block_index(key.substr(kBlockKeyPrefix.size())); index.ok()) lowest = *index;
    return false;
  });
  if (!scanned.ok()) return zcore::damage_met(damaged, zcore::records_under(from), std::move(scanned).take_error());
  return lowest;
}

// A block the store lacks, at an index it should hold one at: damage, unless
// pruned.
ztypes::Status missing_block(zcore::KvReader& blocks, std::uint64_t index, std::string_view reason,
                             std::optional<std::optional<std::uint64_t>>& lowest, const zcore::StoredDamage& damaged) {
  if (!lowest) {
    auto read = lowest_kept(blocks, damaged);
    if (!read.ok()) return std::move(read).take_error();
    lowest = *read;
  }
  if (index > 0 && *lowest && index < **lowest) return {};
  return zcore::damage_met(damaged, zcore::record_name(block_key(index)), reason);
}

// The stored block whose id is `id`, found by reading every stored block:
// for an index of ids that is not whole.
ztypes::Result<std::optional<StoredBlock>> search_stored_blocks(zcore::KvReader& blocks, std::string_view id,
                                                                const zcore::StoredDamage& damaged) {
  std::optional<StoredBlock> found;
  auto visited = detail::visit_stored_blocks(
      blocks, kBlockKeyPrefix,
      [&](zblock::ZBlock block) {
        if (zblock::hash_block(block) != id) return true;
        found = StoredBlock{std::move(block), std::string(id)};
        return false;
      },
      damaged);
  if (!visited.ok()) return std::move(visited).take_error();
  return found;
}

}  // namespace

ztypes::Result<std::optional<StoredBlock>> find_stored_block(zcore::KvReader& ids, zcore::KvReader& blocks,
                                                             std::string_view id, const zcore::StoredDamage& damaged,
                                                             bool ids_whole) {
  using Found = std::optional<StoredBlock>;
  const std::string key = block_id_key(id);
  auto index = detail::read_in<std::uint64_t>(ids, key, detail::read_block_index, damaged);
  if (!index.ok()) return std::move(index).take_error();
  if (!index->has_value()) {
    if (ids_whole) return Found{};
    return search_stored_blocks(blocks, id, damaged);
  }
  auto block = stored_block(blocks, **index, damaged);
  if (!block.ok()) return std::move(block).take_error();
  if (!block->has_value()) {
    // The entry is written in the block's own batch.
    std::optional<std::optional<std::uint64_t>> lowest;
    auto missing =
        missing_block(blocks, **index, "absent, though " + zcore::record_name(key) + " names it", lowest, damaged);
    if (!missing.ok()) return std::move(missing).take_error();
    return Found{};
  }
  // Written over (by a block of another id at that index).
  if (zblock::hash_block(**block) != id) return Found{};
  return Found{StoredBlock{std::move(**block), std::string(id)}};
}

ztypes::Result<std::vector<std::pair<std::uint64_t, std::string>>> stored_block_ids(zcore::KvReader& blocks,
                                                                                   std::uint64_t from,
                                                                                   std::uint64_t to,
                                                                                   const zcore::StoredDamage& damaged) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::optional<std::optional<std::uint64_t>> lowest;
  for (std::uint64_t index = from; index <= to; ++index) {
    auto block = stored_block(blocks, index, damaged);
    if (!block.ok()) return std::move(block).take_error();
    if (block->has_value()) {
      out.emplace_back(index, zblock::hash_block(**block));
    } else if (auto missing = missing_block(blocks, index, "absent, though the stored chain runs past it", lowest, damaged);
               !missing.ok()) {
      return std::move(missing).take_error();
    }
    if (index == UINT64_MAX) break;
  }
  return out;
}

}  // namespace zchain
