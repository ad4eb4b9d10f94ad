#pragma once
// Which of a primary's newest blocks each relay was sent already, by the name
// the relay gives: a block travels to a relay with the first answer that
// leaves after it was made, and later answers carry only newer ones. Without
// it every answer carries every block made while its request ran, dozens
// with many writes in flight, which both nodes encode, send and decode again
// and again.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/mutex.hpp"

namespace zapi {

class SentToRelays {
 public:
  /// Relays remembered at most; past it the one heard from longest ago goes.
  static constexpr std::size_t kMostRelays = 256;

  /// Where an answer to `relay_id` starts carrying: at `first`, or past the
  /// blocks sent to it already; the blocks below `height` count as sent from
  /// now on. A name that is empty or not 8 to 64 hexadecimal digits is not
  /// remembered (`first` as it is).
  std::uint64_t first_unsent(std::string_view relay_id, std::uint64_t first, std::uint64_t height);

 private:
  struct Sent {
    std::uint64_t height = 0;
    std::uint64_t heard = 0;
  };
  util::Mutex mu_;
  std::unordered_map<std::string, Sent> sent_ GUARDED_BY(mu_);
  std::uint64_t heard_ GUARDED_BY(mu_) = 0;
};

}  // namespace zapi
