#pragma once
// The store's group commit as the HTTP application's durability hold.
#include <atomic>
#include <memory>

#include "storage/group_commit.hpp"
#include "storage/write_behind.hpp"
#include "node/node_ports.hpp"

namespace znode {

class GroupCommitHold final : public node::DurabilityHold {
 public:
  explicit GroupCommitHold(std::shared_ptr<storage::GroupCommit> commit) : commit_(std::move(commit)) {}
  std::uint64_t last_write_mark() const override { return commit_->last_write_mark(); }
  void after_sync(std::uint64_t mark, Done done) override { commit_->after_sync(mark, std::move(done)); }
  void after_sync_riding(std::uint64_t mark, Done done) override {
    commit_->after_sync_riding(mark, std::move(done));
  }
  bool writes_refused() const override { return storage::writes_refused(*commit_->store()); }
  void sync_soon(std::uint64_t mark) override {
    // Once per mark: every change of the chain asks while a block waits.
    std::uint64_t asked = asked_.load();
    while (asked < mark) {
      if (!asked_.compare_exchange_weak(asked, mark)) continue;
      commit_->after_sync_riding(mark, [](const ztypes::Status&) {});
      return;
    }
  }

 private:
  std::shared_ptr<storage::GroupCommit> commit_;
  std::atomic<std::uint64_t> asked_{0};  // the highest mark sync_soon asked for
};

}  // namespace znode
