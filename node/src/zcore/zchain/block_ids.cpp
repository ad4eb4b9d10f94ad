// Blocks by id: the store's entries from a block's id to its index, and the
// reads of stored blocks that the edge makes off the chain lock.
#include "zcore/zchain/block_ids.hpp"

#include <charconv>

#include "zcore/stored_records.hpp"
#include "zcore/zchain/chain_internal.hpp"

namespace zchain {

namespace {

// The block under its key; none when absent. Damage names the key.
ztypes::Result<std::optional<zblock::ZBlock>> stored_block(zcore::KvReader& blocks, std::uint64_t index,
                                                           const zcore::StoredDamage& damaged) {
  const std::string key = block_key(index);
  auto value = blocks.get(key);
  if (!value.ok()) return zcore::damage_met(damaged, zcore::record_name(key), value.error());
  if (!value->has_value()) return std::optional<zblock::ZBlock>{};
  auto block = zblock::read_stored_block_json(**value);
  if (!block.ok()) return zcore::damage_met(damaged, zcore::record_name(key), block.error());
  return std::optional<zblock::ZBlock>{std::move(*block)};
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
  const std::string key = block_id_key(id);
  auto entry = ids.get(key);
  if (!entry.ok()) return zcore::damage_met(damaged, zcore::record_name(key), entry.error());
  if (!entry->has_value()) return Found{};
  const std::string& text = **entry;
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
    return zcore::damage_met(damaged, zcore::record_name(key), "not a block index");
  auto block = stored_block(blocks, index, damaged);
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
