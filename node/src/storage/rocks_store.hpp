#pragma once
// The RocksDB-backed store of a data directory.
#include <memory>
#include <string>

#include "zcore/kv_store.hpp"
#include "ztypes/result.hpp"

namespace storage {

/// Opens (creating when missing) the RocksDB database in folder `path`.
/// Fails with RocksDB's text, e.g. when another process holds its lock.
ztypes::Result<std::shared_ptr<zcore::KvStore>> open_rocks_store(const std::string& path);

}  // namespace storage
