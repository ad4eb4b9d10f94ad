#pragma once
// A store that hands every call to a memory store: the base of fakes that
// hold or fail one kind of call and leave the rest as they are.
#include "storage/memory_store.hpp"
#include "zcore/kv_store.hpp"

namespace ztest {

class MemoryBackedStore : public zcore::KvStore {
 public:
  ztypes::Result<std::optional<std::string>> get(std::string_view key) override { return inner_.get(key); }
  ztypes::Status put(std::string_view key, std::string_view value) override { return inner_.put(key, value); }
  ztypes::Status remove(std::string_view key) override { return inner_.remove(key); }
  ztypes::Status write(const zcore::WriteBatch& batch) override { return inner_.write(batch); }
  ztypes::Status flush() override { return inner_.flush(); }
  ztypes::Status scan(std::string_view from,
                      const std::function<bool(std::string_view, std::string_view)>& visit) override {
    return inner_.scan(from, visit);
  }
  ztypes::Status remove_range(std::string_view from, std::string_view to) override {
    return inner_.remove_range(from, to);
  }
  std::uint64_t last_write_mark() const override { return inner_.last_write_mark(); }
  ztypes::Result<std::uint64_t> sync_log() override { return inner_.sync_log(); }

 protected:
  storage::MemoryStore inner_;
};

}  // namespace ztest
