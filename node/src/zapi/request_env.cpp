/*
 * Environment lookups go through one replaceable process-wide reader guarded by a mutex.
 */
#include "zapi/request_env.hpp"

#include <mutex>

#include "config/env.hpp"

namespace zapi {

namespace {
std::mutex reader_mu;
EnvReader& installed_reader() {
  static EnvReader reader;
  return reader;
}
}  // namespace

std::optional<std::string> request_env(const char* name) {
  EnvReader reader;
  {
    // Copy under the lock, call outside it: a slow reader then delays no other thread.
    std::lock_guard lock(reader_mu);
    reader = installed_reader();
  }
  return reader ? reader(name) : config::env_text(name);
}

void set_request_env_reader(EnvReader reader) {
  std::lock_guard lock(reader_mu);
  installed_reader() = std::move(reader);
}

}  // namespace zapi
