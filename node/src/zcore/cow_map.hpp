#pragma once
// A hash map whose copies share their contents until one of them changes: the
// entries live in a fixed number of shards, a copy takes a reference to each,
// and a change copies the one shard it touches when another map still holds
// it. So a read-only call can take a consistent copy of the whole EVM state
// and of the balances under the chain lock in a few microseconds and run on
// it after the lock is released, while the chain goes on changing its own.
//
// A copy may be read and changed on another thread than its source; each
// map itself is used by one thread at a time, as an unordered_map is.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace zcore {

template <class Key, class Value, class Hash, std::size_t kShardBits = 7>
class CowMap {
  using Shard = std::unordered_map<Key, Value, Hash>;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = typename Shard::value_type;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Shard::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    const_iterator& operator++() {
      ++it_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return shard_ == other.shard_ && (shard_ == kShards || it_ == other.it_);
    }

   private:
    friend class CowMap;
    const_iterator(const CowMap* map, std::size_t shard, typename Shard::const_iterator it)
        : map_(map), shard_(shard), it_(it) {}
    // Moves past the end of empty shards to the next entry, or to the end.
    void settle() {
      while (shard_ < kShards) {
        const Shard* s = map_->shards_[shard_].get();
        if (s && it_ != s->end()) return;
        if (++shard_ < kShards && map_->shards_[shard_]) it_ = map_->shards_[shard_]->begin();
      }
    }
    const CowMap* map_ = nullptr;
    std::size_t shard_ = kShards;
    typename Shard::const_iterator it_{};
  };
  using iterator = const_iterator;

  CowMap() = default;
  // A copy starts as not changed; a move keeps what its source had.
  CowMap(const CowMap& other) : shards_(other.shards_), size_(other.size_) {}
  CowMap& operator=(const CowMap& other) {
    shards_ = other.shards_;
    size_ = other.size_;
    changed_ = false;
    return *this;
  }
  CowMap(CowMap&&) = default;
  CowMap& operator=(CowMap&&) = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const {
    for (std::size_t i = 0; i < kShards; ++i)
      if (shards_[i] && !shards_[i]->empty()) return const_iterator(this, i, shards_[i]->begin());
    return end();
  }
  const_iterator end() const { return const_iterator(this, kShards, {}); }

  const_iterator find(const Key& key) const {
    const std::size_t i = shard_of(key);
    const Shard* s = shards_[i].get();
    if (!s) return end();
    auto it = s->find(key);
    return it == s->end() ? end() : const_iterator(this, i, it);
  }
  std::size_t count(const Key& key) const { return find(key) == end() ? 0 : 1; }
  bool contains(const Key& key) const { return count(key) != 0; }
  const Value& at(const Key& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("CowMap::at");
    return it->second;
  }

  template <class V>
  void insert_or_assign(const Key& key, V&& value) {
    Shard& s = own(shard_of(key));
    const std::size_t before = s.size();
    s.insert_or_assign(key, std::forward<V>(value));
    size_ += s.size() - before;
  }
  template <class V>
  void emplace(const Key& key, V&& value) {
    Shard& s = own(shard_of(key));
    if (s.emplace(key, std::forward<V>(value)).second) ++size_;
  }
  std::size_t erase(const Key& key) {
    const std::size_t i = shard_of(key);
    if (!shards_[i] || !shards_[i]->count(key)) return 0;
    own(i).erase(key);
    --size_;
    return 1;
  }
  void clear() {
    for (auto& s : shards_) s.reset();
    size_ = 0;
    changed_ = true;
  }

  /// True once anything changed this map since it was made or copied (a
  /// change undone counts). A copy that did not change holds what its source
  /// held when copied, telling so without comparing shards.
  bool changed_since_copied() const { return changed_; }

  /// True when `other` holds this map's very contents: one is a copy of the
  /// other and neither changed since (a change takes a shard of its own).
  /// Comparing shards costs the same at any size.
  bool shares_all(const CowMap& other) const {
    if (size_ != other.size_) return false;
    for (std::size_t i = 0; i < kShards; ++i)
      if (shards_[i] != other.shards_[i]) return false;
    return true;
  }

  friend bool operator==(const CowMap& a, const CowMap& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  static std::size_t shard_of(const Key& key) {
    // The high bits of a multiplied hash, apart from the low bits the shard's buckets use.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ULL) >>
                                    (64 - kShardBits));
  }
  // The shard to change, copied first when another map still shares it.
  Shard& own(std::size_t i) {
    changed_ = true;
    auto& s = shards_[i];
    if (!s) {
      s = std::make_shared<Shard>();
    } else if (s.use_count() > 1) {
      s = std::make_shared<Shard>(*s);
    } else {
      // Alone with it: the other holders' reads happened before they let go
      // (their release of the count pairs with this fence).
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
    }
    return *s;
  }

  std::array<std::shared_ptr<Shard>, kShards> shards_{};
  std::size_t size_ = 0;
  bool changed_ = false;
};

}  // namespace zcore
