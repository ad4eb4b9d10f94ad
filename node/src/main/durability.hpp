#pragma once
// The store's group commit as the HTTP application's durability hold.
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
  bool writes_refused() const override { return storage::writes_refused(*commit_->store()); }

 private:
  std::shared_ptr<storage::GroupCommit> commit_;
};

}  // namespace znode
