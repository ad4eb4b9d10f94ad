#pragma once
// A data directory belongs to the network of its first start. Both networks
// share one genesis block, so the genesis lock alone cannot tell a testnet
// directory from a main-network one; started on the other network, the node
// would serve the stored chain, validators and balances as that network's.
#include <string>

#include "config/network.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace znode {

/// Settles `data_dir`'s network before anything else in it is read or
/// written. With no record (a new directory, or one written before records
/// were kept) the network of this start is recorded; a failed write only
/// warns, as the genesis lock's does. A record of the other network, or one
/// that names no network, is an error whose text is the line to print, and
/// the record is left as it is.
ztypes::Status settle_data_dir_network(const std::string& data_dir, config::NetworkKind kind, ztypes::LogSink& log);

}  // namespace znode
