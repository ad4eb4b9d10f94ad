// The state root, kept incrementally: leaves and inner nodes of the last
// computation are cached. A change of a value rehashes its path; a new or
// removed address shifts the leaves after it, so everything from there on is
// rehashed, and nothing before it.
#include <algorithm>
#include <unordered_map>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/state_root_tracking.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace zchain {

using Digest = ztypes::Digest32;

struct StateRootCache {
  std::vector<std::string> addresses;
  std::vector<Amount> values;
  std::vector<std::vector<Digest>> levels;  // levels[0] = leaves
  // Keys changed since the tree was last brought level with the balances;
  // trusted only while `tracked` (every change went through the chain's
  // balance operations).
  bool tracked = false;
  std::vector<std::string> changed_keys;
};

namespace {

Digest leaf_digest(const std::string& address, Amount value) {
  char digits[ztypes::kAmountMaxDigits];
  const std::size_t n = ztypes::amount_write_digits(value, digits);
  std::string text;
  text.reserve(address.size() + 1 + n);
  text += address;
  text += ':';
  text.append(digits, n);
  return ztypes::sha3_256(text);
}

void append_id_text(std::string& out, const Digest& d) {
  out += "zTx";
  ztypes::hex_append(out, d);
}

Digest parent_digest(const Digest& left, const Digest& right) {
  std::string text;
  text.reserve(2 * ztypes::kIdLength);
  append_id_text(text, left);
  append_id_text(text, right);
  return ztypes::sha3_256(text);
}

void rebuild_upper_levels(StateRootCache& cache) {
  cache.levels.resize(1);
  while (cache.levels.back().size() > 1) {
    const auto& below = cache.levels.back();
    std::vector<Digest> next((below.size() + 1) / 2);
    for (std::size_t i = 0; i < next.size(); ++i) {
      const Digest& left = below[2 * i];
      const Digest& right = 2 * i + 1 < below.size() ? below[2 * i + 1] : left;
      next[i] = parent_digest(left, right);
    }
    cache.levels.push_back(std::move(next));
  }
}

// Rehashes the inner nodes above the changed leaves: `points` (ascending,
// below `tail`) and every leaf from `tail` on (tail >= leaves: none). Levels
// grow or shrink with the leaves.
void rehash_above(StateRootCache& cache, std::vector<std::size_t> points, std::size_t tail) {
  auto& levels = cache.levels;
  std::size_t level = 0;
  for (; levels[level].size() > 1; ++level) {
    const std::size_t below_size = levels[level].size();
    const std::size_t size = (below_size + 1) / 2;
    const bool fresh = levels.size() == level + 1;
    if (fresh) levels.emplace_back();
    std::vector<Digest>& above = levels[level + 1];
    const std::vector<Digest>& below = levels[level];
    // A level that changes size changes the pairing of its last node.
    if (fresh) tail = 0;
    else if (above.size() != size && tail >= below_size) tail = below_size - 1;
    above.resize(size);
    std::vector<std::size_t> parents;
    for (std::size_t i : points)
      if (i < tail && (parents.empty() || parents.back() != i / 2)) parents.push_back(i / 2);
    const std::size_t parent_tail = tail >= below_size ? size : tail / 2;
    auto rehash = [&](std::size_t p) {
      const Digest& left = below[2 * p];
      const Digest& right = 2 * p + 1 < below_size ? below[2 * p + 1] : left;
      above[p] = parent_digest(left, right);
    };
    for (std::size_t p : parents)
      if (p < parent_tail) rehash(p);
    for (std::size_t p = parent_tail; p < size; ++p) rehash(p);
    std::erase_if(parents, [&](std::size_t p) { return p >= parent_tail; });
    points = std::move(parents);
    tail = parent_tail;
  }
  levels.resize(level + 1);
}

// Brings the tree level with the balances from the noted keys alone. False
// when the notes cannot account for the balances (the caller then compares
// everything).
bool apply_noted_changes(const Blockchain& chain, StateRootCache& cache) {
  auto& keys = cache.changed_keys;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::size_t> points;  // value changes in place
  struct Shift {
    std::string address;
    bool inserted;
  };
  std::vector<Shift> shifts;  // ascending address order
  for (const auto& key : keys) {
    auto at = std::lower_bound(cache.addresses.begin(), cache.addresses.end(), key);
    const bool cached = at != cache.addresses.end() && *at == key;
    auto it = chain.ledger.balances.find(key);
    const bool held = it != chain.ledger.balances.end();
    if (cached && held) {
      const std::size_t i = static_cast<std::size_t>(at - cache.addresses.begin());
      if (cache.values[i] != it->second) {
        cache.values[i] = it->second;
        cache.levels[0][i] = leaf_digest(key, it->second);
        points.push_back(i);
      }
    } else if (cached || held) {
      shifts.push_back({key, held});
    }
  }
  keys.clear();
  std::size_t expected = cache.addresses.size();
  for (const auto& shift : shifts) expected = shift.inserted ? expected + 1 : expected - 1;
  if (expected != chain.ledger.balances.size()) return false;
  if (shifts.empty()) {
    if (!points.empty()) rehash_above(cache, std::move(points), cache.addresses.size());
    return true;
  }
  // Merge: leaves before the first shift stay where they are.
  const std::size_t first =
      static_cast<std::size_t>(std::lower_bound(cache.addresses.begin(), cache.addresses.end(), shifts.front().address) -
                               cache.addresses.begin());
  std::vector<std::string> addresses(std::make_move_iterator(cache.addresses.begin() + first),
                                     std::make_move_iterator(cache.addresses.end()));
  std::vector<Amount> values(cache.values.begin() + first, cache.values.end());
  std::vector<Digest> leaves(cache.levels[0].begin() + first, cache.levels[0].end());
  cache.addresses.resize(first);
  cache.values.resize(first);
  cache.levels[0].resize(first);
  std::size_t old = 0;
  for (const auto& shift : shifts) {
    while (old < addresses.size() && addresses[old] < shift.address) {
      cache.addresses.push_back(std::move(addresses[old]));
      cache.values.push_back(values[old]);
      cache.levels[0].push_back(leaves[old]);
      ++old;
    }
    if (shift.inserted) {
      const Amount value = chain.ledger.balances.find(shift.address)->second;
      cache.levels[0].push_back(leaf_digest(shift.address, value));
      cache.addresses.push_back(shift.address);
      cache.values.push_back(value);
    } else {
      ++old;  // the removed address
    }
  }
  for (; old < addresses.size(); ++old) {
    cache.addresses.push_back(std::move(addresses[old]));
    cache.values.push_back(values[old]);
    cache.levels[0].push_back(leaves[old]);
  }
  if (cache.addresses.empty()) return false;
  // The last leaf's pairing may change too (a removal at the end).
  const std::size_t tail = std::min(first, cache.addresses.size() - 1);
  std::erase_if(points, [&](std::size_t i) { return i >= tail; });
  rehash_above(cache, std::move(points), tail);
  return true;
}

}  // namespace

namespace detail {

void note_root_change(Blockchain& chain, const std::string& key) {
  if (!chain.books.root_cache || !chain.books.root_cache->tracked) return;
  auto& cache = *chain.books.root_cache;
  // Past this many, comparing everything is as cheap.
  if (cache.changed_keys.size() >= 4096 + cache.addresses.size() / 4) {
    cache.tracked = false;
    cache.changed_keys.clear();
    return;
  }
  cache.changed_keys.push_back(key);
}

void forget_root_changes(Blockchain& chain) {
  if (!chain.books.root_cache) return;
  chain.books.root_cache->tracked = false;
  chain.books.root_cache->changed_keys.clear();
}

std::string tracked_state_root(Blockchain& chain) {
  if (chain.ledger.balances.empty() || !chain.books.root_cache || !chain.books.root_cache->tracked || chain.books.root_cache->levels.empty())
    return compute_state_root(chain);
  StateRootCache& cache = *chain.books.root_cache;
  if (!apply_noted_changes(chain, cache)) {
    cache.tracked = false;
    return compute_state_root(chain);
  }
  return ztypes::id_from_digest(cache.levels.back()[0]);
}

}  // namespace detail

std::string compute_state_root(const Blockchain& chain) {
  if (chain.ledger.balances.empty()) return ztypes::sha3_hex_id(std::string_view("empty_state"));
  auto& holder = const_cast<Blockchain&>(chain).books.root_cache;
  if (!holder) holder = std::make_shared<StateRootCache>();
  StateRootCache& cache = *holder;

  const std::size_t n = chain.ledger.balances.size();
  bool same_structure = cache.addresses.size() == n && !cache.levels.empty();
  std::vector<std::size_t> changed;
  if (same_structure) {
    std::size_t i = 0;
    for (const auto& [address, value] : chain.ledger.balances) {
      if (cache.addresses[i] != address) {
        same_structure = false;
        break;
      }
      if (cache.values[i] != value) {
        cache.values[i] = value;
        cache.levels[0][i] = leaf_digest(address, value);
        changed.push_back(i);
      }
      ++i;
    }
  }

  if (!same_structure) {
    std::unordered_map<std::string_view, std::size_t> old_index;
    old_index.reserve(cache.addresses.size());
    for (std::size_t i = 0; i < cache.addresses.size(); ++i) old_index.emplace(cache.addresses[i], i);
    StateRootCache fresh;
    fresh.addresses.reserve(n);
    fresh.values.reserve(n);
    fresh.levels.emplace_back();
    fresh.levels[0].reserve(n);
    for (const auto& [address, value] : chain.ledger.balances) {
      auto it = old_index.find(address);
      if (it != old_index.end() && cache.values[it->second] == value && !cache.levels.empty())
        fresh.levels[0].push_back(cache.levels[0][it->second]);
      else
        fresh.levels[0].push_back(leaf_digest(address, value));
      fresh.addresses.push_back(address);
      fresh.values.push_back(value);
    }
    cache = std::move(fresh);
    rebuild_upper_levels(cache);
  } else if (!changed.empty()) {
    // Rehash the paths above the changed leaves, level by level.
    for (std::size_t level = 1; level < cache.levels.size(); ++level) {
      const auto& below = cache.levels[level - 1];
      std::vector<std::size_t> parents;
      for (std::size_t i : changed)
        if (parents.empty() || parents.back() != i / 2) parents.push_back(i / 2);
      for (std::size_t p : parents) {
        const Digest& left = below[2 * p];
        const Digest& right = 2 * p + 1 < below.size() ? below[2 * p + 1] : left;
        cache.levels[level][p] = parent_digest(left, right);
      }
      changed = std::move(parents);
    }
  }
  // Level with every balance now: from here on, noted changes suffice.
  cache.tracked = true;
  cache.changed_keys.clear();
  return ztypes::id_from_digest(cache.levels.back()[0]);
}

}  // namespace zchain
