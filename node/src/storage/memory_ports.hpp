#pragma once
// In-memory genesis lock and quarantine for tests, which can be told to fail.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "zcore/genesis_lock_port.hpp"
#include "zcore/quarantine_port.hpp"

namespace storage {

class MemoryGenesisLock final : public zcore::GenesisLockPort {
 public:
  zcore::GenesisLockRead lock;  // what read() gives
  std::optional<std::string> fail_writes;  // when set, write() fails with this text
  int writes = 0;

  std::string location() const override { return "memory/genesis.lock"; }
  zcore::GenesisLockRead read() override { return lock; }
  ztypes::Status write(std::string_view hash) override {
    ++writes;
    if (fail_writes) return ztypes::err(*fail_writes);
    lock = {zcore::GenesisLockRead::State::Present, std::string(hash)};
    return {};
  }
};

class MemoryQuarantine final : public zcore::QuarantineStore {
 public:
  std::map<std::string, std::string, std::less<>> records;
  std::optional<std::string> fail_prepare;  // when set, prepare() fails with this text
  std::optional<std::string> fail_writes;   // when set, write() fails with this text

  std::string location() const override { return "memory/quarantine"; }
  ztypes::Status prepare() override {
    if (fail_prepare) return ztypes::err(*fail_prepare);
    return {};
  }
  bool contains(std::string_view name) override { return records.find(name) != records.end(); }
  std::size_t count_up_to(std::size_t limit) override { return std::min(records.size(), limit); }
  ztypes::Status write(std::string_view name, std::string_view text) override {
    if (fail_writes) return ztypes::err(*fail_writes);
    records.insert_or_assign(std::string(name), std::string(text));
    return {};
  }
  ztypes::Status remove_oldest() override {
    if (!records.empty()) records.erase(records.begin());
    return {};
  }
};

}  // namespace storage
