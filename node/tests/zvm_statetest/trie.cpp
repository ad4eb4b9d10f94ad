/*
 * Computes the root hash of a Merkle Patricia trie straight from a sorted map, without keeping a
 * tree of nodes. root splits the keys into nibbles, then encode_node and child_ref call each other
 * on ever smaller runs of items, with depth counting the nibbles already used. All of this relies
 * on the items being sorted, so that keys with a common prefix lie side by side.
 */
#include "zvm_statetest/trie.hpp"

#include "zvm_statetest/rlp.hpp"

namespace zvm::trie {
namespace {

struct Item {
  Bytes nibbles;
  const Bytes* value;
};

// Packs nibbles into bytes behind a flag nibble for node type and parity: the leaf path 1 2 3
// becomes 31 23, and the extension path 1 2 becomes 00 12.
Bytes hex_prefix(std::span<const std::uint8_t> nibbles, bool leaf) {
  Bytes out;
  const bool odd = nibbles.size() % 2 == 1;
  const std::uint8_t flag = static_cast<std::uint8_t>((leaf ? 2 : 0) + (odd ? 1 : 0));
  std::size_t i = 0;
  if (odd) {
    out.push_back(static_cast<std::uint8_t>(flag << 4 | nibbles[0]));
    i = 1;
  } else {
    out.push_back(static_cast<std::uint8_t>(flag << 4));
  }
  for (; i < nibbles.size(); i += 2)  // an even count remains
    out.push_back(static_cast<std::uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
  return out;
}

Bytes encode_node(std::span<const Item> items, std::size_t depth);

/// A child reference: the node itself when its RLP is under 32 bytes, else its hash.
Bytes child_ref(std::span<const Item> items, std::size_t depth) {
  if (items.empty()) return rlp::encode_bytes({});
  Bytes node = encode_node(items, depth);
  // A short node is already RLP and goes into its parent as it is; wrapping it as a string would
  // change the hash.
  if (node.size() < 32) return node;
  const Bytes32 h = keccak256(node);
  return rlp::encode_bytes(h);
}

Bytes encode_node(std::span<const Item> items, std::size_t depth) {
  if (items.size() == 1) {
    const Item& it = items[0];
    Bytes payload = rlp::encode_bytes(hex_prefix(std::span(it.nibbles).subspan(depth), true));
    rlp::append(payload, rlp::encode_bytes(*it.value));
    return rlp::encode_list(payload);
  }
  // Longest common prefix of all keys past `depth` (sorted, so first and last decide).
  const Bytes& first = items.front().nibbles;
  const Bytes& last = items.back().nibbles;
  std::size_t common = 0;
  while (depth + common < first.size() && depth + common < last.size() &&
         first[depth + common] == last[depth + common])
    ++common;
  if (common > 0) {
    Bytes payload = rlp::encode_bytes(hex_prefix(std::span(first).subspan(depth, common), false));
    rlp::append(payload, child_ref(items, depth + common));
    return rlp::encode_list(payload);
  }
  Bytes payload;
  const Bytes* branch_value = nullptr;
  std::size_t i = 0;
  // Only the first item can end here, because keys are unique and a key sorts before its own
  // extensions.
  if (items[0].nibbles.size() == depth) {
    branch_value = items[0].value;
    i = 1;
  }
  for (std::uint8_t nib = 0; nib < 16; ++nib) {
    // Marks the start of the run of items that share this nibble; an empty run encodes as 0x80.
    const std::size_t start = i;
    while (i < items.size() && items[i].nibbles[depth] == nib) ++i;
    rlp::append(payload, child_ref(items.subspan(start, i - start), depth + 1));
  }
  rlp::append(payload, rlp::encode_bytes(branch_value ? std::span<const std::uint8_t>(*branch_value)
                                                      : std::span<const std::uint8_t>()));
  return rlp::encode_list(payload);
}

}  // namespace

Bytes32 empty_root() {
  const std::uint8_t empty = 0x80;
  return keccak256({&empty, 1});
}

Bytes32 root(const std::map<Bytes, Bytes>& entries) {
  if (entries.empty()) return empty_root();
  std::vector<Item> items;
  items.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    Item it;
    it.nibbles.reserve(key.size() * 2);
    for (const std::uint8_t b : key) {
      it.nibbles.push_back(b >> 4);
      it.nibbles.push_back(b & 15);
    }
    it.value = &value;
    items.push_back(std::move(it));
  }
  return keccak256(encode_node(items, 0));
}

}  // namespace zvm::trie
