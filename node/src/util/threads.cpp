#include "util/threads.hpp"

#include <pthread.h>

namespace util {

namespace {
constexpr std::size_t kNameBytes = 15;  // the kernel's limit, without the NUL
}

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, kNameBytes));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string numbered_name(std::string_view name, unsigned number) {
  std::string out(name);
  out += '-';
  out += std::to_string(number);
  return out.substr(0, kNameBytes);
}

}  // namespace util
