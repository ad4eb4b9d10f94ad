// Blocks under "block:" keys as stored block JSON.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/utf8.hpp"

namespace zchain {

namespace {
ztypes::Result<zblock::ZBlock> decode_block(std::string_view value) { return zblock::read_stored_block_json(value); }
}  // namespace

// The padding makes byte order of the keys the same as number order: index 7 gives
// "block:00000000000000000007", which sorts before index 10. A scan started at block_key(n) relies
// on this to skip the lower indexes.
std::string block_key(std::uint64_t index) { return std::string(kBlockKeyPrefix) + detail::pad20(index); }

namespace detail {

// `visit` answers true to go on and false to stop; stopping early still counts as success. Blocks
// arrive in key order, decoded one at a time, and those visited before a damaged record have
// already been handed over when the error comes back.
ztypes::Status visit_stored_blocks(zcore::KvReader& blocks, std::string_view from,
                                   const std::function<bool(zblock::ZBlock block)>& visit,
                                   const zcore::StoredDamage& damaged) {
  // The scan callback can only answer go on or stop, so a decoding failure is kept here and
  // returned once the scan has ended.
  std::optional<ztypes::Error> refused;
  std::string last_read;
  auto scanned = blocks.scan_prefix_from(kBlockKeyPrefix, from, [&](std::string_view key, std::string_view value) {
    if (!ztypes::check_utf8(key).ok()) return true;  // not a key the chain writes
    auto block = decode_block(value);
    if (!block.ok()) {
      refused = zcore::damage_met(damaged, zcore::record_name(key), block.error());
      return false;
    }
    // Set only after a successful decode, so a scan that breaks off later can name the last good
    // record and narrow the damaged range to what follows it.
    last_read.assign(key);
    return visit(std::move(*block));
  });
  if (refused) return std::move(*refused);
  if (!scanned.ok()) {
    std::string range = zcore::records_under(kBlockKeyPrefix);
    if (!last_read.empty()) range += " after " + zcore::record_name(last_read);
    return zcore::damage_met(damaged, range, std::move(scanned).take_error());
  }
  return {};
}

}  // namespace detail

namespace {

// In index order; of two keys holding one index, the one that sorts first wins.
ztypes::Result<std::vector<zblock::ZBlock>> collect_blocks(zcore::KvStore& store, std::string_view from,
                                                          std::uint64_t lowest_index) {
  std::vector<zblock::ZBlock> blocks;
  std::set<std::uint64_t> seen;
  auto status = detail::visit_stored_blocks(store, from, [&](zblock::ZBlock block) {
    // The index tested is the one inside the block, not the one in its key: with a lowest index of
    // 5, a block that says 3 is dropped even if its key sorts after the start.
    if (block.index >= lowest_index && seen.insert(block.index).second) blocks.push_back(std::move(block));
    return true;
  });
  if (!status.ok()) return std::move(status).take_error();
  // Keys and the indexes inside the blocks may disagree, so scan order alone does not guarantee
  // index order.
  std::stable_sort(blocks.begin(), blocks.end(), [](const zblock::ZBlock& a, const zblock::ZBlock& b) { return a.index < b.index; });
  return blocks;
}

}  // namespace

ztypes::Result<std::vector<zblock::ZBlock>> load_stored_blocks(zcore::KvStore& store, ztypes::LogSink&) {
  return collect_blocks(store, kBlockKeyPrefix, 0);
}

namespace detail {

ztypes::Result<std::optional<zblock::ZBlock>> first_stored_block(zcore::KvStore& store) {
  std::optional<zblock::ZBlock> first;
  auto status = visit_stored_blocks(store, kBlockKeyPrefix, [&](zblock::ZBlock block) {
    first = std::move(block);
    return false;
  });
  if (!status.ok()) return std::move(status).take_error();
  return first;
}

ztypes::Result<std::vector<zblock::ZBlock>> load_stored_blocks_from(zcore::KvStore& store, std::uint64_t from) {
  return collect_blocks(store, block_key(from), from);
}

}  // namespace detail

ztypes::Result<std::optional<zblock::ZBlock>> read_block_at(const Blockchain& chain, std::uint64_t index) {
  // The binary search needs the held blocks in ascending index order.
  auto it = std::lower_bound(chain.blocks.begin(), chain.blocks.end(), index,
                             [](const zblock::ZBlock& b, std::uint64_t i) { return b.index < i; });
  if (it != chain.blocks.end() && it->index == index) return std::optional<zblock::ZBlock>{*it};
  if (!chain.books.store) return std::optional<zblock::ZBlock>{};
  auto block = zcore::read_record<zblock::ZBlock>(*chain.books.store, block_key(index), decode_block);
  // Only a failed read or decode lands here; an absent record passes through below as an empty
  // optional.
  if (!block.ok()) return detail::damaged_on_demand(chain, block_key(index), std::move(block).take_error());
  return std::move(*block);
}

namespace detail {

ztypes::Error damaged_on_demand(const Blockchain& chain, std::string_view key, ztypes::Error damage) {
  return damaged_record_on_demand(chain, zcore::record_name(key), std::move(damage));
}

ztypes::Error damaged_record_on_demand(const Blockchain& chain, std::string_view record, ztypes::Error damage) {
  // A view a reopening let go is no damage: nothing to log or remember.
  if (damage.code == ztypes::ErrorCode::StoreReopened) return damage;
  const std::string name(record);
  // The log receives the damage's own message, while the caller's answer is built from the record
  // name alone.
  if (chain.books.env.log) chain.books.damage_reports.report(*chain.books.env.log, name, damage.message);
  return zcore::damaged_answer(name);
}

}  // namespace detail

}  // namespace zchain
