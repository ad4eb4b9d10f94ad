#pragma once
// The "/api" routes' own tables in the node's state.
#include <mutex>

#include "zapi/app_state.hpp"
#include "zapi/rest/address_index.hpp"
#include "zapi/rest/tx_id_cache.hpp"

namespace zapi {

struct RestTables {
  // Taken inside the chain lock only, never the other way round.
  std::mutex mu;
  rest::AddressIndex addresses;
  rest::TxIdCache tx_ids;  // of the blocks the transaction listing shows
};

}  // namespace zapi
