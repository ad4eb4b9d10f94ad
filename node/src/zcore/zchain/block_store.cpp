// Blocks under "block:" keys as stored block JSON.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/utf8.hpp"

namespace zchain {

namespace {
constexpr std::string_view kBlockPrefix = "block:";

ztypes::Result<zblock::ZBlock> decode_block(std::string_view value) { return zblock::read_stored_block_json(value); }
}  // namespace

std::string block_key(std::uint64_t index) { return "block:" + detail::pad20(index); }

ztypes::Result<std::vector<zblock::ZBlock>> load_stored_blocks(zcore::KvStore& store, ztypes::LogSink&) {
  std::vector<zblock::ZBlock> blocks;
  std::set<std::uint64_t> seen;
  auto status = zcore::read_records(store, kBlockPrefix, [&](std::string_view key, std::string_view value) -> ztypes::Status {
    if (!ztypes::check_utf8(key).ok()) return {};  // not a key the chain writes
    auto block = decode_block(value);
    if (!block.ok()) return ztypes::err(block.error());
    if (!seen.insert(block->index).second) return {};  // the key that sorts first wins
    blocks.push_back(std::move(*block));
    return {};
  });
  if (!status.ok()) return std::move(status).take_error();
  std::stable_sort(blocks.begin(), blocks.end(), [](const zblock::ZBlock& a, const zblock::ZBlock& b) { return a.index < b.index; });
  return blocks;
}

ztypes::Result<std::optional<zblock::ZBlock>> read_block_at(const Blockchain& chain, std::uint64_t index) {
  auto it = std::lower_bound(chain.blocks.begin(), chain.blocks.end(), index,
                             [](const zblock::ZBlock& b, std::uint64_t i) { return b.index < i; });
  if (it != chain.blocks.end() && it->index == index) return std::optional<zblock::ZBlock>{*it};
  if (!chain.store) return std::optional<zblock::ZBlock>{};
  auto block = zcore::read_record<zblock::ZBlock>(*chain.store, block_key(index), decode_block);
  if (!block.ok()) return detail::damaged_on_demand(chain, block_key(index), std::move(block).take_error());
  return std::move(*block);
}

namespace detail {

ztypes::Error damaged_on_demand(const Blockchain& chain, std::string_view key, ztypes::Error damage) {
  const std::string record = zcore::record_name(key);
  if (chain.env.log) chain.damage_reports.report(*chain.env.log, record, damage.message);
  return zcore::damaged_answer(record);
}

}  // namespace detail

}  // namespace zchain
