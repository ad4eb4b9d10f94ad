#pragma once
// The "/api" routes' own tables in the node's state.
#include <mutex>

#include "zapi/app_state.hpp"
#include "zapi/rest/address_index.hpp"

namespace zapi {

struct RestTables {
  // Taken inside the chain lock only, never the other way round.
  std::mutex mu;
  rest::AddressIndex addresses;
};

}  // namespace zapi
