// The state root, kept incrementally: leaves and inner nodes of the last
// computation are cached, and only paths of changed balances are rehashed
// while the set of addresses stays the same.
#include <unordered_map>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace zchain {

using Digest = ztypes::Digest32;

struct StateRootCache {
  std::vector<std::string> addresses;
  std::vector<Amount> values;
  std::vector<std::vector<Digest>> levels;  // levels[0] = leaves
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

}  // namespace

std::string compute_state_root(const Blockchain& chain) {
  if (chain.balances.empty()) return ztypes::sha3_hex_id(std::string_view("empty_state"));
  auto& holder = const_cast<Blockchain&>(chain).root_cache;
  if (!holder) holder = std::make_shared<StateRootCache>();
  StateRootCache& cache = *holder;

  const std::size_t n = chain.balances.size();
  bool same_structure = cache.addresses.size() == n && !cache.levels.empty();
  std::vector<std::size_t> changed;
  if (same_structure) {
    std::size_t i = 0;
    for (const auto& [address, value] : chain.balances) {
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
    for (const auto& [address, value] : chain.balances) {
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
  return ztypes::id_from_digest(cache.levels.back()[0]);
}

}  // namespace zchain
