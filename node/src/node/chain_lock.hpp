#pragma once
// The one way an HTTP handler takes the chain lock: with_chain waits for it,
// try_chain waits at most a given patience and gives nothing when it stayed
// taken (the chain was busy: a result, not an exception), and read_chain is
// either, as the request's patience says. Each hands the chain read only:
// changes go through the write path (node/write_path.hpp). Callers include
// the chain's record (zcore/zchain/blockchain.hpp) themselves.
#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "node/app_state.hpp"
#include "node/read_indexes.hpp"

namespace node {

/// How long a request may wait for the chain lock before it is answered busy.
struct ChainPatience {
  std::chrono::microseconds limit;
};
/// Other readers hold the lock for well under a microsecond: a few tries ride
/// that out, a writer holding it longer is not waited for.
inline constexpr ChainPatience kChainMoment{std::chrono::microseconds(0)};

namespace detail {
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// `try_once(run)` runs `run` on the chain when its lock is free at once.
template <class Chain, class Try, class F>
auto try_holder(Try&& try_once, ChainPatience patience, F&& work) {
  using R = std::decay_t<decltype(work(std::declval<Chain&>()))>;
  static_assert(!std::is_void_v<R>, "work on the chain returns what it found or did");
  std::optional<R> out;
  auto run = [&](Chain& chain) { out.emplace(work(chain)); };
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (try_once(run)) return out;
    spin_pause();
  }
  // A chain lock held by block production is let go within milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + patience.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (try_once(run)) return out;
  }
  return out;
}
}  // namespace detail

// The functions below are templates over the state's type as well, so that
// the chain's record need be complete only where work is run on it.

/// Runs `work` on the chain with its lock held, waiting at most `patience`
/// for it (a few spins, then short sleeps); nothing, and nothing run, when
/// the lock stayed taken. `work` returns a value.
template <class F, class State>
  requires std::same_as<State, AppState>
auto try_chain(State& state, ChainPatience patience, F&& work) {
  const auto& record = *state.chain;  // dependent: the record need not be complete here
  return detail::try_holder<const zchain::Blockchain>([&](auto& run) { return record.try_with(run); }, patience,
                                                      std::forward<F>(work));
}

/// Runs `work` on the chain with its lock held, waiting as long as it takes.
template <class F, class State>
  requires std::same_as<State, AppState>
auto with_chain(State& state, F&& work) {
  const auto& record = *state.chain;  // dependent: the record need not be complete here
  return record.with(std::forward<F>(work));
}

/// The same on the chain's record itself: for work after the request's own
/// hold (an answer runner's job holds a share of the record, not the state).
template <class F, class Record>
  requires std::same_as<Record, ChainRecord>
auto with_chain(const std::shared_ptr<const Record>& chain, F&& work) {
  return chain->with(std::forward<F>(work));
}

/// A request's read of the chain: without a patience it waits for the lock
/// as with_chain does; with one (a request on a thread that must not wait),
/// it waits at most that long and gives nothing when the lock stayed taken.
template <class F, class State>
  requires std::same_as<State, AppState>
auto read_chain(State& state, std::optional<ChainPatience> patience, F&& work) {
  using R = std::decay_t<decltype(work(std::declval<const zchain::Blockchain&>()))>;
  if (patience) return try_chain(state, *patience, std::forward<F>(work));
  return std::optional<R>(with_chain(state, std::forward<F>(work)));
}

}  // namespace node
