#pragma once
// Threads the node starts carry a name (seen in /proc/<pid>/task/*/comm, top,
// gdb), so a busy or stuck thread says what it is.
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace util {

/// Names the calling thread; the system keeps the first 15 bytes.
void name_this_thread(std::string_view name);

/// Names the calling thread for the life of the object, then gives back its
/// name: threads a library starts meanwhile inherit it.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(std::string_view name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  std::string before_;
};

/// `name` with a number after it ("zn-io-3"), cut to what the system keeps.
std::string numbered_name(std::string_view name, unsigned number);

/// A joining thread that runs `body` under `name`; `body` may take the
/// thread's stop token.
template <class F>
std::jthread start_named_thread(std::string name, F&& body) {
  return std::jthread([name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
    name_this_thread(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
      body(std::move(stop));
    else
      body();
  });
}

}  // namespace util
