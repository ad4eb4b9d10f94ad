// Blocks under "block:" keys as stored block JSON.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/utf8.hpp"

namespace zchain {

std::string block_key(std::uint64_t index) { return "block:" + detail::pad20(index); }

ztypes::Result<std::vector<zblock::ZBlock>> load_stored_blocks(zcore::KvStore& store, ztypes::LogSink& log) {
  static constexpr std::string_view kPrefix = "block:";
  std::vector<zblock::ZBlock> blocks;
  std::set<std::uint64_t> seen;
  auto status = store.scan(kPrefix, [&](std::string_view key, std::string_view value) {
    if (key.substr(0, kPrefix.size()) != kPrefix) return false;  // past the block keys
    if (!ztypes::check_utf8(key).ok()) return true;
    auto block = zblock::read_stored_block_json(value);
    if (!block.ok()) {
      log.err(fmt::format("⚠️  DB: bloc ignoré (clé: {}, format ancien ou corrompu: {})",
                          ztypes::escape_peer_text(key), block.error()));
      return true;
    }
    if (!seen.insert(block->index).second) return true;  // the key that sorts first wins
    blocks.push_back(std::move(*block));
    return true;
  });
  if (!status.ok()) return ztypes::err(status.error());
  std::stable_sort(blocks.begin(), blocks.end(), [](const zblock::ZBlock& a, const zblock::ZBlock& b) { return a.index < b.index; });
  return blocks;
}

}  // namespace zchain
