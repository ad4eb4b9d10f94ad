/*
 * Answers read-only questions about the blocks held in memory and how far the store has synced
 * them. Lookups by index binary-search chain.blocks, so it must stay in ascending index order. The
 * stored tip can trail the tip in memory while blocks wait for a sync.
 */
#include "zcore/zchain/chain_query.hpp"

#include <algorithm>

#include "zcore/zblock/zblock_codec.hpp"

namespace zchain {

HeldBlocks held_blocks(const Blockchain& chain) { return HeldBlocks(chain.blocks); }

const zblock::ZBlock* tip_block(const Blockchain& chain) {
  return chain.blocks.empty() ? nullptr : &chain.blocks.back();
}

// An empty chain answers 0, the same as a chain whose tip has index 0; tip_block tells the two
// apart.
std::uint64_t tip_block_index(const Blockchain& chain) {
  return chain.blocks.empty() ? 0 : chain.blocks.back().index;
}

std::string tip_block_hash(const Blockchain& chain) {
  if (chain.blocks.empty()) return {};
  // The cached hash saves hashing the tip again, so it has to change whenever the last block does.
  if (!chain.tip_hash.empty()) return chain.tip_hash;
  return zblock::hash_block(chain.blocks.back());
}

std::uint64_t stored_tip_index(const Blockchain& chain) {
  const std::uint64_t tip = tip_block_index(chain);
  const auto& unsynced = chain.books.unsynced_blocks;
  if (unsynced.empty() || !storage_enabled(chain)) return tip;
  const std::uint64_t synced = chain.books.store->synced_mark();
  // Marks rise with the index: the first block a sync does not cover yet
  // ends what peers may have.
  auto first = std::find_if(unsynced.begin(), unsynced.end(), [&](const auto& block) { return block.second > synced; });
  if (first == unsynced.end()) return tip;
  // With tip 12 and block 11 the first one unsynced, this gives 10; the test for 0 keeps the
  // unsigned subtraction from wrapping.
  return std::min(tip, first->first == 0 ? 0 : first->first - 1);
}

std::string stored_tip_hash(const Blockchain& chain) {
  const std::uint64_t index = stored_tip_index(chain);
  if (index == tip_block_index(chain)) return tip_block_hash(chain);
  if (auto position = held_position(chain, index)) {
    const auto& held = chain.figures.held_hashes;
    // held_hashes runs parallel to chain.blocks but may be shorter; a position past its end is
    // hashed afresh.
    return *position < held.size() ? held[*position] : zblock::hash_block(chain.blocks[*position]);
  }
  // Only when more blocks wait for a sync than memory holds.
  auto stored = block_by_index(chain, index);
  return stored ? zblock::hash_block(*stored) : std::string();
}

std::uint64_t oldest_held_index(const Blockchain& chain) {
  return chain.blocks.empty() ? 0 : chain.blocks.front().index;
}

std::optional<std::size_t> held_position(const Blockchain& chain, std::uint64_t index) {
  const auto& blocks = chain.blocks;
  auto it = std::lower_bound(blocks.begin(), blocks.end(), index,
                             [](const zblock::ZBlock& block, std::uint64_t wanted) { return block.index < wanted; });
  // lower_bound stops at the first index not below the wanted one, so a gap must still be ruled
  // out.
  if (it == blocks.end() || it->index != index) return std::nullopt;
  return static_cast<std::size_t>(it - blocks.begin());
}

const zblock::ZBlock* held_block(const Blockchain& chain, std::uint64_t index) {
  const auto position = held_position(chain, index);
  return position ? &chain.blocks[*position] : nullptr;
}

std::uint64_t first_held_sequence(const Blockchain& chain) { return chain.figures.dropped; }

const zblock::ZBlock& held_block_at_sequence(const Blockchain& chain, std::uint64_t sequence) {
  // No bounds check: the sequence must be at least `dropped` and less than `dropped` plus the held
  // count. With 100 dropped, sequence 103 is position 3.
  return chain.blocks[sequence - chain.figures.dropped];
}

}  // namespace zchain
