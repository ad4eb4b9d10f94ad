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

ztypes::Status build_block_id_index(Blockchain& chain, const std::vector<zblock::ZBlock>& stored) {
  auto& store = *chain.books.store;
  auto ready = store.get(kStateBlockIdsReadyKey);
  if (!ready.ok()) return zcore::damaged_record(zcore::record_name(kStateBlockIdsReadyKey), ready.error());
  if (ready->has_value() && **ready == kBlockIdsVersion) return {};
  return write_index(store, stored, put_block_id, kStateBlockIdsReadyKey, kBlockIdsVersion);
}

}  // namespace detail

ztypes::Result<std::optional<StoredBlock>> find_stored_block(zcore::KvReader& ids, zcore::KvReader& blocks,
                                                             std::string_view id, const zcore::StoredDamage& damaged) {
  using Found = std::optional<StoredBlock>;
  auto index = detail::read_in<std::uint64_t>(ids, block_id_key(id), detail::read_block_index, damaged);
  if (!index.ok()) return std::move(index).take_error();
  if (!index->has_value()) return Found{};
  auto block = stored_block(blocks, **index, damaged);
  if (!block.ok()) return std::move(block).take_error();
  if (!block->has_value() || zblock::hash_block(**block) != id) return Found{};
  return Found{StoredBlock{std::move(**block), std::string(id)}};
}

ztypes::Result<std::vector<std::pair<std::uint64_t, std::string>>> stored_block_ids(zcore::KvReader& blocks,
                                                                                   std::uint64_t from,
                                                                                   std::uint64_t to,
                                                                                   const zcore::StoredDamage& damaged) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (std::uint64_t index = from; index <= to; ++index) {
    auto block = stored_block(blocks, index, damaged);
    if (!block.ok()) return std::move(block).take_error();
    if (block->has_value()) out.emplace_back(index, zblock::hash_block(**block));
    if (index == UINT64_MAX) break;
  }
  return out;
}

}  // namespace zchain
