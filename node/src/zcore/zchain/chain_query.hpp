#pragma once
// Reads of the chain's blocks for code outside the chain: the tip, the
// blocks held in memory and lookups among them. Readers go through these
// instead of the record's fields, so how the window is kept stays the
// chain's own business. Callers hold the chain lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "zcore/zblock/zblock.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zchain {

/// The blocks held in memory, oldest first, read-only. Held blocks ascend by
/// index, with gaps only where a store lacked some. Valid while the chain is
/// held unchanged.
class HeldBlocks {
 public:
  using const_iterator = std::deque<zblock::ZBlock>::const_iterator;
  using const_reverse_iterator = std::deque<zblock::ZBlock>::const_reverse_iterator;

  explicit HeldBlocks(const std::deque<zblock::ZBlock>& blocks) : blocks_(&blocks) {}

  std::size_t size() const { return blocks_->size(); }
  bool empty() const { return blocks_->empty(); }
  /// `position` counts from the oldest held block and must be below `size()`.
  const zblock::ZBlock& operator[](std::size_t position) const { return (*blocks_)[position]; }
  const_iterator begin() const { return blocks_->begin(); }
  const_iterator end() const { return blocks_->end(); }
  const_reverse_iterator rbegin() const { return blocks_->rbegin(); }
  const_reverse_iterator rend() const { return blocks_->rend(); }

 private:
  const std::deque<zblock::ZBlock>* blocks_;
};

HeldBlocks held_blocks(const Blockchain& chain);

/// The newest block; none before the first block.
const zblock::ZBlock* tip_block(const Blockchain& chain);
/// The newest block's index; 0 when none is held.
std::uint64_t tip_block_index(const Blockchain& chain);
/// The newest block's id (as appended, else computed); the empty text when none is held.
std::string tip_block_hash(const Blockchain& chain);
/// The newest block a sync of the store covers: the tip, unless blocks
/// made here since are still only in memory or in the store's unsynced log,
/// where a crash could take them away (a peer's block is held by its maker).
/// The one height a node hands its peers and relays: it pushes, serves and
/// names as its tip no block above it. 0 when none is held.
std::uint64_t stored_tip_index(const Blockchain& chain);
/// That block's id; the empty text when it cannot be read.
std::string stored_tip_hash(const Blockchain& chain);
/// The oldest held block's index; 0 when none is held.
std::uint64_t oldest_held_index(const Blockchain& chain);

/// The position among the held blocks of the one with this index; none when
/// that block is not held (below the window, past the tip, or a gap).
std::optional<std::size_t> held_position(const Blockchain& chain, std::uint64_t index);
/// The held block with this index; none when it is not held.
const zblock::ZBlock* held_block(const Blockchain& chain, std::uint64_t index);

/// The append sequence number of the oldest held block: how many blocks
/// have left the window so far. Held block `p` has sequence `first + p`.
std::uint64_t first_held_sequence(const Blockchain& chain);
/// The held block with this append sequence number (a `HeldTxPlace`'s);
/// it must still be held.
const zblock::ZBlock& held_block_at_sequence(const Blockchain& chain, std::uint64_t sequence);

}  // namespace zchain
