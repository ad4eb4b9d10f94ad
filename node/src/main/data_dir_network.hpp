#pragma once
// A data directory belongs to the network of its first start. Both networks
// share one genesis block, so the genesis lock alone cannot tell a testnet
// directory from a main-network one; started on the other network, the node
// would serve the stored chain, validators and balances as that network's.
#include <functional>
#include <optional>
#include <string>

#include "config/network.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace znode {

/// Settles `data_dir`'s network before anything else in it is read or
/// written. With no record (a new directory, or one written before records
/// were kept) the network of this start is recorded, once: a record another
/// start made meanwhile is kept and checked as any found one. A record of the
/// other network, one that names no network, or one that cannot be written is
/// an error whose text is the line to print, and the directory is left as it
/// is. `config_file` is the configuration file that named the directory, if
/// any: the refusal's advice then points at its `data_dir`, since DATA_DIR
/// does not apply. `after_check` runs between the first look at the record
/// and its creation (tests make another start's record appear there).
ztypes::Status settle_data_dir_network(const std::string& data_dir, config::NetworkKind kind,
                                       const std::optional<std::string>& config_file, ztypes::LogSink& log,
                                       const std::function<void()>& after_check = {});

/// Removes from `data_dir` the temporary files that a start or a write
/// stopped midway leaves beside the files it writes whole (a key never named,
/// or a second name of the key in use; a record, lock or list that never took
/// its name), each named on `log`. Only files under the writers' own
/// temporary names go, never a folder. Call it only while this start is the
/// one on the folder (it holds the store's lock): another start's files may
/// be in the making until then.
void remove_start_leftovers(const std::string& data_dir, ztypes::LogSink& log);

}  // namespace znode
