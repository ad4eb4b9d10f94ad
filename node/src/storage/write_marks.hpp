#pragma once
// Each thread's last write mark in the stores it wrote to lately, for the
// stores' thread_write_mark. Stores are told apart by a number never reused.
#include <array>
#include <atomic>
#include <cstdint>

namespace storage::write_marks {

/// A number for a new store.
inline std::uint64_t new_store_id() {
  static std::atomic<std::uint64_t> next{1};  // mutable-static: store ids for the thread-attributed marks below
  return next.fetch_add(1);
}

struct Entry {
  std::uint64_t store = 0;
  std::uint64_t mark = 0;
};
// The most recent first. A thread writes to one store in the node; a few
// slots keep requests that touch several stores right.
inline thread_local std::array<Entry, 8> recent{};  // mutable-static: write marks still follow the writing thread

inline void note(std::uint64_t store, std::uint64_t mark) {
  std::size_t at = 0;
  while (at + 1 < recent.size() && recent[at].store != store) ++at;
  for (; at > 0; --at) recent[at] = recent[at - 1];
  recent[0] = {store, mark};
}

inline std::uint64_t of(std::uint64_t store) {
  for (const auto& entry : recent)
    if (entry.store == store) return entry.mark;
  return 0;
}

}  // namespace storage::write_marks
