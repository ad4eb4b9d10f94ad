#pragma once
// Merkle Patricia trie root over a set of keys (test tooling: state roots of the state tests).
#include <map>

#include "zcore/zvm/engine/evm.hpp"

namespace zvm::trie {

/// Root hash of the trie holding `entries` (raw keys → values, values non-empty).
Bytes32 root(const std::map<Bytes, Bytes>& entries);

/// Root of the empty trie (keccak of the RLP empty string).
Bytes32 empty_root();

}  // namespace zvm::trie
