#pragma once
// Opens a chain the way the node does: genesis lock and quarantine as files
// in the data folder, so restarts in a test see what a real restart sees.
#include <memory>
#include <string>

#include "storage/chain_files.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace ztest {

inline ztypes::Result<zchain::Blockchain> open_chain_on_files(std::shared_ptr<zchain::ValidatorSet> validators,
                                                             std::shared_ptr<zcore::KvStore> store,
                                                             const std::string& data_dir, zchain::ChainEnv env) {
  storage::GenesisLockFile lock(data_dir);
  return zchain::open_chain(std::move(validators), std::move(store), lock,
                           std::make_shared<storage::QuarantineFiles>(data_dir), std::move(env));
}

}  // namespace ztest
