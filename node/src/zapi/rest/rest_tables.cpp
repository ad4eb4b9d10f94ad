/*
 * Creates the address index and transaction id cache behind one mutex.
 */
#include "zapi/rest/rest_tables.hpp"

namespace zapi {

std::shared_ptr<RestTables> new_rest_tables() { return std::make_shared<RestTables>(); }

}  // namespace zapi
