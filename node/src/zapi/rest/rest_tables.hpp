#pragma once
// The "/api" routes' own tables in the node's state.
#include <mutex>

#include "util/mutex.hpp"
#include "node/app_state.hpp"
#include "node/address_index.hpp"
#include "node/tx_id_cache.hpp"

namespace zapi {

struct RestTables {
  // Taken inside the chain lock only, never the other way round.
  util::Mutex mu;
  node::AddressIndex addresses GUARDED_BY(mu);
  node::TxIdCache tx_ids GUARDED_BY(mu);  // of the blocks the transaction listing shows
};

}  // namespace zapi
