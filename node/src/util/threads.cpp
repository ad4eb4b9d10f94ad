/*
 * Sets the calling thread's name through pthread, for good or for a scope, and builds numbered
 * names within the same length limit.
 */
#include "util/threads.hpp"

#include <pthread.h>

namespace util {

namespace {
constexpr std::size_t kNameBytes = 15;  // the kernel's limit, without the NUL
}

void name_this_thread(std::string_view name) {
  // pthread_setname_np refuses a longer name instead of shortening it.
  const std::string cut(name.substr(0, kNameBytes));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

ThreadNameScope::ThreadNameScope(std::string_view name) {
  char before[kNameBytes + 1] = {};
  if (::pthread_getname_np(::pthread_self(), before, sizeof before) == 0) before_ = before;
  name_this_thread(name);
}

ThreadNameScope::~ThreadNameScope() {
  // Empty when the old name could not be read: the thread then keeps the new one.
  if (!before_.empty()) name_this_thread(before_);
}

std::string numbered_name(std::string_view name, unsigned number) {
  std::string out(name);
  out += '-';
  out += std::to_string(number);
  return out.substr(0, kNameBytes);
}

}  // namespace util
